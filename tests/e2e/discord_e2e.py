#!/usr/bin/env python3
"""Runs the real program against the Discord stand-in where it answers as Discord does: texts it
refuses, activities it refuses, application IDs it does not know, pings.

  discord_e2e.py SCENARIO --program EXE --standin EXE --certs DIR --port PORT [--runner CMD ...]
  discord_e2e.py --list | --tests

The program must have been built for https://localhost:PORT and must trust the CA in DIR (see
program_e2e.py); the scenarios of the copy "quick-cycles" need one whose poll seconds are short.
The stand-in checks every activity's texts and pid; each scenario that starts at the banner also
fails when it printed a refusal or a pid mismatch it should not have.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BANNER, ENDED, Children, Scenarios, arguments, drive, fail,  # noqa: E402
                     lay_out, requested, write_json, write_live)

CLIENT_ID = "1234567890123456789"
STATE_TOO_SHORT = ('child "activity" fails because [child "state" fails because '
                   '["state" length must be at least 2 characters long]]')
LONG_MAP = "가" * 200
# ASCII: under Wine the stand-in's command line passes through the ANSI code page.
PING = '{"nonce":"p-1","probe":"are you there"}'
# A name that would clear the screen, a map that would retitle the window, go back over the line
# and start a C1 control sequence; and how the console shows them.
CONTROL_NAME = "A\u001b[2J"
CONTROL_MAP = "\u001b]0;owned\u0007섬\r\u009b2J"
CONTROL_LINE = "상태 갱신: A\u241b[2J Lv.12 / \u241b]0;owned\u2407섬\u240d\ufffd2J"
FAILED = "[!] discord 전송 실패, 재연결 시도: "
# How long a send may take against a Discord that stopped reading: the write limit (or the reply
# wait, as long), the wait for the reason, and the cycle's request to the local service.
STUCK_SEND_LIMIT = 5.0 + 0.25 + 1.5
SHOWN = "상태 갱신: Ari Lv.12 / Harbor"
# Start to banner with a hung or silent endpoint 0: its READY limit (0.5 s), start-up's pause
# (0.5 s), and room for a loaded machine.
HUNG_START_LIMIT = 0.5 + 0.5 + 1.0


def status_line(prog):
    return prog.expect(lambda l: l.startswith("상태 갱신:") or l.startswith("[!]"), "status line", 20)[1]


def payload_of(standin):
    """The activity of the last SET_ACTIVITY the stand-in received."""
    _, line = standin.expect(lambda l: l.startswith("[discord] payload: "), "SET_ACTIVITY", 5)
    return json.loads(line[len("[discord] payload: "):])["args"]["activity"]


def expect_shown_after_reconnection(prog, standin):
    """After a failed send: the program connects again, and the next line about Discord is the
    activity shown at a later cycle."""
    standin.expect(lambda l: l.startswith("[discord] handshake: client_id="), "the new handshake", 20)
    expect_shown(prog, standin, "after the reconnection")


def expect_shown(prog, standin, what):
    line = status_line(prog)
    if line != SHOWN:
        fail("expected %s, got: %s" % (what, line))
    standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"),
                   "the activity shown " + what, 5)


def expect_end_noticed(prog):
    line = status_line(prog)
    if line != ENDED + "Discord ended the connection":
        fail("expected the end of the connection noticed, got: " + line)


def hang_at(path):
    """A socket at path whose owner accepts nothing, with its one place in the queue taken."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(0)
    waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    waiting.setblocking(False)
    waiting.connect(path)
    return listener, waiting


def standin_options(*options):
    """A scenario's `before` for a stand-in that takes `options`."""
    return lambda r: list(options)


# Each scenario may set the application ID, the interval, further settings, the program's
# switches and the fields of the status its run has (`live`), and `before(run)`, which makes ready
# what the stand-in needs and returns its options; with at_banner=False the scenario starts the program itself and the run makes no checks
# of its own.
SCENARIOS = Scenarios(client_id=CLIENT_ID, interval=15, live={}, before=standin_options(),
                      at_banner=True, settings={}, switches=())
scenario = SCENARIOS.add
QUICK = {"copy": "quick-cycles"}  # a copy whose poll seconds are short: a cycle in 0.9 s


