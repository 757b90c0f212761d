"""The demo's virtual devices (demo/devices.py) as the shell meets them: the
network printer on a loopback port answers the ESC/POS status requests from
its sensors while the connection stays open and saves raster receipts as
PNGs (with corvane-demo-raster), and the scale on a pseudo-terminal answers
"W" with a weight line.

Usage: demo_devices_test.py PATH/TO/devices.py PATH/TO/corvane-demo-raster
"""

import contextlib
import importlib.util
import io
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import tty
import unittest

# Bounds a hang; no test waits for it on purpose.
TIME_LIMIT = 10


def load_devices(path):
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    found = importlib.util.spec_from_file_location('devices', path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


devices = None
raster_program = None


def status_request(n):
    return bytes([0x10, 0x04, n])


class NetworkPrinter(unittest.TestCase):
    def setUp(self):
        self.sensors = devices.PrinterSensors()
        server = socket.create_server(('127.0.0.1', 0))
        self.addCleanup(server.close)
        self.port = server.getsockname()[1]
        threading.Thread(target=devices.network_printer, args=(server, self.sensors), daemon=True).start()

    def connect(self):
        connection = socket.create_connection(('127.0.0.1', self.port), timeout=TIME_LIMIT)
        self.addCleanup(connection.close)
        return connection

    def receive(self, connection, size):
        data = b''
        while len(data) < size:
            chunk = connection.recv(size - len(data))
            self.assertTrue(chunk, f'the printer closed after {data!r}')
            data += chunk
        return data

    def test_answers_each_request_while_the_connection_stays_open(self):
        # Keys toggled -> the answers to DLE EOT 1, 2, 3, 4.
        cases = [
            ('', [0x16, 0x12, 0x12, 0x12]),
            ('d', [0x12, 0x12, 0x12, 0x12]),
            ('c', [0x1E, 0x16, 0x12, 0x12]),
            ('n', [0x16, 0x12, 0x12, 0x1E]),
            ('p', [0x1E, 0x32, 0x12, 0x7E]),
            ('pcd', [0x1A, 0x36, 0x12, 0x7E]),
        ]
        connection = self.connect()
        for keys, expected in cases:
            with self.subTest(keys=keys):
                for key in keys:
                    self.assertIsNotNone(self.sensors.toggle(key))
                # One request at a time, each answered before the next is sent.
                for n, answer in zip(range(1, 5), expected):
                    connection.sendall(status_request(n))
                    self.assertEqual(self.receive(connection, 1), bytes([answer]))
                # All four in one write, between receipt bytes.
                connection.sendall(b'\x1b@Total\n' + b''.join(status_request(n) for n in range(1, 5)) + b'\n')
                self.assertEqual(self.receive(connection, 4), bytes(expected))
                for key in keys:  # back to nothing to report
                    self.sensors.toggle(key)

    def test_other_keys_change_nothing(self):
        self.assertIsNone(self.sensors.toggle('x'))
        self.assertEqual([self.sensors.status_byte(n) for n in range(1, 5)], [0x16, 0x12, 0x12, 0x12])

    def test_status_bytes_keep_their_fixed_bits(self):
        for keys in ['', 'p', 'n', 'c', 'd', 'pncd']:
            sensors = devices.PrinterSensors()
            for key in keys:
                sensors.toggle(key)
            for n in range(1, 5):
                self.assertEqual(sensors.status_byte(n) & 0x93, 0x12, (keys, n))


def raster_job(rows, cut=b'\x1dVB\x00'):
    """An ESC/POS raster job as the shell sends receipts: ESC @, one GS v 0 band of `rows` (each the same
    number of bytes, 8 dots a byte), a feed and a cut."""
    width = len(rows[0])
    header = b'\x1dv0\x00' + bytes([width & 0xFF, width >> 8, len(rows) & 0xFF, len(rows) >> 8])
    return b'\x1b@' + header + b''.join(rows) + b'\x1bd\x03' + cut


class RasterReceipts(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = os.path.join(folder.name, 'receipts')
        self.receipts = devices.RasterReceipts(raster_program, self.folder)

    def printed_for(self, job, receipts):
        """What the printer prints when a connection that sent `job` (a status request amid it) ends."""
        ours, printer = socket.socketpair()
        self.addCleanup(ours.close)
        ours.sendall(job[:1] + status_request(1) + job[1:])
        ours.shutdown(socket.SHUT_WR)
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            devices.serve_printer_connection(printer, devices.PrinterSensors(), receipts)
        self.assertEqual(ours.recv(16), bytes([0x16]), 'the status request was not answered')
        return output.getvalue()

    def pngs(self):
        return sorted(os.listdir(self.folder)) if os.path.isdir(self.folder) else []

    def test_raster_jobs_are_saved_and_named_and_other_jobs_printed_as_before(self):
        image = raster_job([b'\x80\x01', b'\xff\x00'])
        text = b'\x1b@Coffee 2.10\nTotal 2.10\n\x1dV\x01'
        saved = 'demo: network printer: receipt saved as {}\n'
        # The job -> what is printed ({0}: the folder), the PNGs in the folder after it.
        cases = [
            ('a raster receipt', image, saved.format('{0}/receipt-1.png'), ['receipt-1.png']),
            ('two, one connection', image + image,
             saved.format('{0}/receipt-1.png') + saved.format('{0}/receipt-2.png'), ['receipt-1.png', 'receipt-2.png']),
            ('a text receipt', text, f'demo: network printer received {len(text)} bytes:\nCoffee 2.10\nTotal 2.10\n\n',
             []),
            # Not a job that starts with ESC @: printed as it came, as before.
            ('raster without ESC @', image[2:],
             f'demo: network printer received {len(image) - 2} bytes:\n{devices.receipt_text(image[2:])}\n', []),
        ]
        for name, job, expected, pngs in cases:
            with self.subTest(name):
                self.assertEqual(self.printed_for(job, self.receipts), expected.format(self.folder))
                self.assertEqual(self.pngs(), pngs)
                for png in pngs:
                    with open(os.path.join(self.folder, png), 'rb') as file:
                        self.assertEqual(file.read(8), b'\x89PNG\r\n\x1a\n')
                    os.remove(os.path.join(self.folder, png))

    def test_a_raster_that_cannot_be_saved_is_one_line_without_its_bytes(self):
        truncated = raster_job([b'\xaa\x55'] * 4)[:12]
        huge = b'\x1b@\x1dv0\x00\xff\xff\xff\xff'
        not_there = devices.RasterReceipts(os.path.join(self.folder, 'no-such-program'), self.folder)
        # The job, the receipts -> what the one line says after "not saved: ".
        cases = [
            ('truncated', truncated, self.receipts,
             r'corvane-demo-raster: not a raster receipt: offset 2: GS v 0 data is cut short'),
            ('huge', huge, self.receipts,
             r'corvane-demo-raster: not a raster receipt: offset 2: GS v 0 band .* is out of bounds .*'),
            ('no program', raster_job([b'\x80']), not_there, r'.*No such file.*'),
        ]
        for name, job, receipts, reason in cases:
            with self.subTest(name):
                printed = self.printed_for(job, receipts)
                self.assertRegex(printed, rf'^demo: network printer received {len(job)} bytes of raster, not saved: '
                                          rf'{reason}\n$')
                self.assertEqual(self.pngs(), [])


class Stream(unittest.TestCase):
    def test_requests_and_job_bytes_apart_across_reads(self):
        # The reads as they arrive -> the requests found and the job's bytes.
        cases = [
            ([b'\x10\x04\x01'], [1], b''),
            ([b'A\x10\x04\x02B\x10\x04\x03\x10\x04\x04C'], [2, 3, 4], b'ABC'),
            ([b'A\x10', b'\x04', b'\x01B'], [1], b'AB'),
            ([b'A\x10\x04', b'\x04'], [4], b'A'),
            # Not a request this printer knows: data.
            ([b'\x10\x04\x07\x01'], [], b'\x10\x04\x07\x01'),
            ([b'\x10\x05\x01'], [], b'\x10\x05\x01'),
            ([b'\x10\x10\x04\x01'], [1], b'\x10'),
            # A request's beginning at the end of the connection is data.
            ([b'A\x10\x04'], [], b'A\x10\x04'),
        ]
        for reads, expected_requests, expected_job in cases:
            with self.subTest(reads=reads):
                stream = devices.EscPosStream()
                requests, job = [], b''
                for chunk in reads:
                    found, data = stream.feed(chunk)
                    requests += found
                    job += data
                job += stream.finish()
                self.assertEqual(requests, expected_requests)
                self.assertEqual(job, expected_job)


class PanelServers(unittest.TestCase):
    def test_stopped_servers_refuse_and_started_ones_serve_again(self):
        with tempfile.TemporaryDirectory() as folder:
            certificate, key = os.path.join(folder, 'cert.pem'), os.path.join(folder, 'key.pem')
            subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=t',
                            '-keyout', key, '-out', certificate], check=True, capture_output=True)
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(certificate, key)
            with socket.create_server(('127.0.0.1', 0)) as probe:
                port = probe.getsockname()[1]
            panels = devices.PanelServers([f'https://127.0.0.1:{port}'], 'the panel', tls)
            self.addCleanup(panels.stop)
            client = ssl.create_default_context(cafile=certificate)
            client.check_hostname = False

            def page():
                with socket.create_connection(('127.0.0.1', port), timeout=TIME_LIMIT) as raw:
                    with client.wrap_socket(raw) as connection:
                        connection.sendall(b'GET / HTTP/1.0\r\n\r\n')
                        answer = b''
                        while chunk := connection.recv(4096):
                            answer += chunk
                        return answer.split(b'\r\n\r\n', 1)[1]

            self.assertEqual(page(), b'the panel')
            self.assertEqual(panels.toggle(), 'stopped')
            with self.assertRaises(ConnectionRefusedError):
                page()
            self.assertEqual(panels.toggle(), 'started')
            self.assertEqual(page(), b'the panel')


