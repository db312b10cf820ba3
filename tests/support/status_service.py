#!/usr/bin/env python3
"""A local stand-in for the game status service over TLS, for tests.

  status_service.py certs DIR          make a test CA, a `localhost` certificate it signs, a
                                       certificate for another name, one for a name that only a
                                       proxy can reach, and a second, untrusted CA with its own
                                       `localhost` certificate
  status_service.py start DIR [--port NAME=PORT ...]
                                       serve in the background from the certificates in DIR;
                                       writes DIR/ports ("NAME=PORT" lines) and DIR/pid
  status_service.py stop DIR           stop the server started in DIR
  status_service.py serve DIR [...]    serve in the foreground

Listeners (all on 127.0.0.1, port 0 picks a free one): `trusted` (localhost.pem), `untrusted`
(untrusted.pem, from the second CA), `wrong-name` (wrong-name.pem, for another host name) and
`proxied` (proxied.pem, for PROXIED_HOST, a name no resolver knows: clients reach it through a
proxy that maps the name to this listener, tests/support/connect_proxy.py); and,
for clients that must give up or refuse:
  stall-accept   accepts connections and then neither reads nor writes
  stall-tls      answers the TLS handshake one byte a second (localhost.pem), so it never ends
  plain-http     plain HTTP without TLS; it counts the connections it accepts

GET /api/me?token=TOKEN answers by TOKEN:
  status-N            status N with a short JSON body
  status-N-endless    status N, then a body of one byte a second that never ends
  empty               200 with an empty body
  level-string        200 with "level" as a string
  trailing            200 with the example object followed by more text
  redirect-N          N redirects, alternating codes and Location forms, then the example
  size-N              200 with a JSON object of exactly N bytes (announced by Content-Length)
  size-N-unannounced  the same without Content-Length, ended by closing the connection
  endless             200 without Content-Length and a body that never ends
  echo:...            200 with an unfinished JSON string holding the token as decoded and as
                      received, so that a reader's complaint would quote it
  silent              reads the request and never answers
  slow-redirect-N     waits 3 seconds, then redirects to slow-redirect-(N-1); slow-redirect-0
                      waits and answers the example
  goto-LISTENER       302 to /api/me?token=any on https://localhost:<port of LISTENER>
  redirect-http       302 to http://localhost:<plain-http port>/api/me?token=any
  unresolvable-host   302 to https://unresolvable-host.invalid/, a host no resolver knows, so that
                      the client's failure names the host, and with it this token
  trickle-head        the response head at one byte a second
  trickle-body        200 with Content-Length 100000 and the body at one byte a second
  live...             (any token that begins with "live") answers as the token written in
                      DIR/live-mode would, when that file names one; otherwise 200 with the
                      content of DIR/live.json as it is at the time of the request (both written
                      by whoever drives the scenario); 503 while there is none
  broken-json         200 with a JSON object that breaks off in the middle
  demo                a character that moves to another map at every request and gains a level
                      at every other one, for the demo
  anything else       200 with {"ok":true,"char":"Ari","level":12,"map_name_ko":"Harbor"}
GET /requests lists the heads of the last /api/me requests as received (request line and header
lines, each head ended by an empty line), oldest first. GET /plain-http-connections gives the number
of connections plain-http has accepted.
"""

import argparse
import base64
import collections
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EXAMPLE = b'{"ok":true,"char":"Ari","level":12,"map_name_ko":"Harbor"}'
LISTENERS = {"trusted": "localhost", "untrusted": "untrusted", "wrong-name": "wrong-name",
             "proxied": "proxied"}
PROXIED_HOST = "status.proxied.invalid"
RAW_LISTENERS = ["stall-accept", "stall-tls", "plain-http"]
SLOW_HOP_SECONDS = 3
SLOW_LIMIT_SECONDS = 120  # no slow answer goes on longer than this
REDIRECT_CODES = [302, 301, 307, 303, 308]

