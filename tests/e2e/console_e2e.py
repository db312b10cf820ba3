#!/usr/bin/env python3
"""Runs the real program at a real console: a pseudo-terminal that is its controlling terminal.

  console_e2e.py SCENARIO --program EXE --standin EXE --certs DIR --port PORT
                 [--codepage N --probe EXE] [--runner CMD ...]
  console_e2e.py --list | --tests

With --runner (the Wine wrapper) the program runs as `cmd /c "chcp N >nul & program"` inside
Wine, which gives it a console of its own (Wine's conhost) on the pseudo-terminal; --probe is a
helper started in that console with `start /b` that logs the console's input mode and title.
Without --runner the Linux program runs on the pseudo-terminal directly, as the leader of its
session, or for the stop scenario as the job of a job-control shell (tests/support/job_shell.py).
The screen is the terminal's output with escape sequences removed; the raw output is kept for the
window title, which Wine's console sends as an escape sequence.
"""

import fcntl
import json
import os
import queue
import re
import select
import signal
import struct
import subprocess
import sys
import shutil
import termios
import threading
import time
import tty

from harness import BANNER, Children, Scenarios, arguments, drive, fail, lay_out, write_live

PROMPT = "vexlan server brimvaleon - access code (token) 를 입력하세요: "
NOT_FOUND = "[!] discord ipc not found (Discord 실행 중인지 확인): "
WAIT_LINE = "Enter 를 누르면 창이 닫힙니다."
ESCAPE = re.compile(rb"\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-Z\\-_]")
TITLE = re.compile(rb"\x1b\]0;([^\x07\x1b]*)(?:\x07|\x1b\\)")
# Typed keys: "livx", Backspace, then the rest; the code saved must be exactly CODE.
KEYS = ["livx", "\x7f", "e-감자-Pw"]
CODE = "live-감자-Pw"
# The code holds Hangul, which the program names after saving it (in words that hold no piece of
# the code, so that the check for pieces of it on the screen still means what it says).
HANGUL = ("[!] 입력한 access code 에 한글이 들어 있습니다. 한글 입력 모드였을 수 있습니다: 한/영 키로 영문으로 "
          "바꾸고 -reset 으로 실행해 다시 입력하세요.")
ENABLE_QUICK_EDIT_MODE = 0x40
ENABLE_EXTENDED_FLAGS = 0x80
ENABLE_LINE_INPUT = 0x2
ENABLE_ECHO_INPUT = 0x4
JOB_SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "job_shell.py")


RAW = [b""]  # the last terminal's raw output, printed on failure when PRESENCE_CONSOLE_RAW is set


