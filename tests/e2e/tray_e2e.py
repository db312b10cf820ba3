#!/usr/bin/env python3
"""Runs the tray program under Wine on a virtual X display (Xvfb) against the Discord stand-in
and the local status service, and works it as a player would: its icon, its menu, the window of
recent lines, a second start, start with Windows, the console program beside it, and quit.

  tray_e2e.py SCENARIO --program EXE --standin EXE --certs DIR --port PORT --helper EXE
              --console EXE [--pictures DIR] [--runner CMD ...]
  tray_e2e.py --list | --tests

The program must be the tray program built for https://localhost:PORT; --console the console
program built the same way; --helper tests/support/tray_command-win32.cpp, which finds the tray's
windows by class on its desktop and sends them menu commands. The run takes a Wine desktop of its
own with Wine's taskbar ("shell"), started on a display of its own, since the prefix's default
desktop may have been made without one by another test. With --pictures it leaves pictures of the
open menu and of the recent-lines window there (docs/tray-menu.png and docs/tray-lines.png are
made so). Wine's answers differ from Windows' where noted: the icon lies in Wine's taskbar, not
in Windows 11's overflow area, and Wine has no notification settings or Windows Terminal.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BANNER, Children, Scenarios, arguments, drive, fail,  # noqa: E402
                     lay_out, write_live)

CLIENT_ID = "1234567890123456789"
DESKTOP = "shell"  # Wine gives a desktop of this name its taskbar and notification area
SIZE = (1024, 700)
TASKBAR = 20  # Wine's taskbar height in pixels, at the desktop's bottom
ICON_BLUE = (0x2B, 0x5F, 0xC8)  # companion/main/icon/draw_icon.py
TRAY_RUNS = ("[!] 이 폴더의 vexlan-presence-tray 가 실행 중입니다: 트레이 아이콘의 메뉴에서 종료한 뒤 "
             "다시 실행하세요")
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
RUN_VALUE = "vexlan-presence"
# tray::Command
RECENT_LINES, START_WITH_WINDOWS, QUIT = 2, 5, 7
# Hangul for Wine's menus and windows: its font links name Windows' Korean fonts, which Debian's
# fonts-nanum stands in for.
KOREAN_FONTS = ("Malgun Gothic", "Gulim")

SCENARIOS = Scenarios(copy="tray-e2e", system="windows", timeout=240, settings={"token": "live"})


def windows_path(path):
    """The path as Wine's programs see it: through drive Z:, which is the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def pe_subsystem(path):
    """The Subsystem field of the executable's optional header: 2 for a GUI program, 3 console."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[pe + 24 + 68:pe + 24 + 70], "little")


def alive(pid):
    """Whether `pid` runs (a process that has ended but not been waited for does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Run:
    def __init__(self, args, work, children):
        self.args, self.work, self.children = args, work, children
        settings = {"client_id": CLIENT_ID, "lang": "ko", "interval_sec": 15}
        settings.update(SCENARIOS[args.scenario].settings)
        self.service_dir, self.program = lay_out(args, work, settings)
        self.settings_path = os.path.join(os.path.dirname(self.program), "presence.json")
        self.app = os.path.dirname(self.program)
        self.env = dict(os.environ)

    def wine(self, *argv, check=True, timeout=60):
        """Runs a Windows program to its end; returns its exit status and output. The output goes
        through a file, not a pipe: an explorer that Wine starts for the program's desktop inherits
        its handles and would hold a pipe open long after the program ended."""
        with tempfile.TemporaryFile(dir=self.work) as out:
            proc = subprocess.Popen(list(self.args.runner) + list(argv), env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT)
            try:
                status = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                fail("%s did not end within %d s" % (" ".join(argv), timeout))
            out.seek(0)
            text = out.read().decode("utf-8", "replace")
        if check and status != 0:
            fail("%s ended with status %d: %s" % (" ".join(argv), status, text))
        return status, text

    def helper(self, *argv, check=True):
        return self.wine(self.args.helper, DESKTOP, *argv, check=check, timeout=20)

    def tray_pids(self):
        """Linux process ids of the processes running this run's copy of the tray program (its
        folder is the run's own), read from /proc."""
        wanted = windows_path(self.program).lower().encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv0 = f.read().split(b"\0")[0]
                with open("/proc/%s/stat" % entry) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if argv0.lower() == wanted and state != "Z":
                pids.append(int(entry))
        return pids

    def end_trays(self):
        """Kills what is left of this run's tray program: the desktop's explorer started it, so it
        is no child of the run's."""
        for pid in self.tray_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def end_display_processes(self):
        """Kills, by process id, the Wine processes that took the run's display: the tray's and
        the helper's, and the explorers of the desktops they made, the prefix's default one among
        them. Left to the end of Xvfb, an explorer whose display went could hold up the next run's
        programs on that desktop."""
        display = ("DISPLAY=" + self.env["DISPLAY"]).encode()
        prefix = ("WINEPREFIX=" + self.args.runner[-1]).encode() if self.args.runner else None
        ours = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if display in environ and (prefix is None or prefix in environ):
                ours.append(int(entry))
        for pid in ours:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.wait_for(lambda: not any(alive(pid) for pid in ours), "end of the display's processes", 10)

    def wait_for(self, condition, what, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if condition():
                return
            time.sleep(0.25)
        fail("no %s within %.0f s" % (what, limit))

    def start_desktop_program(self, name, path):
        """`path` started in the run's desktop, which the first start makes on the run's display."""
        return self.children.start(name, list(self.args.runner) + [
            "explorer", "/desktop=%s,%dx%d" % (DESKTOP, SIZE[0], SIZE[1]), windows_path(path)],
            self.app, self.env)

    def screen(self, out):
        subprocess.run(["import", "-window", "root", out], env=self.env, check=True, timeout=30)

    def pixels(self, x, y, w, h):
        """The screen's pixels in a rectangle, as (x, y, (r, g, b))."""
        shot = os.path.join(self.work, "shot.png")
        self.screen(shot)
        text = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                               "-depth", "8", "txt:-"], capture_output=True, text=True, check=True).stdout
        found = []
        for line in text.splitlines()[1:]:
            m = re.match(r"(\d+),(\d+): \((\d+),(\d+),(\d+)", line)
            if m:
                px, py, r, g, b = map(int, m.groups())
                found.append((x + px, y + py, (r, g, b)))
        return found

    def icon_spot(self):
        """Where the program's icon is in Wine's taskbar: the middle of its blue pixels."""
        band = self.pixels(SIZE[0] - 200, SIZE[1] - TASKBAR, 200, TASKBAR)
        blue = [(x, y) for x, y, c in band if all(abs(c[i] - ICON_BLUE[i]) <= 24 for i in range(3))]
        if len(blue) < 20:
            return None
        return sum(x for x, _ in blue) // len(blue), sum(y for _, y in blue) // len(blue)

    def run_value(self):
        status, out = self.wine("reg", "query", RUN_KEY, "/v", RUN_VALUE, check=False)
        if status != 0:
            return None
        m = re.search(r"%s\s+REG_SZ\s+(.*)" % re.escape(RUN_VALUE), out)
        return m.group(1).strip() if m else None

    def remove_run_value(self):
        self.wine("reg", "delete", RUN_KEY, "/v", RUN_VALUE, "/f", check=False)


