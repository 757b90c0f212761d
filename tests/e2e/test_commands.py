"""The commands from the panel in the main window, against real devices:
a private CUPS server, loopback network printers, pseudo-terminals and the demo
card terminal."""

import base64
import json
import os
import socket
import subprocess
import threading
import tty

import harness
import test_shell
from test_shell import PRODUCTION, AUTH, ShellTestCase

CUPSD_SCRIPT = os.path.join(os.path.dirname(__file__), '..', 'integration', 'cupsd.sh')


def setUpModule():
    global CUPS_DIR
    test_shell.setUpModule()
    CUPS_DIR = os.path.join(test_shell.WORKDIR, 'cups')
    subprocess.run(['bash', CUPSD_SCRIPT, 'start', CUPS_DIR], check=True, capture_output=True)


def tearDownModule():
    subprocess.run(['bash', CUPSD_SCRIPT, 'stop', CUPS_DIR], capture_output=True)
    test_shell.tearDownModule()


def b64(data):
    return base64.b64encode(data).decode()


class Listener:
    """A loopback network printer: it keeps what it receives, or never reads."""

    def __init__(self, read=True):
        self.socket = socket.create_server(('127.0.0.1', 0))
        self.port = self.socket.getsockname()[1]
        self.received = []
        self.connections = []
        self.read = read
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.connections.append(connection)
            if self.read:
                threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        chunks = []
        while chunk := connection.recv(65536):
            chunks.append(chunk)
        self.received.append(b''.join(chunks))
        connection.close()

    def close(self):
        self.socket.close()
        for connection in self.connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()