class Run:
    """One scenario's run: the program's folder and settings, the local service, the stand-in
    (`standin`) and, once started, the program (`prog`), all owned by `children`."""

    def __init__(self, args, work, children):
        self.args, self.work, self.children = args, work, children
        self.scenario = SCENARIOS[args.scenario]
        self.client_id = self.scenario.client_id
        self.interval = self.scenario.interval
        self.service_dir, self.program = lay_out(args, work, dict({
            "token": "live", "client_id": self.client_id, "lang": "ko", "interval_sec": self.interval},
            **self.scenario.settings))
        write_json(os.path.join(self.service_dir, "live.json"),
                   dict({"ok": True, "char": "Ari", "level": 12, "map_name_ko": "Harbor"},
                        **self.scenario.live))
        children.service(self.service_dir, args.port)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
        self.prog = self.launched = None

    def start_standin(self, name, extra):
        return self.children.standin(name, list(self.args.runner) + [self.args.standin] + extra,
                                     self.work, self.env)

    def start_program(self):
        self.launched = time.monotonic()
        self.prog = self.children.start("program", list(self.args.runner) + [self.program] +
                                        list(self.scenario.switches),
                                        os.path.dirname(self.program), self.env)
        return self.prog

    def status_requests(self):
        return requested(self.args.port, self.service_dir).count("GET /api/me?token=live HTTP/1.1")


def run(args, work):
    with Children() as children:
        r = Run(args, work, children)
        r.standin = r.start_standin("discord", r.scenario.before(r))
        if not r.scenario.at_banner:
            return r.scenario.run(r)
        prog = r.start_program()
        r.banner_at, _ = prog.expect(lambda l: l == BANNER, "banner", 30)
        print("start to banner: %.2f s" % (r.banner_at - r.launched), flush=True)
        r.standin.expect(lambda l: l.startswith("[discord] handshake: client_id=" + r.client_id),
                         "handshake", 5)
        r.scenario.run(r)
        print("start to status line: %.2f s" % (prog.seen[-1][0] - r.launched), flush=True)

        prog.drain(0.3)
        r.standin.drain(0.2)
        unwanted = [l for _, l in r.standin.seen
                    if l.startswith(("[discord] pid mismatch", "[discord] bad", "[discord] pid not"))
                    or (l.startswith("[discord] refused") and args.scenario != "refused")]
        if unwanted:
            fail("the stand-in objected: %s" % unwanted)


@scenario("short-texts", "a one-letter character at level 0 on the one-syllable map 섬: both texts "
          "padded to two UTF-16 units for Discord, the console line unchanged",
          live={"char": "A", "level": 0, "map_name_ko": "섬"})
def short_texts(r):
    line = status_line(r.prog)
    if line != "상태 갱신: A / 섬":
        fail("the console shows: " + line)
    activity = payload_of(r.standin)
    if activity["details"] != "A\u200b" or activity["state"] != "섬\u200b":
        fail("Discord was sent: %r" % activity)
    r.standin.expect(lambda l: l.startswith("[discord] activity: A\u200b | 섬\u200b | 00:"),
                     "the activity shown", 5)


@scenario("long-map", "a 200-syllable map name: cut to 127 syllables and \"…\" for Discord",
          live={"map_name_ko": LONG_MAP})
def long_map(r):
    line = status_line(r.prog)
    if line != "상태 갱신: Ari Lv.12 / " + LONG_MAP:
        fail("the console shows: " + line)
    activity = payload_of(r.standin)
    if activity["state"] != "가" * 127 + "…":
        fail("Discord was sent the state %r" % activity["state"])
    r.standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | 가"),
                     "the activity shown", 5)


def closed_at_start(r):
    """Discord closes the connection at the handshake: start-up names Discord's reason and
    client_id, and the program ends with status 1 without its banner."""
    prog = r.start_program()
    r.standin.expect(lambda l: l.startswith("[discord] closed: "), "CLOSE", 10)
    line = status_line(prog)
    expected = ("[!] Discord closed the connection: 4000 Invalid Client ID - presence.json 의 "
                "client_id 가 Discord 에 등록된 애플리케이션 ID 인지 확인하세요")
    if line != expected:
        fail("the console shows: " + line)
    if prog.proc.wait(timeout=10) != 1:
        fail("the program ended with status %s, not 1" % prog.proc.returncode)
    prog.drain(0.3)
    if any(l == BANNER for _, l in prog.seen):
        fail("the program went on to its banner")


