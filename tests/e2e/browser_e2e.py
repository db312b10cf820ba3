#!/usr/bin/env python3
"""Runs the real program with -open and with open_game and checks the address the browser gets.

  browser_e2e.py --program EXE --origin URL [--runner CMD ...]

A recording `xdg-open` is put first on PATH. The Linux program runs it itself; the Windows program
runs `rundll32 url.dll,FileProtocolHandler`, which under Wine reaches Wine's browser launcher
(winebrowser), and that runs the host's `xdg-open` first unless the prefix names other browsers
(HKCU\\Software\\Wine\\WineBrowser, Browsers; the test prefixes leave it unset). Each start must
open exactly URL/ once when asked to, and nothing when not. There is no Discord, so each start ends
at once with the failure to find it.
"""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import app_folder, drive, fail  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36  # <linux/prctl.h>

RECORDER = """#!/bin/sh
# One record per call: the number of arguments, then each on a line of its own.
printf '%%s\\n' "$#" "$@" >> '%s'
"""

# (name, arguments, open_game in the settings, whether the browser opens)
CASES = [
    ("neither", [], False, False),
    ("-open", ["-open"], False, True),
    ("--open", ["--open"], False, True),
    ("open_game", [], True, True),
    ("-open and open_game", ["-open"], True, True),
]


def calls(record):
    """The argument lists of the recorded calls, in order."""
    try:
        with open(record, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return []
    out = []
    while len(lines) > 1:
        n = int(lines[0])
        out.append(lines[1:1 + n])
        lines = lines[1 + n:]
    return out


def adopt_descendants():
    """Makes this driver the parent of every process its children leave behind (Linux's child
    subreaper), so that it can wait for the processes a program started after the program ended."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("prctl(PR_SET_CHILD_SUBREAPER): %s" % os.strerror(ctypes.get_errno()))


def wait_for_descendants(limit):
    """Waits until every process left to this driver has ended; fails after `limit` seconds."""
    end = time.monotonic() + limit
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() > end:
                fail("the processes the program started did not end within %.0f s" % limit)
            time.sleep(0.05)


def settle(runner, record, expected):
    """Waits until the browser's start has run its course: under Wine until every process the
    program started has ended (rundll32, winebrowser and the opener they run; the prefix's server
    and its own programs, started before the test, stay), else a second after the first call (the
    Linux program has started its opener before it ends). Returns the calls recorded."""
    if runner:
        wait_for_descendants(90)
    end = time.monotonic() + (60 if expected else 2)
    while not calls(record) and time.monotonic() < end:
        time.sleep(0.1)
    time.sleep(1.0)  # room for a second call that must not come
    return calls(record)


def run(args, work):
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    os.makedirs(os.path.join(work, "runtime"))
    expected = [args.origin + "/"]
    if args.runner:
        adopt_descendants()
    for name, extra, open_game, opens in CASES:
        record = os.path.join(work, "opened-%s" % name.replace(" ", "_"))
        recorder = os.path.join(bin_dir, "xdg-open")
        with open(recorder, "w") as f:
            f.write(RECORDER % record)
        os.chmod(recorder, 0o755)
        settings = {"token": "live", "client_id": "1234567890123456789", "open_game": open_game}
        program = app_folder(os.path.join(work, "app-" + name.replace(" ", "_")), args.program, settings)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
        done = subprocess.run(list(args.runner) + [program] + extra, cwd=os.path.dirname(program),
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        output = done.stdout.decode("utf-8", "replace").strip()
        if done.returncode != 1 or "[!] discord ipc not found" not in output:
            fail("%s: expected the missing Discord and status 1, got status %d:\n%s"
                 % (name, done.returncode, output))
        got = settle(args.runner, record, opens)
        want = [expected] if opens else []
        print("%-20s the browser was given %s" % (name + ":", json.dumps(got)), flush=True)
        if got != want:
            fail("%s: the browser was given %s, expected %s" % (name, got, want))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--runner", nargs="*", default=[])
    args = parser.parse_args()
    return drive("presence-browser-", lambda work: run(args, work))


if __name__ == "__main__":
    sys.exit(main())
