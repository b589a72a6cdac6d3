#!/usr/bin/env python3
"""vexorandel-desktop as a user meets it: the real program under Xvfb with openbox, inside the private
D-Bus session that CTest starts (dbus-run-session). Windows are checked through their X11 properties,
the pages through WebKit's WebDriver (WebKitWebDriver, plain HTTP; every call has its own time-out).

Usage: program_test.py --program PATH --artefacts DIR [--automation] [--tray-host PATH] [--account-server PATH]
                       [unittest arguments]
--tray-host names a stand-in tray host (it holds the StatusNotifier watcher's name while it runs);
--account-server the stand-in account server (fake-account-server), for cases that need a signed-in user.
Exit code 77 (skipped) when Xvfb or openbox is missing.
"""

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import desktop_harness as harness
from desktop_harness import (NOT_BUILT, Program, WebDriver, close_by_window_manager, free_port, listening,
                             process_name, process_tree, run_tool, wait_until, window_size, window_title, xprop)

AUTOMATION = False
TRAY_HOST = ''
ACCOUNT_SERVER = ''
_tray_host = None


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
        # The bus gives the watcher's name up a moment after its owner is gone; a program started
        # before then would still see a tray host.
        if not wait_until(lambda: 'false' in gdbus('--dest', 'org.freedesktop.DBus', '--object-path',
                                                   '/org/freedesktop/DBus', '--method',
                                                   'org.freedesktop.DBus.NameHasOwner',
                                                   'org.kde.StatusNotifierWatcher'), 10):
            raise RuntimeError('the stand-in tray host kept its name on the bus')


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

    def signed_in(self, **kwargs):
        """The program signed in as "ann" at a stand-in account server: a settings window closes itself otherwise."""
        if not ACCOUNT_SERVER:
            self.skipTest('no stand-in account server given (--account-server)')
        server = subprocess.Popen([ACCOUNT_SERVER, '--port', '0', '--print-port', '--user', 'ann:password1:3600'],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.terminate)
        port = int(server.stdout.readline().strip())
        env = dict(kwargs.pop('env', {}), VEXORANDEL_ACCOUNT_URL='http://127.0.0.1:%d' % port)
        program = self.launch(webdriver=True, settings={'onboardingDone': True}, env=env, **kwargs)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        login = reply_of(driver.invoke('login', {'username': 'ann', 'password': 'password1', 'remember': False}))
        self.assertTrue(login['ok'], login)
        return program, driver, server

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
        # Only the native side resizes it: compact and back.
        driver.switch_to('')
        self.need(driver.invoke('set_floating_compact', {'compact': True}), 'the compact floating bar')
        self.assertTrue(wait_until(lambda: window_size(floating)[:2] == (210, 52), 10), window_size(floating))
        self.assertIn('program specified minimum size: 210 by 52', xprop(floating))
        driver.invoke('set_floating_compact', {'compact': False})
        self.assertTrue(wait_until(lambda: window_size(floating)[:2] == (560, 116), 10), window_size(floating))

    def test_pages_drawn_in_software_load_no_gl_driver_into_the_program(self):
        """Neither GTK nor WebKit loads a GL driver into the program (with Mesa: its compiler library,
        tens of MB) only to ask what the graphics hardware could do for pages drawn in software."""
        program = self.launch()
        self.assertTrue(program.window('Vexorandel'))
        log = os.path.join(program.home, '.local', 'state', 'app.vexorandel.desktop', 'logs', 'vexorandel.log')

        def painted():
            try:
                with open(log) as f:
                    return 'main page first painted' in f.read()
            except OSError:
                return False
        self.assertTrue(wait_until(painted, 30), 'the main page was not painted')
        with open('/proc/%d/maps' % program.process.pid) as f:
            loaded = {line.split()[-1] for line in f if '/' in line}
        # Vendor libraries (libGLX_mesa, libEGL_nvidia, ...), DRI drivers and LLVM; the dispatch
        # libraries libGLX/libEGL that WebKit links are no drivers.
        drivers = sorted(path for path in loaded
                         if re.match(r'(libGLX_|libEGL_|libLLVM)', os.path.basename(path)) or path.endswith('_dri.so'))
        self.assertEqual(drivers, [])

    def remember_a_login(self):
        """A remembered login in the session's keyring: the program starts signed in (offline, since
        no account server answers here), so the settings page keeps its window open."""
        if not shutil.which('secret-tool'):
            self.skipTest('secret-tool is not installed (package libsecret-tools)')
        attributes = ['service', 'Vexorandel', 'username', 'account']
        stored = subprocess.run(['secret-tool', 'store', '--label=Vexorandel'] + attributes, timeout=10,
                                input=json.dumps({'username': 'tester', 'token': 'test-token'}), text=True)
        self.assertEqual(stored.returncode, 0, 'the keyring did not take the login')
        self.addCleanup(subprocess.run, ['secret-tool', 'clear'] + attributes, timeout=10)

    def test_settings_window_is_made_on_demand_and_destroyed_on_close(self):
        self.remember_a_login()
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
        # Asked for while minimised: it stays minimised.
        run_tool('xdotool', 'windowminimize', '--sync', str(settings))
        self.assertIn('_NET_WM_STATE_HIDDEN', xprop(settings))
        driver.invoke('open_settings')
        time.sleep(0.5)
        self.assertIn('_NET_WM_STATE_HIDDEN', xprop(settings))
        run_tool('xdotool', 'windowactivate', '--sync', str(settings))
        close_by_window_manager(settings)
        self.assertTrue(wait_until(lambda: settings not in program.windows(visible=False), 10))
        self.assertEqual(program.process.poll(), None)

    def test_settings_asked_for_while_nobody_is_signed_in_bring_main_forward_with_the_reason(self):
        program = self.launch(webdriver=True)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        account = self.need(driver.invoke('account_info'), 'the account state')
        self.assertFalse(account['value']['signedIn'])
        before = set(driver.call('GET', '/window/handles'))
        self.need(driver.invoke('open_settings'), 'asking for the settings window')
        # No window that would only close itself again: the sign-in page says why.
        self.assertTrue(wait_until(lambda: '请先登录账号，再打开设置' in driver.script('return document.body.innerText;'),
                                   10))
        self.assertEqual(set(driver.call('GET', '/window/handles')), before)
        self.assertFalse([w for w in program.windows(visible=False) if window_title(w) == 'Vexorandel 设置'])