DEMO_MAPS = ["항구 마을", "안개 숲", "수정 동굴", "붉은 사막", "하늘 정원"]
DEMO_MAPS_JA = ["港町", "霧の森", "水晶の洞窟", "赤い砂漠", "天空の庭"]

recorded = collections.deque(maxlen=200)
served_folder = None  # the folder given to serve(), where live.json is read
served_ports = {}  # listener name -> port, once serving
plain_connections = 0
demo_requests = 0
demo_lock = threading.Lock()
recorded_lock = threading.Lock()


# --- certificates -------------------------------------------------------------------------------

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def der_items(data):
    """The (tag, content) items one after another in DER `data`."""
    items, at = [], 0
    while at < len(data):
        tag, size = data[at], data[at + 1]
        at += 2
        if size & 0x80:
            count = size & 0x7F
            size = int.from_bytes(data[at:at + count], "big")
            at += count
        items.append((tag, data[at:at + size]))
        at += size
    return items


def signature_is_full_length(pem):
    """Whether both halves (r and s) of the certificate's ECDSA P-256 signature are 32 bytes long.
    One in a hundred or so signatures has a shorter r or s, and Wine's TLS then refuses the whole
    chain (error 12157), which would fail every Windows request of the run."""
    with open(pem) as f:
        body = "".join(l for l in f.read().splitlines() if not l.startswith("-----"))
    certificate = der_items(base64.b64decode(body))[0][1]
    signature = der_items(certificate)[2][1][1:]  # the BIT STRING, after its unused-bits byte
    r, s = (value for _, value in der_items(der_items(signature)[0][1]))
    return all(len(half.lstrip(b"\0")) == 32 for half in (r, s))


def make_ca(folder, name, subject):
    key, pem = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    while True:
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", pem, "-days", "7", "-subj", subject,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        if signature_is_full_length(pem):
            return key, pem


def make_leaf(folder, name, host, ca_key, ca_pem):
    key, csr, pem = (os.path.join(folder, name + ext) for ext in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n" % host)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
    while True:
        openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-set_serial",
                str(int.from_bytes(os.urandom(8), "big")), "-days", "7", "-out", pem,
                "-extfile", ext)
        if signature_is_full_length(pem):
            break
    os.remove(csr)
    os.remove(ext)


def certs(folder):
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_pem = make_ca(folder, "ca", "/CN=vexlan-presence test CA")
    other_key, other_pem = make_ca(folder, "other-ca", "/CN=vexlan-presence untrusted test CA")
    make_leaf(folder, "localhost", "localhost", ca_key, ca_pem)
    make_leaf(folder, "wrong-name", "wrong-name.invalid", ca_key, ca_pem)
    make_leaf(folder, "proxied", PROXIED_HOST, ca_key, ca_pem)
    make_leaf(folder, "untrusted", "localhost", other_key, other_pem)


