"""Runs the real shell on a display of its own (Xvfb, or a headless Weston) against test panels served on loopback.

The panel, staging, authentication and a foreign origin are https servers on
loopback addresses with a certificate made for the run; only e2e builds trust
it. Every page polls its own server for scripts to run and reports back, so a
test drives the page in the main window and reads what it saw.
"""

import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from Xlib import X, display as xdisplay, protocol

WAIT = 30  # seconds; a bound on every wait, so a fault fails rather than hangs

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>test panel</title></head>
<body><h1>test panel</h1>
<script>
const page = Math.random().toString(36).slice(2);
// A report goes again until it is answered: a navigation the shell refuses
// can cancel it in flight, and then its promise may never settle. The server
// keeps the first copy of each.
let reports = 0;
const report = async (kind, data) => {
  const body = JSON.stringify({kind, page, href: location.href, data, number: reports++});
  for (;;) {
    const unanswered = new Promise((_, reject) => setTimeout(() => reject(new Error('no answer')), 3000));
    try { await Promise.race([fetch('/report', {method: 'POST', body}), unanswered]); return; } catch (e) {}
  }
};
const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
// invoke() settled, as data: {ok: result} or {err: error}
const call = (command, args) => window.__CORVANE__.invoke(command, args).then(ok => ({ok}), err => ({err}));
(async () => {
  await report('loaded', {bridge: typeof window.__CORVANE__});
  // Scripts are numbered, so one whose answer was lost is fetched again: a
  // navigation the shell refuses can cancel the page's requests in flight.
  for (let index = 0; ; ) {
    let step = '';
    try { step = await (await fetch(`/next?page=${page}&index=${index}`)).text(); } catch (e) { continue; }
    if (!step) continue;
    index += 1;
    try { await new AsyncFunction('report', 'call', step)(report, call); }
    catch (e) { await report('script-error', String(e)); }
  }
})();
</script></body></html>
"""

# A page for frames: it reports what it can reach and never polls.
FRAME = """<!doctype html><meta charset="utf-8"><script>
(async () => {
  const seen = {own: typeof window.__CORVANE__, webkit: typeof window.webkit};
  try { seen.parent = typeof window.parent.__CORVANE__; } catch (e) { seen.parent = 'blocked'; }
  let reply;
  try { reply = 'answered: ' + JSON.stringify(await window.parent.__CORVANE__.invoke('bridge_info', {})); }
  catch (e) { reply = e instanceof Error ? 'blocked: ' + e.name : 'rejected: ' + JSON.stringify(e); }
  seen.reply = reply;
  fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'frame', href: location.href, data: seen})});
})();
</script>"""


# A frame that asks for new windows: by itself as it loads, and when the user
# clicks it (it is one big button). Its query names the origin to open.
OPENER_FRAME = """<!doctype html><meta charset="utf-8">
<style>body { margin: 0; } button { position: fixed; left: 0; top: 0; width: 100vw; height: 100vh; }</style>
<button>open</button>
<script>
const report = (kind) => fetch('/report', {method: 'POST', body: JSON.stringify({kind, href: location.href, data: null})});
const target = new URLSearchParams(location.search).get('open');
window.open(target + '/by-frame-script');
document.querySelector('button').onclick = () => { window.open(target + '/by-frame-click'); report('frame-clicked'); };
report('frame-ready');
</script>"""


# GTK's complaint when the compositor offers no seat, as a headless Weston
# does; a desktop session always has one.
NO_SEAT = re.compile(r"\n?\([\w.-]+:\d+\): Gdk-CRITICAL \*\*: [\d:.]+: "
                     r"gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT \(seat\)' failed\n")


def shell_lines(err):
    """The shell's own text on standard error. WebKit's web process shares the
    stream and sometimes reports a page load cut short by the window closing."""
    return ''.join(line for line in NO_SEAT.sub('', err).splitlines(keepends=True)
                   if not line.startswith(('ERROR: WebKit encountered an internal error', 'Source/WebKit/')))


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(0.05)


def origin_address(origin):
    parts = urllib.parse.urlsplit(origin)
    return parts.scheme, parts.hostname, parts.port or (443 if parts.scheme == 'https' else 80)


class Site:
    """One origin: its pages, its script queue and what its pages reported."""

    def __init__(self, origin, reports):
        self.origin = origin
        self.reports = reports
        self.requested = []  # (method, path) of every request, in order
        self._scripts = {}  # page id -> its scripts in order: a script never reaches another page
        self._added = threading.Condition()

    def add_script(self, page, script):
        with self._added:
            self._scripts.setdefault(page, []).append(script)
            self._added.notify_all()

    def script(self, page, index, timeout=5):
        """Script number `index` of `page`, waiting a while for it; '' when there is none yet."""
        with self._added:
            self._added.wait_for(lambda: len(self._scripts.get(page, [])) > index, timeout)
            scripts = self._scripts.get(page, [])
            return scripts[index] if len(scripts) > index else ''

    def handler(site):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def handle(self):
                # A page that goes away drops its requests; that is no fault.
                try:
                    super().handle()
                except (ConnectionError, ssl.SSLError):
                    pass

            def send(self, body, content_type='text/html; charset=utf-8'):
                data = body.encode()
                self.send_response(200)
                self.send_header('Content-Type', content_type)
                self.send_header('Content-Length', str(len(data)))
                self.send_header('Cache-Control', 'no-store')
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                parts = urllib.parse.urlsplit(self.path)
                path = parts.path
                site.requested.append(('GET', path))
                if path == '/next':
                    query = urllib.parse.parse_qs(parts.query)
                    script = site.script(query.get('page', [''])[0], int(query.get('index', ['0'])[0]))
                    self.send(script, 'text/plain')
                elif path.startswith('/frame'):
                    self.send(FRAME)
                elif path.startswith('/opener-frame'):
                    self.send(OPENER_FRAME)
                else:
                    self.send(PAGE)

            def do_POST(self):
                site.requested.append(('POST', urllib.parse.urlsplit(self.path).path))
                length = int(self.headers.get('Content-Length', 0))
                record = json.loads(self.rfile.read(length) or b'{}')
                record['origin'] = site.origin
                site.reports.put(record)
                self.send('', 'text/plain')
        return Handler


class Servers:
    """https (and http) servers for `origins`, each a test panel Site unless
    `handlers` gives the origin a request handler class of its own."""

    def __init__(self, origins, workdir, handlers=None):
        self.reports = Reports()
        self.sites = {}
        self._servers = {}
        self.certificate = os.path.join(workdir, 'cert.pem')
        key = os.path.join(workdir, 'key.pem')
        hosts = sorted({origin_address(o)[1] for o in origins})
        names = ','.join(f'IP:{h}' if h.replace('.', '').isdigit() else f'DNS:{h}' for h in hosts)
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
                        '-subj', '/CN=corvane-e2e', '-addext', f'subjectAltName={names}',
                        '-keyout', key, '-out', self.certificate],
                       check=True, capture_output=True)
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(self.certificate, key)
        self._handlers = {}
        for origin in origins:
            site = Site(origin, self.reports)
            self.sites[origin] = site
            self._handlers[origin] = (handlers or {}).get(origin) or site.handler()
            self.start(origin)

    def start(self, origin):
        """Serves `origin` (again, after stop)."""
        scheme, host, port = origin_address(origin)
        server = http.server.ThreadingHTTPServer((host, port), self._handlers[origin])
        server.daemon_threads = True
        if scheme == 'https':
            server.socket = self._tls.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self._servers[origin] = server

    def stop(self, origin):
        """Takes `origin` down: its port refuses connections until start."""
        server = self._servers.pop(origin)
        server.shutdown()
        server.server_close()

    def run(self, page, script):
        """Runs `script` in the page that reported `page` (a 'loaded' report)."""
        self.sites[page['origin']].add_script(page['page'], script)

    def close(self):
        for origin in list(self._servers):
            self.stop(origin)


class Reports:
    def __init__(self):
        self._all = []
        self._seen = set()
        self._cond = threading.Condition()

    def put(self, record):
        with self._cond:
            if 'number' in record:  # a page's report, which it may send more than once
                copy = (record.get('origin'), record.get('page'), record['number'])
                if copy in self._seen:
                    return
                self._seen.add(copy)
            self._all.append(record)
            self._cond.notify_all()

    def clear(self):
        with self._cond:
            self._all.clear()

    def wait(self, predicate, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for record in self._all:
                    if predicate(record):
                        self._all.remove(record)
                        return record
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f'no report of {what} within {timeout}s; reports: {self._all}')
                self._cond.wait(left)


class Xvfb:
    """An X11 display of its own."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
                                        pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            self.display = ':' + pipe.readline().strip()
        self.environment = {'DISPLAY': self.display, 'WAYLAND_DISPLAY': None, 'GDK_BACKEND': 'x11'}

    def close(self):
        self.process.terminate()
        self.process.wait(WAIT)


