"""Updates with the real shell: a signed package offered at start is downloaded
while the window is up and installed when the window closes.

The update server is an https test server at the e2e build's update endpoint.
The signing key pair is made here with minisign; the shell, a test build, takes
the public key from CORVANE_TEST_UPDATE_PUBKEY and writes the file named by
CORVANE_TEST_UPDATE_STAGED once an update is staged, so a test knows when
closing the window installs it.
"""

import base64
import http.server
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

import harness

SHELL = os.environ['CORVANE_E2E_SHELL']
PRODUCTION = os.environ['CORVANE_E2E_PRODUCTION']
ENDPOINT = os.environ['CORVANE_E2E_UPDATES']
MINISIGN = os.environ.get('CORVANE_MINISIGN', 'minisign')
VERSION = os.environ['CORVANE_E2E_VERSION']
BUILD = os.environ.get('CORVANE_E2E_BUILD')  # for the packages made from it
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_major, _minor, _patch = VERSION.split('.')
NEWER = f'{_major}.{_minor}.{int(_patch) + 1}'
UPDATES = '{0.scheme}://{0.netloc}'.format(urllib.parse.urlsplit(ENDPOINT))
TARGET = 'linux-' + platform.machine()


class UpdateSite:
    """What the update server serves, path by path, and the paths it was asked for."""

    def __init__(self):
        self._lock = threading.Lock()
        self._files = {}
        self._requests = []

    def publish(self, files):
        with self._lock:
            self._files = dict(files)
            self._requests = []

    def requests(self):
        with self._lock:
            return list(self._requests)

    def forget_requests(self):
        with self._lock:
            self._requests = []

    def handler(site):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with site._lock:
                    site._requests.append(self.path)
                    body = site._files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header('Content-Type', 'application/octet-stream')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)
        return Handler


