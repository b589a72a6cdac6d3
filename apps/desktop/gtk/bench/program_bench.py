#!/usr/bin/env python3
"""Figures of the real vexorandel-desktop under Xvfb: the time from start to the main page's first paint
(as the program logs it, and as seen from outside), the memory of the program with its WebKit
processes while its windows are open, and (test builds) the CPU the program and its web process spend
while it sits idle, signed in, with only main open, and on the statuses a run sends its three windows.
A test build (VX_AUTOMATION) opens all three windows through WebDriver; any other build can only show main.

Usage: program_bench.py --program PATH --artefacts DIR [--engine-floor PATH] [--automation] [--breakdown N]
       [--cpu-seconds S] [--account-server PATH]
       (inside testing/with_keyring.sh; --engine-floor names the program that opens the same three windows
       with empty pages, whose memory is printed as the floor; --breakdown N lists the N mappings holding
       the most pages; --cpu-seconds 0 leaves the CPU phases out; --account-server names the stand-in
       account server the idle program is signed in at)
"""

import argparse
import array
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import desktop_harness as harness  # noqa: E402

GOAL_MB = 120
IDLE_GOAL_PERCENT = 0.5
CLOCK_TICKS = os.sysconf('SC_CLK_TCK')
PAGE = os.sysconf('SC_PAGE_SIZE')
FRAME_MASK = (1 << 55) - 1
PAINT_LINE = re.compile(r'main page first painted (\d+) ms after start')


def memory_of(pid):
    """(name, RSS kB, PSS kB)."""
    name, rss, pss = harness.process_name(pid) or '?', 0, 0
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    rss = int(line.split()[1])
        with open('/proc/%d/smaps_rollup' % pid) as f:
            for line in f:
                if line.startswith('Pss:'):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return name, rss, pss


