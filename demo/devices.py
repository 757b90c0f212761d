"""The sample panel and its local stand-ins, for scripts/demo.

Serves demo/panel.html over https on the demo build's panel origins (with a
certificate made for the run, which only demo builds trust), a sign-in page on
its authentication origin, and a loopback "network printer" on port 9100 that
prints what it receives.
"""

import argparse
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))


def network_printer(port):
    server = socket.create_server(('127.0.0.1', port))
    print(f'demo: network printer listening on 127.0.0.1:{port}', flush=True)
    while True:
        connection, _ = server.accept()
        with connection:
            data = b''.join(iter(lambda: connection.recv(65536), b''))
        text = data.replace(b'\x1b@', b'').replace(b'\x1dV\x01', b'').decode('utf-8', 'replace')
        print(f'demo: network printer received {len(data)} bytes:\n{text}', flush=True)


def serve(origin, page, tls):
    parts = urllib.parse.urlsplit(origin)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = page.encode()
            self.send_response(200)
            self.send_header('Content-Type', 'text/html; charset=utf-8')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer((parts.hostname, parts.port or 443), Handler)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f'demo: serving {origin}', flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--workdir', required=True)
    parser.add_argument('--panel', action='append', required=True)
    parser.add_argument('--auth', required=True)
    parser.add_argument('--printer-port', type=int, default=9100)
    options = parser.parse_args()

    hosts = sorted({urllib.parse.urlsplit(o).hostname for o in options.panel + [options.auth]})
    certificate = os.path.join(options.workdir, 'demo-cert.pem')
    key = os.path.join(options.workdir, 'demo-key.pem')
    names = ','.join(f'IP:{h}' if h.replace('.', '').isdigit() else f'DNS:{h}' for h in hosts)
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '7', '-subj', '/CN=corvane-demo',
                    '-addext', f'subjectAltName={names}', '-keyout', key, '-out', certificate],
                   check=True, capture_output=True)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(certificate, key)

    with open(os.path.join(HERE, 'panel.html'), encoding='utf-8') as file:
        panel = file.read()
    sign_in = ('<!doctype html><meta charset="utf-8"><title>Sign in</title><h1>Corvane sign-in (demo)</h1>'
               f'<p><a href="{options.panel[0]}/">Back to the panel</a></p>')
    for origin in options.panel:
        serve(origin, panel, tls)
    serve(options.auth, sign_in, tls)
    threading.Thread(target=network_printer, args=(options.printer_port,), daemon=True).start()
    print(f'demo: ready {certificate}', flush=True)
    threading.Event().wait()


if __name__ == '__main__':
    sys.exit(main())
