#!/usr/bin/env python3
"""Runs the real program against arRPC, an independent server of Discord's local protocol.

  arrpc_e2e.py SCENARIO --program EXE --standin ARRPC_INDEX_JS --node NODE --certs DIR --port PORT
  arrpc_e2e.py --list | --tests

The program must have been built for https://localhost:PORT and must trust the CA in DIR.
--standin is arRPC's entry script (src/index.js of the installed package), run with NODE on a
private XDG_RUNTIME_DIR, without its process scanning and with its bridge (the WebSocket on which
it tells a web client every activity it would show) on a free port of this run. Linux only.
"""

import base64
import collections
import hashlib
import json
import os
import queue
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BANNER, Children, Failed, Process, Scenarios, arguments, drive,  # noqa: E402
                     expect_redelivery, fail, lay_out, write_live)

CLIENT_ID = "1234567890123456789"
REPLY_HOLD = 0.3  # seconds
ESCAPE = re.compile(r"\x1b\[[0-9;]*m")


class Arrpc(Process):
    """arRPC, whose colour escapes are taken out of its lines."""

    def __init__(self, name, args, work, runtime, bridge_port):
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, ARRPC_BRIDGE_PORT=str(bridge_port),
                   ARRPC_NO_PROCESS_SCANNING="1")
        super().__init__(name, [args.node, os.path.abspath(args.standin)], work, env)
        self.runtime, self.bridge_port = runtime, bridge_port

    def listening(self):
        """Waits until arRPC listens on its bridge and on the IPC socket of its runtime folder."""
        runtime, bridge_port = self.runtime, self.bridge_port
        # The bridge and the IPC socket come up in either order.
        bridge = "> bridge] listening on %d" % bridge_port
        ipc = "> ipc] listening at "
        self.expect(lambda _: any(l.endswith(bridge) for _, l in self.seen)
                    and any(ipc in l for _, l in self.seen), "listening lines", 30)
        socket_path = os.path.join(runtime, "discord-ipc-0")
        where = [l for _, l in self.seen if ipc in l][0]
        if not where.endswith(ipc + socket_path):
            fail("arRPC listens elsewhere than %s: %s" % (socket_path, where))

    def _pump(self):
        for raw in self.proc.stdout:
            line = ESCAPE.sub("", raw.decode("utf-8", "replace").rstrip("\r\n"))
            self.lines.put((time.monotonic(), line))


def expect_from(events, name, predicate, what, limit):
    """Waits on a queue of (time, ...) events for one that satisfies predicate; returns it."""
    end = time.monotonic() + limit
    while True:
        left = end - time.monotonic()
        if left <= 0:
            fail("%s: no %s within %.0f s" % (name, what, limit))
        try:
            event = events.get(timeout=left)
        except queue.Empty:
            continue
        if event is None:
            fail("%s ended before %s" % (name, what))
        if predicate(event):
            return event


class Bridge:
    """A WebSocket client of arRPC's bridge: each message, parsed, with the time it arrived."""

    GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, port):
        self.messages = queue.Queue()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n" % (port, key))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                fail("the bridge closed during the WebSocket handshake: %r" % data)
            data += chunk
        head, _, self.rest = data.partition(b"\r\n\r\n")
        accept = base64.b64encode(hashlib.sha1(key + self.GUID).digest())
        if not head.startswith(b"HTTP/1.1 101") or b"Sec-WebSocket-Accept: " + accept not in head:
            fail("the bridge refused the WebSocket handshake:\n" + head.decode("latin-1"))
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()

    def _exactly(self, n):
        while len(self.rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.rest += chunk
        data, self.rest = self.rest[:n], self.rest[n:]
        return data

    def _read(self):
        message = b""
        try:
            while True:
                first, second = self._exactly(2)
                length = second & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self._exactly(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self._exactly(8))[0]
                mask = self._exactly(4) if second & 0x80 else b"\0\0\0\0"
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._exactly(length)))
                opcode = first & 0x0F
                if opcode == 8:
                    break
                if opcode in (0, 1):
                    message += payload
                    if first & 0x80:
                        self.messages.put((time.monotonic(), json.loads(message)))
                        message = b""
        except (EOFError, OSError):
            pass
        self.messages.put(None)

    def expect(self, predicate, what, limit=5):
        """The first (time, message) that satisfies predicate, or the run fails."""
        return expect_from(self.messages, "arRPC's bridge", lambda e: predicate(e[1]), what, limit)

    def close(self):
        self.sock.close()


