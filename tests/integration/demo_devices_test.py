"""The demo's virtual devices (demo/devices.py) as the shell meets them: the
network printer on a loopback port answers the ESC/POS status requests from
its sensors while the connection stays open, and the scale on a
pseudo-terminal answers "W" with a weight line.

Usage: demo_devices_test.py PATH/TO/devices.py
"""

import importlib.util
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
    unittest.main()
