"""The support report in the shell's own window: Ctrl+Shift+F12 on a till without a terminal."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

SHELL = os.environ['CORVANE_E2E_SHELL']
# The companion is built beside the shell: build/<preset>/tools/.
BRIDGE = os.path.join(os.path.dirname(os.path.dirname(SHELL)), 'tools', 'corvane-bridge')
PRODUCTION = os.environ['CORVANE_E2E_PRODUCTION']
STAGING = os.environ['CORVANE_E2E_STAGING']


def setUpModule():
    global WORKDIR, SCREEN, SERVERS, DESKTOP
    WORKDIR = tempfile.mkdtemp(prefix='corvane-e2e-report-')
    SCREEN = harness.start_display()
    try:
        SERVERS = harness.Servers([PRODUCTION, STAGING], WORKDIR)
    except PermissionError as error:
        SCREEN.close()
        raise unittest.SkipTest(f'the test panels listen on port 443, which needs root: {error}')
    DESKTOP = harness.Desktop(WORKDIR)


def tearDownModule():
    SERVERS.close()
    SCREEN.close()
    shutil.rmtree(WORKDIR, ignore_errors=True)


@harness.needs_x11
class ReportPageTest(unittest.TestCase):
    def setUp(self):
        SERVERS.reports.clear()
        self.shell = None

    def tearDown(self):
        if self.shell:
            self.shell.kill()
        DESKTOP.set_panel_json(None)

    def test_the_key_shows_the_report_and_copy_puts_it_on_the_clipboard(self):
        # A panel.json that names staging through an address with a query, beside a key.
        DESKTOP.set_panel_json(b'{"panel": "' + STAGING.encode() + b'/?session=SECRET-SESSION",'
                               b' "apiKey": "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"}')
        self.shell = harness.Shell(SHELL, DESKTOP, SCREEN, SERVERS.certificate)
        SERVERS.reports.wait(lambda r: r['kind'] == 'loaded' and r['href'] == STAGING + '/', 'the staging panel')
        self.shell.wait_window('Corvane')

        self.shell.keys('ctrl+shift+F12')
        self.shell.wait_window('Corvane support report')
        # The Copy button sits in the page's top left corner.
        text = None
        deadline = time.monotonic() + harness.WAIT
        while time.monotonic() < deadline and not (text and 'Corvane support report' in text):
            self.shell.click(80, 28, name='Corvane support report')
            time.sleep(0.2)
            text = self.shell.clipboard_text()
        self.assertIsNotNone(text, 'nothing was copied')
        self.assertIn('Corvane support report', text)
        self.assertIn(f'panel:              {STAGING} (from panel.json)', text)
        self.assertIn('web engine:         WebKitGTK 2.', text)
        self.assertIn(f'  {STAGING}: answers (HTTP ', text)
        self.assertIn(f'  {PRODUCTION}: answers (HTTP ', text)
        self.assertIn('printers:\n', text)
        self.assertIn('serial ports:\n', text)
        self.assertNotIn('SECRET', text)
        self.assertNotIn('RWQf6LRCGA9i53mlYecO4IzT51', text)


class CompanionReportTest(unittest.TestCase):
    def tearDown(self):
        DESKTOP.set_panel_json(None)

    def report(self, *arguments):
        environment = {**os.environ, 'HOME': DESKTOP.home,
                       'XDG_CONFIG_HOME': os.path.join(DESKTOP.home, '.config'),
                       'XDG_CACHE_HOME': os.path.join(DESKTOP.home, '.cache'),
                       'CORVANE_TEST_CERTIFICATE': SERVERS.certificate}
        return subprocess.run([BRIDGE, 'report', *arguments], env=environment, capture_output=True,
                              timeout=harness.WAIT, check=False)

    def test_the_same_report_from_a_terminal_and_for_tools(self):
        DESKTOP.set_panel_json(b'{"panel": "staging"}')
        SERVERS.stop(PRODUCTION)
        try:
            answered = self.report('--json')
        finally:
            SERVERS.start(PRODUCTION)
        self.assertEqual(answered.returncode, 0, answered.stderr)
        report = json.loads(answered.stdout)
        self.assertEqual(report['panel'], {'origin': STAGING, 'from': 'panel.json', 'ignored': []})
        self.assertEqual(report['webEngine']['name'], 'WebKitGTK')
        self.assertEqual(report['panelOrigins'][0]['origin'], PRODUCTION)
        self.assertFalse(report['panelOrigins'][0]['answers'])  # its server is down
        self.assertEqual(report['panelOrigins'][1]['origin'], STAGING)
        self.assertTrue(report['panelOrigins'][1]['answers'])
        self.assertIsInstance(report['printers'], (list, dict))

        text = self.report()
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertTrue(text.stdout.decode().startswith('Corvane support report\n'))
        self.assertEqual(self.report('--yaml').returncode, 2)


if __name__ == '__main__':
    unittest.main()