class CommandsTest(ShellTestCase):
    environment = {'CORVANE_DEMO_CARD_DELAY_MS': '60000'}

    def setUp(self):
        super().setUp()
        self.environment = {**self.environment, 'CUPS_SERVER': os.path.join(CUPS_DIR, 'cups.sock'),
                            'LPDEST': None, 'PRINTER': None}
        self.shell = self.launch()
        self.page = self.loaded(PRODUCTION)

    def tearDown(self):
        self.assertEqual(self.close(self.shell), (0, ''))
        super().tearDown()

    def call(self, command, args='{}'):
        return super().call(self.page, command, args)

    def expect_error(self, command, args, code, message):
        reply = self.call(command, args)
        self.assertEqual(reply, {'err': {'code': code, 'message': message}}, f'{command} {args}')

    def test_listing(self):
        printers = self.call('printers_list')['ok']
        names = [p['id'] for p in printers]
        self.assertIn('corvane-a', names)
        self.assertEqual(list(printers[0].keys()), ['id', 'name', 'isDefault', 'state', 'reasons'])
        self.assertEqual([p['id'] for p in printers if p['isDefault']], ['corvane-a'])
        self.assertEqual({p['id']: (p['state'], p['reasons']) for p in printers}['corvane-paused'],
                         ('stopped', ['paused']))
        jobs = self.call('printer_jobs', json.dumps({'printer': 'corvane-a'}))['ok']
        self.assertIsInstance(jobs, list)
        self.assertTrue(all(list(job.keys()) == ['id', 'state', 'reasons', 'submitted'] for job in jobs))
        self.expect_error('printer_jobs', json.dumps({'printer': 'corvane-nowhere'}), 'no_device',
                          'no printer named `corvane-nowhere`')
        self.assertTrue(all(p['id'] == p['name'] for p in printers))
        ports = self.call('serial_ports')['ok']
        self.assertIsInstance(ports, list)
        self.assertTrue(all(list(p.keys()) == ['path', 'name'] for p in ports))

    def test_print_raw_to_each_kind_of_target(self):
        receipt = b'\x1b@Corvane test receipt\n\x1dV\x00' + bytes(range(256))
        # A printer of the machine.
        capture = os.path.join(CUPS_DIR, 'captured', 'corvane-b.bin')
        before = os.path.getsize(capture) if os.path.exists(capture) else 0
        target = {'kind': 'printer', 'id': 'corvane-b'}
        self.assertEqual(self.call('print_raw', json.dumps({'target': target, 'data': b64(receipt)})), {'ok': None})
        harness.wait_until(lambda: os.path.exists(capture) and os.path.getsize(capture) >= before + len(receipt),
                           'the job to reach the printer')
        with open(capture, 'rb') as captured:
            captured.seek(before)
            self.assertEqual(captured.read(), receipt)
        # A network printer.
        printer = Listener()
        target = {'kind': 'network', 'host': ' 127.0.0.1 ', 'port': printer.port}
        self.assertEqual(self.call('print_raw', json.dumps({'target': target, 'data': b64(receipt)})), {'ok': None})
        harness.wait_until(lambda: printer.received == [receipt], 'the network printer to receive the receipt')
        printer.close()
        # A serial port.
        main, port = os.openpty()
        tty.setraw(main)
        target = {'kind': 'serial', 'path': os.ttyname(port), 'baud': 115200}
        self.assertEqual(self.call('print_raw', json.dumps({'target': target, 'data': b64(receipt)})), {'ok': None})
        received = b''
        while len(received) < len(receipt):
            received += os.read(main, 4096)
        self.assertEqual(received, receipt)
        os.close(port)
        os.close(main)

    def test_device_exchange_reads_the_answer(self):
        # A network scale: it reads the request and answers on the same connection.
        server = socket.create_server(('127.0.0.1', 0))
        requests = []

        def weigh():
            connection, _ = server.accept()
            with connection:
                requests.append(connection.recv(1))
                connection.sendall(b'  1.234 kg\r\n  1.235 kg\r\n')
                connection.recv(1)  # until the bridge closes

        threading.Thread(target=weigh, daemon=True).start()
        read = {'max': 64, 'until': b64(b'\r\n'), 'timeoutMs': 5000}
        target = {'kind': 'network', 'host': '127.0.0.1', 'port': server.getsockname()[1]}
        self.assertEqual(self.call('device_exchange', json.dumps({'target': target, 'data': b64(b'W'), 'read': read})),
                         {'ok': {'data': b64(b'  1.234 kg\r\n'), 'complete': True}})
        self.assertEqual(requests, [b'W'])
        server.close()
        # A serial device that stays silent: no error, an empty answer.
        main, port = os.openpty()
        tty.setraw(main)
        target = {'kind': 'serial', 'path': os.ttyname(port), 'baud': 9600}
        self.assertEqual(self.call('device_exchange', json.dumps({'target': target, 'data': '',
                                                                  'read': {'max': 1, 'timeoutMs': 50}})),
                         {'ok': {'data': '', 'complete': False}})
        os.close(port)
        os.close(main)
        self.expect_error('device_exchange', json.dumps({'target': {'kind': 'printer', 'id': 'corvane-a'}, 'data': 'EAQB',
                                                         'read': {'max': 1}}), 'unsupported',
                          'printer `corvane-a`: a printer queue does not answer; exchange with a network or serial target')
        self.expect_error('device_exchange', json.dumps({'target': target, 'data': 'EAQB', 'read': {'max': 65537}}),
                          'failed', 'argument `read.max`: must be between 1 and 65536, got 65537')

    # --- device streams -------------------------------------------------------

    def stream_call(self, page, command, args):
        return ShellTestCase.call(self, page, command, json.dumps(args))

    def scanner(self):
        """A pseudo-terminal standing in for a serial scanner: the test writes at `main`, the shell opens `target`."""
        main, port = os.openpty()
        tty.setraw(main)
        self.addCleanup(os.close, main)
        self.addCleanup(os.close, port)
        return main, {'kind': 'serial', 'path': os.ttyname(port), 'baud': 9600}

    def reloaded(self, page, script='location.reload();'):
        test_shell.SERVERS.run(page, script)
        return test_shell.SERVERS.reports.wait(lambda r: r['kind'] == 'loaded' and r['page'] != page['page'],
                                               'the reloaded page')

    def read_until(self, page, stream, last, limit=40):
        """Reads the stream until a frame `last` arrived: every frame read, and the frames dropped."""
        frames, dropped = [], 0
        for _ in range(limit):
            read = self.stream_call(page, 'device_read', {'stream': stream, 'timeoutMs': 5000})['ok']
            frames += [base64.b64decode(frame) for frame in read['frames']]
            dropped += read['dropped']
            if last in frames or not read['open']:
                break
        return frames, dropped

    def test_a_stream_is_its_documents_and_a_reload_frees_its_port(self):
        main, target = self.scanner()
        framing = {'until': b64(b'\r')}
        stream = self.stream_call(self.page, 'device_open', {'target': target, 'framing': framing})['ok']['stream']
        os.write(main, b'4006381333931\r')
        self.assertEqual(self.stream_call(self.page, 'device_read', {'stream': stream, 'timeoutMs': 10000}),
                         {'ok': {'frames': [b64(b'4006381333931\r')], 'dropped': 0, 'cut': 0, 'open': True,
                                 'error': None}})
        held = f'`{target["path"]}` is open as a device stream'
        self.expect_error('print_raw', json.dumps({'target': target, 'data': b64(b'x')}), 'refused', held)
        self.expect_error('device_open', json.dumps({'target': target}), 'refused', held)
        # The page reloads with a read waiting on its stream.
        again = self.reloaded(self.page, f"call('device_read', {{stream: {json.dumps(stream)}, timeoutMs: 60000}});"
                                         "location.reload();")
        # The new document cannot reach the old stream, and the port is free for it.
        self.assertEqual(self.stream_call(again, 'device_read', {'stream': stream, 'timeoutMs': 0}),
                         {'err': {'code': 'failed', 'message': f'no open stream `{stream}`'}})
        reopened = self.stream_call(again, 'device_open', {'target': target, 'framing': framing})
        self.assertIn('ok', reopened)
        os.write(main, b'5901234123457\r')
        self.assertEqual(self.read_until(again, reopened['ok']['stream'], b'5901234123457\r'),
                         ([b'5901234123457\r'], 0))
        self.assertEqual(self.stream_call(again, 'device_close', {'stream': reopened['ok']['stream']}), {'ok': None})

    def test_a_crashed_page_frees_its_port(self):
        main, target = self.scanner()
        self.assertIn('ok', self.stream_call(self.page, 'device_open', {'target': target}))
        self.assertGreater(self.shell.kill_web_processes(), 0)
        again = test_shell.SERVERS.reports.wait(
            lambda r: r['kind'] == 'loaded' and r['page'] != self.page['page'], 'the page after its process ended')
        reopened = self.stream_call(again, 'device_open', {'target': target})
        self.assertIn('ok', reopened)
        os.write(main, b'777')
        self.assertEqual(self.read_until(again, reopened['ok']['stream'], b'777'), ([b'777'], 0))

    def test_a_burst_nobody_reads_keeps_the_newest_and_counts_the_rest(self):
        main, target = self.scanner()
        stream = self.stream_call(self.page, 'device_open',
                                  {'target': target, 'framing': {'until': b64(b'\n')}})['ok']['stream']
        burst = b''.join(b'%05d\n' % i for i in range(10_000))
        for at in range(0, len(burst), 600):
            os.write(main, burst[at:at + 600])
        frames, dropped = self.read_until(self.page, stream, b'09999\n')
        self.assertEqual(frames[-1], b'09999\n')
        self.assertEqual(len(frames) + dropped, 10_000)
        self.assertGreater(dropped, 0)
        self.assertEqual(frames, sorted(frames))

    def test_frames_of_two_streams_never_mix(self):
        streams = []
        for _ in range(2):
            main, target = self.scanner()
            opened = self.stream_call(self.page, 'device_open', {'target': target, 'framing': {'until': b64(b'\n')}})
            streams.append((main, opened['ok']['stream']))
        writers = [threading.Thread(target=lambda main=main, name=name: [os.write(main, b'%s%d\n' % (name, i))
                                                                         for i in range(300)])
                   for (main, _), name in zip(streams, [b'a', b'b'])]
        for writer in writers:
            writer.start()
        script = """
const collect = async (stream, count) => {
  const got = [];
  while (got.length < count) {
    const read = await call('device_read', {stream, timeoutMs: 10000});
    if (read.err || !read.ok.frames.length) { got.push(JSON.stringify(read)); break; }
    got.push(...read.ok.frames.map(atob));
  }
  return got;
};
const [a, b] = await Promise.all([collect(%s, 300), collect(%s, 300)]);
await report('streams', {a, b});
""" % (json.dumps(streams[0][1]), json.dumps(streams[1][1]))
        seen = self.run_in(self.page, script, 'streams')
        for writer in writers:
            writer.join()
        self.assertEqual(seen['a'], [f'a{i}\n' for i in range(300)])
        self.assertEqual(seen['b'], [f'b{i}\n' for i in range(300)])

    def test_print_raw_errors(self):
        closed = socket.create_server(('127.0.0.1', 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        cases = [
            ('{}', 'failed', 'argument `target`: is required'),
            ('{"target": null, "data": null}', 'failed', 'argument `target`: is required'),
            ('{"target": {"kind": "usb"}, "data": 5}', 'failed', 'argument `target.kind`: unknown kind `usb`'),
            ('{"target": {"kind": "printer", "id": "corvane-a"}, "data": "QQ=A", "extra": [1]}', 'failed',
             'argument `data`: is not base64: Invalid symbol 61, offset 2.'),
            ('{"target": {"kind": "printer", "id": "nope"}, "data": "QQ=="}', 'no_device',
             'cupsGetDest nope: The printer or class does not exist.'),
            # Terminals that are no serial port, even where pseudo-terminals stand in for ports.
            ('{"target": {"kind": "serial", "path": "/dev/tty", "baud": 9600}, "data": "QQ=="}', 'failed',
             '/dev/tty: not a serial port'),
            ('{"target": {"kind": "serial", "path": "/dev/ptmx", "baud": 9600}, "data": "QQ=="}', 'failed',
             '/dev/ptmx: not a serial port'),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                self.expect_error('print_raw', args, code, message)
        reply = self.call('print_raw', json.dumps({'target': {'kind': 'network', 'host': '127.0.0.1', 'port': closed_port},
                                                   'data': 'QQ=='}))
        self.assertEqual(reply['err']['code'], 'offline')
        self.assertTrue(reply['err']['message'].startswith(f'127.0.0.1:{closed_port}: '), reply)

    def test_argument_bodies(self):
        # Raw bytes reach only the commands that take no JSON arguments.
        for command in ['print_raw', 'device_exchange', 'print_html', 'pos_pay']:
            with self.subTest(command=command):
                self.assertEqual(self.call(command, 'new Uint8Array([1, 2])'),
                                 {'err': f'command {command} expects JSON arguments'})
        self.assertIsInstance(self.call('printers_list', 'new Uint8Array([1, 2])')['ok'], list)
        self.assertEqual(self.call('bridge_info', 'new Uint8Array([1])')['ok']['os'], 'linux')
        self.assertEqual(self.call('pos_cancel', 'new ArrayBuffer(3)'), {'ok': None})
        # A body that is no object gives every argument absent.
        self.expect_error('print_raw', '[1, 2]', 'failed', 'argument `target`: is required')
        self.expect_error('pos_pay', '"text"', 'failed', 'argument `adapter`: is required')

    def test_print_html_checks_before_printing(self):
        self.expect_error('print_html', '{"printer": "nope", "html": "<p>x</p>", "paper": "a4", "copies": 1}',
                          'no_device', 'no printer named `nope`')
        self.expect_error('print_html', '{"printer": "corvane-a", "html": "<p>x</p>", "paper": "A4", "copies": 1}',
                          'failed', 'argument `paper`: unknown paper `A4`')
        self.expect_error('print_html', '{"printer": "corvane-a", "html": "<p>x</p>", "paper": "a4", "copies": null}',
                          'failed', 'argument `copies`: is required')

    def test_card_payments_one_at_a_time_with_cancel(self):
        info = self.call('bridge_info')['ok']
        self.assertEqual(info['pos'], ['demo'])
        self.expect_error('pos_pay', '{"adapter": "sep", "amountRial": 1000, "reference": "r1"}',
                          'unsupported', 'no POS adapter `sep`')
        self.expect_error('pos_pay', '{"adapter": "demo", "amountRial": "1000", "reference": "r1"}',
                          'failed', 'argument `amountRial`: must be a whole number, got "1000"')
        self.assertEqual(self.call('pos_cancel'), {'ok': None})  # nothing to cancel

        # The pretend customer takes a minute: a second payment is refused and a cancel reaches the first.
        SERVERS = test_shell.SERVERS
        SERVERS.run(self.page, """window.payment = call('pos_pay', {adapter: 'demo', amountRial: 150000, reference: 'order-1'});
            await report('started', null);""")
        SERVERS.reports.wait(lambda r: r['kind'] == 'started', 'the payment to start')
        busy = 'a card payment is already in progress'
        harness.wait_until(lambda: self.call('pos_pay', '{"adapter": "demo", "amountRial": 5, "reference": "r2"}')
                           == {'err': {'code': 'failed', 'message': busy}}, 'the payment to be running')
        self.assertEqual(self.call('pos_cancel'), {'ok': None})
        first = self.run_in(self.page, "await report('first', await window.payment);", 'first')
        self.assertEqual(first, {'err': {'code': 'cancelled', 'message': 'the payment was cancelled at the terminal'}})

        # A fault in the terminal's driver reaches the panel, and the shell goes on serving.
        fault = self.call('pos_pay', '{"adapter": "demo", "amountRial": 5, "reference": "simulate-terminal-fault"}')
        self.assertEqual(fault['err']['code'], 'failed')
        self.assertTrue(fault['err']['message'].startswith('worker: '), fault)
        self.assertIn('ok', self.call('printers_list'))

        # After the payment ended, the next is accepted: it runs until cancelled.
        SERVERS.run(self.page, """window.payment = call('pos_pay', {adapter: 'demo', amountRial: 7, reference: 'order-2'});
            await report('started', null);""")
        SERVERS.reports.wait(lambda r: r['kind'] == 'started', 'the payment to start')
        harness.wait_until(lambda: self.call('pos_pay', '{"adapter": "demo", "amountRial": 5, "reference": "r3"}')
                           == {'err': {'code': 'failed', 'message': busy}}, 'the payment to be running')
        self.assertEqual(self.call('pos_cancel'), {'ok': None})
        self.assertEqual(self.run_in(self.page, "await report('second', await window.payment);", 'second')['err']['code'],
                         'cancelled')

    def test_concurrent_calls_each_get_their_own_reply(self):
        script = """
            const calls = [];
            for (let i = 0; i < 200; i++) {
              switch (i % 5) {
                case 0: calls.push(call('bridge_info', {})); break;
                case 1: calls.push(call('printers_list', {})); break;
                case 2: calls.push(call('serial_ports', {})); break;
                case 3: calls.push(call('print_raw', {target: {kind: 'k' + i}, data: 'QQ=='})); break;
                case 4: calls.push(call('pos_pay', {adapter: 'a' + i, amountRial: i, reference: 'r'})); break;
              }
            }
            await report('all', await Promise.all(calls));"""
        replies = self.run_in(self.page, script, 'all')
        self.assertEqual(len(replies), 200)
        for i, reply in enumerate(replies):
            kind = i % 5
            if kind == 0:
                self.assertEqual(reply['ok']['os'], 'linux')
            elif kind in (1, 2):
                self.assertIsInstance(reply['ok'], list)
            elif kind == 3:
                self.assertEqual(reply['err']['message'], f'argument `target.kind`: unknown kind `k{i}`')
            else:
                self.assertEqual(reply['err']['message'], f'no POS adapter `a{i}`')

    def test_a_stalled_printer_does_not_hold_up_other_commands(self):
        stalled = Listener(read=False)
        try:
            data = b64(os.urandom(4 << 20))
            script = f"""
                const target = {{kind: 'network', host: '127.0.0.1', port: {stalled.port}}};
                const data = {json.dumps(data)};
                let settled = 0;
                const prints = [];
                for (let i = 0; i < 8; i++) prints.push(call('print_raw', {{target, data}}).finally(() => settled++));
                const listed = await call('printers_list', {{}});
                await report('listed', {{listed: 'ok' in listed, printsSettled: settled}});"""
            seen = self.run_in(self.page, script, 'listed')
            self.assertEqual(seen, {'listed': True, 'printsSettled': 0})
        finally:
            stalled.close()