Frame = collections.namedtuple("Frame", "arrived passed sender opcode payload")


class Relay:
    """Listens where the program looks for Discord and passes whole frames both ways between it
    and arRPC's socket, noting each as a Frame: when it arrived, when it was passed on, who sent
    it, its opcode and its parsed payload. arRPC's replies to SET_ACTIVITY are held for `hold`
    seconds before they are passed on."""

    def __init__(self, listen_path, upstream_path, hold=0.0):
        self.upstream_path = upstream_path
        self.hold = hold
        self.frames = queue.Queue()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(listen_path)
        self.server.listen(4)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                down, _ = self.server.accept()
            except OSError:
                return
            up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                up.connect(self.upstream_path)
            except OSError:
                down.close()
                continue
            threading.Thread(target=self._pass, args=(down, up, "program"), daemon=True).start()
            threading.Thread(target=self._pass, args=(up, down, "arrpc"), daemon=True).start()

    def _pass(self, source, sink, sender):
        # arRPC takes a frame apart only when all of it has arrived, so frames go on whole.
        data = b""
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                data += chunk
                while len(data) >= 8:
                    opcode, length = struct.unpack("<II", data[:8])
                    if len(data) < 8 + length:
                        break
                    frame, data = data[:8 + length], data[8 + length:]
                    arrived, payload = time.monotonic(), json.loads(frame[8:])
                    if sender == "arrpc" and payload.get("cmd") == "SET_ACTIVITY":
                        time.sleep(self.hold)
                    passed = time.monotonic()  # taken first: the receiver may act at once
                    sink.sendall(frame)
                    self.frames.put(Frame(arrived, passed, sender, opcode, payload))
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def expect(self, sender, predicate, what, limit=5):
        """The first Frame from `sender` that satisfies predicate(opcode, payload), or the run
        fails."""
        return expect_from(self.frames, "the relay",
                           lambda f: f.sender == sender and predicate(f.opcode, f.payload),
                           what, limit)

    def close(self):
        self.server.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shown(activity, pid, start, socket_id):
    """What arRPC's bridge reports for the program's activity: the activity as sent, the start
    time turned into milliseconds, and arRPC's own additions."""
    return {"activity": dict({"application_id": CLIENT_ID, "type": 0, "metadata": {}, "flags": 0,
                              "timestamps": {"start": start * 1000}}, **activity),
            "pid": pid, "socketId": socket_id}


# A scenario may add to the program's settings (`settings`).
SCENARIOS = Scenarios(labels=("e2e", "arrpc"), timeout=120, system="posix", settings={})


def run(args, work):
    with Children() as children:
        def start_program(runtime):
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
            return children.start("program", [program], os.path.dirname(program), env)

        def start_arrpc(name, runtime):
            for attempt in range(3):
                port = free_port()
                p = children.own(Arrpc(name, args, work, runtime, port))
                try:
                    p.listening()
                    break
                except Failed:
                    # Another program may take the free port between its choice and arRPC's bind.
                    if attempt == 2 or not any("EADDRINUSE" in l for _, l in p.seen):
                        raise
                    p.stop()
            bridge = Bridge(port)
            children.callback(bridge.close)
            return p, bridge

        service_dir, program = lay_out(args, work, dict(
            {"token": "live", "client_id": CLIENT_ID, "lang": "ko", "interval_sec": 15},
            **SCENARIOS[args.scenario].settings))
        write_live(service_dir, 12)
        children.service(service_dir, args.port)
        SCENARIOS[args.scenario].run(work, start_program, start_arrpc, service_dir, children)