def start(r):
    """The run's display, Wine's fonts for Hangul, the service, the stand-in and the tray program
    in the run's desktop; returns the stand-in."""
    xvfb = r.children.start("xvfb", ["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % (SIZE[0], SIZE[1] + 68),
                                     "-nolisten", "tcp"], r.work, r.env, echo=False)
    _, display = xvfb.expect(lambda l: l.strip().isdigit(), "display number", 30)
    r.env["DISPLAY"] = ":" + display.strip()
    r.children.callback(r.end_display_processes)
    for font in KOREAN_FONTS:
        r.wine("reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", font, "/t", "REG_SZ",
               "/d", "NanumGothic", "/f")
    r.remove_run_value()
    r.children.callback(r.remove_run_value)

    write_live(r.service_dir, 12)
    r.children.service(r.service_dir, r.args.port)
    standin = r.children.standin("discord", list(r.args.runner) + [r.args.standin], r.work, r.env)
    r.children.callback(r.end_trays)
    r.start_desktop_program("desktop", r.program)
    return standin


def settings_of(r):
    with open(r.settings_path, encoding="utf-8") as f:
        return json.load(f)


@SCENARIOS.add("first-start", "without an access code: the masked dialog warns of Hangul and takes "
               "a code typed, which is saved trimmed, and the activity follows", settings={})