class PageTellsTheTruth(ProgramCase):
    def test_with_no_sound_server_service_or_account_server_the_main_window_says_what_to_do(self):
        """Signed in (remembered) and set up, but offline, with no sound server and no audio service: the
        run panel names the first problem, the balance is unknown, the native error reaches the page
        only in its own words (raw in the log), and a start first warns that the meeting hears nothing."""
        Windows.remember_a_login(self)
        program = self.launch(webdriver=True, settings={'onboardingDone': True, 'onboardingStep': 3},
                              env={'PULSE_SERVER': 'unix:/nonexistent/vx-no-sound-server',
                                   'VEXORANDEL_ACCOUNT_URL': 'http://127.0.0.1:%d' % free_port()})
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        hint = lambda: driver.script('const e = document.querySelector(".hero-text small");'
                                     'return e ? e.textContent : null;')
        self.assertTrue(wait_until(lambda: hint() and '声音服务' in hint(), 20), hint())
        self.assertEqual(hint(), '无法连接系统的声音服务，开始前请先确认它已运行')
        self.assertTrue(wait_until(lambda: driver.script(
            'return document.querySelectorAll(".balance-banner").length === 1;'), 15))
        text = driver.script('return document.body.innerText;')
        self.assertIn('余额未知', text)
        self.assertNotIn('剩余 0 分钟', text)
        for raw in ('sound server', 'Connection refused', 'rejected:', 'enumerating'):
            self.assertNotIn(raw, text)
        self.assertFalse(driver.script('return document.getElementById("fatal") !== null;'))
        driver.screenshot('main-offline-no-sound-server')

        driver.script('Array.from(document.querySelectorAll("button"))'
                      '.find((b) => b.textContent === "开始同传").click();')
        self.assertTrue(wait_until(lambda: '会议听不到翻译语音' in (hint() or ''), 10), hint())
        self.assertTrue(driver.script('return Array.from(document.querySelectorAll("button"))'
                                      '.some((b) => b.textContent === "仍然开始");'))
        driver.screenshot('main-start-asks-without-audio-service')

        logs = os.path.join(program.home, '.local', 'state')
        def refusal_logged():
            for folder, _, files in os.walk(program.home):
                for name in files:
                    if name.endswith('.log'):
                        with open(os.path.join(folder, name), errors='replace') as f:
                            if 'command real_devices refused' in f.read():
                                return True
            return False
        self.assertTrue(wait_until(refusal_logged, 10), 'the raw refusal is not in the log under ' + logs)


    def test_the_floating_bar_loaded_again_while_it_is_the_pill_fills_its_window_again(self):
        program = self.launch(webdriver=True)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        self.need(driver.invoke('set_floating', {'visible': True}), 'showing the floating bar')
        floating = program.window('Vexorandel 悬浮条')
        self.assertTrue(floating, 'the floating bar did not appear')
        self.need(driver.invoke('set_floating_compact', {'compact': True}), 'the compact floating bar')
        self.assertTrue(wait_until(lambda: window_size(floating)[:2] == (210, 52), 10), window_size(floating))
        # The page is loaded again (as after a crash of its engine): it draws the full bar, and the
        # window becomes the full bar's size again instead of holding it in 210 x 52.
        self.assertTrue(wait_until(lambda: driver.switch_to('floating'), 10))
        driver.script('window.location.reload();')
        self.assertTrue(wait_until(lambda: window_size(floating)[:2] == (560, 116), 15), window_size(floating))
        self.assertTrue(wait_until(lambda: driver.script(
            'return document.querySelector(".floating-bar") !== null;'), 10))
        driver.screenshot('floating-after-reload')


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
        # The status ticker's "session-status" comes whenever the status changes; this case follows the others.
        recorded = lambda: [event for event in driver.recorded() if event[0] != 'session-status']
        # The title bar's close hides main to the tray and says so to every page.
        close_by_window_manager(main)
        self.assertTrue(wait_until(lambda: recorded(), 10))
        self.assertEqual(recorded(), [('hidden-to-tray', 'null')])
        reply = driver.invoke('set_floating', {'visible': True})
        if NOT_BUILT in reply:
            self.skipTest('ordering across commands needs set_floating: ' + reply)
        driver.invoke('set_floating', {'visible': False})
        driver.invoke('set_floating', {'visible': True})
        self.assertTrue(wait_until(lambda: len(recorded()) == 4, 10))
        self.assertEqual(recorded(), [('hidden-to-tray', 'null'), ('floating-changed', 'true'),
                                      ('floating-changed', 'false'), ('floating-changed', 'true')])

    def test_a_page_of_another_origin_gets_no_answer(self):
        program = self.launch(webdriver=True)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        self.assertIn('"ok"', driver.invoke('no_such_command'))
        # The page cannot open new windows.
        self.assertTrue(driver.script('return window.open("vexorandel://app/index.html#/") === null;'))
        self.assertEqual(len(driver.call('GET', '/window/handles')), 2)
        # A frame cannot load another origin either: it stays blank (readable by the page) or is dropped.
        driver.script('const f = document.createElement("iframe"); f.id = "foreign";'
                      'f.src = "http://127.0.0.1:9/"; document.body.appendChild(f);')
        time.sleep(1)
        frame = driver.script('const f = document.getElementById("foreign");'
                              'return f.contentWindow ? f.contentWindow.location.href : "no frame";')
        self.assertIn(frame, ('about:blank', 'no frame'))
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