class Terminal:
    """A child on a new pseudo-terminal that is its controlling terminal."""

    def __init__(self, argv, cwd, env, wine):
        self.master, slave = os.openpty()
        # Wide enough that no line wraps.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 220, 0, 0))
        if wine:
            # Wine's console reads the keys itself: raw, so Enter arrives as CR when it is typed.
            tty.setraw(slave)
        self.before = termios.tcgetattr(slave)
        self.slave_path = os.ttyname(slave)
        self.wine = wine
        self.raw = b""
        self.proc = self.start(argv, cwd, env, slave)
        os.close(slave)

    def start(self, argv, cwd, env, slave):
        """Starts the child as the leader of the terminal's session; returns its Popen."""
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.pid = proc.pid
        return proc

    def state(self):
        """The child's state as /proc shows it: "T" when stopped (Linux)."""
        with open("/proc/%d/stat" % self.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.master], [], [], min(left, 0.1))
            if ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    data = b""
                if not data:
                    time.sleep(min(left, 0.1))
                    continue
                self.raw += data

    def pump_until(self, condition, limit):
        """Reads the output until condition() holds or `limit` seconds pass; returns whether it
        held."""
        end = time.monotonic() + limit
        while not condition():
            if time.monotonic() > end:
                return False
            self.pump(0.1)
        return True

    def text(self):
        """The output without escape sequences, control characters left as they came."""
        return ESCAPE.sub(b"", self.raw).decode("utf-8", "replace")

    def screen(self):
        """The lines as a person sees them: the text with carriage returns and backspaces applied
        (a backspace moves back one cell, what follows writes over it)."""
        lines, line, col = [], [], 0
        # Wine's console moves the cursor over blanks instead of writing them, and erases what a
        # Backspace took back with "erase to the end of the line".
        forward = re.compile(rb"\x1b\[(\d*)C")
        text = forward.sub(lambda m: b"\x00" * int(m.group(1) or 1), self.raw).replace(b"\x1b[K", b"\x01")
        for ch in ESCAPE.sub(b"", text).decode("utf-8", "replace"):
            if ch == "\x01":
                del line[col:]
            elif ch == "\x00":
                if col >= len(line):
                    line.append(" ")
                col += 1
            elif ch == "\n":
                lines.append("".join(line).rstrip())
                line, col = [], 0
            elif ch == "\r":
                col = 0
            elif ch == "\b":
                col = max(0, col - 1)
            elif ch >= " " or ch == "\t":
                if col < len(line):
                    line[col] = ch
                else:
                    line.append(ch)
                col += 1
        lines.append("".join(line))
        return "\n".join(lines)

    def titles(self):
        return [t.decode("utf-8", "replace") for t in TITLE.findall(self.raw)]

    def wait_for(self, text, limit, what=None):
        end = time.monotonic() + limit
        while text not in self.screen():
            if time.monotonic() > end:
                fail("no %s on the screen within %.0f s; the screen:\n%s" % (what or repr(text), limit, self.screen()))
            if self.proc.poll() is not None:
                self.pump(0.5)
                if text in self.screen():
                    return
                fail("the program ended (status %s) before %s; the screen:\n%s"
                     % (self.proc.returncode, what or repr(text), self.screen()))
            self.pump(0.2)

    def type(self, text, pause=0.3):
        os.write(self.master, text.encode("utf-8"))
        self.pump(pause)

    def settings(self):
        """The terminal's settings as the program left them (read through a fresh descriptor)."""
        fd = os.open(self.slave_path, os.O_RDWR | os.O_NOCTTY)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)

    def ended(self, limit):
        end = time.monotonic() + limit
        while self.proc.poll() is None and time.monotonic() < end:
            self.pump(0.2)
        self.pump(0.3)
        return self.proc.poll()

    def interrupt(self):
        """Ctrl+C as typed: the terminal sends SIGINT to the program."""
        self.type("\x03", 0.5)

    def stop(self):
        RAW[0] = self.raw
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        os.close(self.master)


class JobTerminal(Terminal):
    """A child on a new pseudo-terminal as the foreground job of a shell's job control
    (tests/support/job_shell.py), so that Ctrl+Z stops it: `proc` is the shell, `pid` the child."""

    def start(self, argv, cwd, env, slave):
        self.reports = queue.Queue()
        self.ended_by = None
        shell = subprocess.Popen([sys.executable, JOB_SHELL, str(slave)] + argv, cwd=cwd, env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=(slave,),
                                 start_new_session=True,
                                 preexec_fn=lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0))
        self.reader = threading.Thread(target=self._take_reports, args=(shell.stdout,), daemon=True)
        self.reader.start()
        self.shell = shell
        self.pid = int(self.report("started", 30).split()[1])
        return shell

    def _take_reports(self, lines):
        for line in lines:
            line = line.decode().strip()
            if line.startswith(("exited", "killed")):
                self.ended_by = line
            self.reports.put(line)

    def report(self, kind, limit):
        """The shell's next report, which must be of `kind` ("stopped", "continued", ...), read
        while the terminal's output is taken in."""
        end = time.monotonic() + limit
        while True:
            try:
                line = self.reports.get_nowait()
            except queue.Empty:
                if time.monotonic() > end:
                    fail("the shell reported no %r within %.0f s" % (kind, limit))
                self.pump(0.1)
                continue
            if not line.startswith(kind):
                fail("the shell reported %r, expected %r" % (line, kind))
            return line

    def fg(self):
        """The shell's fg: the terminal as the shell had it, then SIGCONT to the child's group."""
        self.shell.stdin.write(b"fg\n")
        self.shell.stdin.flush()
        return self.report("continued", 10)

    def stop(self):
        """Ends the child's group unless the shell has seen it end, then the shell."""
        if self.proc.poll() is not None:
            self.reader.join(2)  # the shell's last report
        if self.ended_by is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except OSError:
                pass
        super().stop()