# --- answers ------------------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    def do_GET(self):
        self.close_connection = True
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/plain-http-connections":
            with recorded_lock:
                count = plain_connections
            return self.send(200, b"%d" % count, content_type="text/plain")
        if url.path == "/requests":
            with recorded_lock:
                heads = b"".join(recorded)
            return self.send(200, heads, content_type="text/plain")
        if url.path != "/api/me":
            return self.send(404, b"not found\n", content_type="text/plain")
        head = self.requestline + "\r\n" + "".join("%s: %s\r\n" % h for h in self.headers.items())
        with recorded_lock:
            recorded.append((head + "\r\n").encode("latin-1"))
        token = urllib.parse.parse_qs(url.query).get("token", [""])[0]
        self.answer(token, url.query)

    def answer(self, token, query):
        if token.startswith("echo:"):
            return self.send(200, ('{"char":"%s %s' % (token, query)).encode())
        m = re.fullmatch(r"status-(\d{3})(-endless)?", token)
        if m and m.group(2):
            self.head(int(m.group(1)), [("Content-Type", "application/json")])
            return self.trickle(lambda: b"x")
        if m:
            return self.send(int(m.group(1)), b'{"error":"scenario"}')
        if token == "empty":
            return self.send(200, b"")
        if token == "level-string":
            return self.send(200, b'{"ok":true,"char":"Ari","level":"12"}')
        if token == "trailing":
            return self.send(200, EXAMPLE + b' {"ok":false} and then \xff not json')
        m = re.fullmatch(r"redirect-(\d+)", token)
        if m and int(m.group(1)) > 0:
            return self.redirect(int(m.group(1)))
        m = re.fullmatch(r"slow-redirect-(\d+)", token)
        if m:
            time.sleep(SLOW_HOP_SECONDS)
            hops = int(m.group(1))
            if hops == 0:
                return self.send(200, EXAMPLE)
            return self.send(302, b"moving\n", extra=[("Location", "/api/me?token=slow-redirect-%d" % (hops - 1))],
                             content_type="text/plain")
        m = re.fullmatch(r"goto-(.+)", token)
        if m and m.group(1) in served_ports:
            target = "https://localhost:%d/api/me?token=any" % served_ports[m.group(1)]
            return self.send(302, b"moving\n", extra=[("Location", target)], content_type="text/plain")
        if token == "redirect-http" and "plain-http" in served_ports:
            target = "http://localhost:%d/api/me?token=any" % served_ports["plain-http"]
            return self.send(302, b"moving\n", extra=[("Location", target)], content_type="text/plain")
        if token == "unresolvable-host":
            target = "https://%s.invalid/api/me?token=%s" % (token, token)
            return self.send(302, b"moving\n", extra=[("Location", target)], content_type="text/plain")
        m = re.fullmatch(r"size-(\d+)(-unannounced)?", token)
        if m:
            return self.send(200, sized_body(int(m.group(1))), announce=not m.group(2))
        if token == "endless":
            self.head(200, [("Content-Type", "application/json")])
            return self.flood()
        if token == "silent":
            self.connection.settimeout(SLOW_LIMIT_SECONDS)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            return
        if token == "trickle-head":
            text = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(EXAMPLE), EXAMPLE)
            return self.trickle(iter([text[i:i + 1] for i in range(len(text))]).__next__)
        if token.startswith("live"):
            try:
                with open(os.path.join(served_folder, "live-mode"), encoding="utf-8") as f:
                    mode = f.read().strip()
            except OSError:
                mode = ""
            if mode and not mode.startswith("live"):
                return self.answer(mode, query)
            try:
                with open(os.path.join(served_folder, "live.json"), "rb") as f:
                    return self.send(200, f.read())
            except OSError:
                return self.send(503, b'{"error":"no live status yet"}')
        if token == "broken-json":
            return self.send(200, b'{"ok":true,"char":"Ari","lev')
        if token == "demo":
            return self.send(200, demo_status())
        if token == "trickle-body":
            self.head(200, [("Content-Type", "application/json"), ("Content-Length", "100000")])
            return self.trickle(lambda: b" ")
        return self.send(200, EXAMPLE)

    def redirect(self, hops):
        target = "/api/me?token=redirect-%d" % (hops - 1)
        form = hops % 3
        if form == 1:
            target = "https://%s%s" % (self.headers.get("Host", "localhost"), target)
        elif form == 2:
            target = target[len("/api/"):]  # relative to /api/
        self.send(REDIRECT_CODES[hops % len(REDIRECT_CODES)], b"moving\n",
                  extra=[("Location", target)], content_type="text/plain")

    def head(self, status, headers):
        lines = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("Scenario",))[0]),
                 "Connection: close"] + ["%s: %s" % h for h in headers]
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        self.wfile.flush()

    def send(self, status, body, announce=True, extra=(), content_type="application/json"):
        headers = [("Content-Type", content_type), *extra]
        if announce:
            headers.append(("Content-Length", str(len(body))))
        self.head(status, headers)
        self.wfile.write(body)

    def trickle(self, next_byte):
        """Writes one byte a second until the client leaves or the bytes run out."""
        end = time.monotonic() + SLOW_LIMIT_SECONDS
        try:
            while time.monotonic() < end:
                self.wfile.write(next_byte())
                self.wfile.flush()
                time.sleep(1)
        except (OSError, StopIteration):
            pass

    def flood(self):
        """Writes up to 256 MiB as fast as the client reads."""
        chunk = b" " * 65536
        try:
            for _ in range(4096):
                self.wfile.write(chunk)
        except OSError:
            pass


