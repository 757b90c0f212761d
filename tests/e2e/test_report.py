"""The support report in the shell's own window: Ctrl+Shift+F12 on a till without a terminal."""

import os
import shutil
import tempfile
import time
import unittest

import harness

SHELL = os.environ['CORVANE_E2E_SHELL']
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


if __name__ == '__main__':
    unittest.main()