def quiet(settings):
    """Whether the terminal's settings show nothing typed and pass each key at once."""
    return not settings[3] & (termios.ECHO | termios.ICANON)


def modes(settings):
    return "echo %s, line editing %s" % ("on" if settings[3] & termios.ECHO else "off",
                                         "on" if settings[3] & termios.ICANON else "off")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def probe_log(path):
    """The probe's lines as (mode, title) pairs, in order."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    out = []
    for line in lines:
        m = re.fullmatch(r"mode=(0x[0-9a-f]+|none) title=(.*)", line)
        if m:
            out.append((None if m.group(1) == "none" else int(m.group(1), 16), m.group(2)))
    return out


def show(term, probe=None):
    print("--- screen ---\n%s\n--- end of screen ---" % term.screen().rstrip("\n"), flush=True)
    print("titles sent to the terminal: %r" % term.titles(), flush=True)
    if probe is not None:
        print("console as the probe saw it: %s" % ["0x%x %s" % (m or 0, t) for m, t in probe], flush=True)


# Each scenario says whether the stand-in and the local service run (`with_discord`).
SCENARIOS = Scenarios(labels=("console",), timeout=240, with_discord=False, job_control=False)


def run(args, work):
    wine = bool(args.runner)
    scenario = SCENARIOS[args.scenario]
    settings = {"client_id": "1234567890123456789", "lang": "ko", "interval_sec": 15}
    service_dir, program = lay_out(args, work, settings)
    app = os.path.dirname(program)
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "runtime"), LANG="C.UTF-8",
               LC_ALL="C.UTF-8", TERM="xterm")
    log = os.path.join(work, "probe.log")
    if wine and args.scenario != "alone":
        shutil.copy(args.probe, app)
        command = 'chcp %d >nul & start /b %s %s 60 & %s' % (
            args.codepage, os.path.basename(args.probe), windows_path(log), os.path.basename(program))
        argv = list(args.runner) + ["cmd", "/c", command]
    else:
        argv = list(args.runner) + [program]

    with Children() as children:
        if scenario.with_discord:
            write_live(service_dir, 12)
            children.service(service_dir, args.port, lifetime=300)
            standin = children.popen(list(args.runner) + [args.standin], cwd=work, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
            line = b""
            end = time.monotonic() + 60
            while b"listening on" not in line and time.monotonic() < end:
                line = standin.stdout.readline()
                if not line:
                    fail("the Discord stand-in ended before listening")
        # Without Discord the stand-in's endpoints would be found through the runtime folder; it
        # stays empty.
        term = children.own((JobTerminal if scenario.job_control else Terminal)(argv, app, env, wine))
        scenario.run(term, program, app, wine, log)


@SCENARIOS.add("prompt", "the access code is typed with a Backspace, shown as stars only and saved "
               "exactly; under Wine the console's echo is off for the prompt and its mode is given "
               "back after it, QuickEdit is off once the program runs, and the title names the "
               "activity; on Linux the terminal's settings are as before the program while it runs "
               "and after Ctrl+C has ended it", with_discord=True)
def prompt(term, program, app, wine, log):
    term.wait_for(PROMPT, 60, "prompt")
    # After "livx" and a Backspace three stars are left.
    term.type(KEYS[0])
    term.type(KEYS[1])
    end = time.monotonic() + 20
    while_typing = ""
    while while_typing != PROMPT + "***":  # the console may lag behind under load
        if time.monotonic() > end:
            fail("after four keys and a Backspace the prompt line is %r, expected three stars" % while_typing)
        term.pump(0.2)
        while_typing = term.screen().split("\n")[-1].rstrip()
    print("while typing, after livx and Backspace: %r" % while_typing, flush=True)
    term.type(KEYS[2])
    term.type("\r")
    term.wait_for("상태 갱신: Ari Lv.12 / Harbor\n", 60, "first status line")
    if wine:
        # The probe looks at the console every 50 ms; wait until it and the terminal have seen the
        # title the first status line brings (the checks below say what is missing if they never do).
        titled = "vexlan-presence - Ari Lv.12 / Harbor"
        term.pump_until(lambda: titled in term.titles() and probe_log(log)[-1:] != []
                        and probe_log(log)[-1][1] == titled, 30)
    else:
        term.pump(1.0)  # room for a title sequence, which the Linux program must not send
    probe = probe_log(log) if wine else None
    screen = term.screen()
    show(term, probe)

    settings_path = os.path.join(app, "presence.json")
    shown_path = windows_path(settings_path) if wine else settings_path
    # One star per character, Hangul syllables too: ten for live-감자-Pw.
    expected = [PROMPT + "*" * 10, "저장했습니다: " + shown_path, HANGUL, BANNER,
                "상태 갱신: Ari Lv.12 / Harbor", ""]
    if screen.split("\n")[-len(expected):] != expected:
        fail("the screen's last lines differ from:\n%s" % "\n".join(expected))
    for piece in ("livx", "live", "감자", "Pw"):
        if piece in term.text():
            fail("a piece of the typed code is on the screen: %r" % piece)
    with open(os.path.join(app, "presence.json"), encoding="utf-8") as f:
        saved = json.load(f)["token"]
    if saved != CODE:
        fail("presence.json holds the code %r, typed was %r" % (saved, CODE))
    print("saved code: %r (typed %r with a Backspace)" % (saved, "".join(KEYS)), flush=True)

    titles = term.titles()
    if wine:
        if "vexlan-presence - Ari Lv.12 / Harbor" not in titles:
            fail("the console's title never named the activity: %r" % titles)
        if "vexlan-presence" not in titles[:titles.index("vexlan-presence - Ari Lv.12 / Harbor")]:
            fail("the console's title was not vexlan-presence before the first activity: %r" % titles)
        modes = [m for m, _ in probe if m is not None]
        if not modes:
            fail("the probe saw no console mode")
        first, last = modes[0], modes[-1]
        quiet = [i for i, m in enumerate(modes) if not m & (ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)]
        if not quiet or first not in modes[quiet[0]:]:
            fail("echo and line input were not off for the prompt and back after it: %s"
                 % [hex(m) for m in modes])
        if last & ENABLE_QUICK_EDIT_MODE or not last & ENABLE_EXTENDED_FLAGS:
            fail("while running the console mode is 0x%x: QuickEdit must be off" % last)
        if probe[-1][1] != "vexlan-presence - Ari Lv.12 / Harbor":
            fail("GetConsoleTitleW gives %r while running" % probe[-1][1])
        print("input mode before the program 0x%x, during the prompt 0x%x, while running 0x%x"
              % (first, modes[quiet[0]], last), flush=True)
    else:
        if titles:
            fail("the Linux program must leave the terminal's title alone: %r" % titles)
        left_as_found(term)


def left_as_found(term):
    """After a prompt ended by Enter the terminal's settings are back (echo and line editing
    above all), while the program goes on and after Ctrl+C has ended it."""
    lflag = 3

    def compare(when):
        now = term.settings()
        if now != term.before:
            fail("%s the terminal's settings are not as before the program: lflag 0x%x, before 0x%x "
                 "(echo %s, line editing %s)" % (when, now[lflag], term.before[lflag],
                                                 "on" if now[lflag] & termios.ECHO else "off",
                                                 "on" if now[lflag] & termios.ICANON else "off"))
        return now

    running = compare("while the program runs")
    term.interrupt()
    status = term.ended(20)
    if status != -signal.SIGINT:
        fail("the program did not end by Ctrl+C (status %r)" % status)
    ended = compare("after the program ended")
    print("terminal lflag before 0x%x, while running 0x%x, after Ctrl+C 0x%x"
          % (term.before[lflag], running[lflag], ended[lflag]), flush=True)


def interrupt(term, program, app, wine, log):
    term.wait_for(PROMPT, 60, "prompt")
    before = term.before
    term.type("live-half")
    during = term.settings()
    term.interrupt()
    status = term.ended(20)
    show(term)
    if "live" in term.text():
        fail("the typed code is on the screen")
    after = term.settings()
    lflag = 3
    if during[lflag] & (termios.ECHO | termios.ICANON):
        fail("echo or line editing stayed on while the code was typed")
    if status != -signal.SIGINT:
        fail("the program did not end by Ctrl+C (status %r)" % status)
    if after[lflag] != before[lflag]:
        fail("the terminal's settings were not given back: lflag 0x%x, before 0x%x" % (after[lflag], before[lflag]))
    print("terminal lflag before 0x%x, while typing 0x%x, after Ctrl+C 0x%x"
          % (before[lflag], during[lflag], after[lflag]), flush=True)


def no_discord(term, wine, waits):
    term.wait_for(PROMPT, 60, "prompt")
    # Where the program waits, the code arrives as a paste of a copied line: its line feed after
    # the carriage return must not count as the Enter that closes the window.
    term.type("live-x\r\n" if waits else "live-x\r")
    term.wait_for(NOT_FOUND, 60, "the failure line")
    if waits:
        term.wait_for(WAIT_LINE, 10, "the line asking for Enter")
        term.pump(2.0)
        if term.proc.poll() is not None:
            fail("the program ended without waiting for Enter")
        term.type("\r")
    status = term.ended(20)
    show(term)
    lines = term.screen().rstrip("\n").split("\n")
    if status != 1:
        fail("exit status %r, expected 1" % status)
    if waits:
        if lines[-2].find(NOT_FOUND) != 0 or lines[-1] != WAIT_LINE:
            fail("the last two lines must be the failure and the line asking for Enter")
    elif WAIT_LINE in term.screen() or not lines[-1].startswith(NOT_FOUND):
        fail("the failure must be the last line, with no wait")


@SCENARIOS.add("alone", "no Discord, the program alone in its console (Wine: started without cmd): "
               "the failure stays on the screen until Enter, then the exit status is 1 (Linux: no "
               "wait)")
def alone(term, program, app, wine, log):
    no_discord(term, wine, waits=wine)


SCENARIOS.add("interrupt", "Ctrl+C in the middle of the prompt ends the program and the terminal's "
              "previous settings come back", with_discord=True, system="posix")(interrupt)


@SCENARIOS.add("shell", "no Discord, started from cmd: the failure is printed and the exit status "
               "is 1 at once", system="windows")
def shell(term, program, app, wine, log):
    no_discord(term, wine, waits=False)


# The code typed in three pieces around two stops; it begins with "live" for the service.
PIECES = ["live-SE", "CRET-", "PWD"]


def saved_code(app):
    with open(os.path.join(app, "presence.json"), encoding="utf-8") as f:
        return json.load(f).get("token")


def code_hidden(term, app, problems):
    """Adds to `problems` what shows the code typed as PIECES: a piece of it on the screen, a
    prompt line other than one star per character, or another code saved."""
    code = "".join(PIECES)
    for piece in PIECES:
        if piece in term.text():
            problems.append("a piece of the typed code is on the screen: %r" % piece)
    line = [l for l in term.screen().split("\n") if l.startswith(PROMPT)]
    if line != [PROMPT + "*" * len(code)]:
        problems.append("the prompt's line is %r, expected %d stars" % (line, len(code)))
    if saved_code(app) != code:
        problems.append("presence.json holds the code %r, typed was %r" % (saved_code(app), code))


@SCENARIOS.add("stop", "Ctrl+Z at the prompt under a shell's job control stops the program with "
               "the terminal as it was before, and fg makes it quiet again; so does fg after a "
               "SIGSTOP the program could not see: the code typed around the stops is never shown "
               "and is saved whole; after the prompt a stop and fg leave the terminal alone",
               with_discord=True, system="posix", job_control=True)
def stop(term, program, app, wine, log):
    term.wait_for(PROMPT, 60, "prompt")
    problems = []
    term.type(PIECES[0])
    stops = [("Ctrl+Z", lambda: term.type("\x1a", 0), signal.SIGTSTP, True),
             ("a SIGSTOP", lambda: os.kill(term.pid, signal.SIGSTOP), signal.SIGSTOP, False)]
    for (what, send, sig, gives_back), piece in zip(stops, PIECES[1:]):
        send()
        line = term.report("stopped", 10)
        state = term.state()
        print("%s: %s, state %s, terminal: %s" % (what, line, state, modes(term.settings())), flush=True)
        if line != "stopped %d" % sig or state != "T":
            problems.append("%s: the shell reported %r and the state is %s" % (what, line, state))
        if gives_back and term.settings() != term.before:
            problems.append("stopped by %s the terminal is not as before the prompt: %s"
                            % (what, modes(term.settings())))
        term.fg()
        if not term.pump_until(lambda: quiet(term.settings()), 5):
            problems.append("after %s and fg the terminal stayed with %s" % (what, modes(term.settings())))
        term.type(piece)
    term.type("\r")
    term.wait_for("상태 갱신: Ari Lv.12 / Harbor\n", 60, "first status line")
    show(term)
    code_hidden(term, app, problems)

    # After the prompt the stop is the default one again and a continue changes nothing.
    if term.settings() != term.before:
        problems.append("after the prompt the terminal is not as before: %s" % modes(term.settings()))
    term.type("\x1a", 0)
    line = term.report("stopped", 10)
    term.fg()
    term.pump(1.0)
    if line != "stopped %d" % signal.SIGTSTP or term.settings() != term.before:
        problems.append("Ctrl+Z and fg while running: %s, terminal %s" % (line, modes(term.settings())))
    term.interrupt()
    ended = term.report("killed", 20)
    if ended != "killed %d" % signal.SIGINT:
        problems.append("the program did not end by Ctrl+C: %s" % ended)
    if problems:
        fail("\n".join(problems))
    print("code saved: %r, never shown" % saved_code(app), flush=True)


@SCENARIOS.add("stop_leader", "Ctrl+Z at the prompt of a program that leads its terminal's "
               "session, as in a terminal window opened for it, where no shell can continue it: it "
               "does not stop, the terminal stays quiet and the code is never shown",
               system="posix")
def stop_leader(term, program, app, wine, log):
    term.wait_for(PROMPT, 60, "prompt")
    problems = []
    term.type(PIECES[0])
    term.type("\x1a", 1.0)
    if term.state() == "T" or not quiet(term.settings()):
        problems.append("after Ctrl+Z the state is %s and the terminal has %s"
                        % (term.state(), modes(term.settings())))
    term.type(PIECES[1])
    term.type(PIECES[2] + "\r")
    term.wait_for(NOT_FOUND, 60, "the failure line")
    term.ended(20)
    show(term)
    code_hidden(term, app, problems)
    if problems:
        fail("\n".join(problems))


def main():
    args = arguments(__doc__, SCENARIOS, codepage=437, probe="")

    def show_raw():
        if os.environ.get("PRESENCE_CONSOLE_RAW"):
            print("raw output: %r" % RAW[0], flush=True)

    return drive("presence-console-", lambda work: run(args, work), show_raw)


if __name__ == "__main__":
    sys.exit(main())
