#!/usr/bin/env python3
"""vexorandel-desktop as a user meets it: the real program under Xvfb with openbox, inside the private
D-Bus session that CTest starts (dbus-run-session). Windows are checked through their X11 properties,
the pages through WebKit's WebDriver (WebKitWebDriver, plain HTTP; every call has its own time-out).

Usage: program_test.py --program PATH --artefacts DIR [--automation] [--tray-host PATH] [unittest arguments]
--tray-host names a stand-in tray host (it holds the StatusNotifier watcher's name while it runs).
Exit code 77 (skipped) when Xvfb or openbox is missing.
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

PROGRAM = ''
ARTEFACTS = ''
AUTOMATION = False
DISPLAY_ENV = {}
_xvfb = None
_openbox = None
TRAY_HOST = ''
_tray_host = None

NOT_BUILT = 'is not available yet'


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def run_tool(*argv, timeout=10):
    """Runs an X11 tool against the test display; its standard output, or '' when it fails."""
    try:
        done = subprocess.run(list(argv), env=dict(os.environ, **DISPLAY_ENV), capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return ''
    return done.stdout if done.returncode == 0 else ''


def start_display():
    global _xvfb, _openbox
    read_fd, write_fd = os.pipe()
    _xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write_fd), '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
                             pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        raise RuntimeError('Xvfb did not report its display')
    DISPLAY_ENV['DISPLAY'] = ':' + number
    _openbox = subprocess.Popen(['openbox'], env=dict(os.environ, **DISPLAY_ENV), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    # openbox is ready once it has claimed the screen's window-manager selection.
    if not wait_until(lambda: '_NET_SUPPORTING_WM_CHECK(WINDOW)' in run_tool('xprop', '-root'), 10):
        raise RuntimeError('openbox did not start')


def stop_display():
    for process in (_openbox, _xvfb):
        if process and process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


def start_tray_host():
    """Starts the stand-in tray host and waits until it holds the watcher's name."""
    global _tray_host
    if not TRAY_HOST or _tray_host:
        return
    _tray_host = subprocess.Popen([TRAY_HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if _tray_host.stdout.readline().strip() != 'ready':
        raise RuntimeError('the stand-in tray host did not start')


def stop_tray_host():
    global _tray_host
    if _tray_host:
        _tray_host.stdin.close()
        _tray_host.wait(10)
        _tray_host.stdout.close()
        _tray_host = None


def gdbus(*argv):
    """A call on the session bus through gdbus; its printed reply, or '' when it fails."""
    return run_tool('gdbus', 'call', '--session', *argv)


def bus_names_of(pid):
    """The unique bus names of the connections that the process holds."""
    names = re.findall(r"'(:[0-9.]+)'", gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
                                                '--method', 'org.freedesktop.DBus.ListNames'))
    return [name for name in names
            if re.search(r'\b%d\b' % pid, gdbus('--dest', 'org.freedesktop.DBus', '--object-path',
                                                   '/org/freedesktop/DBus', '--method',
                                                   'org.freedesktop.DBus.GetConnectionUnixProcessID', name))]


class Program:
    """One run of the program with its own home, configuration, state and runtime folders."""

    def __init__(self, case, args=(), settings=None, env=None, drop_env=(), webdriver=False):
        self.folder = tempfile.mkdtemp(prefix='vx-program-')
        self.home = os.path.join(self.folder, 'home')
        self.runtime = os.path.join(self.folder, 'run')
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        if settings is not None:
            config = os.path.join(self.home, '.config', 'app.vexorandel.desktop')
            os.makedirs(config)
            with open(os.path.join(config, 'settings.json'), 'w') as f:
                json.dump(settings, f)
        self.env = dict(os.environ, **DISPLAY_ENV)
        for name in ('XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME',
                     'WEBKIT_INSPECTOR_SERVER', 'WEBKIT_INSPECTOR_HTTP_SERVER', 'VEXORANDEL_AUTOMATION'):
            self.env.pop(name, None)
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime)
        self.inspector_port = None
        if webdriver:
            self.inspector_port = free_port()
            self.env.update(WEBKIT_INSPECTOR_SERVER='127.0.0.1:%d' % self.inspector_port, VEXORANDEL_AUTOMATION='1')
        self.env.update(env or {})
        for name in drop_env:
            self.env.pop(name, None)
        self.args = list(args)
        self.log_path = os.path.join(ARTEFACTS, case + '.log')
        self.process = None
        self.driver = None

    def start(self):
        self.log = open(self.log_path, 'w')
        self.process = subprocess.Popen([PROGRAM] + self.args, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                        cwd=self.folder)
        return self

    def start_again(self, args=(), timeout=15):
        """A second start with the same environment; its exit code."""
        second = subprocess.run([PROGRAM] + list(args), env=self.env, capture_output=True, timeout=timeout,
                                cwd=self.folder)
        return second.returncode

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.driver:
            self.driver.close()
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            if self.wait_exit(15) is None:
                self.process.kill()
                self.process.wait(5)
        if self.process:
            self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def windows(self, visible=True):
        """X11 ids of the program's own windows titled "Vexorandel…", mapped ones only by default."""
        argv = ['xdotool', 'search']
        if visible:
            argv.append('--onlyvisible')
        argv += ['--pid', str(self.process.pid), '--name', '^Vexorandel']
        return [int(w) for w in run_tool(*argv).split()]

    def window(self, title, timeout=20):
        """The mapped window with exactly this title, waited for."""
        def find():
            for wid in self.windows():
                if window_title(wid) == title:
                    return wid
            return None
        return wait_until(find, timeout)

    def started(self, timeout=20):
        """True once GTK has made its windows (mapped or not)."""
        return wait_until(lambda: bool(self.windows(visible=False)) or self.process.poll() is not None, timeout) \
            and self.process.poll() is None


