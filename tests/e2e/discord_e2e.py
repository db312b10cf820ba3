#!/usr/bin/env python3
"""Runs the real program against the Discord stand-in where it answers as Discord does: texts it
refuses, activities it refuses, application IDs it does not know, pings.

  discord_e2e.py SCENARIO --program EXE --standin EXE --certs DIR --port PORT [--runner CMD ...]

The program must have been built for https://localhost:PORT and must trust the CA in DIR (see
program_e2e.py). The stand-in checks every activity's texts and pid; each scenario also fails when
it printed a refusal or a pid mismatch it should not have.

Scenarios:
  short-texts      a one-letter character at level 0 on the one-syllable map 섬: both texts padded
                   to two UTF-16 units for Discord, the console line unchanged
  long-map         a 200-syllable map name: cut to 127 syllables and "…" for Discord
  refused          Discord refuses the first activity: the refusal line, then the same activity
                   again at the next cycle on the same connection (run with a program whose poll
                   seconds are short)
  unknown-client   Discord closes the connection for an application ID it does not know: the
                   failed send names its reason
  non-digit-client the same for an application ID that is not decimal digits
  ping             Discord pings after READY: the pong carries the same payload
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BANNER, Process, arguments, drive, fail, lay_out, start_service,  # noqa: E402
                     stop_service, write_json)

CLIENT_ID = "1234567890123456789"
STATE_TOO_SHORT = ('child "activity" fails because [child "state" fails because '
                   '["state" length must be at least 2 characters long]]')
LONG_MAP = "가" * 200
# ASCII: under Wine the stand-in's command line passes through the ANSI code page.
PING = '{"nonce":"p-1","probe":"are you there"}'


def status_line(prog):
    return prog.expect(lambda l: l.startswith("상태 갱신:") or l.startswith("[!]"), "status line", 20)[1]


def payload_of(standin):
    """The activity of the last SET_ACTIVITY the stand-in received."""
    _, line = standin.expect(lambda l: l.startswith("[discord] payload: "), "SET_ACTIVITY", 5)
    return json.loads(line[len("[discord] payload: "):])["args"]["activity"]


def run(args, work):
    scenario = args.scenario
    client_id = {"unknown-client": CLIENT_ID, "non-digit-client": "my-app"}.get(scenario, CLIENT_ID)
    service_dir, program = lay_out(args, work, {"token": "live", "client_id": client_id,
                                                "lang": "ko", "interval_sec": 15})
    live = {"ok": True, "char": "Ari", "level": 12, "map_name_ko": "Harbor"}
    if scenario == "short-texts":
        live.update(char="A", level=0, map_name_ko="섬")
    elif scenario == "long-map":
        live.update(map_name_ko=LONG_MAP)
    write_json(os.path.join(service_dir, "live.json"), live)
    start_service(service_dir, args.port)
    standin_args = {"refused": ["--refuse-first", "1"],
                    "unknown-client": ["--unknown-client-id", CLIENT_ID],
                    "ping": ["--ping", PING]}.get(scenario, [])

    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
    children = []
    try:
        standin = Process("discord", list(args.runner) + [args.standin] + standin_args, work, env)
        children.append(standin)
        standin.expect(lambda l: "listening on" in l, "listening line", 30)
        launched = time.monotonic()
        prog = Process("program", list(args.runner) + [program], os.path.dirname(program), env)
        children.append(prog)
        prog.expect(lambda l: l == BANNER, "banner", 30)
        standin.expect(lambda l: l.startswith("[discord] handshake: client_id=" + client_id),
                       "handshake", 5)

        if scenario == "short-texts":
            line = status_line(prog)
            if line != "상태 갱신: A / 섬":
                fail("the console shows: " + line)
            activity = payload_of(standin)
            if activity["details"] != "A\u200b" or activity["state"] != "섬\u200b":
                fail("Discord was sent: %r" % activity)
            standin.expect(lambda l: l.startswith("[discord] activity: A\u200b | 섬\u200b | 00:"),
                           "the activity shown", 5)
        elif scenario == "long-map":
            line = status_line(prog)
            if line != "상태 갱신: Ari Lv.12 / " + LONG_MAP:
                fail("the console shows: " + line)
            activity = payload_of(standin)
            if activity["state"] != "가" * 127 + "…":
                fail("Discord was sent the state %r" % activity["state"])
            standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | 가"),
                           "the activity shown", 5)
        elif scenario == "refused":
            refused_at, line = prog.expect(lambda l: l.startswith("상태 갱신:") or l.startswith("[!]"),
                                           "status line", 20)
            if line != "[!] discord 거부: %s (4000)" % STATE_TOO_SHORT:
                fail("expected the refusal, got: " + line)
            standin.expect(lambda l: l == "[discord] refused: " + STATE_TOO_SHORT, "the refusal", 5)
            line = status_line(prog)
            if line != "상태 갱신: Ari Lv.12 / Harbor":
                fail("expected the activity again at the next cycle, got: " + line)
            standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"),
                           "the activity shown", 5)
            clients = [l for _, l in standin.seen if l == "[discord] client connected"]
            if len(clients) != 1:
                fail("the program reconnected after a refusal: %d connections" % len(clients))
        elif scenario in ("unknown-client", "non-digit-client"):
            standin.expect(lambda l: l.startswith("[discord] closed: "), "CLOSE", 5)
            line = status_line(prog)
            expected = ("[!] discord 전송 실패, 재연결 시도: "
                        "Discord closed the connection: 4000 Invalid Client ID")
            if line != expected:
                fail("the console shows: " + line)
        elif scenario == "ping":
            standin.expect(lambda l: l.startswith("[discord] pong: "), "pong", 10)
            if standin.seen[-1][1] != "[discord] pong: %s (the ping's payload)" % PING:
                fail("the stand-in saw: " + standin.seen[-1][1])
            line = status_line(prog)
            if line != "상태 갱신: Ari Lv.12 / Harbor":
                fail("the console shows: " + line)
            standin.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"),
                           "the activity shown", 5)
        print("start to status line: %.2f s" % (prog.seen[-1][0] - launched), flush=True)

        prog.drain(0.3)
        standin.drain(0.2)
        unwanted = [l for _, l in standin.seen
                    if l.startswith(("[discord] pid mismatch", "[discord] bad", "[discord] pid not"))
                    or (l.startswith("[discord] refused") and scenario != "refused")]
        if unwanted:
            fail("the stand-in objected: %s" % unwanted)
    finally:
        for p in children:
            p.stop()
        stop_service(service_dir)


def main():
    args = arguments(__doc__, ["short-texts", "long-map", "refused", "unknown-client",
                               "non-digit-client", "ping"])
    return drive("presence-discord-e2e-", lambda work: run(args, work))


if __name__ == "__main__":
    sys.exit(main())
