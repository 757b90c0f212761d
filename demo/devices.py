"""The sample panel and its local stand-ins, for scripts/demo.

Serves demo/panel.html over https on the demo build's panel origins (with a
certificate made for the run, which only demo builds trust), a sign-in page on
its authentication origin, and two virtual devices:

- a "network printer" on 127.0.0.1:9100 that prints each connection's bytes
  when it closes (a raster receipt, with --raster-program, is saved as PNGs
  whose names it prints instead) and answers the ESC/POS real-time status requests
  DLE EOT 1 to 4 at once, one status byte each, from its sensors: paper out,
  paper near its end, cover open, cash drawer open. Keys typed in the demo's
  terminal toggle them: "p" paper out, "n" paper near end, "c" cover, "d"
  drawer (only when standard input is a terminal);
- with --scale PATH, a scale on a pseudo-terminal (the peer of the serial
  port the shell writes to): every "W" it receives is a weight request,
  answered with a line such as "  0.742 kg\r\n"; other bytes are printed,
  line by line. It also streams, as scales in continuous mode do: "C" starts
  a reading ten times a second, "S" stops it (the "w" key toggles it too);
- with --scanner PATH, a barcode scanner in serial mode on another
  pseudo-terminal: the "b" key scans the next code of a few, sent as its
  digits and a CR.

The "s" key (or SIGUSR1, without a terminal) stops the panel's servers, so
the shell shows its offline page and tries again by itself; again, and they
start, and the panel comes back.
"""

import argparse
import http.server
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import termios
import threading
import tty
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))

# DLE EOT n: "transmit real-time status", n = 1 printer, 2 offline cause,
# 3 error cause, 4 roll paper sensors (Epson's ESC/POS reference, as
# bridge/receipt_status.cpp decodes it).
DLE_EOT = b'\x10\x04'
STATUS_REQUESTS = range(1, 5)
# Bits every status byte has: bit 1 and bit 4 on, bits 0 and 7 off.
FIXED_BITS = 0x12


class PrinterSensors:
    """What the demo printer reports of itself; the keys of the demo's terminal change it."""

    KEYS = {'p': 'paper_out', 'n': 'paper_near_end', 'c': 'cover_open', 'd': 'drawer_open'}

    def __init__(self):
        self._lock = threading.Lock()
        self.paper_out = False
        self.paper_near_end = False
        self.cover_open = False
        self.drawer_open = False

    def toggle(self, key):
        """Flips the sensor of `key` and returns the new state's description, or None for other keys."""
        name = self.KEYS.get(key)
        if name is None:
            return None
        with self._lock:
            setattr(self, name, not getattr(self, name))
        return self.describe()

    def describe(self):
        with self._lock:
            return ', '.join(f'{name.replace("_", " ")} {"yes" if getattr(self, name) else "no"}'
                             for name in self.KEYS.values())

    def status_byte(self, n):
        """The answer to DLE EOT n, as a printer in this state sends it."""
        with self._lock:
            paper_out, near_end = self.paper_out, self.paper_near_end or self.paper_out
            cover_open, drawer_open = self.cover_open, self.drawer_open
        if n == 1:
            # Bit 3: offline (a paper-end stop or an open cover). Bit 2: drawer
            # kick-out connector pin 3 HIGH, a closed drawer.
            return FIXED_BITS | (0x08 if paper_out or cover_open else 0) | (0 if drawer_open else 0x04)
        if n == 2:
            # Bit 2: cover open. Bit 5: printing stopped by paper end.
            return FIXED_BITS | (0x04 if cover_open else 0) | (0x20 if paper_out else 0)
        if n == 3:
            return FIXED_BITS  # no mechanical, autocutter or other error
        # Bits 2 and 3: the near-end sensor; bits 5 and 6: the end sensor. An
        # empty roll trips both.
        return FIXED_BITS | (0x0C if near_end else 0) | (0x60 if paper_out else 0)


class EscPosStream:
    """Splits a connection's bytes into status requests, answered at once, and the job's bytes.

    A request may arrive split across reads: a tail that could begin one waits
    for the next read.
    """

    def __init__(self):
        self.pending = b''

    def feed(self, chunk):
        """Returns the status requests (each n) in `chunk` and the job's bytes around them."""
        data = self.pending + chunk
        self.pending = b''
        requests, job = [], bytearray()
        at = 0
        while True:
            found = data.find(DLE_EOT, at)
            if found < 0 or found + 2 >= len(data):
                break
            job += data[at:found]
            if data[found + 2] in STATUS_REQUESTS:
                requests.append(data[found + 2])
                at = found + 3
            else:
                job += DLE_EOT  # another real-time request: printed as data
                at = found + 2
        rest = data[at:]
        for tail in (DLE_EOT, DLE_EOT[:1]):
            if rest.endswith(tail):
                rest, self.pending = rest[:-len(tail)], tail
                break
        job += rest
        return requests, bytes(job)

    def finish(self):
        """What is left when the connection ends: a request's beginning is only data."""
        rest, self.pending = self.pending, b''
        return rest


