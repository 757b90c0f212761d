"""Closing the window while a command is still at work: the process ends
normally, whatever the command does afterwards."""

import json
import os
import socket
import threading
import time
import unittest

import harness
import test_shell
from test_shell import PRODUCTION, ShellTestCase


def setUpModule():
    test_shell.setUpModule()


def tearDownModule():
    test_shell.tearDownModule()


class HeldPrinter:
    """A network printer that reads nothing until released, then reads to the end."""

    def __init__(self):
        self.socket = socket.create_server(('127.0.0.1', 0))
        self.port = self.socket.getsockname()[1]
        self.connected = threading.Event()
        self.released = threading.Event()
        self.finished = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        connection, _ = self.socket.accept()
        self.connected.set()
        self.released.wait()
        while connection.recv(1 << 20):
            pass
        self.finished.set()
        connection.close()

    def close(self):
        self.released.set()
        self.socket.close()


class ExitTest(ShellTestCase):
    @harness.needs_x11
    def test_closing_the_window_with_a_print_job_in_flight(self):
        # The shell writes the marker once its run has let everything go, and
        # stays until it is removed: a slow end of the process, made on purpose.
        marker = os.path.join(test_shell.WORKDIR, 'released')
        self.environment = {'CORVANE_TEST_EXIT_MARKER': marker}
        printer = HeldPrinter()
        self.addCleanup(printer.close)
        shell = self.launch()
        page = self.loaded(PRODUCTION)

        # 12 MiB: more than the socket buffers take, so the job waits in its send.
        target = {'kind': 'network', 'host': '127.0.0.1', 'port': printer.port}
        test_shell.SERVERS.run(page, f"""
            call('print_raw', {{target: {json.dumps(target)}, data: 'QUFB'.repeat(16 * 1024 * 1024 / 4)}});
            await report('started', null);""")
        test_shell.SERVERS.reports.wait(lambda r: r['kind'] == 'started', 'the print job to start')
        harness.wait_until(printer.connected.is_set, 'the print job to reach the printer')

        shell.close_main_window()
        harness.wait_until(lambda: os.path.exists(marker) or shell.process.poll() is not None,
                           'the run to end')
        if not os.path.exists(marker):
            self.fail(f'the run did not end: {shell.finish()}')

        # The job ends now, after the window and the app have gone.
        printer.released.set()
        harness.wait_until(printer.finished.is_set, 'the print job to end')
        time.sleep(1)  # for its outcome to reach whatever still waits for it
        os.remove(marker)
        self.assertEqual(shell.finish(), (0, ''))

    @harness.needs_x11
    def test_a_step_of_the_end_that_never_returns_is_given_up_on(self):
        # Each hold makes one step of the run's end hang, as a fault would; the
        # end gives up on it within its limit, says so, and the run's status stands.
        cases = {
            'worker': 'runtime: gave up waiting for 1 worker still in a handler after 3000 ms',
            'exit-handler': "the run's end gave up waiting for the process's exit after 5000 ms",
        }
        for hold, line in cases.items():
            with self.subTest(hold=hold):
                test_shell.SERVERS.reports.clear()
                self.environment = {'CORVANE_TEST_HOLD_AT_EXIT': hold}
                shell = self.launch()
                self.loaded(PRODUCTION)
                self.assertEqual(self.close(shell), (0, line + '\n'))


if __name__ == '__main__':
    unittest.main()