def first_start(r):
    standin = start(r)
    r.wait_for(lambda: r.helper("code-dialog")[1].startswith("visible"), "access-code dialog", 30)
    before = settings_of(r)
    if r.helper("code-dialog")[1].split() != ["visible", "masked", "quiet"]:
        fail("the dialog's field is not masked, or warns of nothing: " + r.helper("code-dialog")[1])
    # Latin keys in 한글 mode: the warning shows, and goes with the Hangul.
    r.helper("code-text", "ㅣㅑㅍㄷ")
    if r.helper("code-dialog")[1].split() != ["visible", "masked", "warning"]:
        fail("no Hangul warning for Hangul in the field: " + r.helper("code-dialog")[1])
    r.helper("code-text", "")
    if r.helper("code-dialog")[1].split() != ["visible", "masked", "quiet"]:
        fail("the Hangul warning stayed after the Hangul went: " + r.helper("code-dialog")[1])
    subprocess.run(["xdotool", "type", "--delay", "30", "  live-typed "], env=r.env, check=True)
    time.sleep(0.5)
    if settings_of(r) != before:
        fail("the settings changed before OK")
    subprocess.run(["xdotool", "key", "Return"], env=r.env, check=True)
    standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"), "the activity", 40)
    if settings_of(r).get("token") != "live-typed":
        fail("the typed code was not saved trimmed: %r" % settings_of(r))
    r.helper("send", str(RECENT_LINES))
    text = r.helper("lines")[1]
    if "저장했습니다: " not in text or "live-typed" in text:
        fail("the recent lines should say where the code went, never the code:\n" + text)


@SCENARIOS.add("first-start-cancel", "without an access code: Cancel (Esc) in the dialog saves "
               "nothing and ends the program", settings={})
def first_start_cancel(r):
    start(r)
    r.wait_for(lambda: r.helper("code-dialog")[1].startswith("visible"), "access-code dialog", 30)
    before = settings_of(r)
    subprocess.run(["xdotool", "type", "--delay", "30", "live-half"], env=r.env, check=True)
    subprocess.run(["xdotool", "key", "Escape"], env=r.env, check=True)
    r.wait_for(lambda: not r.tray_pids(), "end after Cancel", 15)
    if settings_of(r) != before:
        fail("Cancel changed the settings: %r" % settings_of(r))


@SCENARIOS.add("run", "starts without a console, shows the activity, registers its icon, keeps one "
               "instance, writes and removes the Run value, stops the console program beside it, "
               "brings its icon back for TaskbarCreated, quits through its menu command and ends "
               "at sign-out")
