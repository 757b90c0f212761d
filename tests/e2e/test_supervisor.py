"""The supervisor: a UI process that dies by a signal is started again on the
same panel; one that ends of itself, or with the session, is not; one that
keeps crashing is given up with a line that says so."""

import os
import resource
import signal
import unittest

import harness
import test_shell
from test_shell import PRODUCTION, STAGING, ShellTestCase

RESTART_LINE = 'the shell ended by signal {}; starting it again'


def setUpModule():
    test_shell.setUpModule()
    # The signals below would leave core files in the working folder.
    _, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, hard))


def tearDownModule():
    test_shell.tearDownModule()


class SupervisorTest(ShellTestCase):
    def new_ui_process(self, shell, old):
        harness.wait_until(lambda: shell.ui_process() not in (None, old), 'a new UI process')
        return shell.ui_process()

    @harness.needs_x11
    def test_a_ui_process_ended_by_a_signal_comes_back_on_the_same_panel(self):
        test_shell.DESKTOP.set_panel_json('{"panel":"staging"}')
        shell = self.launch()
        page = self.loaded(STAGING)
        ui = shell.ui_process()
        self.assertIsNotNone(ui)
        self.assertNotEqual(ui, shell.process.pid)
        # A changed panel.json waits for the next start of the shell itself.
        test_shell.DESKTOP.set_panel_json('{"panel":"production"}')
        expected = []
        for number in (signal.SIGKILL, signal.SIGTRAP, signal.SIGABRT):
            with self.subTest(signal=number.name):
                os.kill(ui, number)
                expected.append(RESTART_LINE.format(int(number)))
                ui = self.new_ui_process(shell, ui)
                page = test_shell.SERVERS.reports.wait(
                    lambda r, old=page: r['kind'] == 'loaded' and r['page'] != old['page'], 'the panel again')
                self.assertEqual(page['href'], STAGING + '/')
                shell.wait_window()  # the new process's window
                self.assertIn('ok', self.call(page, 'bridge_info'))
                self.assertEqual(shell.ui_process(), ui)  # the one that answered is still the one running
        status, err = self.close(shell)
        self.assertEqual((status, err.splitlines()), (0, expected))

    def test_the_window_closed_ends_the_run(self):
        shell = self.launch()
        self.loaded(PRODUCTION)
        ui = shell.ui_process()
        self.assertEqual(self.close(shell), (0, ''))
        self.assertFalse(os.path.exists(f'/proc/{ui}'))

    def test_the_sessions_end_is_passed_on_and_the_run_ends_with_it(self):
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                test_shell.SERVERS.reports.clear()
                shell = self.launch()
                self.loaded(PRODUCTION)
                shell.process.send_signal(number)
                self.assertEqual(shell.finish(), (0, ''))

    def test_a_start_that_fails_is_not_started_again(self):
        # No display at all: the UI process fails its start and says why, once.
        self.environment = {'DISPLAY': None, 'WAYLAND_DISPLAY': None, 'GDK_BACKEND': None}
        status, err = self.launch().finish()
        self.assertNotEqual(status, 0)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertNotIn('starting it again', err)

    def test_a_ui_process_that_always_crashes_is_given_up(self):
        self.environment = {'CORVANE_TEST_UI_CRASH': 'trap'}
        status, err = self.launch().finish()
        trap = int(signal.SIGTRAP)
        self.assertEqual(status, 128 + trap)
        self.assertEqual(err.splitlines(), [RESTART_LINE.format(trap)] * 5 + [
            f'the shell ended by signal {trap} 6 times within 2 minutes; not starting it again'])


if __name__ == '__main__':
    unittest.main()
