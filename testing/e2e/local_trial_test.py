#!/usr/bin/env python3
"""The local trial as a newcomer starts it: `scripts/run --local` under Xvfb, signed in through WebDriver
with the account it prints.

scripts/run takes the test build as it is (VEXORANDEL_RUN_PREBUILT), stages it as an install, starts
the stand-in account and speech services, the audio service in its console and the trial build of
the desktop program. The test then signs in on the sign-in screen with the printed name and password
and checks what the trial shows: the window title says it is a trial, the set-up wizard follows the
sign-in, and its system row names this machine's system and kernel (with the fix when the kernel has
no vhci-hcd). The console must say a missing module or sound server at most once.

Usage: local_trial_test.py --script scripts/run --build BUILD --artefacts DIR
Exit 0 passed, 1 failed (the failing step is named; a screenshot and the console stay in DIR), 77
skipped (Xvfb, openbox, the X tools or WebKitWebDriver missing).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'apps', 'desktop', 'gtk', 'tests'))
import desktop_harness as harness  # noqa: E402
from desktop_harness import WebDriver, run_tool, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
TRIAL_TITLE = 'Vexorandel · 试用版（本地测试服务器）'


class StepFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise StepFailed(message)


class Console:
    """scripts/run's output, read on a thread of its own and kept in a file."""

    def __init__(self, process, path):
        self.lines = []
        self.file = open(path, 'w')
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.thread.start()

    def _read(self, process):
        for line in process.stdout:
            self.lines.append(line.rstrip('\n'))
            self.file.write(line)
            self.file.flush()

    def find(self, pattern):
        for line in list(self.lines):
            found = re.search(pattern, line)
            if found:
                return found
        return None

    def count(self, text):
        return sum(1 for line in list(self.lines) if text in line)


class Attached:
    """What the harness's WebDriver needs of a program it did not start."""

    def __init__(self, inspector_port, log_path):
        self.inspector_port = inspector_port
        self.log_path = log_path


def element(driver, selector):
    found = driver.call('POST', '/element', {'using': 'css selector', 'value': selector})
    check(isinstance(found, dict) and ELEMENT in found, 'no element %s on the page: %s' % (selector, found))
    return found[ELEMENT]


def vhci_for_this_kernel():
    if os.path.exists('/sys/module/vhci_hcd'):
        return True
    folder = os.path.join('/lib/modules', os.uname().release)
    for name in ('modules.builtin', 'modules.dep'):
        try:
            with open(os.path.join(folder, name)) as f:
                if re.search(r'(^|/)vhci-hcd\.ko', f.read(), re.M):
                    return True
        except OSError:
            pass
    return False


