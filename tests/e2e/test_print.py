"""HTML printing from the panel: the real shell prints through its hidden print
window into a private CUPS server, whose PDF queue keeps each job apart."""

import json
import os
import re
import subprocess
import tty

import harness
import test_shell
from test_shell import PRODUCTION, ShellTestCase

CUPSD_SCRIPT = os.path.join(os.path.dirname(__file__), '..', 'integration', 'cupsd.sh')

# The print page reports the address it was loaded from, before it has finished loading.
REPORT = """<script>
const request = new XMLHttpRequest();
request.open('POST', %s, false);
try { request.send(JSON.stringify({kind: 'print-page', href: location.href})); } catch (e) {}
</script>""" % json.dumps(PRODUCTION + '/report')

RECEIPT = """<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; } p { margin: 0; height: 20px; font: 12px monospace; }
</style></head><body>%s<p>Corvane receipt</p><p>Coffee ....... 120000 IRR</p><p>Total ........ 120000 IRR</p>
</body></html>""" % REPORT  # 60 CSS pixels tall

PAGE = """<!doctype html><html><head><meta charset="utf-8"></head>
<body>%s<h1>Corvane A4 page</h1></body></html>""" % REPORT

# GTK's CUPS printing looks for colour management on the system bus, which
# these machines do not run; it says so on standard error.
# Under Wayland, WebKit's web process asks pixman for a clip rectangle it
# refuses while it prints; the pages come out whole (the tests read them back).
KNOWN_NOISE = re.compile(r"WARNING \*\*.*(D-Bus system bus|colord)" +
                         (r"|^\*\*\* BUG \*\*\*$|pixman_region32_init_rect|_pixman_log_error" if harness.ON_WAYLAND else ''))


def setUpModule():
    global CUPS_DIR
    test_shell.setUpModule()
    CUPS_DIR = os.path.join(test_shell.WORKDIR, 'cups-print')
    subprocess.run(['bash', CUPSD_SCRIPT, 'start', CUPS_DIR, '--pdf'], check=True, capture_output=True)


def tearDownModule():
    subprocess.run(['bash', CUPSD_SCRIPT, 'stop', CUPS_DIR], capture_output=True)
    test_shell.tearDownModule()


def pdf_jobs():
    folder = os.path.join(CUPS_DIR, 'captured', 'corvane-pdf')
    return {os.path.join(folder, name) for name in os.listdir(folder) if name.endswith('.pdf')} \
        if os.path.isdir(folder) else set()


def page_size(pdf):
    info = subprocess.run(['pdfinfo', pdf], capture_output=True, text=True, check=True).stdout
    width, height = re.search(r'Page size:\s+([\d.]+) x ([\d.]+) pts', info).groups()
    return float(width), float(height)


class PrintTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.environment = {'CUPS_SERVER': os.path.join(CUPS_DIR, 'cups.sock'), 'LPDEST': None, 'PRINTER': None}
        self.shell = self.launch()
        self.page = self.loaded(PRODUCTION)

    def tearDown(self):
        status, err = self.close(self.shell)
        self.assertEqual(status, 0)
        self.assertEqual([line for line in err.splitlines() if line.strip() and not KNOWN_NOISE.search(line)], [])
        super().tearDown()

    def print_html(self, printer, html, paper):
        args = {'printer': printer, 'html': html, 'paper': paper, 'copies': 1}
        return self.call(self.page, 'print_html', json.dumps(args))

    def printed(self, before):
        """The PDF of the one job that reached the queue since `before`."""
        harness.wait_until(lambda: len(pdf_jobs() - before) == 1, 'the job to reach the PDF queue')
        return (pdf_jobs() - before).pop()

    def print_page_address(self):
        return test_shell.SERVERS.reports.wait(lambda r: r['kind'] == 'print-page', 'the print page')['href']

    def test_a_receipt_and_a_page_into_the_pdf_queue(self):
        job_file = os.path.join(test_shell.DESKTOP.home, '.cache', 'io.corvane.desktop', 'print',
                                f'job-{self.shell.ui_process()}-%d.html')
        # Calls refused before printing take no job number.
        self.assertEqual(self.print_html('nope', RECEIPT, 'receipt-80'),
                         {'err': {'code': 'no_device', 'message': 'no printer named `nope`'}})
        self.assertEqual(self.print_html('corvane-pdf', RECEIPT, 'receipt-81')['err']['code'], 'failed')

        before = pdf_jobs()
        self.assertEqual(self.print_html('corvane-pdf', RECEIPT, 'receipt-80'), {'ok': None})
        self.assertEqual(self.print_page_address(), 'file://' + job_file % 1)
        self.assertFalse(os.path.exists(job_file % 1))
        receipt = self.printed(before)
        width, height = page_size(receipt)
        self.assertAlmostEqual(width, 80 / 25.4 * 72, delta=1)
        self.assertAlmostEqual(height, 72, delta=1)  # 60 pixels and 10 mm are less than an inch
        text = subprocess.run(['pdftotext', receipt, '-'], capture_output=True, text=True, check=True).stdout
        self.assertIn('Total ........ 120000 IRR', text)

        before = pdf_jobs()
        self.assertEqual(self.print_html('corvane-pdf', PAGE, 'a4'), {'ok': None})
        self.assertEqual(self.print_page_address(), 'file://' + job_file % 2)
        page = self.printed(before)
        width, height = page_size(page)
        self.assertAlmostEqual(width, 210 / 25.4 * 72, delta=1)
        self.assertAlmostEqual(height, 297 / 25.4 * 72, delta=1)
        self.assertIn('Corvane A4 page',
                      subprocess.run(['pdftotext', page, '-'], capture_output=True, text=True, check=True).stdout)
        self.assertEqual(os.listdir(os.path.dirname(job_file)), [])

    def test_a_print_window_cannot_touch_the_panels_stream(self):
        main, port = os.openpty()
        tty.setraw(main)
        self.addCleanup(os.close, main)
        self.addCleanup(os.close, port)
        target = {'kind': 'serial', 'path': os.ttyname(port), 'baud': 9600}
        opened = self.call(self.page, 'device_open', json.dumps({'target': target, 'framing': {'until': 'DQ=='}}))
        stream = opened['ok']['stream']
        # A print window's document comes and goes while the stream is open: its end is not the panel's.
        before = pdf_jobs()
        self.assertEqual(self.print_html('corvane-pdf', PAGE.replace(REPORT, ''), 'a4'), {'ok': None})
        self.printed(before)
        os.write(main, b'4006381333931\r')
        read = self.call(self.page, 'device_read', json.dumps({'stream': stream, 'timeoutMs': 10000}))
        self.assertEqual(read['ok']['frames'], ['NDAwNjM4MTMzMzkzMQ0='])
        self.assertTrue(read['ok']['open'])
        self.assertEqual(self.call(self.page, 'device_close', json.dumps({'stream': stream})), {'ok': None})

    def test_a_printer_that_takes_no_jobs_is_offline(self):
        self.assertEqual(self.print_html('corvane-closed', PAGE, 'a5'),
                         {'err': {'code': 'offline', 'message': 'the printer is unavailable'}})
