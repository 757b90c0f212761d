"""Speed of the command channel, measured from page JavaScript, beside a bare
WebKitGTK window whose page reaches the host through a script message handler
with a reply (the ratio is the figure). Also the shell's cold start to the
panel's DOMContentLoaded and its peak memory. Needs root (the test panel
listens on 127.0.0.11:443) and the e2e lock (it binds the e2e tests' addresses):

    cmake --preset bench && cmake --build --preset bench
    flock /tmp/corvane-e2e.lock /usr/bin/python3 bench/channel.py build/bench

Both windows stay open and take turns, one sample each, so a burst of load
from elsewhere on the machine falls on both alike. A round-trip sample is the
mean of 1,000 sequential calls (the page's clock is coarse: a sample of a few
calls moves in its steps); p50 is the median of 21 samples. A burst is 10,000
calls at once; its figure is the median of 5.

Cold start is measured first, each program started alone and closed before
the next starts, in turns that alternate which starts first (the program
started first in a pair is the faster one here, by 4-14%): the median of 8
starts each.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
import harness  # noqa: E402

PANEL = 'https://127.0.0.11'
GROUP = 1000
SAMPLES = 21
BURST = 10000
BURSTS = 5
COLD_STARTS = 8

SAMPLE = """
const invoke = %s;
const start = performance.now();
for (let k = 0; k < %d; k++) await invoke();
await report('sample', (performance.now() - start) / %d);
"""

BURST_SCRIPT = """
const invoke = %s;
const start = performance.now();
await Promise.all(Array.from({length: %d}, () => invoke()));
await report('sample', performance.now() - start);
"""

SHELL_CALL = "() => window.__CORVANE__.invoke('bridge_info', {})"
BARE_CALL = "() => window.webkit.messageHandlers.bare.postMessage({})"


def peak_rss_kib(pid):
    """VmHWM of the process and of its children (WebKit's web and network processes)."""
    result = {}
    pids = [pid] + [int(p) for p in subprocess.run(['pgrep', '-P', str(pid)], capture_output=True, text=True).stdout.split()]
    for each in pids:
        try:
            with open(f'/proc/{each}/status') as status:
                fields = dict(line.split(':', 1) for line in status if ':' in line)
            name = fields['Name'].strip()
            result[name] = result.get(name, 0) + int(fields['VmHWM'].split()[0])
        except OSError:
            pass
    return result


class Window:
    """One process showing the test panel, measured from its page."""

    def __init__(self, name, executable, arguments, call, servers, desktop, display):
        self.name, self.call, self.servers = name, call, servers
        self.shell = harness.Shell(executable, desktop, display, servers.certificate, arguments, {})
        started = time.monotonic()
        self.page = servers.reports.wait(lambda r: r['kind'] == 'loaded', f'the page of {name}')
        self.cold_start = time.monotonic() - started
        self.rss = peak_rss_kib(self.shell.process.pid)
        self.samples, self.bursts = [], []

    def measure(self, script):
        self.servers.run(self.page, script)
        page = self.page['page']
        return self.servers.reports.wait(lambda r: r['kind'] == 'sample' and r['page'] == page,
                                         f'a sample of {self.name}', timeout=600)['data']

    def close(self):
        self.shell.close_main_window()
        self.shell.finish()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/bench'
    workdir = tempfile.mkdtemp(prefix='corvane-bench-')
    xvfb = harness.Xvfb()
    servers = harness.Servers([PANEL], workdir)
    desktop = harness.Desktop(workdir)
    windows = []
    programs = [('corvane (bridge_info)', os.path.join(build, 'shell', 'corvane'), [], SHELL_CALL),
                ('bare WebKitGTK harness', os.path.join(build, 'bench', 'bare_webkit_harness'), [PANEL + '/'],
                 BARE_CALL)]
    cold_starts = {name: [] for name, *_ in programs}
    try:
        for turn in range(COLD_STARTS):
            for name, executable, arguments, call in programs[::1 if turn % 2 == 0 else -1]:
                alone = Window(name, executable, arguments, call, servers, desktop, xvfb)
                cold_starts[name].append(alone.cold_start)
                alone.close()
        for name, executable, arguments, call in programs:
            windows.append(Window(name, executable, arguments, call, servers, desktop, xvfb))
        for window in windows:  # warm up
            window.measure(SAMPLE % (window.call, GROUP, GROUP))
        # Turns alternate which window goes first.
        for turn in range(SAMPLES):
            for window in windows[::1 if turn % 2 == 0 else -1]:
                window.samples.append(window.measure(SAMPLE % (window.call, GROUP, GROUP)))
        for turn in range(BURSTS):
            for window in windows[::1 if turn % 2 == 0 else -1]:
                window.bursts.append(window.measure(BURST_SCRIPT % (window.call, BURST)))
        for window in windows:
            window.close()
    finally:
        servers.close()
        xvfb.close()
        shutil.rmtree(workdir, ignore_errors=True)

    print(f'| window | p50 round trip (quartiles) | {BURST} calls in flight | cold start to DOMContentLoaded, median (min-max) | peak RSS (UI process / web process) |')
    print('|---|---|---|---|---|')
    for window in windows:
        low, p50, high = statistics.quantiles(window.samples, n=4)
        burst = statistics.median(window.bursts)
        starts = cold_starts[window.name]
        ui = max(v for k, v in window.rss.items() if not k.startswith('WebKit')) if window.rss else 0
        web = window.rss.get('WebKitWebProces', 0)
        print(f"| {window.name} | {p50 * 1000:.0f} µs ({low * 1000:.0f}-{high * 1000:.0f}) "
              f"| {BURST / (burst / 1000):.0f} calls/s "
              f"| {statistics.median(starts) * 1000:.0f} ms ({min(starts) * 1000:.0f}-{max(starts) * 1000:.0f}) "
              f"| {ui / 1024:.0f} MiB / {web / 1024:.0f} MiB |")
    shell, bare = windows
    start_ratios = sorted(s / b for s, b in zip(cold_starts[shell.name], cold_starts[bare.name]))
    print(f"\ncold start corvane / bare: {statistics.median(cold_starts[shell.name]) / statistics.median(cold_starts[bare.name]):.2f}x "
          f"(pair by pair {start_ratios[0]:.2f}-{start_ratios[-1]:.2f}x)")
    turn_ratios = sorted(s / b for s, b in zip(shell.samples, bare.samples))
    print(f"\nratio corvane / bare: p50 {statistics.median(shell.samples) / statistics.median(bare.samples):.2f}x "
          f"(turn by turn: median {statistics.median(turn_ratios):.2f}x, "
          f"quartiles {statistics.quantiles(turn_ratios, n=4)[0]:.2f}-{statistics.quantiles(turn_ratios, n=4)[2]:.2f}x), "
          f"burst {statistics.median(shell.bursts) / statistics.median(bare.bursts):.2f}x "
          f"({min(s / b for s, b in zip(shell.bursts, bare.bursts)):.2f}-{max(s / b for s, b in zip(shell.bursts, bare.bursts)):.2f}x)")


if __name__ == '__main__':
    main()