@SCENARIOS.add("first-activity", "through a relay that notes every frame: the handshake and "
               "arRPC's READY, the SET_ACTIVITY and arRPC's reply with the same nonce within a "
               "second, the status line printed once that reply reached the program (held 300 ms "
               "on the way), and the activity exactly as arRPC's bridge reports it")
def first_activity(work, start_program, start_arrpc, service_dir, children):
    arrpc_runtime = os.path.join(work, "arrpc")
    os.makedirs(arrpc_runtime)
    arrpc, bridge = start_arrpc("arrpc", arrpc_runtime)
    # arRPC answers within milliseconds; its reply is held back a little, well inside the
    # program's wait, so that a program that went on without it would print its line too early.
    relay = Relay(os.path.join(work, "runtime", "discord-ipc-0"),
                  os.path.join(arrpc_runtime, "discord-ipc-0"), hold=REPLY_HOLD)
    children.callback(relay.close)

    launched, launched_mono = time.time(), time.monotonic()
    prog = start_program(os.path.join(work, "runtime"))
    prog.expect(lambda l: l == BANNER, "banner", 30)
    relay.expect("program", lambda op, p: op == 0 and p == {"client_id": CLIENT_ID, "v": 1},
                 "handshake")
    ready = relay.expect("arrpc", lambda op, p: op == 1, "first frame from arRPC").payload
    if ready.get("cmd") != "DISPATCH" or ready.get("evt") != "READY":
        fail("arRPC's first frame is not the READY dispatch: %s" % ready)

    line_at, line = prog.expect(lambda l: l.startswith("상태 갱신:") or l.startswith("[!]"),
                                "first status line", 20)
    if line != "상태 갱신: Ari Lv.12 / Harbor":
        fail("unexpected first status line: " + line)
    sent = relay.expect("program", lambda op, p: op == 1 and p.get("cmd") == "SET_ACTIVITY",
                        "SET_ACTIVITY")
    command = sent.payload
    reply = relay.expect("arrpc", lambda op, p: p.get("nonce") == command["nonce"],
                         "reply with the command's nonce", 2)
    print("arRPC replied %.1f ms after the command; the reply, held for %.0f ms, was passed on "
          "%.1f ms before the status line" % ((reply.arrived - sent.arrived) * 1000,
                                              REPLY_HOLD * 1000, (line_at - reply.passed) * 1000),
          flush=True)
    if reply.arrived - sent.arrived > 1.0:
        fail("arRPC replied %.3f s after the command" % (reply.arrived - sent.arrived))
    if reply.payload.get("cmd") != "SET_ACTIVITY" or reply.payload.get("evt") is not None:
        fail("arRPC's reply is not a success: %s" % reply.payload)
    # The line is printed once the reply is read: after the reply reached the program, and long
    # before a wait that ran out would end.
    if not reply.passed <= line_at <= reply.passed + 0.25:
        fail("the status line came %.3f s after the reply reached the program"
             % (line_at - reply.passed))

    shown_at, message = bridge.expect(lambda m: m["activity"] is not None, "activity")
    print("start to first activity shown by arRPC: %.3f s" % (shown_at - launched_mono), flush=True)
    start = command["args"]["activity"]["timestamps"]["start"]
    check_first_shown(message, start, launched, prog.proc.pid)

    prog.drain(0.5)
    warnings = [l for _, l in prog.seen if l.startswith("[!]")]
    if warnings:
        fail("the program warned: %s" % warnings)
    arrpc.drain(0.2)
    errors = [l for _, l in arrpc.seen if "error" in l]
    if errors:
        fail("arRPC reported errors: %s" % errors)


@SCENARIOS.add("texts", "three starts of the program, each shown by the same arRPC: a one-syllable "
               "map, a one-letter character at level 0 and a 200-character map name, as Discord "
               "would accept them (padded to two, cut to 128 UTF-16 units)")