def run(r):
    if pe_subsystem(r.program) != 2:
        fail("the tray program is not a GUI program (subsystem %d)" % pe_subsystem(r.program))
    standin = start(r)
    r.wait_for(lambda: len(r.tray_pids()) == 1, "tray process", 30)
    tray_pid = r.tray_pids()[0]
    standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"), "the activity", 40)

    # No console: the tray program has none that another process could attach to.
    r.wait_for(lambda: r.helper("windows")[1].strip() == "1", "tray window", 10)
    console = r.helper("console")[1].strip()
    if console != "none":
        fail("the tray program has a console (%s)" % console)

    # The icon, drawn in Wine's taskbar.
    r.wait_for(lambda: r.icon_spot() is not None, "icon in the taskbar", 15)
    spot = r.icon_spot()

    # Its menu, opened by a right click on the icon, looked at; Escape closes it.
    subprocess.run(["xdotool", "mousemove", str(spot[0]), str(spot[1]), "click", "3"], env=r.env, check=True)
    time.sleep(1.5)
    # The pointer off the menu and the icon: no item lit, no tooltip over the menu.
    subprocess.run(["xdotool", "mousemove", "300", "300"], env=r.env, check=True)
    time.sleep(1.0)
    if r.args.pictures:
        os.makedirs(r.args.pictures, exist_ok=True)
        shot = os.path.join(r.work, "menu.png")
        r.screen(shot)
        subprocess.run(["convert", shot, "-crop", "440x240+%d+%d" % (SIZE[0] - 440, SIZE[1] - 240), "+repage",
                        os.path.join(r.args.pictures, "tray-menu.png")], check=True)
    subprocess.run(["xdotool", "key", "Escape"], env=r.env, check=True)

    # The recent lines, with their times.
    r.helper("send", str(RECENT_LINES))
    _, lines = r.helper("lines")
    head, _, text = lines.partition("\n")
    if not head.startswith("visible"):
        fail("the recent-lines window is not shown: " + head)
    for expected in (BANNER, "상태 갱신: Ari Lv.12 / Harbor"):
        if not re.search(r"^\d\d:\d\d:\d\d %s\r?$" % re.escape(expected), text, re.M):
            fail("the recent lines lack %r with its time:\n%s" % (expected, text))
    if r.args.pictures:
        x, y, w, h = map(int, head.split()[1:5])
        shot = os.path.join(r.work, "lines.png")
        r.screen(shot)
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                        os.path.join(r.args.pictures, "tray-lines.png")], check=True)
    r.helper("hide-lines")
    if not r.helper("lines")[1].startswith("hidden"):
        fail("closing the recent-lines window did not hide it")

    # A second start brings the running one's window forward and ends; one process stays.
    second = r.start_desktop_program("second", r.program)
    r.wait_for(lambda: r.helper("lines")[1].startswith("visible"), "recent lines brought forward", 20)
    r.wait_for(lambda: r.tray_pids() == [tray_pid], "second start ended", 20)
    if r.helper("windows")[1].strip() != "1":
        fail("two tray windows after a second start")
    second.stop()

    # The console program from the same folder stops at once with one line.
    console_copy = os.path.join(r.app, os.path.basename(r.args.console))
    with open(r.args.console, "rb") as src, open(console_copy, "wb") as dst:
        dst.write(src.read())
    status, out = r.wine(console_copy, check=False)
    lines = [l.rstrip("\r") for l in out.splitlines() if l.strip()]
    if status != 1 or lines != [TRAY_RUNS]:
        fail("the console program beside the tray: status %d, lines %r" % (status, lines))

    # Start with Windows: the quoted path of this very exe; a stale value is re-pointed; unticked
    # it goes.
    expected = '"%s"' % windows_path(r.program)
    r.helper("send", str(START_WITH_WINDOWS))
    if (r.run_value() or "").lower() != expected.lower():
        fail("Run value %r, expected %r" % (r.run_value(), expected))
    r.wine("reg", "add", RUN_KEY, "/v", RUN_VALUE, "/t", "REG_SZ", "/d", r'"C:\Old\vexlan-presence-tray.exe"', "/f")
    r.helper("send", str(START_WITH_WINDOWS))
    if (r.run_value() or "").lower() != expected.lower():
        fail("a stale Run value was not re-pointed: %r" % r.run_value())
    r.helper("send", str(START_WITH_WINDOWS))
    if r.run_value() is not None:
        fail("the Run value stayed after unticking: %r" % r.run_value())

    # Explorer restarted: the icon it lost comes back with TaskbarCreated.
    if r.helper("drop-icon")[1].strip() != "dropped":
        fail("the tray's icon could not be removed to stand for Explorer's restart")
    r.wait_for(lambda: r.icon_spot() is None, "icon gone after it was removed", 10)
    r.helper("taskbar-created")
    r.wait_for(lambda: r.icon_spot() is not None, "icon back after TaskbarCreated", 10)

    # Quit from the menu ends the process and takes the icon away.
    r.helper("send", str(QUIT), check=False)
    r.wait_for(lambda: not r.tray_pids(), "end of the tray program", 15)
    r.wait_for(lambda: r.icon_spot() is None, "icon gone from the taskbar", 10)

    # Signing out: the session may end, and the program goes with its icon.
    r.start_desktop_program("again", r.program)
    r.wait_for(lambda: len(r.tray_pids()) == 1 and r.icon_spot() is not None, "tray started again", 30)
    if r.helper("end-session", check=False)[1].split()[:1] != ["agreed"]:
        fail("the tray program refused to let the session end")
    r.wait_for(lambda: not r.tray_pids(), "end of the tray program at sign-out", 15)
    r.wait_for(lambda: r.icon_spot() is None, "icon gone at sign-out", 10)


def main():
    args = arguments(__doc__, SCENARIOS, helper="", console="", pictures="")

    def body(work):
        with Children() as children:
            SCENARIOS[args.scenario].run(Run(args, work, children))
    return drive("tray-", body)


if __name__ == "__main__":
    sys.exit(main())