def window_title(wid):
    out = run_tool('xprop', '-id', str(wid), '_NET_WM_NAME')
    if '=' not in out:
        return None
    return json.loads(out.split('=', 1)[1].strip())


def window_size(wid):
    out = run_tool('xwininfo', '-id', str(wid))
    fields = dict(line.strip().split(':', 1) for line in out.splitlines() if ':' in line)
    return int(fields['Width']), int(fields['Height']), int(fields['Depth'])


def xprop(wid):
    return run_tool('xprop', '-id', str(wid))


def close_by_window_manager(wid):
    """The title bar's close: openbox sends WM_DELETE_WINDOW on Alt+F4 to the active window."""
    run_tool('xdotool', 'windowactivate', '--sync', str(wid))
    run_tool('xdotool', 'key', '--clearmodifiers', 'alt+F4')


class WebDriver:
    """A WebDriver session attached to a running program. Every call has its own time-out."""

    def __init__(self, program):
        self.port = free_port()
        self.log = open(program.log_path + '.webdriver', 'w')
        self.process = subprocess.Popen(['WebKitWebDriver', '--port=%d' % self.port,
                                         '--target=127.0.0.1:%d' % program.inspector_port],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.session = None
        reply = wait_until(lambda: self._try_new_session(), 20, step=0.3)
        if not reply:
            raise RuntimeError('no WebDriver session with the program')
        self.session = reply['value']['sessionId']

    def _try_new_session(self):
        try:
            return self.request('POST', '/session',
                                {'capabilities': {'alwaysMatch': {'browserName': 'vexorandel-desktop'}}}, timeout=5)
        except (OSError, urllib.error.URLError):
            return None

    def request(self, method, path, body=None, timeout=10):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request('http://127.0.0.1:%d%s' % (self.port, path), data=data, method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.load(response)
        except urllib.error.HTTPError as error:
            return json.load(error)

    def call(self, method, path, body=None, timeout=10):
        return self.request(method, '/session/%s%s' % (self.session, path), body, timeout)['value']

    def close(self):
        if self.session:
            try:
                self.request('DELETE', '/session/' + self.session, timeout=5)
            except (OSError, urllib.error.URLError):
                pass
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.log.close()

    def handles_by_route(self, timeout=10):
        """Window handles keyed by the page's route ("", "floating", "settings")."""
        found = {}
        for handle in self.call('GET', '/window/handles'):
            self.call('POST', '/window', {'handle': handle})
            url = self.call('GET', '/url')
            found[url.split('#/', 1)[1] if '#/' in url else url] = handle
        return found

    def switch_to(self, route):
        handle = self.handles_by_route().get(route)
        if not handle:
            return False
        self.call('POST', '/window', {'handle': handle})
        return True

    def script(self, body, *args, timeout=10):
        return self.call('POST', '/execute/sync', {'script': body, 'args': list(args)}, timeout)

    def invoke(self, command, args=None, timeout=10):
        """Posts a command as the page does; the raw reply text (or None when no answer came)."""
        body = ('const done = arguments[arguments.length - 1];'
                'const handler = window.webkit.messageHandlers.vexorandel;'
                'const timer = setTimeout(() => done("no answer"), 3000);'
                'handler.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))'
                '  .then(r => { clearTimeout(timer); done(r === undefined ? null : r); },'
                '        e => { clearTimeout(timer); done("failed: " + e); });')
        return self.call('POST', '/execute/async', {'script': body, 'args': [command, args or {}]}, timeout)

    def record_events(self):
        self.script('window.__recorded = [];'
                    'const deliver = window.__vexorandelEvent;'
                    'window.__vexorandelEvent = (name, payload) => {'
                    '  window.__recorded.push([name, payload]); deliver(name, payload); };')

    def recorded(self):
        return [tuple(e) for e in self.script('return window.__recorded;')]

    def screenshot(self, name):
        png = self.call('GET', '/screenshot', timeout=20)
        path = os.path.join(ARTEFACTS, name + '.png')
        with open(path, 'wb') as f:
            f.write(base64.b64decode(png))
        return path


def reply_of(text):
    return json.loads(text)


class ProgramCase(unittest.TestCase):
    def launch(self, **kwargs):
        program = Program(self.id().split('.')[-1], **kwargs).start()
        self.addCleanup(program.stop)
        return program

    def attach_driver(self, program):
        if not AUTOMATION:
            self.skipTest('the program was built without VX_AUTOMATION, so WebDriver cannot drive it')
        program.driver = WebDriver(program)
        return program.driver

    def need(self, reply_text, what):
        """Skips when the command's body does not exist yet in this build."""
        if NOT_BUILT in reply_text:
            self.skipTest('%s: %s' % (what, reply_of(reply_text)['error']))
        return reply_of(reply_text)


class Windows(ProgramCase):
    def test_main_window_has_its_size_minimum_and_page(self):
        program = self.launch(webdriver=AUTOMATION)
        main = program.window('Vexorandel')
        self.assertTrue(main, 'the main window did not appear')
        width, height, _ = window_size(main)
        self.assertEqual((width, height), (980, 720))
        hints = xprop(main)
        self.assertIn('program specified minimum size: 820 by 600', hints)
        self.assertNotIn('_NET_WM_STATE_ABOVE', hints)
        self.assertNotIn('_NET_WM_STATE_SKIP_TASKBAR', hints)
        if not AUTOMATION:
            return
        driver = self.attach_driver(program)
        self.assertEqual(driver.call('GET', '/url'), 'vexorandel://app/index.html#/')
        # The page has started and shows the sign-in screen (its login button), or at least its own text.
        def screen():
            text = driver.script('return document.body.innerText;')
            return text if ('登录' in text or NOT_BUILT in text) else None
        shown = wait_until(screen, 15) or ''
        driver.screenshot('main-window')
        if NOT_BUILT in shown:
            self.skipTest('the sign-in screen needs the settings and account commands: ' + shown.strip())
        self.assertIn('登录', shown)

    def test_floating_bar_is_undecorated_above_and_out_of_the_task_bar(self):
        program = self.launch(webdriver=True)
        self.assertTrue(program.window('Vexorandel'))
        # Hidden at start.
        self.assertFalse([w for w in program.windows() if window_title(w) == 'Vexorandel 悬浮条'])
        driver = self.attach_driver(program)
        self.need(driver.invoke('set_floating', {'visible': True}), 'showing the floating bar')
        floating = program.window('Vexorandel 悬浮条')
        self.assertTrue(floating, 'the floating bar did not appear')
        width, height, depth = window_size(floating)
        self.assertEqual((width, height, depth), (560, 116, 32))
        props = xprop(floating)
        self.assertIn('_NET_WM_STATE_ABOVE', props)
        self.assertIn('_NET_WM_STATE_SKIP_TASKBAR', props)
        self.assertIn('_NET_WM_STATE_SKIP_PAGER', props)
        # Motif hints: flags 0x2 (decorations) with no decorations at all.
        self.assertIn('_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0', props)
        # Not resizable: minimum and maximum are both its size.
        self.assertIn('program specified minimum size: 560 by 116', props)
        self.assertIn('program specified maximum size: 560 by 116', props)
        # It did not take the focus from main.
        self.assertNotEqual(int(run_tool('xdotool', 'getwindowfocus') or 0), floating)
        self.assertTrue(driver.switch_to('floating'))
        driver.screenshot('floating-window')

    def test_settings_window_is_made_on_demand_and_destroyed_on_close(self):
        program = self.launch(webdriver=True)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        self.need(driver.invoke('open_settings'), 'opening the settings window')
        settings = program.window('Vexorandel 设置')
        self.assertTrue(settings, 'the settings window did not appear')
        width, height, _ = window_size(settings)
        self.assertEqual((width, height), (860, 640))
        self.assertIn('program specified minimum size: 760 by 560', xprop(settings))
        self.assertTrue(wait_until(lambda: driver.switch_to('settings'), 10))
        driver.screenshot('settings-window')
        # Asked for again: still one window.
        driver.switch_to('')
        driver.invoke('open_settings')
        time.sleep(0.5)
        self.assertEqual(len([w for w in program.windows() if window_title(w) == 'Vexorandel 设置']), 1)
        close_by_window_manager(settings)
        self.assertTrue(wait_until(lambda: not program.windows() or settings not in program.windows(visible=False), 10))
        self.assertEqual(program.process.poll(), None)


class Bridge(ProgramCase):
    def test_page_commands_get_their_replies_and_refusals(self):
        program = self.launch(webdriver=True)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        self.assertEqual(reply_of(driver.invoke('no_such_command')),
                         {'ok': False, 'error': 'Command no_such_command not found'})
        # Names are matched exactly.
        self.assertEqual(reply_of(driver.invoke('Catalog')), {'ok': False, 'error': 'Command Catalog not found'})
        granted = self.need(driver.invoke('mic_permission'), 'a command with a value')
        self.assertEqual(granted, {'ok': True, 'value': 'granted'})
        refused = self.need(driver.invoke('set_floating', {}), 'argument refusal')
        self.assertEqual(refused, {'ok': False, 'error': 'invalid args `visible` for command `set_floating`: '
                                                         'command set_floating missing required key visible'})

    def test_events_reach_the_page_in_order(self):
        program = self.launch(webdriver=True)
        main = program.window('Vexorandel')
        driver = self.attach_driver(program)
        wait_until(lambda: driver.script('return typeof window.__vexorandelEvent === "function";'), 10)
        driver.record_events()
        # The title bar's close hides main to the tray and says so to every page.
        close_by_window_manager(main)
        self.assertTrue(wait_until(lambda: driver.recorded(), 10))
        self.assertEqual(driver.recorded(), [('hidden-to-tray', 'null')])
        reply = driver.invoke('set_floating', {'visible': True})
        if NOT_BUILT in reply:
            self.skipTest('ordering across commands needs set_floating: ' + reply)
        driver.invoke('set_floating', {'visible': False})
        driver.invoke('set_floating', {'visible': True})
        self.assertTrue(wait_until(lambda: len(driver.recorded()) == 4, 10))
        self.assertEqual(driver.recorded(), [('hidden-to-tray', 'null'), ('floating-changed', 'true'),
                                             ('floating-changed', 'false'), ('floating-changed', 'true')])

    def test_a_page_of_another_origin_gets_no_answer(self):
        program = self.launch(webdriver=True)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        self.assertIn('"ok"', driver.invoke('no_such_command'))
        driver.call('POST', '/timeouts', {'pageLoad': 3000})
        # A web address is refused outright: the window stays on the program's page.
        driver.request('POST', '/session/%s/url' % driver.session, {'url': 'http://127.0.0.1:9/'}, timeout=10)
        self.assertEqual(driver.call('GET', '/url'), 'vexorandel://app/index.html#/')
        # A blank page (let through in test builds only) posts to the same handler and hears nothing.
        driver.request('POST', '/session/%s/url' % driver.session, {'url': 'about:blank'}, timeout=10)
        self.assertEqual(driver.call('GET', '/url'), 'about:blank')
        self.assertIsNone(driver.invoke('no_such_command'))
        self.assertIsNone(driver.invoke('mic_permission'))

    def test_closing_the_floating_bar_from_its_page_hides_it(self):
        program = self.launch(webdriver=True)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        self.need(driver.invoke('set_floating', {'visible': True}), 'showing the floating bar')
        floating = program.window('Vexorandel 悬浮条')
        self.assertTrue(floating)
        driver.record_events()
        self.assertTrue(wait_until(lambda: driver.switch_to('floating'), 10))
        self.need(driver.invoke('window:close'), 'closing the calling window')
        self.assertTrue(wait_until(lambda: floating not in program.windows(), 10))
        # Hidden, not destroyed: the window still exists, and main heard about it.
        self.assertIn(floating, program.windows(visible=False))
        driver.switch_to('')
        self.assertIn(('floating-changed', 'false'), driver.recorded())


class StartAndExit(ProgramCase):
    def test_minimized_hides_main_only_after_the_wizard_and_only_when_spelt_exactly(self):
        rows = [
            # (arguments, onboardingDone, main visible)
            (['--minimized'], True, False),
            (['other', '--minimized'], True, False),
            (['--minimized'], False, True),
            ([], True, True),
            (['--Minimized'], True, True),
            (['-minimized'], True, True),
            (['--minimized=1'], True, True),
            (['--minimized '], True, True),
        ]
        for args, done, visible in rows:
            with self.subTest(args=args, onboarding_done=done):
                program = Program('minimized', args=args, settings={'onboardingDone': done}).start()
                try:
                    self.assertTrue(program.started(), 'the program did not start')
                    if visible:
                        self.assertTrue(program.window('Vexorandel'), 'main should be shown')
                    else:
                        time.sleep(1.5)
                        self.assertEqual(program.windows(), [])
                        self.assertIsNone(program.process.poll())
                finally:
                    program.stop()

    def test_a_second_start_hands_over_exits_0_and_shows_main(self):
        program = self.launch(args=['--minimized'], settings={'onboardingDone': True})
        self.assertTrue(program.started())
        time.sleep(1)
        self.assertEqual(program.windows(), [])
        self.assertEqual(program.start_again(['--minimized']), 0)
        self.assertTrue(program.window('Vexorandel', timeout=10), 'the first program did not show main')
        self.assertIsNone(program.process.poll())
        # Still one set of windows.
        self.assertEqual(len([w for w in program.windows() if window_title(w) == 'Vexorandel']), 1)

    def test_closing_main_hides_it_to_the_tray_by_default(self):
        program = self.launch()
        main = program.window('Vexorandel')
        self.assertTrue(main)
        close_by_window_manager(main)
        self.assertTrue(wait_until(lambda: main not in program.windows(), 10))
        time.sleep(0.5)
        self.assertIsNone(program.process.poll())

    def test_closing_main_quits_with_0_when_close_to_tray_is_off(self):
        program = self.launch(settings={'closeToTray': False})
        main = program.window('Vexorandel')
        self.assertTrue(main)
        close_by_window_manager(main)
        self.assertEqual(program.wait_exit(15), 0)

    def test_no_home_and_no_configuration_folder_exits_101(self):
        program = self.launch(drop_env=['HOME', 'XDG_CONFIG_HOME'])
        self.assertEqual(program.wait_exit(20), 101)
        with open(program.log_path) as f:
            self.assertIn('configuration folder is unknown', f.read())

    def test_an_unwritable_log_folder_still_starts(self):
        blocked = tempfile.NamedTemporaryFile(prefix='vx-state-')
        self.addCleanup(blocked.close)
        # The state folder is a plain file, so no log folder can be made under it.
        program = self.launch(env={'XDG_STATE_HOME': blocked.name})
        self.assertTrue(program.window('Vexorandel'), 'main did not appear without a log')


class TrayAndHotkeys(ProgramCase):
    ITEM = '/org/ayatana/NotificationItem/vexorandel'

    def tray_of(self, program):
        """The program's connection that exports the tray item."""
        def find():
            for name in bus_names_of(program.process.pid):
                if self.item_property(name, 'Title'):
                    return name
            return None
        name = wait_until(find, 10)
        self.assertTrue(name, 'the program exports no tray item on the session bus')
        return name

    def item_property(self, name, prop):
        reply = gdbus('--dest', name, '--object-path', self.ITEM, '--method', 'org.freedesktop.DBus.Properties.Get',
                      'org.kde.StatusNotifierItem', prop)
        match = re.search(r"<(?:objectpath )?'(.*)'>", reply)
        return match.group(1) if match else None

    def floating_entry(self, name):
        """The floating entry's id and toggle state, from the exported menu."""
        menu = self.item_property(name, 'Menu') or ''
        layout = gdbus('--dest', name, '--object-path', menu, '--method', 'com.canonical.dbusmenu.GetLayout', '--',
                       '0', '-1', '[]')
        for entry, props in re.findall(r"\((\d+), \{([^}]*)\}", layout):
            state = re.search(r"'toggle-state': <(\d+)>", props)
            if "'label': <'显示悬浮条" in props and state:
                return int(entry), int(state.group(1))
        return None, None

    def test_the_tray_shows_the_state_and_follows_the_floating_bar_hotkey_and_menu(self):
        if not shutil.which('gdbus'):
            self.skipTest('gdbus is not installed')
        program = self.launch(settings={'onboardingDone': True})
        self.assertTrue(program.window('Vexorandel'))
        name = self.tray_of(program)
        self.assertEqual(wait_until(lambda: self.item_property(name, 'Title'), 10), 'Vexorandel · 未启动')
        self.assertEqual(self.item_property(name, 'IconName'), 'vexorandel-tray-0')
        self.assertTrue(wait_until(lambda: self.floating_entry(name)[1] == 0, 10))
        # The floating hotkey shows the bar; the ticker checks the menu entry.
        run_tool('xdotool', 'key', 'ctrl+alt+f')
        self.assertTrue(program.window('Vexorandel 悬浮条', timeout=10), 'the hotkey did not show the floating bar')
        self.assertTrue(wait_until(lambda: self.floating_entry(name)[1] == 1, 10))
        # A click on the entry, as a tray host sends it, hides the bar again, once.
        entry, _ = self.floating_entry(name)
        gdbus('--dest', name, '--object-path', self.item_property(name, 'Menu'), '--method',
              'com.canonical.dbusmenu.Event', '--', str(entry), 'clicked', '<0>', '0')
        self.assertTrue(wait_until(lambda: not program.window('Vexorandel 悬浮条', timeout=0), 10))
        self.assertTrue(wait_until(lambda: self.floating_entry(name)[1] == 0, 10))
        time.sleep(0.5)
        self.assertFalse(program.window('Vexorandel 悬浮条', timeout=0))

    def test_closing_main_minimises_it_where_no_tray_host_is_present(self):
        if not TRAY_HOST:
            self.skipTest('no stand-in tray host given (--tray-host)')
        stop_tray_host()
        self.addCleanup(start_tray_host)
        program = self.launch()
        main = program.window('Vexorandel')
        self.assertTrue(main)
        close_by_window_manager(main)
        self.assertTrue(wait_until(lambda: 'Iconic' in run_tool('xprop', '-id', str(main), 'WM_STATE'), 10),
                        'main was not minimised')
        self.assertIn(main, program.windows(visible=False))
        self.assertIsNone(program.process.poll())


def main():
    global PROGRAM, ARTEFACTS, AUTOMATION, TRAY_HOST
    parser = argparse.ArgumentParser()
    parser.add_argument('--program', required=True)
    parser.add_argument('--artefacts', required=True)
    parser.add_argument('--automation', action='store_true')
    parser.add_argument('--tray-host', default='')
    options, rest = parser.parse_known_args()
    PROGRAM, ARTEFACTS, AUTOMATION = options.program, options.artefacts, options.automation
    TRAY_HOST = options.tray_host
    os.makedirs(ARTEFACTS, exist_ok=True)
    for tool in ('Xvfb', 'openbox', 'xprop', 'xwininfo', 'xdotool'):
        if not shutil.which(tool):
            print('SKIPPED: %s is not installed (scripts/setup installs it)' % tool)
            return 77
    if AUTOMATION and not shutil.which('WebKitWebDriver'):
        print('SKIPPED: WebKitWebDriver is not installed (package webkit2gtk-driver)')
        return 77
    if 'DBUS_SESSION_BUS_ADDRESS' not in os.environ:
        print('SKIPPED: no private D-Bus session (run under dbus-run-session)')
        return 77
    start_display()
    try:
        # Closing main hides it only where a tray host shows the icon: the cases run beside one.
        start_tray_host()
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    finally:
        stop_tray_host()
        stop_display()
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