scenario("unknown-client", "Discord closes the connection for an application ID it does not know: "
         "start-up names Discord's reason and client_id, and the program ends with status 1",
         before=standin_options("--unknown-client-id", CLIENT_ID), at_banner=False)(closed_at_start)
scenario("non-digit-client", "the same for an application ID that is not decimal digits",
         client_id="my-app", at_banner=False)(closed_at_start)


@scenario("ping", "Discord pings after READY: the pong carries the same payload",
          before=standin_options("--ping", PING))
def ping(r):
    r.standin.expect(lambda l: l.startswith("[discord] pong: "), "pong", 10)
    if r.standin.seen[-1][1] != "[discord] pong: %s (the ping's payload)" % PING:
        fail("the stand-in saw: " + r.standin.seen[-1][1])
    line = status_line(r.prog)
    if line != "상태 갱신: Ari Lv.12 / Harbor":
        fail("the console shows: " + line)
    r.standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"),
                     "the activity shown", 5)


def silent_endpoint_0(r):
    r.silent = r.start_standin("silent", ["--silent"])
    return ["--slot", "1"]


@scenario("silent-first", "endpoint 0 is a Discord that never answers, endpoint 1 one that does: "
          "the activity goes to endpoint 1 and endpoint 0's connection is closed",
          before=silent_endpoint_0)
def silent_first(r):
    line = status_line(r.prog)
    if line != "상태 갱신: Ari Lv.12 / Harbor":
        fail("the console shows: " + line)
    r.standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"),
                     "the activity shown", 5)
    r.silent.expect(lambda l: l.startswith("[discord] handshake: client_id=" + r.client_id),
                    "handshake at the silent endpoint", 5)
    r.silent.expect(lambda l: l == "[discord] client left", "the silent one let go", 5)
    if any(l.startswith("[discord] payload") for _, l in r.silent.seen):
        fail("the silent endpoint was sent an activity")


@scenario("control-text", "the service's name and map hold control characters: the console shows "
          "marks in their place, and Discord is sent the texts as they are",
          live={"char": CONTROL_NAME, "map_name_ko": CONTROL_MAP})
def control_text(r):
    line = status_line(r.prog)
    if line != CONTROL_LINE:
        fail("the console shows %r" % line)
    activity = payload_of(r.standin)
    if activity["details"] != CONTROL_NAME + " Lv.12" or activity["state"] != CONTROL_MAP:
        fail("Discord was not sent the texts as they are: %r" % activity)