class Robustness(ProgramCase):
    def test_a_page_engine_that_dies_is_replaced_and_the_page_loaded_again(self):
        program = self.launch(webdriver=True)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        self.assertIn('"ok"', driver.invoke('no_such_command'))

        def engines():
            return [pid for pid in process_tree(program.process.pid)
                    if process_name(pid).startswith('WebKitWebProces')]
        killed = engines()
        self.assertTrue(killed)
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: engines() and not set(engines()) & set(killed), 20),
                        'no new page engine started')

        # WebDriver ends its session with the crash; a new session finds the page loaded again.
        program.driver.close()
        program.driver = None
        time.sleep(1)
        driver = self.attach_driver(program)
        self.assertEqual(driver.call('GET', '/url'), 'vexorandel://app/index.html#/')

        def answered():
            return '"ok"' in str(driver.invoke('no_such_command', timeout=5))
        self.assertTrue(wait_until(answered, 20, step=0.5), 'the page did not come back')
        self.assertIsNone(program.process.poll())


class HostilePage(ProgramCase):
    def test_a_deeply_nested_message_is_refused_and_the_program_lives_on(self):
        settings = {'onboardingDone': False, 'theme': 'dark'}
        program = self.launch(webdriver=True, settings=settings)
        self.assertTrue(program.window('Vexorandel'))
        driver = self.attach_driver(program)
        config = os.path.join(program.home, '.config', 'app.vexorandel.desktop', 'settings.json')
        with open(config) as f:
            before = f.read()
        # 30,000 levels in 60 KB: this crashed the program (SIGSEGV) before it was refused.
        deep = '{"x":' * 30000 + '1' + '}' * 30000
        reply = driver.post_message('{"cmd":"save_settings","args":{"settings":%s}}' % deep, timeout=30)
        time.sleep(0.5)
        self.assertIsNone(program.process.poll(), 'the program ended')
        refused = reply_of(reply)
        self.assertEqual(refused['ok'], False)
        self.assertIn('nested deeper than', refused['error'])
        # A repeated key is no command either: neither of the two runs.
        refused = reply_of(driver.post_message('{"cmd":"get_settings","cmd":"logout"}'))
        self.assertEqual(refused['ok'], False)
        self.assertIn('duplicate key', refused['error'])
        # A refusal describes a wrong-typed value by a short prefix, not by the whole value.
        refused = reply_of(driver.invoke('set_floating', {'visible': 'x' * 1000000}, timeout=30))
        self.assertEqual(refused['ok'], False)
        self.assertLess(len(refused['error']), 300)
        # The program still answers, and the settings file is as it was.
        self.assertEqual(reply_of(driver.invoke('get_settings'))['value']['theme'], 'dark')
        with open(config) as f:
            self.assertEqual(f.read(), before)