class Weston:
    """A headless Wayland compositor of its own, in a runtime folder of its own.

    Nothing outside the shell can press a window's close button or click in it
    here: the tests that need that are X11's (see `needs_x11`)."""

    def __init__(self):
        self.runtime = tempfile.mkdtemp(prefix='corvane-e2e-runtime-')
        self.display = 'corvane-e2e'
        self.process = subprocess.Popen(['weston', '--backend=headless-backend.so', f'--socket={self.display}',
                                         '--idle-time=0', '--width=1920', '--height=1080'],
                                        env={**os.environ, 'XDG_RUNTIME_DIR': self.runtime},
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        socket_path = os.path.join(self.runtime, self.display)
        wait_until(lambda: os.path.exists(socket_path) or self.process.poll() is not None, 'weston to start')
        if not os.path.exists(socket_path):
            raise AssertionError(f'weston did not start (status {self.process.returncode})')
        self.environment = {'WAYLAND_DISPLAY': self.display, 'XDG_RUNTIME_DIR': self.runtime,
                            'GDK_BACKEND': 'wayland', 'DISPLAY': None}

    def close(self):
        self.process.terminate()
        self.process.wait(WAIT)
        shutil.rmtree(self.runtime, ignore_errors=True)


ON_WAYLAND = os.environ.get('CORVANE_E2E_DISPLAY') == 'wayland'


def start_display():
    """The display the tests run on: X11 unless CORVANE_E2E_DISPLAY=wayland."""
    return Weston() if ON_WAYLAND else Xvfb()


def needs_x11(test):
    """For a test that finds, clicks or closes windows from outside the shell."""
    return unittest.skipIf(ON_WAYLAND, 'finds or clicks windows through X11')(test)


class Desktop:
    """A user's home with XDG folders and a URL handler that records what it is given."""

    def __init__(self, workdir):
        self.home = os.path.join(workdir, 'home')
        self.opened = os.path.join(workdir, 'opened.txt')
        config = os.path.join(self.home, '.config')
        applications = os.path.join(self.home, '.local', 'share', 'applications')
        os.makedirs(applications)
        os.makedirs(os.path.join(config, 'io.corvane.desktop'))
        recorder = os.path.join(workdir, 'record-url')
        with open(recorder, 'w') as script:
            script.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        os.chmod(recorder, 0o755)
        schemes = ['http', 'https', 'mailto', 'tel']
        with open(os.path.join(applications, 'corvane-test-recorder.desktop'), 'w') as entry:
            entry.write('[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n'
                        f'Exec={recorder} %u\nMimeType=' + ';'.join(f'x-scheme-handler/{s}' for s in schemes) + ';\n')
        with open(os.path.join(config, 'mimeapps.list'), 'w') as defaults:
            defaults.write('[Default Applications]\n')
            for scheme in schemes:
                defaults.write(f'x-scheme-handler/{scheme}=corvane-test-recorder.desktop\n')

    @property
    def panel_json(self):
        return os.path.join(self.home, '.config', 'io.corvane.desktop', 'panel.json')

    def set_panel_json(self, contents):
        if contents is None:
            if os.path.exists(self.panel_json):
                os.remove(self.panel_json)
        else:
            with open(self.panel_json, 'wb') as file:
                file.write(contents if isinstance(contents, bytes) else contents.encode())

    def opened_urls(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as file:
            return file.read().splitlines()

    def wait_opened(self, url, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if url in self.opened_urls():
                return
            time.sleep(0.05)
        raise AssertionError(f'{url} was not handed to the desktop; opened: {self.opened_urls()}')


class Shell:
    """One run of the corvane executable."""

    def __init__(self, executable, desktop, display, certificate, arguments=(), extra_environment=None):
        environment = dict(os.environ)
        environment.update({
            'HOME': desktop.home,
            'XDG_CONFIG_HOME': os.path.join(desktop.home, '.config'),
            'XDG_CACHE_HOME': os.path.join(desktop.home, '.cache'),
            'XDG_DATA_HOME': os.path.join(desktop.home, '.local', 'share'),
            'CORVANE_TEST_CERTIFICATE': certificate,
            'NO_AT_BRIDGE': '1',
            'LANG': 'C.UTF-8',
        })
        for name, value in {**display.environment, **(extra_environment or {})}.items():
            if value is None:
                environment.pop(name, None)  # None removes a variable
            else:
                environment[name] = value
        self.display = display
        self.process = subprocess.Popen([executable, *arguments], env=environment,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def _x11(self):
        if not isinstance(self.display, Xvfb):
            raise AssertionError('finding windows from outside the shell needs X11: mark the test needs_x11')
        return xdisplay.Display(self.display.display)

    def windows(self, name='Corvane'):
        """X windows of this run (its UI process, which the supervisor started) with the given name."""
        connection = self._x11()
        try:
            found = []
            pid_atom = connection.intern_atom('_NET_WM_PID')
            pids = {self.process.pid, *self.descendants()}

            def visit(window):
                try:
                    title = window.get_wm_name()
                    pid = window.get_full_property(pid_atom, X.AnyPropertyType)
                    # GDK also names its hidden client-leader window; only a shown one counts.
                    if (title == name and pid and pid.value[0] in pids
                            and window.get_attributes().map_state == X.IsViewable):
                        found.append(window.id)
                    for child in window.query_tree().children:
                        visit(child)
                except Exception:  # a window can vanish while we look
                    pass
            visit(connection.screen().root)
            return found
        finally:
            connection.close()

    def wait_window(self, name='Corvane'):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            found = self.windows(name)
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError(f'no window named {name}')

    def click(self, x=400, y=300, name='Corvane'):
        """A user's click in the main window, at (x, y) of the window."""
        window = self.wait_window(name)
        subprocess.run(['xdotool', 'mousemove', '--window', str(window), str(x), str(y), 'click', '1'],
                       check=True, env={**os.environ, 'DISPLAY': self.display.display})

    def keys(self, *chords, name='Corvane'):
        """A user's key presses in the window (focused by a click first), as xdotool names them."""
        self.click(name=name)
        subprocess.run(['xdotool', 'key', '--delay', '50', *chords],
                       check=True, env={**os.environ, 'DISPLAY': self.display.display})

    def clipboard_text(self, timeout=5):
        """What the CLIPBOARD selection holds as UTF-8 text, asked of its owner as any program asks."""
        connection = self._x11()
        try:
            window = connection.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
            clipboard = connection.intern_atom('CLIPBOARD')
            utf8 = connection.intern_atom('UTF8_STRING')
            target = connection.intern_atom('CORVANE_TEST_CLIPBOARD')
            window.convert_selection(clipboard, utf8, target, X.CurrentTime)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if not connection.pending_events():
                    time.sleep(0.05)
                    continue
                event = connection.next_event()
                if event.type == X.SelectionNotify:
                    if event.property == X.NONE:
                        return None
                    value = window.get_full_property(target, X.AnyPropertyType)
                    data = value.value if value else b''
                    return data.decode('utf-8') if isinstance(data, bytes) else str(data)
            return None
        finally:
            connection.close()

    def close_window(self, window_id):
        """Asks the window to close, as a window manager's close button does.

        The round trip before the connection closes is what makes the close
        certain: Xvfb now and then drops the last request of a client that
        hangs up right after sending it, and the window would never hear it.
        """
        connection = self._x11()
        try:
            window = connection.create_resource_object('window', window_id)
            protocols = connection.intern_atom('WM_PROTOCOLS')
            delete = connection.intern_atom('WM_DELETE_WINDOW')
            event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event)
            connection.sync()
        finally:
            connection.close()

    def close_main_window(self, name='Corvane'):
        """Closes the window as a person would; the test then waits for the run's end.

        Under Wayland nothing outside the shell can press close: there the
        session's end stands in, which ends the run the same way.
        """
        if isinstance(self.display, Weston):
            self.process.send_signal(signal.SIGTERM)
            return
        self.close_window(self.wait_window(name))

    def finish(self, timeout=WAIT):
        """Waits for the process to end; returns (status, the shell's own stderr text)."""
        try:
            _, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:  # where it hangs, for the report
                stacks = subprocess.run(['gdb', '-p', str(self.process.pid), '-batch', '-ex', 'thread apply all bt 12'],
                                        capture_output=True, text=True, timeout=120).stdout
                print(stacks[-6000:])
            except (OSError, subprocess.SubprocessError):
                pass
            self.process.kill()
            _, err = self.process.communicate()
            raise AssertionError(f'the shell did not end within {timeout}s; stderr: {err.decode()}')
        return self.process.returncode, shell_lines(err.decode())

    def _process_table(self):
        """{pid: (name, parent pid)} of every process now."""
        table = {}
        for entry in os.listdir('/proc'):
            if not entry.isdigit():
                continue
            try:
                with open(f'/proc/{entry}/stat') as stat:
                    text = stat.read()
            except OSError:
                continue
            table[int(entry)] = (text[text.index('(') + 1:text.rindex(')')],
                                 int(text[text.rindex(')') + 2:].split()[1]))
        return table

    def descendants(self, table=None):
        """{pid: name} of the processes this run started, and theirs."""
        table = table if table is not None else self._process_table()

        def descends(pid):
            while pid > 1:
                pid = table.get(pid, ('', 0))[1]
                if pid == self.process.pid:
                    return True
            return False
        return {pid: name for pid, (name, _) in table.items() if descends(pid)}

    def ui_process(self):
        """The pid of the UI process the supervisor runs now, or None."""
        table = self._process_table()
        children = [pid for pid, (name, parent) in table.items() if parent == self.process.pid and name == 'corvane']
        return children[0] if children else None

    def web_processes(self):
        """The WebKit web processes this run started (also under a sandbox's wrapper)."""
        return [pid for pid, name in self.descendants().items() if 'WebKitWebProcess'.startswith(name)]

    def kill_web_processes(self):
        """Ends the run's web processes as a crash would; how many there were."""
        killed = 0
        for pid in self.web_processes():
            try:
                os.kill(pid, signal.SIGKILL)
                killed += 1
            except ProcessLookupError:
                pass
        return killed

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.communicate()