def back_within_2s(r, away):
    """Discord goes after the first activity and is back `away` seconds later: the end is said
    within a second, the activity is back within about 2 s of the new Discord listening, and the
    service was asked no more than once a cycle."""
    expect_shown(r.prog, r.standin, "at first")
    stopped = time.monotonic()
    r.standin.stop()
    ended_at, line = r.prog.expect(lambda l: l.startswith(("[!]", "상태 갱신:")), "end line", 5)
    if line != ENDED + "Discord ended the connection":
        fail("expected the end noticed, got: " + line)
    if ended_at - stopped > 1.5:
        fail("the end was said %.1f s after Discord went" % (ended_at - stopped))
    time.sleep(away)
    r.standin = r.start_standin("discord2", [])
    listening = r.standin.seen[-1][0]
    expect_shown(r.prog, r.standin, "when Discord is back")
    back = r.prog.seen[-1][0] - listening
    print("Discord listening again to the activity shown: %.2f s" % back, flush=True)
    # Tries are a second apart: about 2 s, with room for a loaded machine.
    if back > 2.5:
        fail("the activity came back %.1f s after Discord, not within about 2 s" % back)
    asked = r.status_requests()
    cycles = 1 + int((time.monotonic() - r.launched) // r.interval)
    if asked > cycles:
        fail("the service was asked %d times in %d cycles" % (asked, cycles))
    return asked


@scenario("restart-45", "Discord restarts with the 45-second interval: the end is said within a "
          "second, and the activity is back within 2 s of the new Discord listening, from the one "
          "request of the run", interval=45)
def restart_45(r):
    asked = back_within_2s(r, 2.0)
    if asked != 1:
        fail("the service was asked %d times, not once" % asked)


@scenario("late-answer", "Discord holds each reply for 5.5 s: the status line when it comes, no "
          "failure and no new connection", before=standin_options("--reply-delay", "5500"))
def late_answer(r):
    sent_at, _ = r.standin.expect(lambda l: l.startswith("[discord] holding the reply"),
                                  "the held reply", 20)
    shown_at, line = r.prog.expect(lambda l: l.startswith(("[!]", "상태 갱신:")), "status line", 20)
    if line != SHOWN:
        fail("expected the late answer shown, got: " + line)
    if shown_at - sent_at < 5.0:
        fail("the status line came %.1f s after the send, before Discord answered"
             % (shown_at - sent_at))
    print("send to status line: %.2f s" % (shown_at - sent_at), flush=True)
    clients = [l for _, l in r.standin.seen if l == "[discord] client connected"]
    if len(clients) != 1:
        fail("the program gave up a Discord that answered late: %d connections" % len(clients))


@scenario("away-long", "Discord is away for longer than the 15-second interval: back within 2 s of "
          "its return, with no request of its own", labels=("e2e", "slow"), timeout=240)
def away_long(r):
    back_within_2s(r, 20.0)


@scenario("close-after-ready", "Discord answers READY and ends every connection, for 100 s: one "
          "line in all, and connections spaced by a pause that grows (a handful, not one a second)",
          before=standin_options("--close-after-ready"), at_banner=False, labels=("e2e", "slow"),
          timeout=240)
def close_after_ready(r):
    prog, standin = r.start_program(), r.standin
    started = time.monotonic()
    prog.expect(lambda l: l == BANNER, "banner", 30)
    time.sleep(max(0.0, 100.0 - (time.monotonic() - started)))
    prog.drain(0.5)
    standin.drain(0.5)
    warnings = [l for _, l in prog.seen if l.startswith("[!]")]
    connects = [t for t, l in standin.seen if l == "[discord] client connected"]
    print("in 100 s: %d connections, lines %s" % (len(connects), warnings), flush=True)
    if warnings != [ENDED + "Discord ended the connection"]:
        fail("expected one line for the whole time, got: %s" % warnings)
    # 1 s doubling to 60 s: 0, 1, 3, 7, 15, 31, 63 s after the first end, and start-up's.
    if not 5 <= len(connects) <= 10:
        fail("%d connections in 100 s" % len(connects))
    gaps = [b - a for a, b in zip(connects, connects[1:])]
    if any(b < a - 0.5 for a, b in zip(gaps, gaps[1:])) or gaps[-1] < 8.0:
        fail("the pauses between connections do not grow: %s" % ["%.1f" % g for g in gaps])


@scenario("refused", "Discord refuses the first activity: the refusal line, then the same activity "
          "again at the next cycle on the same connection",
          before=standin_options("--refuse-first", "1"), **QUICK)
def refused(r):
    _, line = r.prog.expect(lambda l: l.startswith("상태 갱신:") or l.startswith("[!]"),
                            "status line", 20)
    if line != "[!] discord 거부: %s (4000)" % STATE_TOO_SHORT:
        fail("expected the refusal, got: " + line)
    r.standin.expect(lambda l: l == "[discord] refused: " + STATE_TOO_SHORT, "the refusal", 5)
    line = status_line(r.prog)
    if line != "상태 갱신: Ari Lv.12 / Harbor":
        fail("expected the activity again at the next cycle, got: " + line)
    r.standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"),
                     "the activity shown", 5)
    clients = [l for _, l in r.standin.seen if l == "[discord] client connected"]
    if len(clients) != 1:
        fail("the program reconnected after a refusal: %d connections" % len(clients))


@scenario("quit-in-flight", "Discord reads the first activity and ends the connection without "
          "answering: a failed send that says so, a reconnection, and the activity shown at the "
          "next cycle", before=standin_options("--end-at", "1"), **QUICK)
def quit_in_flight(r):
    line = status_line(r.prog)
    if line != FAILED + "Discord ended the connection before answering":
        fail("the console shows: " + line)
    r.standin.expect(lambda l: l.startswith("[discord] ending the connection at command 1"),
                     "the end", 5)
    expect_shown_after_reconnection(r.prog, r.standin)


@scenario("stops-reading", "Discord stops reading and keeps pinging with large payloads: the pongs "
          "fill the socket or pipe and hold the reader's write (and the lock that the send needs) "
          "up to the write limit; the send still fails within that limit and the wait for the "
          "reason (or, where a peer's pipe never holds a writer back, the reply wait of the same "
          "length), and after the reconnection the activity is shown",
          before=standin_options("--stop-reading"), **QUICK)