class WindowHolds(ProgramCase):
    """What the settings page starts natively ends when its window is destroyed, not only by the page."""

    def private_pulse(self):
        if not shutil.which('pulseaudio') or not shutil.which('pactl'):
            self.skipTest('pulseaudio or pactl is not installed')
        folder = tempfile.mkdtemp(prefix='vx-pulse-')
        sandbox = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', '..', 'testing',
                               'pulse-sandbox')
        done = subprocess.run([sandbox, 'start', folder, str(os.getpid())], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.addCleanup(shutil.rmtree, folder, True)
        self.addCleanup(subprocess.run, [sandbox, 'stop', folder], capture_output=True, timeout=30)
        server = done.stdout.strip().split('=', 1)[1]
        def pactl(*args):
            return subprocess.run(['pactl'] + list(args), env=dict(os.environ, PULSE_SERVER=server),
                                  capture_output=True, text=True, timeout=20).stdout
        return server, pactl

    def open_settings(self, program, driver):
        self.need(driver.invoke('open_settings'), 'opening the settings window')
        settings = program.window('Vexorandel 设置')
        self.assertTrue(settings, 'the settings window did not appear')
        self.assertTrue(wait_until(lambda: driver.switch_to('settings'), 10))
        return settings

    def test_closing_the_settings_window_during_a_key_capture_brings_the_hotkeys_back(self):
        program, driver, _ = self.signed_in()
        settings = self.open_settings(program, driver)
        self.assertEqual(reply_of(driver.invoke('suspend_hotkeys', {'suspend': True})), {'ok': True, 'value': []})
        # While the capture runs the floating bar's hotkey does nothing.
        run_tool('xdotool', 'key', 'ctrl+alt+f')
        time.sleep(1)
        self.assertFalse(program.window('Vexorandel 悬浮条', timeout=0))
        close_by_window_manager(settings)
        self.assertTrue(wait_until(lambda: settings not in program.windows(visible=False), 10))
        run_tool('xdotool', 'key', 'ctrl+alt+f')
        self.assertTrue(program.window('Vexorandel 悬浮条', timeout=10), 'the hotkeys stayed suspended')

    def test_closing_the_settings_window_stops_its_input_monitor(self):
        server, pactl = self.private_pulse()
        pactl('load-module', 'module-null-source', 'source_name=vx_room', 'rate=48000')
        program, driver, _ = self.signed_in(env={'PULSE_SERVER': server})
        settings = self.open_settings(program, driver)
        self.assertEqual(reply_of(driver.invoke('start_monitor', {'deviceId': 'vx_room'})), {'ok': True, 'value': None})
        self.assertTrue(wait_until(lambda: pactl('list', 'short', 'source-outputs').strip(), 10),
                        'the monitor captures nothing')
        close_by_window_manager(settings)
        self.assertTrue(wait_until(lambda: settings not in program.windows(visible=False), 10))
        self.assertTrue(wait_until(lambda: not pactl('list', 'short', 'source-outputs').strip(), 5),
                        'the microphone is still captured after its window closed')
        self.assertIsNone(program.process.poll())


class StartAndExit(ProgramCase):
    def test_temporaries_of_a_save_killed_half_way_are_cleared_at_start(self):
        dead = subprocess.Popen(['true'])
        dead.wait()
        program = Program(self.id().split('.')[-1], settings={'theme': 'dark'})
        config = os.path.join(program.home, '.config', 'app.vexorandel.desktop')
        stale = os.path.join(config, '.settings.json.tmp-%d-0' % dead.pid)
        with open(stale, 'w') as f:
            f.write('{"theme":')
        self.addCleanup(program.stop)
        program.start()
        self.assertTrue(program.window('Vexorandel'))
        self.assertTrue(wait_until(lambda: not os.path.exists(stale), 10), 'the stale temporary is still there')
        self.assertEqual(sorted(os.listdir(config)), ['settings.json'])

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

    def test_a_start_that_finds_the_lock_held_by_a_silent_program_refuses_and_says_why(self):
        program = Program('silent-lock-holder')
        self.addCleanup(program.stop)
        folder = os.path.join(program.runtime, 'app.vexorandel.desktop')
        os.makedirs(folder, mode=0o700)
        # A program that holds the lock but never answers a second start.
        holder = open(os.path.join(folder, 'instance.lock'), 'w')
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        program.start()
        self.assertEqual(program.wait_exit(20), 101)
        self.assertEqual(program.windows(visible=False), [])
        with open(program.log_path) as f:
            self.assertIn('does not answer', f.read())
        log = os.path.join(program.home, '.local', 'state', 'app.vexorandel.desktop', 'logs', 'vexorandel.log')
        with open(log) as f:
            self.assertIn('does not answer', f.read())

    def test_a_start_during_a_slow_quit_waits_and_then_becomes_the_program(self):
        program, driver, server = self.signed_in()
        # The account server stops answering: the start below waits for its lease, and the quit for it.
        os.kill(server.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, server.pid, signal.SIGCONT)
        # The page's own start (with no audio service here, the user's "仍然开始"); its reply comes only
        # once the lease does.
        driver.script('window.webkit.messageHandlers.vexorandel.postMessage('
                      'JSON.stringify({cmd: "start_session", args: {}})); return null;')
        time.sleep(0.5)
        program.process.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        again = subprocess.Popen([harness.PROGRAM], env=program.env, cwd=program.folder, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(again.wait, 15)
        self.addCleanup(again.send_signal, signal.SIGTERM)
        self.assertEqual(program.wait_exit(15), 0)
        # The new start was not handed to the program that ended: it waited for the lock and runs.
        time.sleep(1)
        self.assertIsNone(again.poll(), 'the new start exited instead of becoming the program')

    def test_closing_main_hides_it_to_the_tray_by_default(self):
        program = self.launch()
        main = program.window('Vexorandel')
        self.assertTrue(main)
        # The log file is open from the start, private to the user.
        log = os.path.join(program.home, '.local', 'state', 'app.vexorandel.desktop', 'logs', 'vexorandel.log')
        self.assertTrue(os.path.isfile(log))
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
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


class Inspector(ProgramCase):
    def test_inspector_listeners_stay_closed_unless_a_test_start_asks_for_them(self):
        ports = {'WEBKIT_INSPECTOR_SERVER': free_port(), 'WEBKIT_INSPECTOR_HTTP_SERVER': free_port()}
        program = self.launch(env={name: '127.0.0.1:%d' % port for name, port in ports.items()})
        self.assertTrue(program.window('Vexorandel'))
        time.sleep(1)
        for name, port in ports.items():
            self.assertFalse(listening(port), name + ' opened a listener')
        if AUTOMATION:
            # The control: a test build told by its test keeps the listener WebDriver needs.
            port = free_port()
            told = self.launch(env={'WEBKIT_INSPECTOR_SERVER': '127.0.0.1:%d' % port, 'VEXORANDEL_AUTOMATION': '1'},
                               args=['--minimized'])
            self.assertTrue(told.started())
            self.assertTrue(wait_until(lambda: listening(port), 10))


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

    def menu_entry(self, name, label):
        """The id and toggle state (None for a plain entry) of the exported menu's entry whose label
        begins with `label`."""
        menu = self.item_property(name, 'Menu') or ''
        layout = gdbus('--dest', name, '--object-path', menu, '--method', 'com.canonical.dbusmenu.GetLayout', '--',
                       '0', '-1', '[]')
        for entry, props in re.findall(r"\((\d+), \{([^}]*)\}", layout):
            if "'label': <'%s" % label in props:
                state = re.search(r"'toggle-state': <(\d+)>", props)
                return int(entry), int(state.group(1)) if state else None
        return None, None

    def floating_entry(self, name):
        return self.menu_entry(name, '显示悬浮条')

    def click(self, name, entry):
        """A click on the menu entry, as a tray host sends it."""
        gdbus('--dest', name, '--object-path', self.item_property(name, 'Menu'), '--method',
              'com.canonical.dbusmenu.Event', '--', str(entry), 'clicked', '<0>', '0')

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
        self.click(name, entry)
        self.assertTrue(wait_until(lambda: not program.window('Vexorandel 悬浮条', timeout=0), 10))
        self.assertTrue(wait_until(lambda: self.floating_entry(name)[1] == 0, 10))
        time.sleep(0.5)
        self.assertFalse(program.window('Vexorandel 悬浮条', timeout=0))

    def test_a_start_from_the_tray_the_hotkey_or_the_floating_bar_without_the_audio_service_asks_in_main(self):
        """No audio service runs here: neither the tray's start entry, nor the start/stop hotkey, nor the
        floating bar's start starts a billed run that the meeting cannot hear. Each brings main back
        from the tray with the question its own start button asks."""
        if not shutil.which('gdbus'):
            self.skipTest('gdbus is not installed')
        Windows.remember_a_login(self)
        program = self.launch(webdriver=True, settings={'onboardingDone': True, 'onboardingStep': 3},
                              env={'VEXORANDEL_ACCOUNT_URL': 'http://127.0.0.1:%d' % free_port()})
        main = program.window('Vexorandel')
        self.assertTrue(main)
        driver = self.attach_driver(program)
        name = self.tray_of(program)
        hint = lambda: driver.script('const e = document.querySelector(".hero-text small");'
                                     'return e ? e.textContent : null;')
        asking = lambda: driver.script('return Array.from(document.querySelectorAll("button"))'
                                       '.some((b) => b.textContent === "仍然开始");')
        self.assertTrue(wait_until(lambda: hint() is not None, 20), 'main shows no run panel')
        entry, _ = self.menu_entry(name, '开始同传')
        self.assertIsNotNone(entry, 'the tray menu has no start entry')
        self.assertEqual(reply_of(driver.invoke('set_floating', {'visible': True})), {'ok': True, 'value': None})

        def from_the_floating_bar():
            self.assertTrue(wait_until(lambda: driver.switch_to('floating'), 10))
            self.assertTrue(wait_until(lambda: driver.script(
                'const b = document.querySelector(\'button[aria-label="开始同传"]\');'
                'if (b) b.click(); return b !== null;'), 10), 'the floating bar shows no start button')
            self.assertTrue(driver.switch_to(''))

        for what, start in (('tray', lambda: self.click(name, entry)),
                            ('hotkey', lambda: run_tool('xdotool', 'key', 'ctrl+alt+t')),
                            ('floating-bar', from_the_floating_bar)):
            close_by_window_manager(main)
            self.assertTrue(wait_until(lambda: main not in program.windows(), 10), 'main stayed shown')
            start()
            self.assertTrue(wait_until(lambda: main in program.windows(), 10), 'the %s start left main hidden' % what)
            self.assertTrue(wait_until(asking, 10), 'the %s start was not asked about: %s' % (what, hint()))
            self.assertEqual(hint(), 'Vexorandel 音频服务未运行：会议听不到翻译语音，对方的声音也传不进来，'
                                     '但同传照常计费。仍要开始吗？')
            self.assertIsNone(driver.script('return document.querySelector(".run-indicator.running");'))
            driver.screenshot('main-%s-start-asks-without-audio-service' % what)
            driver.script('Array.from(document.querySelectorAll("button")).find((b) => b.textContent === "取消")'
                          '.click();')
            self.assertTrue(wait_until(lambda: not asking(), 10))
        # Nothing started meanwhile: the tray still shows the idle state.
        self.assertEqual(self.item_property(name, 'IconName'), 'vexorandel-tray-0')

    def test_minimized_shows_main_after_all_where_no_tray_host_is_present(self):
        if not TRAY_HOST:
            self.skipTest('no stand-in tray host given (--tray-host)')
        stop_tray_host()
        self.addCleanup(start_tray_host)
        program = self.launch(args=['--minimized'], settings={'onboardingDone': True})
        self.assertTrue(program.started())
        self.assertTrue(program.window('Vexorandel', timeout=10), 'main stayed hidden with no tray icon to reach it')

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
    global AUTOMATION, TRAY_HOST, ACCOUNT_SERVER
    parser = argparse.ArgumentParser()
    parser.add_argument('--program', required=True)
    parser.add_argument('--artefacts', required=True)
    parser.add_argument('--automation', action='store_true')
    parser.add_argument('--tray-host', default='')
    parser.add_argument('--account-server', default='')
    options, rest = parser.parse_known_args()
    harness.PROGRAM, harness.ARTEFACTS, AUTOMATION = options.program, options.artefacts, options.automation
    TRAY_HOST = options.tray_host
    ACCOUNT_SERVER = options.account_server
    os.makedirs(options.artefacts, exist_ok=True)
    missing = harness.missing_tools(AUTOMATION)
    if missing:
        print('SKIPPED: ' + missing)
        return 77
    harness.start_display()
    try:
        # Closing main hides it only where a tray host shows the icon: the cases run beside one.
        start_tray_host()
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    finally:
        stop_tray_host()
        harness.stop_display()
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