def run(args):
    harness.ARTEFACTS = args.artefacts
    os.makedirs(args.artefacts, exist_ok=True)
    harness.start_display()
    work = tempfile.mkdtemp(prefix='vx-trial-')
    process = None
    driver = None
    try:
        home = os.path.join(work, 'home')
        runtime = os.path.join(work, 'run')
        audio_runtime = os.path.join(work, 'audio-run')
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        os.makedirs(audio_runtime)
        inspector_port = harness.free_port()
        env = dict(os.environ, **harness.DISPLAY_ENV)
        for name in ('XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'SUDO_USER'):
            env.pop(name, None)
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime,
                   VEXORANDEL_RUN_BUILD=args.build, VEXORANDEL_RUN_PREBUILT='1',
                   VEXORANDEL_RUN_AUDIO_PORT=str(harness.free_port()), VEXORANDEL_RUNTIME_DIR=audio_runtime,
                   WEBKIT_INSPECTOR_SERVER='127.0.0.1:%d' % inspector_port, VEXORANDEL_AUTOMATION='1',
                   # The service's watchdog never attaches devices to this machine, client or not.
                   VEXORANDEL_USBIP=os.path.join(HERE, 'no_usb_client.sh'))
        if os.getuid() == 0:
            env['VEXORANDEL_RUN_AS_ROOT'] = '1'  # this machine has no desktop user besides root

        process = subprocess.Popen([args.script, '--local'], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, start_new_session=True)
        console = Console(process, os.path.join(args.artefacts, 'local-trial-console.log'))

        # 1. The command prints the ready account.
        account = wait_until(lambda: console.find(r'sign in with user name: (\S+)\s+password: (\S+)')
                             or process.poll() is not None, 60)
        check(account and account is not True and process.poll() is None,
              'scripts/run --local printed no account to sign in with')
        user, password = account.group(1), account.group(2)
        check(console.find(r'stand-in account server http://127\.0\.0\.1:\d+'), 'the account server is not named')

        # 2. It runs from a staged install in which the set-up's check passes: the helper beside the
        # desktop program, in a folder that root owns and nobody else may write.
        staged = os.path.join(args.build, 'stage', 'opt', 'vexorandel', 'bin')
        for path in (staged, os.path.join(staged, 'vexorandel-audio'), os.path.join(staged, 'vexorandel-desktop-trial')):
            st = os.stat(path)
            check(st.st_uid == 0 and st.st_mode & 0o022 == 0, '%s is not owned by root alone' % path)
        check(wait_until(lambda: console.find(re.escape('starting ' + os.path.join(staged, 'vexorandel-desktop-trial'))), 10),
              'the trial program does not start from the staged install')

        # 3. The trial's windows say it is a trial.
        titled = wait_until(lambda: run_tool('xdotool', 'search', '--onlyvisible', '--name', '试用版').split(), 30)
        check(titled, 'no window of the trial is titled as a trial')
        titles = [harness.window_title(int(w)) for w in titled]
        check(TRIAL_TITLE in titles, 'the main window is titled %s' % titles)

        # 4. Sign in with the printed account through the page.
        driver = WebDriver(Attached(inspector_port, os.path.join(args.artefacts, 'local-trial.log')))
        check(wait_until(lambda: driver.switch_to(''), 20), 'the main window has no page')
        check(wait_until(lambda: driver.script('return document.querySelector("[data-screen=signin]") !== null'), 20),
              'the trial does not open on the sign-in screen')
        driver.call('POST', '/element/%s/value' % element(driver, 'input[name="username"]'), {'text': user})
        driver.call('POST', '/element/%s/value' % element(driver, 'input[type="password"]'), {'text': password})
        clicked = driver.call('POST', '/element/%s/click' % element(driver, 'button[type="submit"]'), {})
        check(not (isinstance(clicked, dict) and clicked.get('error')), 'clicking the login button failed: %s' % clicked)
        signed_in = wait_until(lambda: driver.script(
            'return document.querySelector("[data-screen=wizard]") !== null'
            ' && document.querySelector(".check-row") !== null'), 30)
        driver.screenshot('local-trial-signed-in')
        check(signed_in, 'the sign-in did not lead to the set-up wizard')

        # 5. The wizard's system row: system and kernel, and the fix where the kernel lacks vhci-hcd.
        row = wait_until(lambda: driver.script(
            'const row = document.querySelector(".check-row");'
            'const value = row && row.querySelector(".check-value");'
            'return value && !value.textContent.startsWith("…") ? row.textContent : null;'), 30)
        check(row and ('Linux ' + os.uname().release) in row, 'the system row does not name the kernel: %s' % row)
        if not vhci_for_this_kernel():
            check('这个内核没有 vhci-hcd 模块' in row, 'the system row does not say what is missing: %s' % row)
            staged_setup = os.path.join(args.build, 'stage')
            check(staged_setup in row and 'vexorandel-audio setup' in row,
                  'the fix does not name this install\'s set-up command: %s' % row)
            check(driver.script('return [...document.querySelectorAll("button")]'
                                '.find(b => b.textContent.includes("继续")).disabled'),
                  'Continue is enabled on a kernel without vhci-hcd')
        driver.screenshot('local-trial-wizard')

        # 6. The console says a missing module or sound server once, however many watchdog ticks pass.
        time.sleep(7)
        for said in ('has no USB/IP client module', 'is not loaded: run', 'finds no sound server'):
            check(console.count(said) <= 1, 'the console repeats "%s"' % said)

        # 7. Quitting the program ends the trial: the services it started go with it.
        driver.close()
        driver = None
        started = [pid for pid in harness.process_tree(process.pid) if pid != process.pid]
        names = {pid: harness.process_name(pid) for pid in started}
        desktop = [pid for pid, name in names.items() if name.startswith('vexorandel-desk')]
        check(desktop, 'no desktop program below scripts/run: %s' % names)
        os.kill(desktop[0], signal.SIGTERM)
        check(wait_until(lambda: process.poll() is not None, 30), 'scripts/run goes on after the program quit')
        # WebKit's helper processes follow their program out on their own, a moment later.
        running = lambda: [names[pid] for pid in started if names[pid] and harness.process_name(pid) == names[pid]]
        wait_until(lambda: not running(), 15)
        check(not running(), 'left running after the trial: %s' % running())
        return 0
    finally:
        if driver:
            driver.close()
        if process and process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(5)
        harness.stop_display()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--script', required=True)
    parser.add_argument('--build', required=True)
    parser.add_argument('--artefacts', required=True)
    args = parser.parse_args()
    missing = harness.missing_tools(True)
    if missing:
        print('skipped: ' + missing)
        return 77
    try:
        status = run(args)
        print('passed: the local trial signed in with its printed account')
        return status
    except StepFailed as failure:
        print('FAILED: %s (console and screenshots in %s)' % (failure, args.artefacts))
        return 1
    except Exception:  # noqa: BLE001 - any other failure is a failed test with its trace
        traceback.print_exc()
        return 1


if __name__ == '__main__':
    sys.exit(main())