def stops_reading(r):
    r.standin.expect(lambda l: l == "[discord] stopped reading; pinging", "the hang", 5)
    failed_at, line = r.prog.expect(lambda l: l.startswith(("상태 갱신:", "[!]")),
                                    "status line", 20)
    if not line.startswith(FAILED):
        fail("an activity sent to a Discord that reads nothing was taken as shown: " + line)
    if failed_at - r.banner_at > STUCK_SEND_LIMIT:
        fail("the send took %.1f s, more than the %.1f s a send may take"
             % (failed_at - r.banner_at, STUCK_SEND_LIMIT))
    print("banner to the failed send: %.2f s" % (failed_at - r.banner_at), flush=True)
    expect_shown_after_reconnection(r.prog, r.standin)


@scenario("restart-same", "Discord restarts while the character stays as it was: the next cycle "
          "says the connection ended, connects to the new Discord and shows the same activity "
          "again", **QUICK)
def restart_same(r):
    expect_shown(r.prog, r.standin, "at first")
    r.standin.stop()
    r.standin = r.start_standin("discord2", [])
    expect_end_noticed(r.prog)
    expect_shown(r.prog, r.standin, "on the new Discord")


@scenario("away", "Discord is gone for a few cycles: one line when it goes, the service still "
          "asked every cycle, nothing more until the status line when Discord is back", **QUICK)
def away(r):
    prog = r.prog
    expect_shown(prog, r.standin, "at first")
    r.standin.stop()
    expect_end_noticed(prog)
    asked = r.status_requests()
    time.sleep(3.0)  # more than three cycles of 0.9 s
    prog.drain()
    while_away = r.status_requests() - asked
    if while_away < 3:
        fail("the service was asked %d times in three cycles while Discord was away" % while_away)
    if prog.seen[-1][1] != ENDED + "Discord ended the connection":
        fail("the program printed more while Discord was away: " + prog.seen[-1][1])
    r.standin = r.start_standin("discord2", [])
    expect_shown(prog, r.standin, "when Discord is back")
    print("requests while Discord was away (3 s): %d" % while_away, flush=True)


@scenario("stopped", "the program is stopped (SIGSTOP, as a machine that sleeps) while Discord "
          "restarts, and continued: the activity is shown again within a cycle",
          system="posix", **QUICK)
def stopped(r):
    prog = r.prog
    expect_shown(prog, r.standin, "at first")
    os.kill(prog.proc.pid, signal.SIGSTOP)
    try:
        r.standin.stop()
        r.standin = r.start_standin("discord2", [])
        time.sleep(1.0)
    finally:
        os.kill(prog.proc.pid, signal.SIGCONT)
    continued = time.monotonic()
    expect_end_noticed(prog)
    expect_shown(prog, r.standin, "after the program continued")
    took = prog.seen[-1][0] - continued
    print("continued to shown again: %.2f s" % took, flush=True)
    if took > 0.9 + 1.5:
        fail("the activity came back %.1f s after the program continued, not within a cycle of "
             "0.9 s" % took)


def hung_endpoint_0(r):
    for s in hang_at(os.path.join(r.work, "runtime", "discord-ipc-0")):
        r.children.callback(s.close)
    return ["--slot", "1"]


@scenario("hung-first", "endpoint 0 is a socket whose owner accepts nothing and whose queue is "
          "full (a Discord that hangs), endpoint 1 a Discord that answers: the activity goes to "
          "endpoint 1, at start-up and after Discord restarts there, and the hung one costs no "
          "more than the READY limit", before=hung_endpoint_0, system="posix", **QUICK)
def hung_first(r):
    if r.banner_at - r.launched > HUNG_START_LIMIT:
        fail("the hung endpoint held the start for %.1f s" % (r.banner_at - r.launched))
    expect_shown(r.prog, r.standin, "on endpoint 1")
    # The same at a reconnection: Discord restarts on endpoint 1, endpoint 0 still hangs.
    r.standin.stop()
    r.standin = r.start_standin("discord2", ["--slot", "1"])
    expect_end_noticed(r.prog)
    # A look that finds only the hung endpoint names it, once in the absence.
    line = status_line(r.prog)
    if line == "[!] %s: timed out after 500 ms" % os.path.join(r.work, "runtime", "discord-ipc-0"):
        line = status_line(r.prog)
    if line != SHOWN:
        fail("expected the activity on endpoint 1 after a restart, got: " + line)
    r.standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"),
                     "the activity shown on endpoint 1 after a restart", 5)


