"""An update server on loopback for the updater tests.

Usage: update_server.py ROOT CERT KEY. Serves the files under ROOT over https
on 127.0.0.1 with an ephemeral port, which it prints as its first line. Every
request path is appended to ROOT/requests.log before the answer goes out.

  /truncated/NAME      announces NAME's whole length, sends half, and hangs up
  /slow/NAME           announces NAME's whole length, sends half, and stalls for a minute
  /redirect/PATH       302 to https://HOST/PATH
  /redirect-http/PATH  302 to http://HOST/PATH
HOST is the request's Host (the name the client asked for), else 127.0.0.1:PORT.
"""

import http.server
import os
import ssl
import sys
import threading
import time

CERT, KEY = sys.argv[2:4]
ROOT = os.path.realpath(sys.argv[1])
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError):
            pass  # a client that gave up

    def do_GET(self):
        with LOG_LOCK, open(os.path.join(ROOT, 'requests.log'), 'a') as log:
            log.write(self.path + '\n')
        host = self.headers.get('Host') or f'127.0.0.1:{self.server.server_address[1]}'
        for prefix, scheme in (('/redirect/', 'https'), ('/redirect-http/', 'http')):
            if self.path.startswith(prefix):
                self.send_response(302)
                self.send_header('Location', f'{scheme}://{host}/{self.path[len(prefix):]}')
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
        truncated = self.path.startswith('/truncated/')
        slow = self.path.startswith('/slow/')
        name = self.path.split('/', 2)[2] if truncated or slow else self.path.lstrip('/')
        path = os.path.normpath(os.path.join(ROOT, name))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, 'rb') as file:
            body = file.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body[:len(body) // 2] if truncated or slow else body)
        if slow:
            self.wfile.flush()
            time.sleep(60)
        if truncated or slow:
            self.close_connection = True


    def do_HEAD(self):
        # A panel origin as the support report asks it: the status, no body.
        with LOG_LOCK, open(os.path.join(ROOT, 'requests.log'), 'a') as log:
            log.write('HEAD ' + self.path + '\n')
        self.send_response(204 if self.path == '/' else 404)
        self.send_header('Content-Length', '0')
        self.end_headers()


def main():
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(CERT, KEY)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