def texts(work, start_program, start_arrpc, service_dir, children):
    runtime = os.path.join(work, "runtime")
    _, bridge = start_arrpc("arrpc", runtime)
    long_map = "나" * 126 + "\U0001F600" + "다" * 73  # the emoji is two UTF-16 units
    cases = [  # (status of the character, line the console shows, activity arRPC shows)
        ({"level": 12, "map_name": "섬"}, "Ari Lv.12 / 섬",
         {"details": "Ari Lv.12", "state": "섬\u200b"}),
        ({"level": 0, "map_name": "Harbor", "char": "A"}, "A / Harbor",
         {"details": "A\u200b", "state": "Harbor"}),
        ({"level": 3, "map_name": long_map}, "Ari Lv.3 / " + long_map,
         {"details": "Ari Lv.3", "state": "나" * 126 + "\u2026"}),
    ]
    for number, (status, line, activity) in enumerate(cases):
        write_live(service_dir, **status)
        launched = time.time()
        prog = start_program(runtime)
        _, printed = prog.expect(lambda l: l.startswith("상태 갱신:") or l.startswith("[!]"),
                                 "status line", 20)
        if printed != "상태 갱신: " + line:
            fail("the program printed %r, not the line of %r" % (printed, line))
        _, message = bridge.expect(lambda m: m["activity"] is not None, "activity of %s" % status)
        start = message["activity"].get("timestamps", {}).get("start", 0) // 1000
        if not int(launched) <= start <= time.time():
            fail("the activity's start %d is not the program's start" % start)
        expected = shown(activity, prog.proc.pid, start, str(number))
        if message != expected:
            fail("arRPC's bridge reported\n  %s\nnot\n  %s" % (message, expected))
        prog.stop()
        bridge.expect(lambda m: m["activity"] is None, "activity cleared after the program ended")


def check_first_shown(message, start, launched, pid):
    """arRPC's report of the first activity: Ari Lv.12 at Harbor for process `pid`, started when
    the program was launched (`launched`, seconds since the epoch)."""
    if not int(launched) <= start <= time.time():
        fail("the activity's start %d is not the program's start (launched at %.0f)"
             % (start, launched))
    expected = shown({"details": "Ari Lv.12", "state": "Harbor"}, pid, start, "0")
    if message != expected:
        fail("arRPC's bridge reported\n  %s\nnot\n  %s" % (message, expected))


@SCENARIOS.add("restart", "interval 15 s over two cycles, straight to arRPC's socket: arRPC is "
               "killed and started again while the character gains a level; the program "
               "reconnects and the new arRPC shows the pending change",
               labels=("e2e", "arrpc", "slow"), timeout=180)
def restart(work, start_program, start_arrpc, service_dir, children):
    # Discord (here arRPC) dies while the character gains a level and a new one starts on the
    # same socket path, where the dead one left its socket file: the program notices the end at
    # once, shows the new arRPC what it showed before, and the level change at the next cycle.
    runtime = os.path.join(work, "runtime")
    arrpc, bridge = start_arrpc("arrpc", runtime)
    launched = time.time()
    prog = start_program(runtime)
    prog.expect(lambda l: l == BANNER, "banner", 30)
    first, line = prog.expect(lambda l: l.startswith("상태 갱신:") or l.startswith("[!]"),
                              "first status line", 20)
    if line != "상태 갱신: Ari Lv.12 / Harbor":
        fail("unexpected first status line: " + line)
    _, message = bridge.expect(lambda m: m["activity"] is not None, "first activity")
    start = message["activity"].get("timestamps", {}).get("start", 0) // 1000
    check_first_shown(message, start, launched, prog.proc.pid)

    stopped = time.monotonic()
    arrpc.stop()
    if not os.path.exists(os.path.join(runtime, "discord-ipc-0")):
        fail("the killed arRPC took its socket file with it; this run needs the stale one")
    write_live(service_dir, 13, "Forest")
    arrpc2, bridge2 = start_arrpc("arrpc2", runtime)

    expect_redelivery(prog, first, stopped, lambda: arrpc2.expect(
        lambda l: l.endswith("> ipc] new connection!"), "reconnection", 20)[0])
    _, message = bridge2.expect(lambda m: m["activity"] is not None, "the activity shown before")
    expected = shown({"details": "Ari Lv.12", "state": "Harbor"}, prog.proc.pid, start, "0")
    if message != expected:
        fail("the new arRPC's bridge reported\n  %s\nnot\n  %s" % (message, expected))
    _, message = bridge2.expect(lambda m: m["activity"] is not None, "the pending change")
    expected = shown({"details": "Ari Lv.13", "state": "Forest"}, prog.proc.pid, start, "0")
    if message != expected:
        fail("the new arRPC's bridge reported\n  %s\nnot\n  %s" % (message, expected))
    lines = [l for _, l in prog.seen]
    if lines[:2] != [BANNER, "상태 갱신: Ari Lv.12 / Harbor"] or len(lines) != 5:
        fail("the program printed other lines than expected: %s" % lines)