def stuck_output(r):
    """The program with a standard output that takes nothing (a full pipe nobody reads) or whose
    reader has gone: the status changes still reach Discord."""
    read_end, write_end = os.pipe()
    if r.args.scenario == "output-full":
        r.children.callback(os.close, read_end)
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
    else:
        os.close(read_end)
    proc = r.children.popen(list(r.args.runner) + [r.program], cwd=os.path.dirname(r.program),
                            env=r.env, stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end)
    os.close(write_end)
    for level in (12, 13, 14):
        write_live(r.service_dir, level)
        r.standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.%d | Harbor" % level),
                         "the activity for level %d" % level, 10)
        if proc.poll() is not None:
            fail("the program ended with status %s" % proc.returncode)
    print("every change reached Discord with the output %s"
          % ("full" if r.args.scenario == "output-full" else "closed"), flush=True)


scenario("output-full", "the program's standard output is a pipe that is full and never read: each "
         "change of the status still reaches Discord", at_banner=False, timeout=120,
         **QUICK)(stuck_output)
scenario("output-closed", "the reader of the program's standard output has gone: the program goes "
         "on and each change reaches Discord", at_banner=False, timeout=120, **QUICK)(stuck_output)


WAITING = "Discord 를 기다리는 중... (Discord 가 실행되면 자동으로 연결합니다)"
HIDDEN = "상태 숨김: 오프라인"


@scenario("wait-for-discord", "started before Discord with --wait-for-discord: it keeps running with "
          "one line and its banner, and shows the activity within about 2 s of Discord listening",
          switches=("--wait-for-discord",), at_banner=False)
def wait_for_discord(r):
    r.standin.stop()
    prog = r.start_program()
    prog.expect(lambda l: l == BANNER, "banner", 30)
    time.sleep(4.0)  # a few tries of the endpoints
    prog.drain(0.3)
    if prog.proc.poll() is not None:
        fail("the program ended with status %s while it waited" % prog.proc.returncode)
    lines = [l for _, l in prog.seen]
    if lines != [WAITING, BANNER]:
        fail("while waiting the program printed: %s" % lines)
    r.standin = r.start_standin("discord", [])
    listening = r.standin.seen[-1][0]
    expect_shown(prog, r.standin, "once Discord listens")
    back = prog.seen[-1][0] - listening
    print("Discord listening to the activity shown: %.2f s" % back, flush=True)
    if back > 2.5:
        fail("the activity came %.1f s after Discord listened, not within about 2 s" % back)


def payloads(standin):
    return sum(1 for _, l in standin.seen if l.startswith("[discord] payload: "))


@scenario("hide-when-offline", "hide_when_offline: online, then offline (the activity cleared once, "
          "nothing more while it stays offline), then online again (shown again, its time counted "
          "from then)", settings={"hide_when_offline": True}, **QUICK)
def hide_when_offline(r):
    expect_shown(r.prog, r.standin, "while online")
    time.sleep(2.0)  # a time counted from the start would now show at least 00:02
    write_live(r.service_dir, 12, online=False)
    _, line = r.prog.expect(lambda l: l.startswith(("상태", "[!]")), "the activity hidden", 20)
    if line != HIDDEN:
        fail("expected the activity hidden, got: " + line)
    r.standin.expect(lambda l: l == "[discord] activity cleared", "the clearing", 5)
    sent = payloads(r.standin)
    time.sleep(2.0)  # two cycles more, offline
    r.standin.drain(0.2)
    if payloads(r.standin) != sent:
        fail("more was sent while the character stayed offline")
    write_live(r.service_dir, 12, online=True)
    expect_shown(r.prog, r.standin, "back online")
    line = r.standin.seen[-1][1]
    if not line.endswith(("| 00:00 elapsed", "| 00:01 elapsed")):
        fail("the time was not counted from the return: " + line)


def main():
    args = arguments(__doc__, SCENARIOS)
    return drive("presence-discord-e2e-", lambda work: run(args, work))


if __name__ == "__main__":
    sys.exit(main())
