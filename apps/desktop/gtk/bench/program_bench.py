#!/usr/bin/env python3
"""Figures of the real vexorandel-desktop under Xvfb: the time from start to the main page's first paint
(as the program logs it, and as seen from outside), and the memory of the program with its WebKit
processes while its windows are open. A test build (VX_AUTOMATION) opens all three windows through
WebDriver; any other build can only show main.

Usage: program_bench.py --program PATH --artefacts DIR [--automation]   (inside dbus-run-session)
"""

import argparse
import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import desktop_harness as harness  # noqa: E402

GOAL_MB = 120
PAINT_LINE = re.compile(r'main page first painted (\d+) ms after start')


def memory_of(pid):
    """(name, RSS kB, PSS kB); PSS counts shared pages once across the tree."""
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


def resident_frames(pid):
    """The physical frames of the pages `pid` has resident, or None where this user may not see them
    (the kernel shows frame numbers to root only)."""
    page = os.sysconf('SC_PAGE_SIZE')
    ranges, start, end = [], 0, 0
    frames = set()
    try:
        with open('/proc/%d/smaps' % pid) as f:
            for line in f:
                first = line.split(None, 1)[0]
                if not first.endswith(':'):
                    start, end = (int(x, 16) for x in first.split('-'))
                elif first == 'Rss:' and int(line.split()[1]) > 0:
                    ranges.append((start, end))
        with open('/proc/%d/pagemap' % pid, 'rb') as pagemap:
            for start, end in ranges:
                pagemap.seek(start // page * 8)
                for (entry,) in struct.iter_unpack('<Q', pagemap.read((end - start) // page * 8)):
                    if entry >> 63:  # present
                        frame = entry & ((1 << 55) - 1)
                        if frame == 0:
                            return None
                        frames.add(frame)
    except OSError:
        return None
    return frames


def tree_resident_mb(pids):
    """What the processes hold in memory together, each page once however many of them map it, and
    libraries in full whoever else maps them; None where frame numbers cannot be read."""
    frames = set()
    for pid in pids:
        mine = resident_frames(pid)
        if mine is None:
            return None
        frames |= mine
    return len(frames) * os.sysconf('SC_PAGE_SIZE') / 2**20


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--program', required=True)
    parser.add_argument('--artefacts', required=True)
    parser.add_argument('--automation', action='store_true')
    options, _ = parser.parse_known_args()  # scripts/bench passes Google Benchmark's flags
    harness.PROGRAM, harness.ARTEFACTS = options.program, options.artefacts
    os.makedirs(options.artefacts, exist_ok=True)
    missing = harness.missing_tools(options.automation)
    if missing:
        print('desktop_program_bench skipped: ' + missing)
        return 0
    harness.start_display()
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
        resident = tree_resident_mb(pids)
        print('memory with %s open:' % ', '.join(opened))
        for name, rss, pss in rows:
            print('  %-24s RSS %7.1f MB   PSS %7.1f MB' % (name, rss / 1024, pss / 1024))
        total_pss = sum(r[2] for r in rows) / 1024
        total_rss = sum(r[1] for r in rows) / 1024
        print('  %-24s RSS %7.1f MB   PSS %7.1f MB   (goal: under %d MB)' % ('total', total_rss, total_pss, GOAL_MB))
        # The figure counts every page the program and its WebKit processes hold once: PSS would
        # also divide a library's pages by however many other programs on the machine map it, which
        # on a machine running other WebKit programs makes it look smaller than it is alone.
        all_open = opened == ['main', 'floating', 'settings']
        if resident is not None:
            print('  %-24s %.1f MB (each page once)' % ('resident together', resident))
            measured, figure = 'resident %.1f MB together, each page once (PSS summed %.1f MB, RSS summed %.1f MB)' % (
                resident, total_pss, total_rss), resident
        else:
            measured, figure = 'PSS summed %.1f MB (RSS summed %.1f MB; frame numbers need root)' % (
                total_pss, total_rss), total_pss
        print('figure | memory of the desktop program with %s open, its %d WebKit processes included | %s | '
              'floor - | goal under %d MB | %s'
              % ('all windows' if all_open else ', '.join(opened), len(rows) - 1, measured,
                 GOAL_MB, 'met' if all_open and figure < GOAL_MB else 'NOT met'))
        return 0
    finally:
        if program:
            program.stop()
        harness.stop_display()


if __name__ == '__main__':
    sys.exit(main())