def receipt_text(data):
    return data.replace(b'\x1b@', b'').replace(b'\x1dV\x01', b'').decode('utf-8', 'replace')


ESC_AT = b'\x1b@'
GS_V_0 = b'\x1dv0'
# Bounds a hung converter; a full-size receipt takes well under a second.
RASTER_TIME_LIMIT = 60


class RasterReceipts:
    """Saves the raster receipts the network printer receives as PNGs in `folder`, with `program`
    (corvane-demo-raster, which reads them with the raster library's decoder)."""

    def __init__(self, program, folder):
        self.program, self.folder = program, folder

    @staticmethod
    def holds_raster(job):
        """Whether `job` is an ESC/POS raster job (as the shell sends receipts) rather than text."""
        return job.startswith(ESC_AT) and GS_V_0 in job

    def save(self, job):
        """The lines that tell what became of the raster job `job`: a line per PNG saved, or why none was."""
        try:
            done = subprocess.run([self.program, '--out', self.folder], input=job, capture_output=True,
                                  timeout=RASTER_TIME_LIMIT, check=False)
        except (OSError, subprocess.TimeoutExpired) as error:
            return [f'demo: network printer received {len(job)} bytes of raster, not saved: {error}']
        if done.returncode == 0:
            return [f'demo: network printer: receipt saved as {path}' for path in done.stdout.decode().splitlines()]
        # The program's one line says why (it never echoes the bytes).
        reason = done.stderr.decode('utf-8', 'replace').strip() or f'exit status {done.returncode}'
        return [f'demo: network printer received {len(job)} bytes of raster, not saved: {reason}']


def report_job(job, receipts):
    """The lines printed for one connection's job bytes."""
    if receipts is not None and RasterReceipts.holds_raster(job):
        return receipts.save(job)
    return [f'demo: network printer received {len(job)} bytes:\n{receipt_text(job)}']


def serve_printer_connection(connection, sensors, receipts=None):
    stream = EscPosStream()
    job = bytearray()
    with connection:
        try:
            while chunk := connection.recv(65536):
                requests, data = stream.feed(chunk)
                job += data
                if requests:
                    connection.sendall(bytes(sensors.status_byte(n) for n in requests))
        except OSError as error:
            print(f'demo: network printer connection ended: {error}', flush=True)
    job += stream.finish()
    if job:
        for line in report_job(bytes(job), receipts):
            print(line, flush=True)


def network_printer(server, sensors, receipts=None):
    """Serves the listening socket `server`, each connection on its own thread (a status poll may stay open),
    until the socket is closed."""
    while True:
        try:
            connection, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=serve_printer_connection, args=(connection, sensors, receipts), daemon=True).start()


class Scale:
    """A kitchen scale's readings: a little different each time, as a real load settles."""

    def __init__(self, grams=742, seed=None):
        self.grams = grams
        self.random = random.Random(seed)

    def reading(self):
        self.grams = max(0, self.grams + self.random.randint(-3, 3))
        return f'{self.grams / 1000:7.3f} kg\r\n'.encode()


def open_raw(path):
    """The pseudo-terminal `path`, every byte as it comes and none echoed back; set now, not after a flush that
    would drop a request already waiting."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    return fd


class Streaming:
    """Whether the scale sends its weight by itself, ten times a second (continuous mode)."""

    def __init__(self):
        self.on = threading.Event()

    def set(self, on):
        if on:
            self.on.set()
        else:
            self.on.clear()

    def toggle(self):
        self.set(not self.on.is_set())
        return 'streaming' if self.on.is_set() else 'answering "W" only'


def stream_weights(fd, scale, streaming, lock):
    """While streaming is on, writes a reading every tenth of a second."""
    while True:
        streaming.on.wait()
        try:
            with lock:
                os.write(fd, scale.reading())
        except OSError:
            return
        threading.Event().wait(0.1)


def serial_scale(path, scale, streaming=None):
    """Answers each "W" that arrives on the pseudo-terminal `path` with a weight line, streams between "C" and
    "S"; prints the other bytes."""
    fd = open_raw(path)
    streaming = streaming or Streaming()
    lock = threading.Lock()
    threading.Thread(target=stream_weights, args=(fd, scale, streaming, lock), daemon=True).start()
    line = bytearray()
    try:
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # EIO: the other side of the pair is gone
                break
            if not chunk:
                break
            for byte in chunk:
                if byte == ord('W'):
                    with lock:
                        os.write(fd, scale.reading())
                    continue
                if byte in (ord('C'), ord('S')):
                    streaming.set(byte == ord('C'))
                    continue
                line.append(byte)
                if byte == ord('\n'):
                    print(f'demo: serial port received: {line.decode("utf-8", "replace").rstrip()}', flush=True)
                    line.clear()
    finally:
        os.close(fd)


class Scanner:
    """A barcode scanner in serial mode: each scan is the code's digits and a CR."""

    CODES = ['4006381333931', '5901234123457', '9780201379624', '0012345678905']

    def __init__(self, path):
        self.fd = open_raw(path)
        self.scans = 0

    def scan(self):
        code = self.CODES[self.scans % len(self.CODES)]
        self.scans += 1
        os.write(self.fd, code.encode() + b'\r')
        return code


