"""A device stream's frame latency through the real shell, beside
device_exchange's round trip, timed on the device's side: the page's clock
is coarsened to 1 ms, far above what is measured, so every figure is taken
by the loopback TCP peers standing in for the devices (time.perf_counter_ns).
Needs root and the e2e lock, as bench/channel.py:

    cmake --preset bench && cmake --build --preset bench
    flock /tmp/corvane-e2e.lock /usr/bin/python3 bench/device_stream_shell.py build/bench

The page opens a stream on the scanner peer and loops: a device_read that
waits, then, on its promise, the cycle's step, then a device_write of the
frame back. The scanner times each cycle from its frame's write to the
write's arrival. The cycles, taken in turns:

- echo: nothing between the read and the write back;
- exchange: a device_exchange with a second peer (it answers each request at
  once), between the read and the write back: its difference to the echo is
  the exchange's round trip as the page sees it;
- two writes: the write back, then a second one; the gap between their
  arrivals is a device_write's round trip (its reply to the page, the next
  call to the device).

A frame's latency to the page's promise is the echo less a write's way to
the device, taken as half a write's round trip (the channel's two ways are
of one kind: a hop to or from the UI thread, a message between processes).
"""

import base64
import os
import random
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
import harness  # noqa: E402

PANEL = 'https://127.0.0.11'
SAMPLES = 400  # of each kind, per run
FRAME = b'4006381333931\r'

PAGE_LOOP = """
const stream = (await call('device_open', {target: {kind: 'network', host: '127.0.0.1', port: %d},
                                           framing: {until: btoa('\\r')}})).ok.stream;
const scale = {kind: 'network', host: '127.0.0.1', port: %d};
await report('opened', stream);
for (;;) {
  const read = await call('device_read', {stream, timeoutMs: 30000});
  if (!read.ok || !read.ok.open) break;
  for (const frame of read.ok.frames) {
    const kind = atob(frame)[0];
    if (kind === 'X') await call('device_exchange', {target: scale, data: btoa('W'), read: {max: 64, until: btoa('\\n')}});
    await call('device_write', {stream, data: frame});
    if (kind === 'T') await call('device_write', {stream, data: btoa('second\\r')});
  }
}
await report('ended', null);
"""


def read_exactly(connection, count):
    got = b''
    while len(got) < count:
        piece = connection.recv(count - len(got))
        if not piece:
            raise EOFError('the shell closed the stream')
        got += piece
    return got


def scale(listener, stop):
    """Answers each "W" with a weight line at once, one connection after another."""
    listener.settimeout(0.5)
    while not stop.is_set():
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        with connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if connection.recv(1) == b'W':
                connection.sendall(b'ST,GS,+0001.25kg\n')
            try:
                connection.recv(1)  # until the shell closes its side
            except OSError:
                pass


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/bench'
    workdir = tempfile.mkdtemp(prefix='corvane-bench-')
    xvfb = harness.Xvfb()
    servers = harness.Servers([PANEL], workdir)
    desktop = harness.Desktop(workdir)
    scanner_listener = socket.create_server(('127.0.0.1', 0))
    scale_listener = socket.create_server(('127.0.0.1', 0))
    stop = threading.Event()
    scale_thread = threading.Thread(target=scale, args=(scale_listener, stop), daemon=True)
    scale_thread.start()
    samples = {'echo': [], 'exchange': [], 'write': []}
    try:
        shell = harness.Shell(os.path.join(build, 'shell', 'corvane'), desktop, xvfb, servers.certificate, [], {})
        page = servers.reports.wait(lambda r: r['kind'] == 'loaded', 'the page')
        servers.run(page, PAGE_LOOP % (scanner_listener.getsockname()[1], scale_listener.getsockname()[1]))
        scanner_listener.settimeout(harness.WAIT)
        scanner, _ = scanner_listener.accept()
        scanner.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        servers.reports.wait(lambda r: r['kind'] == 'opened', 'the stream')
        kinds = [('echo', b'E'), ('exchange', b'X'), ('write', b'T')]
        for turn in range(SAMPLES + 20):
            for name, lead in random.sample(kinds, len(kinds)):
                time.sleep(0.004)  # the page's next read is waiting by now
                frame = lead + FRAME[1:]
                sent = time.perf_counter_ns()
                scanner.sendall(frame)
                read_exactly(scanner, len(frame))
                back = time.perf_counter_ns()
                if name == 'write':
                    read_exactly(scanner, len(b'second\r'))
                    second = time.perf_counter_ns()
                if turn < 20:
                    continue  # warm-up
                samples[name].append((second - back) if name == 'write' else (back - sent))
        scanner.close()
        shell.close_main_window()
        shell.finish()
    finally:
        stop.set()
        servers.close()
        xvfb.close()
        shutil.rmtree(workdir, ignore_errors=True)

    us = {name: [v / 1000 for v in values] for name, values in samples.items()}
    echo, exchange, write = us['echo'], us['exchange'], us['write']
    frame = statistics.median(echo) - statistics.median(write) / 2
    print(f'| cycle ({SAMPLES} each) | p50 | p99 |')
    print('|---|---|---|')
    print(f"| echo: device write → page's promise → device_write back | {statistics.median(echo):.0f} µs | {percentile(echo, 0.99):.0f} µs |")
    print(f"| with a device_exchange between | {statistics.median(exchange):.0f} µs | {percentile(exchange, 0.99):.0f} µs |")
    print(f"| a device_write's round trip (arrival to arrival) | {statistics.median(write):.0f} µs | {percentile(write, 0.99):.0f} µs |")
    print(f"\nframe to the page's promise ≈ {frame:.0f} µs (p50); device_exchange's round trip from the page "
          f"≈ {statistics.median(exchange) - statistics.median(echo):.0f} µs (p50 difference)")


if __name__ == '__main__':
    main()
