"""What the desktop program's tests and benchmark share: a private X display with openbox, a run of the
program in its own folders, X11 window facts through xprop/xwininfo/xdotool, and a WebDriver session
over plain HTTP (every call with its own time-out).

Set PROGRAM (the binary) and ARTEFACTS (where logs and screenshots go) before use.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import struct
import tempfile
import time
import urllib.error
import urllib.request
import zlib

PROGRAM = ''
ARTEFACTS = ''
DISPLAY_ENV = {}
_xvfb = None
_openbox = None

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
    # openbox is ready once it has claimed the screen's window-manager selection (it can take seconds
    # on a loaded machine).
    if not wait_until(lambda: _openbox.poll() is not None or
                      '_NET_SUPPORTING_WM_CHECK(WINDOW)' in run_tool('xprop', '-root'), 60):
        raise RuntimeError('openbox did not start within 60 s')
    if _openbox.poll() is not None:
        raise RuntimeError('openbox ended with status %s as it started' % _openbox.returncode)


def stop_display():
    for process in (_openbox, _xvfb):
        if process and process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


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


# What tells the program's other windows apart by title; the main window's title has neither.
ROUTE_TITLE_MARKS = {'floating': '悬浮条', 'settings': '设置'}


def window_of_route(route, pid=None):
    """The mapped window showing the page `route` (of the program `pid`, or any on the display)."""
    argv = ['xdotool', 'search', '--onlyvisible'] + (['--pid', str(pid)] if pid else []) + ['--name', '^Vexorandel']
    mark = ROUTE_TITLE_MARKS.get(route.split('?', 1)[0].split('/', 1)[0])
    for wid in (int(w) for w in run_tool(*argv).split()):
        title = window_title(wid) or ''
        if (mark in title) if mark else not any(m in title for m in ROUTE_TITLE_MARKS.values()):
            return wid
    return None


def window_png(wid):
    """The window's pixels as the X server holds them (`xwd`), as PNG bytes (RGBA)."""
    dump = subprocess.run(['xwd', '-id', str(wid), '-silent'], env=dict(os.environ, **DISPLAY_ENV), capture_output=True,
                          timeout=20, check=True).stdout
    fields = struct.unpack('>25I', dump[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks, ncolors = fields[14:17], fields[19]
    if bits_per_pixel != 32:
        raise RuntimeError('xwd gave %d bits per pixel; only 32 are read' % bits_per_pixel)
    pixels = dump[header_size + 12 * ncolors:]
    shifts = [(mask & -mask).bit_length() - 1 for mask in masks]
    order = '<' if byte_order == 0 else '>'
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for (value,) in struct.iter_unpack(order + 'I', pixels[y * bytes_per_line:y * bytes_per_line + 4 * width]):
            rows += bytes([(value & m) >> s for m, s in zip(masks, shifts)]) + b'\xff'

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(bytes(rows))) + chunk(b'IEND', b''))


def xprop(wid):
    return run_tool('xprop', '-id', str(wid))


def close_by_window_manager(wid):
    """The title bar's close: openbox sends WM_DELETE_WINDOW on Alt+F4 to the active window."""
    run_tool('xdotool', 'windowactivate', '--sync', str(wid))
    run_tool('xdotool', 'key', '--clearmodifiers', 'alt+F4')


class WebDriver:
    """A WebDriver session attached to a running program. Every call has its own time-out."""

    def __init__(self, program):
        self.program = program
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
        # A session can attach while the first page is still loading; a script then meets a document
        # without the bridge. Wait (a while, not for ever: some tests look at a page that never loads).
        wait_until(self._page_ready, 20, step=0.2)

    def _page_ready(self):
        try:
            return self.script('return document.readyState === "complete" && !!(window.webkit'
                               ' && window.webkit.messageHandlers && window.webkit.messageHandlers.vexorandel);',
                               timeout=5) is True
        except (OSError, urllib.error.URLError):
            return False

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
            if isinstance(url, str):  # else an error: the window went away meanwhile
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
        return self.post_message(None, timeout, command, args or {})

    def post_message(self, text, timeout=10, command=None, args=None):
        """Posts `text` as it stands (as a hostile page could), or else the command message of
        `command` and `args`; the raw reply text (or None when no answer came)."""
        body = ('const done = arguments[arguments.length - 1];'
                'const handler = window.webkit.messageHandlers.vexorandel;'
                'const timer = setTimeout(() => done("no answer"), 3000);'
                'const text = arguments[0] !== null ? arguments[0]'
                '  : JSON.stringify({cmd: arguments[1], args: arguments[2]});'
                'handler.postMessage(text)'
                '  .then(r => { clearTimeout(timer); done(r === undefined ? null : r); },'
                '        e => { clearTimeout(timer); done("failed: " + e); });')
        reply = self.call('POST', '/execute/async', {'script': body, 'args': [text, command, args]}, timeout)
        if isinstance(reply, dict):  # the driver's own error, not the program's reply
            raise RuntimeError('WebDriver could not post %s: %s' % (command or 'the message', reply))
        return reply

    def record_events(self):
        self.script('window.__recorded = [];'
                    'const deliver = window.__vexorandelEvent;'
                    'window.__vexorandelEvent = (name, payload) => {'
                    '  window.__recorded.push([name, payload]); deliver(name, payload); };')

    def recorded(self):
        return [tuple(e) for e in self.script('return window.__recorded;')]

    def screenshot(self, name):
        """A PNG of the current window, taken from the X server: WebKitGTK's WebDriver does not answer
        screenshots reliably for views drawn in software, which is how the program draws its pages."""
        # Two animation frames first, so the picture shows what the page last rendered.
        self.call('POST', '/execute/async', {'script': 'const done = arguments[0];'
                                                      'requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
                                             'args': []}, timeout=10)
        url = self.call('GET', '/url')
        route = url.split('#/', 1)[1] if isinstance(url, str) and '#/' in url else ''
        process = getattr(self.program, 'process', None)
        wid = wait_until(lambda: window_of_route(route, process.pid if process else None), 10)
        if not wid:
            raise RuntimeError('no window of the page %r to take a picture of' % route)
        path = os.path.join(ARTEFACTS, name + '.png')
        with open(path, 'wb') as f:
            f.write(window_png(wid))
        return path



def process_tree(pid):
    """`pid` and every process below it."""
    found = [pid]
    try:
        for task in os.listdir('/proc/%d/task' % pid):
            with open('/proc/%d/task/%s/children' % (pid, task)) as f:
                for child in f.read().split():
                    found += process_tree(int(child))
    except OSError:
        pass
    return found


def process_name(pid):
    """The kernel's short name of a process; '' once it has gone."""
    try:
        with open('/proc/%d/comm' % pid) as f:
            return f.read().strip()
    except OSError:
        return ''


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(('127.0.0.1', port)) == 0


def missing_tools(automation):
    """The first tool this machine lacks, with what to do about it; None when all are there."""
    for tool in ('Xvfb', 'openbox', 'xprop', 'xwininfo', 'xdotool', 'xwd'):
        if not shutil.which(tool):
            return '%s is not installed (scripts/setup installs it)' % tool
    if automation and not shutil.which('WebKitWebDriver'):
        return 'WebKitWebDriver is not installed (package webkit2gtk-driver)'
    if 'DBUS_SESSION_BUS_ADDRESS' not in os.environ:
        return 'no private D-Bus session (run under dbus-run-session)'
    return None
