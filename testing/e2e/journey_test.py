#!/usr/bin/env python3
"""A user's journey through the real vexorandel-desktop (a test build), with audio both ways.

Peers: Xvfb with openbox, the private D-Bus session with an unlocked keyring that with_keyring.sh
gives, a private PulseAudio (a null sink as the headphones, a source fed with speech-like sound from a
WAV file as the microphone), the real `vexorandel-audio serve` on private sockets, the account and
speech stand-ins (e2e-peers) and a call application that imports the virtual devices over USB/IP
(e2e-call-app). The windows are driven through WebKit's WebDriver, the file dialogs through xdotool.

The translated voice of the speech stand-in is a 440 Hz tone; the speech fed in has no energy
there, so "translated voice heard" means 440 Hz dominates a stretch of the recording.

Usage: journey_test.py --program P --audio-service S --peers P --call-app C --artefacts DIR
Exit 0 passed, 1 failed (the failing step is named; screenshots and logs stay in DIR), 77 skipped
(Xvfb, openbox, the X tools or WebKitWebDriver missing).
"""

import argparse
import array
import ctypes
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'apps', 'desktop', 'gtk', 'tests'))
import desktop_harness as harness  # noqa: E402
from desktop_harness import Program, WebDriver, run_tool, wait_until  # noqa: E402
from program_test import bus_names_of, gdbus  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))
ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'

RATE = 16000            # analysis rate
WINDOW = 800            # 50 ms analysis windows
TRANSLATION_HZ = 440    # the speech stand-in's synthesised voice
TEST_TONE_HZ = 660      # the program's own headphone test tone
FEED_RATE = 48000


class StepFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise StepFailed(message)


# ---------------------------------------------------------------- sound

def speech_like(seconds, seed_phase=0.0):
    """Voiced sound at about 190 Hz with its harmonics and syllable-like loudness, as floats at 48 kHz.
    Its harmonics stay clear of 440 and 660 Hz even with the pitch's wobble."""
    samples = []
    phase = seed_phase
    n = int(seconds * FEED_RATE)
    for i in range(n):
        t = i / FEED_RATE
        f0 = 190.0 * (1.0 + 0.03 * math.sin(2 * math.pi * 3.0 * t))
        phase += 2 * math.pi * f0 / FEED_RATE
        voice = sum(math.sin(k * phase) / k for k in range(1, 9))
        syllables = 0.35 + 0.65 * abs(math.sin(math.pi * 3.5 * t))
        edge = min(1.0, t * 40, (seconds - t) * 40)
        samples.append(0.22 * voice * syllables * edge)
    return samples


def pcm16(samples, channels=1):
    out = array.array('h')
    for s in samples:
        v = int(max(-1.0, min(1.0, s)) * 32767)
        out.extend([v] * channels)
    return out.tobytes()


def write_wav(path, samples):
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(FEED_RATE)
        w.writeframes(pcm16(samples))


def goertzel_share(block, freq):
    """The share of the block's energy that lies in one frequency (about 1 for a pure tone there)."""
    coeff = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    energy = 0.0
    for x in block:
        s0 = x + coeff * s1 - s2
        s2, s1 = s1, s0
        energy += x * x
    if energy <= 0:
        return 0.0
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    amplitude = 2 * math.sqrt(max(power, 0.0)) / len(block)
    return (amplitude * amplitude / 2) / (energy / len(block))


def analyse(samples, freq):
    """Per 50 ms window: (rms, share of energy at freq), samples as floats at 16 kHz."""
    out = []
    for at in range(0, len(samples) - WINDOW + 1, WINDOW):
        block = samples[at:at + WINDOW]
        rms = math.sqrt(sum(x * x for x in block) / WINDOW)
        out.append((rms, goertzel_share(block, freq) if rms > 0.003 else 0.0))
    return out


def tone_windows(windows):
    return sum(1 for rms, share in windows if rms > 0.01 and share > 0.5)


def loud_windows(windows):
    return sum(1 for rms, _ in windows if rms > 0.01)