@SCENARIOS.add("hide-when-offline", "hide_when_offline, interval 15 s, through a relay: online, "
               "then offline (arRPC takes the SET_ACTIVITY that holds the pid alone, answers it with "
               "data null and its bridge reports no activity), then online again (the activity "
               "shown again, its time counted from that answer)",
               labels=("e2e", "arrpc", "slow"), timeout=180, settings={"hide_when_offline": True})
def hide_when_offline(work, start_program, start_arrpc, service_dir, children):
    arrpc_runtime = os.path.join(work, "arrpc")
    os.makedirs(arrpc_runtime)
    _, bridge = start_arrpc("arrpc", arrpc_runtime)
    relay = Relay(os.path.join(work, "runtime", "discord-ipc-0"),
                  os.path.join(arrpc_runtime, "discord-ipc-0"))
    children.callback(relay.close)
    prog = start_program(os.path.join(work, "runtime"))
    prog.expect(lambda l: l == BANNER, "banner", 30)
    _, line = prog.expect(lambda l: l.startswith(("상태", "[!]")), "first status line", 20)
    if line != "상태 갱신: Ari Lv.12 / Harbor":
        fail("unexpected first status line: " + line)
    bridge.expect(lambda m: m["activity"] is not None, "the activity shown")
    relay.expect("program", lambda op, p: op == 1 and "activity" in p.get("args", {}),
                 "the first SET_ACTIVITY")

    write_live(service_dir, 12, online=False)
    clearing = relay.expect("program", lambda op, p: op == 1 and p.get("cmd") == "SET_ACTIVITY",
                            "the clearing", 20).payload
    if clearing["args"] != {"pid": prog.proc.pid}:
        fail("the clearing's args are %s, not the pid alone" % clearing["args"])
    reply = relay.expect("arrpc", lambda op, p: p.get("nonce") == clearing["nonce"],
                         "arRPC's answer to the clearing", 2).payload
    if reply.get("evt") is not None or reply.get("data", "absent") is not None:
        fail("arRPC's answer to the clearing is not a success with data null: %s" % reply)
    _, line = prog.expect(lambda l: l.startswith(("상태", "[!]")), "the hidden line", 5)
    if line != "상태 숨김: 오프라인":
        fail("expected the activity hidden, got: " + line)
    bridge.expect(lambda m: m["activity"] is None, "no activity on the bridge")

    back = time.time()
    write_live(service_dir, 12, online=True)
    _, line = prog.expect(lambda l: l.startswith(("상태", "[!]")), "the activity again", 20)
    if line != "상태 갱신: Ari Lv.12 / Harbor":
        fail("expected the activity shown again, got: " + line)
    _, message = bridge.expect(lambda m: m["activity"] is not None, "the activity shown again")
    start = message["activity"]["timestamps"]["start"] // 1000
    if not int(back) <= start <= time.time():
        fail("the activity's start %d is not the answer that brought the character back (%.0f)"
             % (start, back))
    prog.drain(0.3)
    warnings = [l for _, l in prog.seen if l.startswith("[!]")]
    if warnings:
        fail("the program warned: %s" % warnings)


def main():
    args = arguments(__doc__, SCENARIOS, node="node")
    return drive("presence-arrpc-", lambda work: run(args, work))


if __name__ == "__main__":
    sys.exit(main())