def demo_status():
    global demo_requests
    with demo_lock:
        n = demo_requests
        demo_requests += 1
    level = 12 + n // 2
    where = n % len(DEMO_MAPS)
    body = {"ok": True, "char": "아리", "level": level, "online": True,
            "map_name_ko": DEMO_MAPS[where], "map_name_ja": DEMO_MAPS_JA[where]}
    return json.dumps(body, ensure_ascii=False).encode()


def sized_body(size):
    prefix, suffix = b'{"ok":true,"char":"Ari","level":12,"pad":"', b'"}'
    return prefix + b"x" * max(0, size - len(prefix) - len(suffix)) + suffix


# --- serving ------------------------------------------------------------------------------------

class TLSServer(ThreadingHTTPServer):
    """Serves HTTPS with `context`, answering with `handler` (Handler or a class derived from it);
    `once`, when set, is the context of the next connection only (then it is cleared)."""
    daemon_threads = True
    block_on_close = False

    def __init__(self, port, context, handler=None):
        self.context = context
        self.once = None
        super().__init__(("127.0.0.1", port), handler or Handler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)  # without the slow host name look-up
        self.server_name, self.server_port = "localhost", self.server_address[1]

    def finish_request(self, request, client_address):
        # The TLS handshake happens on the connection's own thread so that a slow client holds up
        # no one else.
        request.settimeout(Handler.timeout)
        context, self.once = self.once or self.context, None
        try:
            tls = context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as e:
            sys.stderr.write("handshake with %s failed: %s\n" % (client_address, e))
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except OSError:
            pass
        finally:
            tls.close()


