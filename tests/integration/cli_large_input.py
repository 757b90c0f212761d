"""corvane-bridge print_raw with 2 MiB of data, far more than one command-line
argument holds: the argument object through a pipe ("-") and from a file
("@file"), each to a loopback TCP printer that must receive every byte.

Usage: cli_large_input.py WORKDIR [EMULATOR] PROGRAM
"""

import base64
import json
import os
import socket
import subprocess
import sys
import threading

DATA = os.urandom(2 * 1024 * 1024)
TIME_LIMIT = 120


class Printer:
    """One connection's bytes, read to the end of the stream."""

    def __init__(self):
        self.socket = socket.create_server(('127.0.0.1', 0))
        self.socket.settimeout(TIME_LIMIT)
        self.port = self.socket.getsockname()[1]
        self.received = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        connection, _ = self.socket.accept()
        connection.settimeout(TIME_LIMIT)
        chunks = []
        while chunk := connection.recv(65536):
            chunks.append(chunk)
        connection.close()
        self.received = b''.join(chunks)

    def wait(self):
        self.thread.join(TIME_LIMIT)
        self.socket.close()
        return self.received


def arguments_for(printer):
    return json.dumps({'target': {'kind': 'network', 'host': '127.0.0.1', 'port': printer.port},
                       'data': base64.b64encode(DATA).decode()}).encode()


def check(name, command, workdir, payload_file=None):
    """Runs `command` in `workdir` with the payload on its standard input, or
    in `payload_file` there when one is named."""
    printer = Printer()
    payload = arguments_for(printer)
    stdin = payload
    if payload_file:
        with open(os.path.join(workdir, payload_file), 'wb') as file:
            file.write(payload)
        stdin = b''
    run = subprocess.run(command, input=stdin, capture_output=True, cwd=workdir, timeout=TIME_LIMIT)
    received = printer.wait()
    failures = []
    if run.returncode != 0 or run.stdout.strip() != b'null':
        failures.append(f'exit {run.returncode}, stdout {run.stdout[:200]!r}, stderr {run.stderr[:500]!r}')
    if received != DATA:
        failures.append(f'the printer got {len(received or b"")} bytes, not the {len(DATA)} sent')
    for failure in failures:
        print(f'{name}: {failure}')
    return not failures


def main():
    workdir, program = sys.argv[1], sys.argv[-1]
    emulator = sys.argv[2:-1]
    os.makedirs(workdir, exist_ok=True)
    # A relative name: under Wine the working folder is mapped to a drive.
    ok = check('standard input', emulator + [program, 'print_raw', '-'], workdir)
    ok = check('file', emulator + [program, 'print_raw', '@print_raw.json'], workdir, 'print_raw.json') and ok
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
