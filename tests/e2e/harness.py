"""What the end-to-end drivers share: the command line, the run's folders, child processes whose
lines are read with the time they arrived, and the pass/fail ending of a run."""

import argparse
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "..", "support", "status_service.py")
BANNER = "실행 중... (Discord 프레즌스 갱신). 종료: Ctrl+C"


class Process:
    """A child whose output lines are collected with the time they arrived."""

    def __init__(self, name, argv, cwd, env):
        self.name = name
        self.lines = queue.Queue()
        self.seen = []
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            self.lines.put((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\r\n")))

    def expect(self, predicate, what, limit):
        """Waits for a line that satisfies predicate; returns (time, line) or fails the run."""
        end = time.monotonic() + limit
        while True:
            left = end - time.monotonic()
            if left <= 0:
                fail("%s: no %s within %.0f s; it printed:\n  %s"
                     % (self.name, what, limit, "\n  ".join(l for _, l in self.seen) or "(nothing)"))
            try:
                stamp, line = self.lines.get(timeout=min(left, 0.2))
            except queue.Empty:
                if self.proc.poll() is not None and self.lines.empty():
                    time.sleep(0.2)
                    if self.lines.empty():
                        fail("%s ended (status %s) before %s; it printed:\n  %s"
                             % (self.name, self.proc.returncode, what,
                                "\n  ".join(l for _, l in self.seen) or "(nothing)"))
                continue
            self.seen.append((stamp, line))
            print("%8.2f %-8s %s" % (stamp - START, self.name, line), flush=True)
            if predicate(line):
                return stamp, line

    def drain(self, seconds=0.0):
        end = time.monotonic() + seconds
        while True:
            try:
                stamp, line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                return
            self.seen.append((stamp, line))
            print("%8.2f %-8s %s" % (stamp - START, self.name, line), flush=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass


class Failed(Exception):
    pass


def fail(message):
    raise Failed(message)


START = time.monotonic()


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)
    os.replace(tmp, path)


def arguments(doc, scenarios, **extra):
    """The command line shared by the end-to-end drivers; `extra` adds options (name=default)."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=scenarios)
    parser.add_argument("--program", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--port", type=int, required=True)
    for name, default in extra.items():
        parser.add_argument("--" + name, type=type(default), default=default)
    parser.add_argument("--runner", nargs="*", default=[])
    return parser.parse_args()


def lay_out(args, work, settings):
    """Makes the run's folders under `work`: runtime (the stand-in's endpoints), service (the test
    certificates) and app (a copy of the program beside a presence.json holding `settings`).
    Returns the service folder and the program's path."""
    os.makedirs(os.path.join(work, "runtime"))
    service_dir = os.path.join(work, "service")
    os.makedirs(service_dir)
    for name in os.listdir(args.certs):
        if name.endswith((".pem", ".key")):
            shutil.copy(os.path.join(args.certs, name), service_dir)
    app = os.path.join(work, "app")
    os.makedirs(app)
    program = os.path.join(app, os.path.basename(args.program))
    shutil.copy(args.program, program)
    with open(os.path.join(app, "presence.json"), "w") as f:
        json.dump(settings, f)
    return service_dir, program


def drive(prefix, body, on_failure=lambda: None):
    """Runs body(work) in a fresh temporary folder that is removed afterwards; prints "passed" or
    the failure (then calls on_failure) and returns the exit status for the driver."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        body(work)
    except Failed as e:
        print("FAILED:", e, flush=True)
        on_failure()
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("passed", flush=True)
    return 0