class RawServer(socketserver.ThreadingTCPServer):
    """A listener for one of RAW_LISTENERS: each connection is handled by `handle(server, socket)`."""
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, port, handle, context=None):
        self.handle, self.context = handle, context
        super().__init__(("127.0.0.1", port), socketserver.BaseRequestHandler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_port = self.server_address[1]

    def finish_request(self, request, client_address):
        try:
            self.handle(self, request)
        except OSError:
            pass


def hold(server, connection):
    """Keeps the connection open without reading or writing until the client leaves."""
    end = time.monotonic() + SLOW_LIMIT_SECONDS
    try:
        while time.monotonic() < end:
            connection.settimeout(max(0.01, end - time.monotonic()))
            if not connection.recv(1, socket.MSG_PEEK):  # nothing is consumed: the bytes stay unread
                return
            time.sleep(1)
    except OSError:
        pass


def trickle_handshake(server, connection):
    """Answers the client's hello with the server's handshake bytes one a second."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = server.context.wrap_bio(incoming, outgoing, server_side=True)
    connection.settimeout(Handler.timeout)
    end = time.monotonic() + SLOW_LIMIT_SECONDS
    pending = b""
    while time.monotonic() < end:
        if not pending:
            data = connection.recv(65536)
            if not data:
                return
            incoming.write(data)
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            pending = outgoing.read()
            continue
        connection.sendall(pending[:1])
        pending = pending[1:]
        time.sleep(1)


def count_plain(server, connection):
    """Counts the connection, then answers one plain HTTP request."""
    global plain_connections
    with recorded_lock:
        plain_connections += 1
    connection.settimeout(Handler.timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk or data + chunk < b"A":  # ended, or not plain text (a TLS hello): hang up
            return
        data += chunk
    connection.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (len(EXAMPLE), EXAMPLE))


def tls_context(folder, listener):
    """The server side of TLS for `listener` (one of LISTENERS), from the certificates in folder."""
    cert = LISTENERS[listener]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, cert + ".pem"), os.path.join(folder, cert + ".key"))
    return context


def serve(folder, ports, lifetime):
    global served_folder
    served_folder = folder
    servers = {}
    contexts = {}
    for name in LISTENERS:
        context = contexts[name] = tls_context(folder, name)
        servers[name] = TLSServer(ports.get(name, 0), context)
    servers["stall-accept"] = RawServer(ports.get("stall-accept", 0), hold)
    servers["stall-tls"] = RawServer(ports.get("stall-tls", 0), trickle_handshake, contexts["trusted"])
    servers["plain-http"] = RawServer(ports.get("plain-http", 0), count_plain)
    served_ports.update((n, s.server_port) for n, s in servers.items())
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    pid_file, ports_file = os.path.join(folder, "pid"), os.path.join(folder, "ports")
    write_atomically(pid_file, "%d\n" % os.getpid())
    write_atomically(ports_file, "".join("%s=%d\n" % (n, s.server_port) for n, s in servers.items()))
    sys.stderr.write("serving %s\n" % {n: s.server_port for n, s in servers.items()})
    sys.stderr.flush()
    end = time.monotonic() + lifetime
    # Ends at the lifetime, or when the pid file no longer names this process (stopped, restarted).
    while time.monotonic() < end and read_pid(folder) == os.getpid():
        time.sleep(0.5)
    for server in servers.values():
        server.shutdown()


def write_atomically(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def read_pid(folder):
    try:
        with open(os.path.join(folder, "pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def running_server(pid):
    """True while `pid` is a live (not zombie) process running this script."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if os.path.basename(__file__).encode() not in f.read():
                return False
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop(folder):
    pid = read_pid(folder)
    for name in ("pid", "ports"):
        try:
            os.remove(os.path.join(folder, name))
        except FileNotFoundError:
            pass
    if pid is None or not running_server(pid):
        return
    os.kill(pid, signal.SIGTERM)
    end = time.monotonic() + 5
    while running_server(pid) and time.monotonic() < end:
        time.sleep(0.05)
    if running_server(pid):
        os.kill(pid, signal.SIGKILL)


def start(folder, ports, lifetime):
    stop(folder)
    log = os.path.join(folder, "server.log")
    child = os.fork()
    if child == 0:
        os.setsid()
        null = os.open(os.devnull, os.O_RDONLY)
        out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(null, 0)
        os.dup2(out, 1)
        os.dup2(out, 2)
        try:
            serve(folder, ports, lifetime)
        finally:
            os._exit(0)
    end = time.monotonic() + 15
    ports_file = os.path.join(folder, "ports")
    while time.monotonic() < end:
        if os.waitpid(child, os.WNOHANG)[0] != 0:
            break
        if os.path.exists(ports_file):
            with open(ports_file) as f:
                sys.stdout.write(f.read())
            return 0
        time.sleep(0.05)
    sys.stderr.write("the status service did not start; its log:\n")
    with open(log) as f:
        sys.stderr.write(f.read())
    return 1


def parse_ports(items):
    ports = {}
    for item in items or []:
        name, _, port = item.partition("=")
        if (name not in LISTENERS and name not in RAW_LISTENERS) or not port.isdigit():
            raise SystemExit("--port takes NAME=PORT with NAME one of %s"
                             % ", ".join([*LISTENERS, *RAW_LISTENERS]))
        ports[name] = int(port)
    return ports


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["certs", "start", "stop", "serve"])
    parser.add_argument("folder")
    parser.add_argument("--port", action="append", metavar="NAME=PORT")
    parser.add_argument("--lifetime", type=float, default=1800, help="seconds before the server stops by itself")
    args = parser.parse_args()
    folder = os.path.abspath(args.folder)
    if args.command == "certs":
        certs(folder)
    elif args.command == "start":
        return start(folder, parse_ports(args.port), args.lifetime)
    elif args.command == "stop":
        stop(folder)
    else:
        serve(folder, parse_ports(args.port), args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