class Recording:
    """A file of 16-bit PCM that a recorder appends to; reads what came after a mark as 16 kHz floats."""

    def __init__(self, path, rate, channels):
        self.path = path
        self.frame = 2 * channels
        self.step = rate // RATE  # whole frames per analysis sample
        self.channels = channels

    def mark(self):
        try:
            size = os.path.getsize(self.path)
        except OSError:
            size = 0
        return size - size % self.frame

    def since(self, mark):
        with open(self.path, 'rb') as f:
            f.seek(mark)
            data = f.read()
        data = data[:len(data) - len(data) % self.frame]
        pcm = array.array('h')
        pcm.frombytes(data)
        return [v / 32768.0 for v in pcm[::self.channels * self.step]]

    def windows_since(self, mark, freq):
        return analyse(self.since(mark), freq)


# ---------------------------------------------------------------- peers

def end_with_parent():
    """In a child before it runs its program: a test killed by its time-out takes its peers along."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Peers:
    """Every process of the journey except the program; each is ended by its own handle."""

    def __init__(self, options, folder):
        self.options = options
        self.folder = folder
        self.processes = []
        self.pulse_dir = os.path.join(folder, 'pulse')
        self.pulse_server = None

    @staticmethod
    def log(name):
        return open(os.path.join(harness.ARTEFACTS, name + '.log'), 'w')

    def spawn(self, argv, name, env=None, stdin=None, stdout=None, text=True):
        process = subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout if stdout is not None else self.log(name),
                                   stderr=subprocess.STDOUT if stdout is None else self.log(name), text=text,
                                   preexec_fn=end_with_parent)
        self.processes.append(process)
        return process

    def pactl(self, *args):
        done = subprocess.run(['pactl'] + list(args), env=dict(os.environ, PULSE_SERVER=self.pulse_server),
                              capture_output=True, text=True, timeout=20)
        check(done.returncode == 0, 'pactl %s failed: %s' % (' '.join(args), done.stderr.strip()))
        return done.stdout.strip()

    def start_pulse(self):
        done = subprocess.run([os.path.join(SOURCE_ROOT, 'testing', 'pulse-sandbox'), 'start', self.pulse_dir,
                               str(os.getpid())], capture_output=True, text=True, timeout=30)
        check(done.returncode == 0, 'the private PulseAudio did not start: ' + done.stderr)
        self.pulse_server = done.stdout.strip().split('=', 1)[1]
        self.pactl('load-module', 'module-null-sink', 'sink_name=vx_headphones', 'rate=48000',
                   'sink_properties=device.description=Headphones')
        self.pactl('load-module', 'module-null-sink', 'sink_name=vx_voice_feed', 'rate=48000',
                   'sink_properties=device.description=VoiceFeed')
        self.pactl('load-module', 'module-remap-source', 'master=vx_voice_feed.monitor', 'source_name=vx_microphone',
                   'source_properties=device.description=Microphone')
        self.pactl('set-default-sink', 'vx_headphones')
        self.pactl('set-default-source', 'vx_microphone')

    def stop_pulse(self):
        if self.pulse_server:
            subprocess.run([os.path.join(SOURCE_ROOT, 'testing', 'pulse-sandbox'), 'stop', self.pulse_dir],
                           capture_output=True, timeout=30)
            log = os.path.join(self.pulse_dir, 'pulse.log')
            if os.path.exists(log):
                shutil.copy(log, os.path.join(harness.ARTEFACTS, 'pulse.log'))

    def start_microphone(self, wav_path):
        """Plays the WAV file into the feed sink again and again; its monitor is the microphone."""
        with wave.open(wav_path, 'rb') as w:
            frames = w.readframes(w.getnframes())
        feeder = self.spawn(['pacat', '--playback', '--device=vx_voice_feed', '--format=s16le', '--rate=%d' % FEED_RATE,
                             '--channels=1', '--latency-msec=100'], 'microphone-feed',
                            env=dict(os.environ, PULSE_SERVER=self.pulse_server), stdin=subprocess.PIPE, text=False)
        raw = feeder.stdin

        def loop():
            try:
                while feeder.poll() is None:
                    raw.write(frames)
                    raw.flush()
            except (OSError, ValueError):
                pass
        threading.Thread(target=loop, daemon=True).start()

    def start_headphone_recorder(self):
        path = os.path.join(self.folder, 'headphones.raw')
        with open(path, 'wb') as out:
            self.spawn(['parec', '--device=vx_headphones.monitor', '--format=s16le', '--rate=%d' % RATE, '--channels=1',
                        '--latency-msec=20', '--raw'], 'headphone-recorder',
                       env=dict(os.environ, PULSE_SERVER=self.pulse_server), stdout=out)
        return Recording(path, RATE, 1)

    def start_speech_peers(self):
        self.peers = self.spawn([self.options.peers], 'peers', stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.peers.stdout.readline()
        check(line.startswith('{'), 'the account and speech stand-ins did not start')
        return json.loads(line)

    def ask_peers(self, what):
        self.peers.stdin.write(what + '\n')
        self.peers.stdin.flush()
        return json.loads(self.peers.stdout.readline())

    def start_audio_service(self):
        self.runtime = os.path.join(self.folder, 'service-run')
        os.makedirs(self.runtime, mode=0o700)
        self.usbip_port = harness.free_port()
        env = dict(os.environ, VEXORANDEL_RUNTIME_DIR=self.runtime,
                   VEXORANDEL_USBIP=os.path.join(HERE, 'no_usb_client.sh'),
                   # Its default-device guard would look after the user's own sound server; there is none here.
                   PULSE_SERVER='unix:' + os.path.join(self.folder, 'no-pulse'),
                   HOME=self.folder, XDG_STATE_HOME=os.path.join(self.folder, 'service-state'))
        self.service = self.spawn([self.options.audio_service, 'serve', '--port', str(self.usbip_port)], 'audio-service',
                                  env=env)
        control = os.path.join(self.runtime, 'vexorandel-audio-control')
        check(wait_until(lambda: os.path.exists(control) or self.service.poll() is not None, 10) and
              self.service.poll() is None, 'the audio service did not start')

    def service_status(self):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(os.path.join(self.runtime, 'vexorandel-audio-control'))
            s.sendall(b'{"cmd":"status"}\n')
            data = b''
            while not data.endswith(b'\n'):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def start_tray_host(self):
        """The stand-in tray host: the program's tray item and menu are then shown, as on a desktop."""
        host = self.spawn([self.options.tray_host], 'tray-host', stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        check(host.stdout.readline().strip() == 'ready', 'the stand-in tray host did not start')

    def start_call_app(self):
        path = os.path.join(self.folder, 'virtual-mic.raw')
        self.call_app = self.spawn([self.options.call_app, str(self.usbip_port), path], 'call-app',
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.call_app.stdout.readline().strip()
        check(line == 'ready', 'the call application could not import the devices: ' + line)
        return Recording(path, 48000, 2)

    def play_into_speaker(self, raw_path):
        self.call_app.stdin.write('play %s\n' % raw_path)
        self.call_app.stdin.flush()
        line = self.call_app.stdout.readline().strip()
        check(line == 'played', 'the call application did not play into the virtual speaker: ' + line)

    def stop_all(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                if process.stdin:
                    try:
                        process.stdin.close()
                    except OSError:
                        pass
                    try:
                        process.wait(3)
                    except subprocess.TimeoutExpired:
                        pass
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(5)
        self.stop_pulse()


# ---------------------------------------------------------------- the page

class Page:
    """The program's windows through WebDriver, found by CSS selectors."""

    def __init__(self, driver):
        self.driver = driver

    def on(self, route):
        check(wait_until(lambda: self.driver.switch_to(route), 15), 'the window "%s" has no page' % (route or 'main'))

    def find_all(self, css):
        found = self.driver.call('POST', '/elements', {'using': 'css selector', 'value': css})
        return [e[ELEMENT] for e in found] if isinstance(found, list) else []

    def wait_for(self, css, timeout=15, what=None):
        found = wait_until(lambda: self.find_all(css), timeout, step=0.2)
        check(found, '%s did not appear (%s)' % (what or 'an element', css))
        return found[0]

    def text(self, css):
        return self.driver.script('return Array.from(document.querySelectorAll(arguments[0]))'
                                  '.map(e => e.innerText).join("\\n");', css) or ''

    def wait_text(self, css, needle, timeout=20, what=None):
        shown = wait_until(lambda: needle in self.text(css), timeout, step=0.25)
        check(shown, '%s: "%s" did not appear in %s (it shows "%s")' % (what or 'text', needle, css, self.text(css)[:200]))

    def enabled(self, css):
        return self.driver.script('const e = document.querySelector(arguments[0]); return !!e && !e.disabled;', css)

    def click(self, css, index=0, timeout=15, what=None):
        check(wait_until(lambda: len(self.find_all(css)) > index and self.driver.script(
            'const e = document.querySelectorAll(arguments[0])[arguments[1]]; return !!e && !e.disabled;', css, index),
            timeout, step=0.2), '%s cannot be clicked (%s)' % (what or 'the button', css))
        element = self.find_all(css)[index]
        answer = self.driver.call('POST', '/element/%s/click' % element, {})
        check(not (isinstance(answer, dict) and answer.get('error')), 'clicking %s failed: %s' % (what or css, answer))

    def toggle(self, css, index, on_css, want_on, what):
        """Clicks a switch until its state shows `want_on`; a click that the page took while it was
        drawing a tick is given one more chance, never a second click after the state has changed."""
        state = lambda: bool(self.find_all(on_css)) == want_on
        for _ in range(2):
            if state():
                return
            self.click(css, index, what=what)
            if wait_until(state, 4, step=0.1):
                return
        check(state(), '%s did not change the state (%s)' % (what, on_css))

    def type(self, css, text, index=0):
        self.wait_for(css)
        element = self.find_all(css)[index]
        self.driver.call('POST', '/element/%s/value' % element, {'text': text})

    def command(self, name, args=None):
        reply = json.loads(self.driver.invoke(name, args))
        check(reply.get('ok'), '%s was refused: %s' % (name, reply))
        return reply.get('value')

    def set_theme(self, theme):
        settings = self.command('get_settings')
        settings['theme'] = theme
        self.command('save_settings', {'settings': settings})
        check(wait_until(lambda: self.driver.script('return document.documentElement.getAttribute("data-theme");')
                         == theme, 10), 'the page did not take the %s theme' % theme)


class Journey:
    def __init__(self, options):
        self.options = options
        self.folder = tempfile.mkdtemp(prefix='vx-e2e-')
        self.peers = Peers(options, self.folder)
        self.program = None
        self.page = None
        self.step_name = 'start'
        self.shots = []

    def step(self, name):
        self.step_name = name
        print('step: ' + name, flush=True)

    # Every screen is kept in both themes; the journey itself runs in the light one.
    def shoot(self, name, route=''):
        self.page.on(route)
        for theme in ('light', 'dark'):
            self.page.set_theme(theme)
            self.shots.append(self.page.driver.screenshot('%02d-%s-%s' % (len(self.shots) // 2 + 1, name, theme)))
        self.page.set_theme('light')

    def keep_program_log(self):
        """The program's own log file, once it has ended, beside the screenshots."""
        if self.program.process.poll() is None:
            self.program.process.send_signal(signal.SIGTERM)
            self.program.wait_exit(15)
        log = os.path.join(self.program.home, '.local', 'state', 'app.vexorandel.desktop', 'logs', 'vexorandel.log')
        if os.path.exists(log):
            shutil.copy(log, os.path.join(harness.ARTEFACTS, 'vexorandel.log'))

    def failure_evidence(self):
        if not (self.page and self.program and self.program.process.poll() is None):
            return
        try:
            for route in self.page.driver.handles_by_route():
                self.page.driver.switch_to(route)
                self.page.driver.screenshot('failure-%s' % (route or 'main'))
        except Exception as error:  # evidence is best effort; the failure itself is reported
            print('no failure screenshots: %s' % error)

    def run(self):
        try:
            self.journey()
            return 0
        except Exception as error:
            if not isinstance(error, StepFailed):
                traceback.print_exc()
            print('FAILED at step "%s": %s' % (self.step_name, error), flush=True)
            self.failure_evidence()
            print('screenshots and logs: ' + harness.ARTEFACTS)
            return 1
        finally:
            if self.program:
                self.keep_program_log()
                self.program.stop()
            self.peers.stop_all()
            shutil.rmtree(self.folder, ignore_errors=True)

    # ------------------------------------------------------------ the steps

    def journey(self):
        self.step('peers: private PulseAudio, audio service, call application, account and speech stand-ins')
        self.peers.start_pulse()
        wav = os.path.join(self.folder, 'speech.wav')
        # 1.4 s of speech, 1.6 s of silence: one sentence every 3 s, each ended by the pause.
        write_wav(wav, speech_like(1.4) + [0.0] * int(1.6 * FEED_RATE))
        shutil.copy(wav, os.path.join(harness.ARTEFACTS, 'microphone-speech.wav'))
        self.peers.start_microphone(wav)
        headphones = self.peers.start_headphone_recorder()
        urls = self.peers.start_speech_peers()
        self.peers.start_audio_service()
        virtual_mic = self.peers.start_call_app()
        other_party = os.path.join(self.folder, 'other-party.raw')
        with open(other_party, 'wb') as f:
            f.write(pcm16(speech_like(1.5, seed_phase=1.0), channels=2))
        self.peers.start_tray_host()
        status = self.peers.service_status()
        check(status['mic']['attached'] and status['speaker']['attached'], 'the devices are not attached: %s' % status)

        self.step('fresh home: the program starts on the sign-in screen')
        self.program = Program('program', webdriver=True, env={
            'PULSE_SERVER': self.peers.pulse_server, 'VEXORANDEL_RUNTIME_DIR': self.peers.runtime,
            'VEXORANDEL_ACCOUNT_URL': urls['account'], 'VEXORANDEL_STT_URL': urls['stt'],
            'VEXORANDEL_TTS_URL': urls['tts']}).start()
        check(self.program.window('Vexorandel'), 'the main window did not appear')
        self.program.driver = WebDriver(self.program)
        self.page = Page(self.program.driver)
        page = self.page
        page.on('')
        page.wait_for('[data-screen="signin"]', 20, 'the sign-in screen')
        page.wait_for('.auth-switch', 10, 'the registration link (registration is open)')
        self.shoot('sign-in')

        self.step('register a new account')
        page.click('.auth-switch', what='the registration link')
        page.wait_for('.register-card', what='the registration form')
        page.type('input[name="username"]', 'journey')
        page.type('.register-card input[type="password"]', 'journey-password-1', index=0)
        page.type('.register-card input[type="password"]', 'journey-password-1', index=1)
        self.shoot('register')
        page.click('.auth-submit', what='the register button')
        page.wait_for('.registration-success', 15, 'the registration success')
        self.shoot('registered')

        self.step('sign out and sign in again with the new account')
        page.click('.registration-success .primary-button', what='continue')
        page.wait_for('[data-screen="wizard"]', 15, 'the set-up wizard')
        page.command('logout')
        page.wait_for('[data-screen="signin"]', 15, 'the sign-in screen after signing out')
        page.type('input[name="username"]', 'journey')
        page.type('input[type="password"]', 'journey-password-1')
        page.click('.auth-submit', what='the login button')
        page.wait_for('[data-screen="wizard"]', 15, 'the set-up wizard after signing in')

        self.step('wizard 1: environment check and service status')
        page.wait_text('.check-list', 'journey', 20, 'the account row')
        rows = lambda: page.driver.script(
            'return Array.from(document.querySelectorAll(".check-row")).map('
            '  r => [r.querySelector(".check-label").innerText, r.querySelector(".check-dot").className]);')
        check(wait_until(lambda: all('pending' not in dot for _, dot in rows()), 20), 'the check did not finish: %s' % rows())
        states = {label: dot.split()[-1] for label, dot in rows()}
        print('environment check: %s' % states)
        shown = list(states.values())
        # Rows: system, architecture, web view, network, account, driver, service, devices.
        check(shown[2] == 'ok', 'the web view row is not ok: %s' % states)
        check(shown[3] == 'ok', 'the account server is not reachable: %s' % states)
        check(shown[4] == 'ok', 'the account row is not ok: %s' % states)
        check(shown[6] == 'ok', 'the audio service is not seen running: %s' % states)
        check(shown[7] == 'ok', 'the virtual devices are not seen ready: %s' % states)
        self.shoot('wizard-1-check')
        if page.enabled('.wizard-footer .primary-button'):
            page.click('.wizard-footer .primary-button', what='continue')
        else:
            # Only the system row can block here: this machine's kernel has no USB/IP client
            # (vhci-hcd), which the check rightly reports. The wizard is moved on as it stores it.
            check(shown[0] == 'bad' and shown[1] == 'ok', 'the check blocks the wizard: %s' % states)
            print('the system row is red (no vhci-hcd here): the wizard goes on from its stored step')
            page.command('set_onboarding', {'done': False, 'step': 1})
            page.driver.call('POST', '/refresh', {})
        page.wait_text('.stepper .current', '2', 15, 'wizard step 2')

        self.step('wizard 2: devices, the microphone heard and the headphones\' test tone')
        page.wait_for('.device-picker', what='the device picker')
        page.wait_for('.picker-heard.heard', 20, 'the microphone level')
        mark = headphones.mark()
        page.click('.device-picker .secondary-button', what='the test tone button')
        check(wait_until(lambda: tone_windows(headphones.windows_since(mark, TEST_TONE_HZ)) >= 4, 10),
              'the test tone was not heard on the headphones')
        self.shoot('wizard-2-devices')
        page.click('.wizard-footer .primary-button', what='continue')

        self.step('wizard 3: the call application uses both devices')
        page.wait_for('.detect-line.seen', 15, 'a device in use')
        check(wait_until(lambda: len(page.find_all('.detect-line.seen')) == 2, 10), 'both devices should be seen in use')
        self.shoot('wizard-3-meeting-app')
        page.click('.wizard-footer .primary-button', what='continue')

        self.step('wizard 4: sound tests both ways')
        page.wait_for('.sound-tests', what='the sound tests')
        mark = headphones.mark()
        page.click('.record-button', index=1, what='the other party\'s sound test')
        page.wait_for('.sound-test-card:nth-child(2) .test-result', 40, 'the other party\'s test result')
        page.wait_text('.sound-test-card:nth-child(2) .test-result', 'translation', 5, 'the other party\'s test')
        check(wait_until(lambda: tone_windows(headphones.windows_since(mark, TRANSLATION_HZ)) >= 2, 10),
              'the other party\'s sound test was not heard on the headphones')
        page.click('.record-button', index=0, what='my sound test')
        page.wait_for('.sound-test-card:nth-child(1) .test-result', 40, 'my test result')
        page.wait_text('.sound-test-card:nth-child(1) .test-result', 'translation', 5, 'my sound test')
        self.shoot('wizard-4-sound-tests')
        page.click('.wizard-footer .primary-button', what='finish')
        page.wait_for('[data-screen="main"]', 15, 'the main window after the wizard')
        self.shoot('main-ready')

        self.step('start a run: subtitles in the main window and the floating bar')
        mic_mark = virtual_mic.mark()
        page.click('.start-button', what='start')
        page.wait_for('.start-button.stop', 20, 'the running state')
        page.wait_for('.transcript-row.mine', 30, 'my first subtitle line')
        page.wait_text('.transcript-row.mine .transcript-original', 'speech', 20, 'my words')
        page.wait_text('.transcript-row.mine .transcript-translation', 'translation', 20, 'my translated words')
        finished = '.transcript-row.mine .transcript-bubble:not(.partial) .transcript-original'
        page.wait_for(finished, 20, 'my first finished line')
        lines = page.text(finished).split('\n')
        check(all(re.fullmatch(r'speech\d+', line) for line in lines),
              'a finished line shows other words than its final ones: %r' % lines)
        check(self.program.window('Vexorandel 悬浮条', timeout=10), 'the floating bar did not appear with the run')
        page.on('floating')
        page.wait_text('.floating-subtitles', 'translation', 20, 'the floating bar\'s subtitle')
        self.shoot('floating-bar', 'floating')
        page.on('')
        self.shoot('main-running')

        self.step('my translated voice arrives at the virtual microphone')
        check(wait_until(lambda: tone_windows(virtual_mic.windows_since(mic_mark, TRANSLATION_HZ)) >= 2, 20),
              'no translated voice at the virtual microphone')

        self.step('the other party\'s voice comes back translated on the headphones')
        mark = headphones.mark()
        self.peers.play_into_speaker(other_party)
        page.wait_for('.transcript-row.theirs', 20, 'the other party\'s subtitle line')
        page.wait_text('.transcript-row.theirs .transcript-translation', 'translation', 20, 'their translated words')
        check(wait_until(lambda: tone_windows(headphones.windows_since(mark, TRANSLATION_HZ)) >= 2, 20),
              'no translated voice on the headphones')

        self.step('mute: nothing reaches the virtual microphone, then it comes back')
        page.toggle('.card-control', 0, '.card-control.muted', True, 'mute')
        time.sleep(4)  # what was said before the mute may still be spoken
        mark = virtual_mic.mark()
        time.sleep(6)  # two sentences into the microphone
        heard = virtual_mic.windows_since(mark, TRANSLATION_HZ)
        check(loud_windows(heard) == 0, 'muted, yet %d loud windows reached the virtual microphone' % loud_windows(heard))
        page.toggle('.card-control', 0, '.card-control.muted', False, 'unmute')
        mark = virtual_mic.mark()
        check(wait_until(lambda: tone_windows(virtual_mic.windows_since(mark, TRANSLATION_HZ)) >= 2, 20),
              'after unmuting no translated voice came back')

        self.step('bypass: my own voice reaches the virtual microphone untranslated')
        page.toggle('.hero-actions .secondary-button', 0, '.hero-actions .secondary-button.active', True, 'bypass')
        time.sleep(4)
        mark = virtual_mic.mark()
        time.sleep(4)
        heard = virtual_mic.windows_since(mark, TRANSLATION_HZ)
        check(loud_windows(heard) >= 10, 'in bypass my voice did not reach the virtual microphone')
        check(tone_windows(heard) == 0, 'in bypass the translated voice was still heard')
        page.toggle('.hero-actions .secondary-button', 0, '.hero-actions .secondary-button.active', False, 'bypass off')

        self.step('pause: nothing is translated either way, then it goes on')
        page.toggle('.hero-actions .secondary-button', 1, '.hero-actions .secondary-button.active', True, 'pause')
        time.sleep(4)
        mic_mark, mark = virtual_mic.mark(), headphones.mark()
        self.peers.play_into_speaker(other_party)
        time.sleep(4)
        check(loud_windows(virtual_mic.windows_since(mic_mark, TRANSLATION_HZ)) == 0,
              'paused, yet sound reached the virtual microphone')
        check(tone_windows(headphones.windows_since(mark, TRANSLATION_HZ)) == 0,
              'paused, yet a translation was heard on the headphones')
        page.toggle('.hero-actions .secondary-button', 1, '.hero-actions .secondary-button.active', False, 'resume')
        mark = headphones.mark()
        self.peers.play_into_speaker(other_party)
        check(wait_until(lambda: tone_windows(headphones.windows_since(mark, TRANSLATION_HZ)) >= 2, 20),
              'after resuming no translation was heard on the headphones')

        self.step('export the transcript as SRT and Markdown')
        exported = os.path.join(self.program.home, 'exports')
        os.makedirs(exported)
        srt = self.export(exported, 'srt', 2, 'journey.srt')
        md = self.export(exported, 'md', 1, 'journey.md')
        self.check_srt(srt)
        self.check_markdown(md)

        self.step('the settings window')
        page.command('open_settings')
        check(self.program.window('Vexorandel 设置'), 'the settings window did not appear')
        page.on('settings')
        page.wait_for('[data-screen="settings"]', 15, 'the settings page')
        self.shoot('settings', 'settings')
        page.command('window:close')
        page.on('')

        self.step('stop: the run ends and its transcript is saved by itself')
        page.click('.start-button', what='stop')
        check(wait_until(lambda: not page.find_all('.start-button.stop'), 15), 'the run did not stop')
        page.wait_text('.edge-banner.notice', '自动保存', 15, 'the auto-save notice')
        records = page.command('records_dir')
        saved = [name for name in os.listdir(records) if name.endswith('.md')] if os.path.isdir(records) else []
        check(saved, 'nothing was saved in %s' % records)
        with open(os.path.join(records, saved[0]), encoding='utf-8') as f:
            self.check_markdown_text(f.read(), 'the auto-saved transcript')
        shutil.copy(os.path.join(records, saved[0]), os.path.join(harness.ARTEFACTS, 'auto-saved.md'))
        check(wait_until(lambda: all(lease['finished'] for lease in self.peers.ask_peers('leases')), 10),
              'the run\'s lease was not finished at the account server: %s' % self.peers.ask_peers('leases'))
        print('leases: %s' % self.peers.ask_peers('leases'))
        self.shoot('main-stopped')

        self.step('quit from the tray menu within 5 s')
        quit_entry = self.tray_menu_entry('退出')
        started = time.monotonic()
        gdbus('--dest', quit_entry[0], '--object-path', quit_entry[1], '--method', 'com.canonical.dbusmenu.Event', '--',
              str(quit_entry[2]), 'clicked', '<0>', '0')
        code = self.program.wait_exit(5)
        check(code is not None, 'the program was still running 5 s after "quit" in its tray menu')
        check(code == 0, 'the program quit with exit code %s' % code)
        print('quit in %.2f s' % (time.monotonic() - started))
        self.program.driver.close()
        self.program.driver = None
        self.step('done')

    # ------------------------------------------------------------ the tray menu

    def tray_menu_entry(self, label):
        """(bus name, menu path, entry id) of the tray menu's entry with this label."""
        item = '/org/ayatana/NotificationItem/vexorandel'

        def menu_of(name):
            reply = gdbus('--dest', name, '--object-path', item, '--method', 'org.freedesktop.DBus.Properties.Get',
                          'org.kde.StatusNotifierItem', 'Menu')
            match = re.search(r"<objectpath '(.*)'>", reply)
            return match.group(1) if match else None

        def find():
            for name in bus_names_of(self.program.process.pid):
                menu = menu_of(name)
                if not menu:
                    continue
                layout = gdbus('--dest', name, '--object-path', menu, '--method', 'com.canonical.dbusmenu.GetLayout',
                               '--', '0', '-1', '[]')
                for entry, props in re.findall(r"\((\d+), \{([^}]*)\}", layout):
                    if "'label': <'%s'>" % label in props:
                        return name, menu, int(entry)
            return None
        found = wait_until(find, 10, step=0.5)
        check(found, 'the tray menu has no entry "%s"' % label)
        return found

    # ------------------------------------------------------------ the export dialog

    def dialog_window(self):
        """The program's visible window that belongs to another of its windows: the file dialog."""
        for wid in run_tool('xdotool', 'search', '--onlyvisible', '--class', '^vexorandel$').split():
            if 'window id #' in run_tool('xprop', '-id', wid, 'WM_TRANSIENT_FOR'):
                return int(wid)
        return None

    def export(self, folder, extension, menu_index, name):
        """Exports through the menu and the program's save dialog, answered as a user types a path."""
        page = self.page
        page.toggle('.export-anchor > .text-button', 0, '.export-menu', True, 'the export button')
        page.click('.export-menu button', index=menu_index, what='export as ' + extension)
        dialog = wait_until(self.dialog_window, 15)
        check(dialog, 'the save dialog did not appear')
        path = os.path.join(folder, name)
        run_tool('xdotool', 'windowactivate', '--sync', str(dialog))
        run_tool('xdotool', 'key', '--clearmodifiers', 'ctrl+a')
        run_tool('xdotool', 'type', '--delay', '10', path)
        run_tool('xdotool', 'key', '--clearmodifiers', 'Return')
        check(wait_until(lambda: os.path.exists(path), 10), 'the %s file was not written to %s' % (extension, path))
        check(wait_until(lambda: not self.dialog_window(), 10), 'the save dialog stayed open')
        page.wait_text('.edge-banner.notice', path, 10, 'the export notice')
        shutil.copy(path, os.path.join(harness.ARTEFACTS, name))
        with open(path, encoding='utf-8') as f:
            return f.read()

    def check_srt(self, text):
        cues = [block.split('\n') for block in text.strip().split('\n\n')]
        check(cues and cues[0][0] == '1', 'the SRT file does not start with cue 1: %r' % text[:200])
        for number, cue in enumerate(cues, 1):
            # Number, times and at least one line of text; a cue holds no empty line.
            check(len(cue) >= 3 and cue[0] == str(number) and ' --> ' in cue[1] and all(line.strip() for line in cue),
                  'a bad SRT cue: %r' % cue)
        joined = '\n'.join(line for cue in cues for line in cue[2:])
        check('translation' in joined and 'speech' in joined, 'the SRT cues lack the subtitles: %r' % text[:300])

    def check_markdown(self, text):
        self.check_markdown_text(text, 'the Markdown file')

    def check_markdown_text(self, text, what):
        check(text.startswith('# '), '%s has no title: %r' % (what, text[:100]))
        check('> speech' in text and 'translation' in text, '%s lacks the lines: %r' % (what, text[:300]))


def main():
    parser = argparse.ArgumentParser()
    for name in ('--program', '--audio-service', '--peers', '--call-app', '--tray-host', '--artefacts'):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    harness.PROGRAM, harness.ARTEFACTS = options.program, options.artefacts
    shutil.rmtree(options.artefacts, ignore_errors=True)
    os.makedirs(options.artefacts)
    missing = harness.missing_tools(True)
    if missing:
        print('SKIPPED: ' + missing)
        return 77
    for tool in ('pactl', 'pacat', 'parec', 'pulseaudio'):
        if not shutil.which(tool):
            print('FAILED: %s is not installed (scripts/setup installs it)' % tool)
            return 1
    started = time.monotonic()
    harness.start_display()
    try:
        code = Journey(options).run()
    finally:
        harness.stop_display()
    print('the journey took %.0f s' % (time.monotonic() - started))
    return code


if __name__ == '__main__':
    sys.exit(main())