def frames_by_mapping(pids):
    """{mapping name: set of page frames} over the processes: a file's path, or an anonymous kind
    ("[heap]", "[anon]", ...) with its process's name. Frames read as 0 where they cannot be seen
    (reading them needs CAP_SYS_ADMIN)."""
    found = {}
    for pid in pids:
        process = harness.process_name(pid) or str(pid)
        try:
            spans = []
            with open('/proc/%d/smaps' % pid) as f:
                for line in f:
                    head = line.split()
                    if head and not head[0].endswith(':'):  # a mapping: range perms offset dev inode [name]
                        name = ' '.join(head[5:]) if len(head) > 5 else '[anon]'
                        if not name.startswith('/'):
                            name = '%s %s' % (name, process)
                        spans.append([int(x, 16) for x in head[0].split('-')] + [name, 0])
                    elif head and head[0] == 'Rss:':
                        spans[-1][3] = int(head[1])
            with open('/proc/%d/pagemap' % pid, 'rb') as pagemap:
                for start, end, name, rss in spans:
                    if not rss:
                        continue
                    pagemap.seek(start // PAGE * 8)
                    entries = array.array('Q')
                    entries.frombytes(pagemap.read((end - start) // PAGE * 8))
                    # Bit 63: present; bits 0-54: the page frame.
                    found.setdefault(name, set()).update(entry & FRAME_MASK for entry in entries if entry >> 63)
        except OSError:
            pass
    return found


def distinct_mb(frames):
    """The memory the processes hold together, each physical page counted once however many of them
    map it and whatever else on the machine maps it too: unlike PSS it does not move with what other
    programs run. None where the frames could not be read."""
    held = set().union(*frames.values()) if frames else set()
    held.discard(0)
    return len(held) * PAGE / 2**20 if held else None


def print_breakdown(frames, count):
    """The `count` mappings holding the most distinct pages."""
    rows = sorted(((len(held - {0}), name) for name, held in frames.items()), reverse=True)
    for pages, name in rows[:count]:
        print('    %7.1f MB  %s' % (pages * PAGE / 2**20, name))


def engine_floor(path):
    """(PSS MB, held alone MB or None) of the page engine with the program's three windows showing empty
    pages, or None when it could not be measured."""
    env = dict(os.environ, **harness.DISPLAY_ENV)
    with subprocess.Popen([path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as floor:
        try:
            # Settled once its web and network processes run and a few seconds have passed.
            harness.wait_until(lambda: floor.poll() is not None or len(harness.process_tree(floor.pid)) >= 3, 30)
            time.sleep(4)
            if floor.poll() is not None:
                print('  page engine alone: not measured (%s)' % floor.stderr.read().strip())
                return None
            pids = harness.process_tree(floor.pid)
            pss = sum(memory_of(pid)[2] for pid in pids) / 1024
            return pss, distinct_mb(frames_by_mapping(pids))
        finally:
            floor.terminate()
            try:
                floor.wait(10)
            except subprocess.TimeoutExpired:
                floor.kill()


def remember_a_login():
    """A remembered login in the session's keyring, so that the program starts signed in (offline: no
    account server answers here) and the settings window stays open. False where it could not be stored."""
    if not shutil.which('secret-tool'):
        return False
    stored = subprocess.run(['secret-tool', 'store', '--label=Vexorandel', 'service', 'Vexorandel', 'username',
                             'account'], input=json.dumps({'username': 'bench', 'token': 'bench-token'}), text=True,
                            timeout=10)
    return stored.returncode == 0


def log_file(program):
    return os.path.join(program.home, '.local', 'state', 'app.vexorandel.desktop', 'logs', 'vexorandel.log')


def first_paint_ms(program, timeout=60):
    def read():
        try:
            with open(log_file(program)) as f:
                match = PAINT_LINE.search(f.read())
        except OSError:
            return None
        return int(match.group(1)) if match else None
    return harness.wait_until(read, timeout, step=0.02)


OTHER_WINDOWS = (('set_floating', {'visible': True}, 'Vexorandel 悬浮条', 'floating'),
                 ('open_settings', {}, 'Vexorandel 设置', 'settings'))


def still_open(program, opened):
    """Those of `opened` whose windows are still there (the settings window closes itself when
    nobody is signed in)."""
    titles = {label: title for _, _, title, label in OTHER_WINDOWS}
    return [label for label in opened if label == 'main' or program.window(titles[label], timeout=1)]


def open_other_windows(program):
    driver = harness.WebDriver(program)
    program.driver = driver
    opened = ['main']
    for command, args, title, label in OTHER_WINDOWS:
        reply = driver.invoke(command, args)
        if harness.NOT_BUILT in reply:
            print('  %s: not opened (%s)' % (label, reply))
        elif program.window(title, timeout=15):
            opened.append(label)
    return opened


def cpu_seconds_of(pid):
    """User plus system time the process has used so far, in seconds; None once it has gone."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            # The name may hold spaces: the fields counted from its closing parenthesis.
            fields = f.read().rsplit(')', 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def cpu_percent(pids, seconds):
    """{pid: % of one core} over `seconds` of wall time."""
    before = {pid: cpu_seconds_of(pid) for pid in pids}
    started = time.monotonic()
    time.sleep(seconds)
    spent = time.monotonic() - started
    after = {pid: cpu_seconds_of(pid) for pid in pids}
    return {pid: (after[pid] - before[pid]) * 100 / spent for pid in pids
            if before[pid] is not None and after[pid] is not None}


def measure_run_cpu(options, kind):
    """The program with all three windows open, reporting a made-up run of `kind` ("moving": levels and
    counters change at every status, as while someone speaks; "still": every status the same).
    Returns {'program': %, 'web': %} or None when the windows could not be opened."""
    program = harness.Program('bench-cpu-' + kind, webdriver=True, env={'VEXORANDEL_BENCH_RUN': kind},
                              settings={'onboardingDone': True}).start()
    try:
        if first_paint_ms(program) is None:
            print('  %s run: the main page was not painted within 60 s; see %s' % (kind, program.log_path))
            return None
        opened = open_other_windows(program)
        time.sleep(3)  # the pages settle and the run's first statuses are drawn
        pids = harness.process_tree(program.process.pid)
        web = [pid for pid in pids if harness.process_name(pid).startswith('WebKitWebProces')]
        used = cpu_percent([program.process.pid] + web, options.cpu_seconds)
        return {'program': used.get(program.process.pid, 0.0), 'web': sum(used.get(pid, 0.0) for pid in web),
                'windows': opened}
    finally:
        program.stop()


PULSE_SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', '..', 'testing',
                             'pulse-sandbox')


def start_sound_server(folder):
    """A private PulseAudio, as a desktop has one (without it the page asks for the device list again every
    few seconds); its PULSE_SERVER value, or None where it could not be started."""
    if not shutil.which('pulseaudio'):
        return None
    done = subprocess.run([PULSE_SANDBOX, 'start', folder, str(os.getpid())], capture_output=True, text=True,
                          timeout=30)
    return done.stdout.strip().split('=', 1)[1] if done.returncode == 0 else None


def measure_idle_cpu(options):
    """The program signed in at the stand-in account server, no run, only main open: {'program': %, 'web': %},
    or None when it could not be brought there."""
    server = subprocess.Popen([options.account_server, '--port', '0', '--print-port', '--user', 'ann:password1:3600'],
                              stdout=subprocess.PIPE, text=True)
    pulse_folder = os.path.join(options.artefacts, 'bench-idle-pulse')
    pulse = start_sound_server(pulse_folder)
    if not pulse:
        print('  idle: no sound server could be started; the page asks for the devices again every few seconds')
    program = None
    try:
        port = int(server.stdout.readline().strip())
        env = {'VEXORANDEL_ACCOUNT_URL': 'http://127.0.0.1:%d' % port}
        if pulse:
            env['PULSE_SERVER'] = pulse
        program = harness.Program('bench-cpu-idle', webdriver=True, settings={'onboardingDone': True},
                                  env=env).start()
        if first_paint_ms(program) is None:
            print('  idle: the main page was not painted within 60 s; see %s' % program.log_path)
            return None
        program.driver = harness.WebDriver(program)
        login = json.loads(program.driver.invoke('login', {'username': 'ann', 'password': 'password1',
                                                           'remember': False}) or '{}')
        if not login.get('ok'):
            print('  idle: the sign-in failed: %s' % login)
            return None
        time.sleep(3)  # the page settles after the sign-in
        pids = harness.process_tree(program.process.pid)
        web = [pid for pid in pids if harness.process_name(pid).startswith('WebKitWebProces')]
        used = cpu_percent([program.process.pid] + web, options.cpu_seconds)
        return {'program': used.get(program.process.pid, 0.0), 'web': sum(used.get(pid, 0.0) for pid in web)}
    finally:
        if program:
            program.stop()
        server.terminate()
        server.wait(10)
        server.stdout.close()
        if pulse:
            subprocess.run([PULSE_SANDBOX, 'stop', pulse_folder], capture_output=True, timeout=30)
        shutil.rmtree(pulse_folder, ignore_errors=True)


def report_idle_cpu(options):
    row = measure_idle_cpu(options)
    if row is None:
        return 1
    total = row['program'] + row['web']
    print('CPU while idle (signed in, no run, main open) over %d s: web process %.2f %%, program %.2f %% of one core'
          % (options.cpu_seconds, row['web'], row['program']))
    print('figure | CPU of the program and its web process while idle (signed in, no run, main open) | '
          '%.2f %% of one core (web process %.2f %% + program %.2f %%) | floor - | goal under %.1f %% | %s'
          % (total, row['web'], row['program'], IDLE_GOAL_PERCENT, 'met' if total < IDLE_GOAL_PERCENT else 'NOT met'))
    return 0


def report_run_cpu(options):
    rows = {kind: measure_run_cpu(options, kind) for kind in ('moving', 'still')}
    if None in rows.values():
        return 1
    for kind, row in rows.items():
        print('CPU during a run (%s status, sampled ten times a second, to %s) over %d s: web process %.1f %%, program %.1f %% of one core'
              % (kind, ', '.join(row['windows']), options.cpu_seconds, row['web'], row['program']))
    moving = rows['moving']
    print('figure | CPU of the web process and the program while a run\'s status changes ten times a second, to its '
          'three windows | web process %.1f %% + program %.1f %% of one core (a status that stands still: %.1f %% + %.1f %%) '
          '| floor - | goal - | -' % (moving['web'], moving['program'], rows['still']['web'], rows['still']['program']))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--program', required=True)
    parser.add_argument('--artefacts', required=True)
    parser.add_argument('--engine-floor')
    parser.add_argument('--automation', action='store_true')
    parser.add_argument('--breakdown', type=int, default=0)
    parser.add_argument('--cpu-seconds', type=int, default=20)
    parser.add_argument('--account-server', default='')
    options, _ = parser.parse_known_args()  # scripts/bench passes Google Benchmark's flags
    harness.PROGRAM, harness.ARTEFACTS = options.program, options.artefacts
    os.makedirs(options.artefacts, exist_ok=True)
    missing = harness.missing_tools(options.automation)
    if missing:
        print('desktop_program_bench skipped: ' + missing)
        return 0
    harness.start_display()
    if not remember_a_login():
        print('  no keyring took the remembered login: the settings window will close itself')
    program = None
    try:
        started = time.monotonic()
        program = harness.Program('bench', webdriver=options.automation).start()
        painted = first_paint_ms(program)
        seen_after = (time.monotonic() - started) * 1000
        if painted is None:
            print('the main page was not painted within 60 s; see %s' % program.log_path)
            return 1
        print('start to first paint of the main page: %d ms (program), %.0f ms (seen from outside)' % (painted, seen_after))
        if options.automation:
            opened = open_other_windows(program)
        else:
            opened = ['main']
            print('  floating, settings: not opened (a build without VX_AUTOMATION cannot be driven)')
        time.sleep(2)  # let the pages settle
        if options.automation:
            closed = [label for label in opened if label not in still_open(program, opened)]
            if closed:
                print('  %s: opened, closed again by its page before the measurement' % ', '.join(closed))
                opened = ['%s (%s)' % (label, 'opened, then closed by its page') if label in closed else label
                          for label in opened]
        pids = harness.process_tree(program.process.pid)
        rows = [memory_of(pid) for pid in pids]
        print('memory with %s open:' % ', '.join(opened))
        for name, rss, pss in rows:
            print('  %-24s RSS %7.1f MB   PSS %7.1f MB' % (name, rss / 1024, pss / 1024))
        total_pss = sum(r[2] for r in rows) / 1024
        total_rss = sum(r[1] for r in rows) / 1024
        frames = frames_by_mapping(pids)
        distinct = distinct_mb(frames)
        print('  %-24s RSS %7.1f MB   PSS %7.1f MB   (goal: under %d MB)' % ('total', total_rss, total_pss, GOAL_MB))
        if distinct is not None:
            print('  %-24s %7.1f MB (each page the three hold counted once, as if nothing else ran)'
                  % ('held alone', distinct))
            if options.breakdown:
                print('  where it lies, by mapping:')
                print_breakdown(frames, options.breakdown)
        # PSS: a page shared by the three processes counts once among them, a library page shared with
        # other programs on the machine counts in part, so the figure moves with what else runs (by
        # 60 MB between runs on a busy machine); "held alone" does not.
        all_open = opened == ['main', 'floating', 'settings']
        program.stop()
        program = None
        # The same windows with empty pages: what the page engine holds before any page of ours runs.
        floor = engine_floor(options.engine_floor) if options.engine_floor else None
        floor_text = '-'
        if floor:
            floor_text = 'page engine alone %.1f MB PSS%s (the three windows with empty pages)' % (
                floor[0], '' if floor[1] is None else ', held alone %.1f MB' % floor[1])
            print('  page engine alone:         PSS %7.1f MB%s' % (
                floor[0], '' if floor[1] is None else ', held alone %.1f MB' % floor[1]))
        print('figure | memory of the desktop program with %s open, its %d WebKit processes included | '
              'PSS summed %.1f MB (RSS summed %.1f MB%s) | floor %s | goal under %d MB | %s'
              % ('all windows' if all_open else ', '.join(opened), len(rows) - 1, total_pss, total_rss,
                 '' if distinct is None else '; held alone %.1f MB' % distinct, floor_text,
                 GOAL_MB, 'met' if all_open and total_pss < GOAL_MB else 'NOT met'))
        if not (options.automation and options.cpu_seconds > 0):
            return 0
        failed = 0
        if options.account_server:
            failed |= report_idle_cpu(options)
        else:
            print('  idle CPU: not measured (no stand-in account server given)')
        return failed | report_run_cpu(options)
    finally:
        if program:
            program.stop()
        harness.stop_display()


if __name__ == '__main__':
    sys.exit(main())