def setUpModule():
    global WORKDIR, SCREEN, SERVERS, DESKTOP, SITE, SECRET_KEY, PUBKEY
    WORKDIR = tempfile.mkdtemp(prefix='corvane-e2e-updates-')
    SECRET_KEY = os.path.join(WORKDIR, 'release.key')
    public_key = os.path.join(WORKDIR, 'release.pub')
    subprocess.run([MINISIGN, '-G', '-W', '-p', public_key, '-s', SECRET_KEY],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    with open(public_key, 'rb') as file:
        PUBKEY = base64.b64encode(file.read()).decode()
    SCREEN = harness.start_display()
    SITE = UpdateSite()
    try:
        SERVERS = harness.Servers([PRODUCTION, UPDATES], WORKDIR, handlers={UPDATES: SITE.handler()})
    except PermissionError as error:
        SCREEN.close()
        raise unittest.SkipTest(f'the test servers listen on port 443, which needs root: {error}')
    DESKTOP = harness.Desktop(WORKDIR)


def tearDownModule():
    SERVERS.close()
    SCREEN.close()
    shutil.rmtree(WORKDIR, ignore_errors=True)


def processes_using(path):
    """Processes whose command line mentions `path` (an installer still running from it)."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as file:
                if path.encode() in file.read():
                    found.append(pid)
        except OSError:
            pass  # gone meanwhile
    return found


class UpdateTest(unittest.TestCase):
    def setUp(self):
        SERVERS.reports.clear()
        DESKTOP.set_panel_json(None)
        self.dir = tempfile.mkdtemp(dir=WORKDIR)
        # Installers are staged in the user's cache folder, never in TMPDIR (tills often mount /tmp noexec).
        self.cache = os.path.join(DESKTOP.home, '.cache', 'io.corvane.desktop')
        # What an earlier test's run kept for the next: each test is a till of its own.
        self.kept = os.path.join(self.cache, 'kept-update')
        shutil.rmtree(self.kept, ignore_errors=True)
        self.tmp = os.path.join(self.dir, 'tmp')  # the shell's TMPDIR
        os.makedirs(self.tmp)
        self.staged_before = self.staging_folders()
        self.record = os.path.join(self.dir, 'installer-arguments')
        self.staged = os.path.join(self.dir, 'staged')
        self.shells = []

    def tearDown(self):
        for shell in self.shells:
            shell.kill()

    def staging_folders(self):
        """The installers' private folders in the cache folder."""
        if not os.path.isdir(self.cache):
            return set()
        return {name for name in os.listdir(self.cache) if name.startswith('corvane-update-')}

    def publish(self, package):
        """Offers `package` as version NEWER, signed for that version."""
        package_file = os.path.join(self.dir, 'package')
        with open(package_file, 'wb') as file:
            file.write(package)
        subprocess.run([MINISIGN, '-S', '-s', SECRET_KEY, '-m', package_file, '-t', f'version:{NEWER}'],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(package_file + '.minisig', 'rb') as file:
            signature = base64.b64encode(file.read()).decode()
        manifest = {'version': NEWER, 'notes': 'test release', 'pub_date': '2026-12-01T10:00:00Z',
                    'platforms': {TARGET: {'url': f'{UPDATES}/corvane-{NEWER}.pkg', 'signature': signature}}}
        SITE.publish({urllib.parse.urlsplit(ENDPOINT).path: json.dumps(manifest).encode(),
                      f'/corvane-{NEWER}.pkg': package})

    def recording_installer(self):
        return (f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.record}"\n'
                f'printf "%s\\n" "$0" >> "{self.record}.path"\n').encode()

    def launch(self):
        environment = {'CORVANE_TEST_UPDATE_PUBKEY': PUBKEY, 'CORVANE_TEST_UPDATE_STAGED': self.staged,
                       'TMPDIR': self.tmp}
        shell = harness.Shell(SHELL, DESKTOP, SCREEN, SERVERS.certificate, (), environment)
        self.shells.append(shell)
        return shell

    def launch_and_stage(self):
        """Starts the shell and waits until the update is downloaded, with the window up."""
        shell = self.launch()
        SERVERS.reports.wait(lambda r: r['kind'] == 'loaded' and r['href'] == PRODUCTION + '/', 'the panel loading')
        harness.wait_until(lambda: os.path.exists(self.staged) or shell.process.poll() is not None, 'an update to be staged')
        self.assertIsNone(shell.process.poll(), 'the shell ended before the update was staged')
        self.assertTrue(shell.windows(), 'the window is gone')
        return shell

    def assert_ended_and_installed_once(self, shell):
        """The shell ends with status 0 and nothing said; the recording installer ran once, as `--passive`."""
        status, err = shell.finish()
        self.assertEqual((status, err.splitlines()), (0, []), err)
        harness.wait_until(lambda: os.path.exists(self.record), 'the installer to run')
        harness.wait_until(lambda: not processes_using(self.cache), 'the installer to finish')
        with open(self.record) as file:
            self.assertEqual(file.read().splitlines(), ['--passive'])

    def test_closing_the_window_installs_the_downloaded_update_once(self):
        self.publish(self.recording_installer())
        shell = self.launch_and_stage()
        self.assertEqual(SITE.requests(), [urllib.parse.urlsplit(ENDPOINT).path, f'/corvane-{NEWER}.pkg'])

        shell.close_main_window()
        self.assert_ended_and_installed_once(shell)
        with open(self.record + '.path') as file:
            installer = file.read().strip()
        # A private file in a private folder of the cache folder; nothing in the temporary folder.
        folder = os.path.dirname(installer)
        self.assertEqual(os.path.dirname(folder), self.cache)
        self.assertEqual(self.staging_folders() - self.staged_before, {os.path.basename(folder)})
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(installer).st_mode & 0o777, 0o700)
        # Checked once per start: nothing was asked for again.
        self.assertEqual(len(SITE.requests()), 2)

    def test_the_sessions_end_keeps_the_update_for_the_next_exit(self):
        """A till logged out or shut down with the shell open: SIGTERM or SIGHUP ends
        the shell as closing its window does, but starts no installer (the
        session's end may kill it half way); the package stays kept, and the next
        start stages it again without downloading it, to install it as its
        window closes."""
        self.publish(self.recording_installer())
        manifest, package = urllib.parse.urlsplit(ENDPOINT).path, f'/corvane-{NEWER}.pkg'
        for end in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=end.name):
                for marker in (self.record, self.staged):
                    if os.path.exists(marker):
                        os.remove(marker)
                shutil.rmtree(self.kept, ignore_errors=True)
                SITE.forget_requests()
                SERVERS.reports.clear()
                staged_before = self.staging_folders()
                shell = self.launch_and_stage()
                shell.process.send_signal(end)
                status, err = shell.finish()
                self.assertEqual((status, err.splitlines()), (0, []), err)
                self.assertFalse(os.path.exists(self.record), 'an installer ran at the session\'s end')
                self.assertEqual(self.staging_folders(), staged_before)
                self.assertEqual(sorted(os.listdir(self.kept)), ['package', 'update.json'])
                self.assertEqual(SITE.requests(), [manifest, package])

                os.remove(self.staged)
                SERVERS.reports.clear()  # the panel's load to wait for is the next run's
                shell = self.launch_and_stage()
                self.assertEqual(SITE.requests(), [manifest, package, manifest])  # not downloaded again
                shell.close_main_window()
                self.assert_ended_and_installed_once(shell)

    def test_killing_the_program_installs_nothing(self):
        self.publish(self.recording_installer())
        shell = self.launch_and_stage()
        shell.kill()
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual(self.staging_folders(), self.staged_before)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_an_installer_that_cannot_start_is_reported_and_the_program_exits(self):
        self.publish(b'this is not a program\n')
        shell = self.launch_and_stage()
        shell.close_main_window()
        status, err = shell.finish()
        self.assertEqual(status, 0)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertRegex(lines[0], r'^update install failed: installer: cannot start '
                                   + re.escape(self.cache) + r'/corvane-update-\w+/corvane-installer: Exec format error$')
        self.assertEqual(self.staging_folders(), self.staged_before)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_without_a_key_the_program_never_asks(self):
        self.publish(self.recording_installer())
        shell = harness.Shell(SHELL, DESKTOP, SCREEN, SERVERS.certificate, (),
                              {'CORVANE_TEST_UPDATE_PUBKEY': '', 'TMPDIR': self.tmp})
        self.shells.append(shell)
        SERVERS.reports.wait(lambda r: r['kind'] == 'loaded' and r['href'] == PRODUCTION + '/', 'the panel loading')
        shell.close_main_window()
        status, err = shell.finish()
        self.assertEqual((status, err.splitlines()), (0, []), err)
        self.assertEqual(SITE.requests(), [])

    def test_the_run_installer_updates_an_installed_shell_at_exit(self):
        """The whole road on Linux: a shell installed by the .run is offered a
        newer signed .run, and closing its window installs it for the user."""
        if not BUILD:
            self.skipTest('CORVANE_E2E_BUILD names no build to package')
        stage = os.path.join(self.dir, 'stage')
        subprocess.run(['cmake', '--install', BUILD, '--prefix', stage, '--strip'], check=True, capture_output=True)
        runs = {}
        for version in (VERSION, NEWER):
            runs[version] = os.path.join(self.dir, f'corvane-desktop-{version}-linux-x86_64.run')
            subprocess.run([os.path.join(SOURCE, 'packaging', 'linux', 'make-run'), stage, version, runs[version]],
                           check=True, capture_output=True)
        environment = dict(os.environ, HOME=DESKTOP.home, XDG_DATA_HOME=os.path.join(DESKTOP.home, '.local', 'share'),
                           XDG_CACHE_HOME=os.path.join(DESKTOP.home, '.cache'))
        subprocess.run([runs[VERSION], '--passive'], env=environment, check=True, capture_output=True)
        current = os.path.join(DESKTOP.home, '.local', 'share', 'corvane-desktop', 'current')
        self.assertTrue(os.readlink(current).startswith(f'versions/{VERSION}.'))
        with open(runs[NEWER], 'rb') as file:
            self.publish(file.read())

        installed = os.path.join(DESKTOP.home, '.local', 'bin', 'corvane')
        environment = {'CORVANE_TEST_UPDATE_PUBKEY': PUBKEY, 'CORVANE_TEST_UPDATE_STAGED': self.staged}
        shell = harness.Shell(installed, DESKTOP, SCREEN, SERVERS.certificate, (), environment)
        self.shells.append(shell)
        harness.wait_until(lambda: os.path.exists(self.staged) or shell.process.poll() is not None, 'an update to be staged')
        self.assertIsNone(shell.process.poll(), 'the shell ended before the update was staged')
        shell.close_main_window()
        status, err = shell.finish()
        self.assertEqual((status, err.splitlines()), (0, []), err)
        harness.wait_until(lambda: os.readlink(current).startswith(f'versions/{NEWER}.'), f'{NEWER} to be installed')
        bridge = os.path.join(DESKTOP.home, '.local', 'bin', 'corvane-bridge')
        self.assertTrue(os.path.realpath(bridge).startswith(os.path.join(os.path.dirname(current), 'versions', NEWER + '.')))
        info = subprocess.run([bridge, 'bridge_info'], check=True, capture_output=True, text=True).stdout
        self.assertEqual(json.loads(info)['os'], 'linux')


if __name__ == '__main__':
    unittest.main()