def read_keys(fd, sensors, panels, devices):
    while True:
        key = os.read(fd, 1).decode('ascii', 'replace').lower()
        if not key:
            return
        if key == 's':
            print(f'demo: panel servers {panels.toggle()}', flush=True)
            continue
        if key == 'b' and devices.get('scanner'):
            print(f'demo: scanner scanned {devices["scanner"].scan()}', flush=True)
            continue
        if key == 'w' and devices.get('streaming'):
            print(f'demo: scale {devices["streaming"].toggle()}', flush=True)
            continue
        state = sensors.toggle(key)
        if state is not None:
            print(f'demo: network printer: {state}', flush=True)


def keys_from_terminal(sensors, panels, devices):
    """Reads single keys from standard input when it is this process's terminal, in the foreground; returns
    what puts the terminal back."""
    fd = sys.stdin.fileno()
    if not sys.stdin.isatty() or os.tcgetpgrp(fd) != os.getpgrp():
        return lambda: None
    saved = termios.tcgetattr(fd)
    # Keys without Enter and without echo; signals stay on, so Ctrl-C still ends the demo.
    tty.setcbreak(fd)
    threading.Thread(target=read_keys, args=(fd, sensors, panels, devices), daemon=True).start()
    print('demo: network printer keys: p paper out, n paper near end, c cover open, d drawer open', flush=True)
    if devices.get('scanner'):
        print('demo: scanner key: b scans a barcode', flush=True)
    if devices.get('streaming'):
        print('demo: scale key: w starts or stops its stream of weights', flush=True)
    print('demo: panel key: s stops the panel servers (the shell shows its offline page), s again starts them',
          flush=True)
    return lambda: termios.tcsetattr(fd, termios.TCSADRAIN, saved)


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
    return server


class PanelServers:
    """The sample panel's servers, which can be taken down and brought back."""

    def __init__(self, origins, page, tls):
        self._origins, self._page, self._tls = origins, page, tls
        self._lock = threading.Lock()
        self._servers = []
        self.start()

    def start(self):
        with self._lock:
            if not self._servers:
                self._servers = [serve(origin, self._page, self._tls) for origin in self._origins]

    def stop(self):
        with self._lock:
            for server in self._servers:
                server.shutdown()
                server.server_close()
            self._servers = []

    def toggle(self):
        """Stops running servers or starts stopped ones; returns what they are now."""
        with self._lock:
            running = bool(self._servers)
        if running:
            self.stop()
            return 'stopped'
        self.start()
        return 'started'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--workdir', required=True)
    parser.add_argument('--panel', action='append', required=True)
    parser.add_argument('--auth', required=True)
    parser.add_argument('--printer-port', type=int, default=9100)
    parser.add_argument('--raster-program', metavar='PATH',
                        help='corvane-demo-raster, which saves the raster receipts the printer receives as PNGs')
    parser.add_argument('--scale', metavar='PATH', help='the pseudo-terminal on which a scale answers "W"')
    parser.add_argument('--scanner', metavar='PATH', help='the pseudo-terminal on which a barcode scanner sends')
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
    panels = PanelServers(options.panel, panel, tls)
    serve(options.auth, sign_in, tls)
    for origin in options.panel + [options.auth]:
        print(f'demo: serving {origin}', flush=True)
    sensors = PrinterSensors()
    printer = socket.create_server(('127.0.0.1', options.printer_port))
    receipts = None
    if options.raster_program:
        receipts = RasterReceipts(options.raster_program, os.path.join(options.workdir, 'receipts'))
    threading.Thread(target=network_printer, args=(printer, sensors, receipts), daemon=True).start()
    print(f'demo: network printer listening on 127.0.0.1:{options.printer_port}', flush=True)
    if receipts:
        print(f'demo: network printer saves raster receipts as PNGs in {receipts.folder}', flush=True)
    devices = {}
    if options.scale:
        devices['streaming'] = Streaming()
        threading.Thread(target=serial_scale, args=(options.scale, Scale(), devices['streaming']), daemon=True).start()
        print('demo: scale on the serial port: send "W" for a weight, "C" for a stream of them, "S" to stop it',
              flush=True)
    if options.scanner:
        devices['scanner'] = Scanner(options.scanner)
        print('demo: barcode scanner on its serial port (kill -USR2 scans without a terminal)', flush=True)
        signal.signal(signal.SIGUSR2, lambda *_: print(f'demo: scanner scanned {devices["scanner"].scan()}',
                                                        flush=True))

    signal.signal(signal.SIGUSR1, lambda *_: print(f'demo: panel servers {panels.toggle()}', flush=True))
    # SIGTERM (the demo's clean-up) ends the run as Ctrl-C does, so the terminal is put back.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    restore_terminal = keys_from_terminal(sensors, panels, devices)
    try:
        print(f'demo: ready {certificate}', flush=True)
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        restore_terminal()


if __name__ == '__main__':
    sys.exit(main())
