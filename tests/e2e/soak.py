#!/usr/bin/env python3
"""Soak runs of the real program against a local TLS status service and the Discord stand-in.

  soak.py SCENARIO --program EXE --standin EXE --certs DIR --port PORT [--restarts N] [--runner CMD ...]

The program must be a copy built for https://localhost:PORT whose poll-interval seconds are
shortened (60 ms each, so its 15-second interval passes in 0.9 s); --runner is put in front
of both executables (the Wine wrapper for Windows builds).

Scenarios:
  restarts   the stand-in is restarted N times (default 100) while the level keeps changing: each
             change must reach the new stand-in once the program has noticed the end, and the
             program's threads and open descriptors must stay where they were
  faults     the service refuses connections, never answers, trickles, answers 500, sends broken
             JSON, a 50 MB body, a redirect loop and an untrusted certificate, in turn: each cycle
             gives one "[!] api:" line, the loop goes on, memory stays bounded and the access code
             never shows
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BANNER, Failed, Process, arguments, drive, fail, lay_out,  # noqa: E402
                     start_service, stop_service, write_live)

TOKEN = "live-s3cr3t+code&x=1#frag"
SECRET = "s3cr3t"


def proc_stats(pid):
    """Threads, open descriptors and peak/current resident memory (kB) of a running process."""
    threads = len(os.listdir("/proc/%d/task" % pid))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    kb = lambda k: int(status.get(k, "0 kB").split()[0])
    return {"threads": threads, "fds": fds, "hwm": kb("VmHWM"), "rss": kb("VmRSS")}


class Soak:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.children = []
        self.service_dir = os.path.join(work, "service")
        self.native = not args.runner

    def start(self, name, argv, cwd):
        env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(self.work, "runtime"))
        p = Process(name, list(self.args.runner) + argv, cwd, env)
        self.children.append(p)
        return p

    def service(self, listener="trusted"):
        start_service(self.service_dir, self.args.port, listener, lifetime=1800)

    def stop_service(self):
        stop_service(self.service_dir)

    def mode(self, token):
        with open(os.path.join(self.service_dir, "live-mode"), "w") as f:
            f.write(token)

    def status(self, level, map_name="Harbor"):
        write_live(self.service_dir, level, map_name)

    def standin(self, name):
        # Under Wine a start very rarely dies at once with nothing printed (seen once in a
        # hundred restarts); that says nothing about the program, so it gets two more tries.
        for attempt in range(3):
            s = self.start(name, [self.args.standin, "--big-every", "3"], self.work)
            try:
                s.expect(lambda l: "listening on" in l, "listening line", 30)
                return s
            except Failed as e:
                if s.proc.poll() is None or s.seen or attempt == 2:
                    raise
                print("the stand-in died at its start (status %s); starting it again: %s"
                      % (s.proc.returncode, e), flush=True)

    def setup(self):
        _, program = lay_out(self.args, self.work,
                             {"token": TOKEN, "client_id": "1234567890123456789", "interval_sec": 15})
        self.status(12)
        self.service()
        app = os.path.dirname(program)
        self.discord = self.standin("discord")
        self.prog = self.start("program", [program], app)
        self.prog.expect(lambda l: l == BANNER, "banner", 30)
        self.next_line("상태 갱신: Ari Lv.12 / Harbor", 20)
        self.discord.expect(lambda l: l.startswith("[discord] activity: Ari Lv.12 | Harbor"), "activity", 5)

    def next_line(self, expected, limit, prefix=False):
        _, line = self.prog.expect(lambda l: True, repr(expected), limit)
        if (prefix and not line.startswith(expected)) or (not prefix and line != expected):
            fail("expected %r, the program printed %r" % (expected, line))
        return line

    def idle_stats(self, settled=None, limit=10.0):
        """The program's figures once it is idle: the first sample, taken every 50 ms, for which
        settled(sample) holds (by default: the same threads and descriptors twice in a row), or the
        last one when `limit` seconds pass first. A thread or descriptor of a cycle that is still
        ending is not taken for a leak, and one that stays is still seen."""
        end = time.monotonic() + limit
        before = None
        while True:
            stats = proc_stats(self.prog.proc.pid)
            if settled is not None and settled(stats):
                return stats
            if settled is None and before is not None and \
                    (before["threads"], before["fds"]) == (stats["threads"], stats["fds"]):
                return stats
            if time.monotonic() > end:
                return stats
            before = stats
            time.sleep(0.05)

    def teardown(self):
        for p in self.children:
            p.stop()
        self.stop_service()
        output = "\n".join(l for p in self.children for _, l in p.seen)
        if SECRET in output:
            fail("the access code showed in the output")


def restarts(soak):
    base = soak.idle_stats((lambda s: s["threads"] == 2) if soak.native else None)
    print("after the first activity: %s" % base, flush=True)
    worst = dict(base)
    for i in range(1, soak.args.restarts + 1):
        level = 12 + i
        # Right after a cycle: the next one is a whole interval away.
        soak.status(level)
        soak.discord.stop()
        soak.discord = soak.standin("discord%d" % i)
        warnings = 0
        while True:
            _, line = soak.prog.expect(lambda l: True, "line after restart %d" % i, 20)
            # The end is noticed at the next cycle, or by a send it interrupts.
            if line.startswith(("[!] discord 연결 끊김, 재연결 시도: ", "[!] discord 전송 실패, 재연결 시도: ")):
                warnings += 1
                continue
            break
        if warnings == 0 or line != "상태 갱신: Ari Lv.%d / Harbor" % level:
            fail("restart %d: expected the end noticed and then Lv.%d, got %d warning(s) and %r"
                 % (i, level, warnings, line))
        soak.discord.expect(lambda l: l.startswith("[discord] activity: Ari Lv.%d | Harbor" % level),
                            "activity after restart %d" % i, 5)
        # Natively: the main thread and one reader. Under Wine the process has a helper thread and
        # descriptors of Wine's own besides; they must stay where they were.
        threads = 2 if soak.native else base["threads"]
        stats = soak.idle_stats(lambda s: s["threads"] == threads and s["fds"] <= base["fds"])
        for k in stats:
            worst[k] = max(worst[k], stats[k])
        if stats["threads"] != threads or stats["fds"] > base["fds"]:
            fail("restart %d: %s, expected %d threads and at most %d descriptors"
                 % (i, stats, threads, base["fds"]))
        if i % 10 == 0:
            print("restart %d: %s (warnings before the change went out: %d)" % (i, stats, warnings), flush=True)
    end = soak.idle_stats()
    print("after %d restarts: %s; largest seen: %s" % (soak.args.restarts, end, worst), flush=True)


FAULT_CYCLES = 2
FAULTS = [
    # (name, how to bring it about); each is watched for FAULT_CYCLES cycles
    ("refused", "stop"),
    ("never answers", "silent"),
    ("trickles", "trickle-body"),
    ("status 500", "status-500"),
    ("broken JSON", "broken-json"),
    ("50 MB body", "size-52428800"),
    ("50 MB body, unannounced", "size-52428800-unannounced"),
    ("redirect loop", "redirect-1000"),
    ("untrusted certificate", "untrusted"),
]


def faults(soak):
    base = soak.idle_stats((lambda s: s["threads"] == 2) if soak.native else None)
    print("after the first activity: %s" % base, flush=True)
    level = 12
    for name, how in FAULTS:
        if how == "stop":
            soak.stop_service()
        elif how == "untrusted":
            soak.stop_service()
            soak.service("untrusted")
        else:
            soak.mode(how)
        started = time.monotonic()
        for c in range(FAULT_CYCLES):
            line = soak.next_line("[!] api: ", 40, prefix=True)
            print("  %s, cycle %d: %s" % (name, c + 1, line), flush=True)
        # Back to normal with a change, which must show at the next cycle: the loop goes on.
        if how in ("stop", "untrusted"):
            soak.stop_service()
            soak.service()
        soak.mode("")
        level += 1
        soak.status(level)
        soak.next_line("상태 갱신: Ari Lv.%d / Harbor" % level, 40)
        stats = soak.idle_stats((lambda s: s["threads"] == 2) if soak.native else None)
        print("%s: %d cycles in %.1f s, then back; %s" % (name, FAULT_CYCLES, time.monotonic() - started, stats),
              flush=True)
        if soak.native and stats["threads"] != 2:
            fail("%s: %d threads after the fault, expected 2" % (name, stats["threads"]))
    end = soak.idle_stats((lambda s: s["fds"] == base["fds"]) if soak.native else None)
    print("after all faults: %s" % end, flush=True)
    if end["hwm"] - base["hwm"] > 20 * 1024:
        fail("peak memory grew by %d kB during the faults" % (end["hwm"] - base["hwm"]))
    if soak.native and end["fds"] != base["fds"]:
        fail("open descriptors went from %d to %d" % (base["fds"], end["fds"]))


def main():
    args = arguments(__doc__, ["restarts", "faults"], restarts=100)

    def body(work):
        soak = Soak(args, work)
        try:
            soak.setup()
            {"restarts": restarts, "faults": faults}[args.scenario](soak)
        except Failed:
            try:
                soak.teardown()
            except Failed as again:
                print("FAILED:", again, flush=True)
            raise
        soak.teardown()

    return drive("presence-soak-", body)


if __name__ == "__main__":
    sys.exit(main())
