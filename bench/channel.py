"""Speed of the command channel, measured from page JavaScript, beside a bare
WebKitGTK window whose page reaches the host through a script message handler
with a reply (the ratio is the figure). Also the shell's cold start to the
panel's DOMContentLoaded and its peak memory. Round-trip times are means over groups of 20 sequential calls
(the page's clock is too coarse for one call); p50 and p99 are over the
groups. Needs root (the test panel
listens on 127.0.0.11:443).

    cmake --preset bench && cmake --build --preset bench
    /usr/bin/python3 bench/channel.py build/bench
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
CALLS = 10000

MEASURE = """
const invoke = %s;
for (let i = 0; i < 200; i++) await invoke();  // warm up
// The page's clock is coarse (WebKit rounds it), so each sample is the mean
// of a group of sequential calls.
const group = 20, times = [];
for (let i = 0; i < %d / group; i++) {
  const start = performance.now();
  for (let k = 0; k < group; k++) await invoke();
  times.push((performance.now() - start) / group);
}
times.sort((a, b) => a - b);
const start = performance.now();
await Promise.all(Array.from({length: %d}, () => invoke()));
const burst = performance.now() - start;
await report('measured', {p50: times[times.length >> 1], p99: times[Math.floor(times.length * 0.99)], burst_ms: burst});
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


def run(executable, arguments, servers, desktop, display, call):
    environment = {}
    shell = harness.Shell(executable, desktop, display, servers.certificate, arguments, environment)
    started = time.monotonic()
    page = servers.reports.wait(lambda r: r['kind'] == 'loaded', 'the page')
    cold_start = time.monotonic() - started
    rss = peak_rss_kib(shell.process.pid)
    servers.run(page, MEASURE % (call, CALLS, CALLS))
    measured = servers.reports.wait(lambda r: r['kind'] == 'measured', 'the measurement', timeout=600)['data']
    shell.close_main_window()
    shell.finish()
    return cold_start, rss, measured


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/bench'
    workdir = tempfile.mkdtemp(prefix='corvane-bench-')
    xvfb = harness.Xvfb()
    servers = harness.Servers([PANEL], workdir)
    desktop = harness.Desktop(workdir)
    try:
        rows = [('corvane (bridge_info)', *run(os.path.join(build, 'shell', 'corvane'), [], servers, desktop, xvfb.display, SHELL_CALL)),
                ('bare WebKitGTK harness', *run(os.path.join(build, 'bench', 'bare_webkit_harness'), [PANEL + '/'], servers, desktop, xvfb.display, BARE_CALL))]
    finally:
        servers.close()
        xvfb.close()
        shutil.rmtree(workdir, ignore_errors=True)
    print(f'| window | p50 round trip | p99 round trip | {CALLS} calls in flight | cold start to DOMContentLoaded | peak RSS (UI process / web process) |')
    print('|---|---|---|---|---|---|')
    for name, cold, rss, m in rows:
        ui = max(v for k, v in rss.items() if not k.startswith('WebKit')) if rss else 0
        web = rss.get('WebKitWebProces', 0)
        print(f"| {name} | {m['p50'] * 1000:.0f} µs | {m['p99'] * 1000:.0f} µs | {CALLS / (m['burst_ms'] / 1000):.0f} calls/s "
              f"| {cold * 1000:.0f} ms | {ui / 1024:.0f} MiB / {web / 1024:.0f} MiB |")
    shell, bare = rows[0][3], rows[1][3]
    print(f"\nratio corvane / bare: p50 {shell['p50'] / bare['p50']:.2f}x, p99 {shell['p99'] / bare['p99']:.2f}x, "
          f"burst {shell['burst_ms'] / bare['burst_ms']:.2f}x")


if __name__ == '__main__':
    main()