class SerialScale(unittest.TestCase):
    def test_answers_w_with_a_weight_line(self):
        controller, device = os.openpty()
        self.addCleanup(os.close, controller)
        # Held open to the end: with no device side open, reading the
        # controller fails (EIO) until the scale has opened its own.
        self.addCleanup(os.close, device)
        tty.setraw(controller)
        # Raw before the scale opens it: a request that arrives first is
        # neither echoed back nor held for a line's end.
        tty.setraw(device)
        path = os.ttyname(device)
        threading.Thread(target=devices.serial_scale, args=(path, devices.Scale(seed=7)), daemon=True).start()
        with os.fdopen(os.dup(controller), 'rb', buffering=0) as port:
            for request in [b'W', b'hello\nW', b'W']:
                with self.subTest(request=request):
                    os.write(controller, request)
                    line = b''
                    while not line.endswith(b'\r\n'):
                        line += port.read(1)
                    self.assertRegex(line.decode(), r'^ *\d+\.\d{3} kg\r\n$')
                    self.assertLess(abs(float(line.split()[0]) - 0.742), 0.1)

    def test_streams_between_c_and_s(self):
        controller, device = os.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        tty.setraw(controller)
        tty.setraw(device)
        streaming = devices.Streaming()
        threading.Thread(target=devices.serial_scale, args=(os.ttyname(device), devices.Scale(seed=3), streaming),
                         daemon=True).start()
        with os.fdopen(os.dup(controller), 'rb', buffering=0) as port:
            os.write(controller, b'C')
            lines = [port.readline() for _ in range(5)]
            for line in lines:
                self.assertRegex(line.decode(), r'^ *\d+\.\d{3} kg\r\n$')
            os.write(controller, b'S')
            for _ in range(100):
                if not streaming.on.is_set():
                    break
                threading.Event().wait(0.05)
            self.assertFalse(streaming.on.is_set())


class SerialScanner(unittest.TestCase):
    def test_each_scan_is_a_code_and_a_cr(self):
        controller, device = os.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        tty.setraw(controller)
        scanner = devices.Scanner(os.ttyname(device))
        self.addCleanup(os.close, scanner.fd)
        codes = [scanner.scan() for _ in range(5)]
        self.assertEqual(codes[4], codes[0])
        received = b''
        while received.count(b'\r') < 5:
            received += os.read(controller, 256)
        self.assertEqual(received, b''.join(code.encode() + b'\r' for code in codes))
        for code in codes:
            self.assertRegex(code, r'^\d{13}$')


if __name__ == '__main__':
    devices = load_devices(sys.argv.pop(1))
    raster_program = sys.argv.pop(1)
    unittest.main()
