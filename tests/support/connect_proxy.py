#!/usr/bin/env python3
"""A small HTTP proxy that only tunnels (CONNECT), for tests of clients that find their proxy in
the environment (https_proxy).

  connect_proxy.py --map HOST=PORT [--map ...] [--port PORT] [--ask-credentials]

Listens on 127.0.0.1 (port 0 picks a free one) and prints "listening on PORT" once ready. A
CONNECT to HOST (any port) is tunnelled to 127.0.0.1:PORT of its --map, so a host name that no
resolver knows is reachable through the proxy alone; a CONNECT to any other host gets 502, any
other method 405. With --ask-credentials every CONNECT gets 407 (Proxy-Authenticate: Basic), as
from a proxy that wants a password. Each request is printed as one line when it arrives
("CONNECT HOST:PORT -> 127.0.0.1:PORT", or with the status it was refused with), and each tunnel
when it ends with the bytes it carried; a client's own proxy credentials are never printed.
"""

import argparse
import socket
import socketserver
import sys
import threading

HEAD_LIMIT = 16384
TIMEOUT_SECONDS = 60


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def read_head(connection):
    """The request head up to its empty line, or None when the client sent none."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk or len(data) > HEAD_LIMIT:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def refuse(connection, status, reason, extra=""):
    connection.sendall(("HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n"
                        % (status, reason, extra)).encode("latin-1"))


def pump(source, sink, counts, key):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
            counts[key] += len(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(TIMEOUT_SECONDS)
        head = read_head(client)
        if head is None:
            return
        method, _, rest = head.split("\r\n", 1)[0].partition(" ")
        target = rest.split(" ", 1)[0]
        if method != "CONNECT":
            say("%s %s refused: 405" % (method, target))
            return refuse(client, 405, "Method Not Allowed")
        host, _, port = target.rpartition(":")
        if self.server.ask_credentials:
            say("CONNECT %s refused: 407" % target)
            return refuse(client, 407, "Proxy Authentication Required",
                          'Proxy-Authenticate: Basic realm="test proxy"\r\n')
        local = self.server.hosts.get(host.lower())
        if local is None or not port.isdigit():
            say("CONNECT %s refused: 502" % target)
            return refuse(client, 502, "Bad Gateway")
        try:
            upstream = socket.create_connection(("127.0.0.1", local), timeout=10)
        except OSError as e:
            say("CONNECT %s refused: 502 (%s)" % (target, e))
            return refuse(client, 502, "Bad Gateway")
        say("CONNECT %s -> 127.0.0.1:%d" % (target, local))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        upstream.settimeout(TIMEOUT_SECONDS)
        counts = {"up": 0, "down": 0}
        back = threading.Thread(target=pump, args=(upstream, client, counts, "down"), daemon=True)
        back.start()
        pump(client, upstream, counts, "up")
        back.join(TIMEOUT_SECONDS)
        upstream.close()
        say("tunnel to %s closed: %d bytes up, %d bytes down" % (target, counts["up"], counts["down"]))


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--map", action="append", default=[], metavar="HOST=PORT")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ask-credentials", action="store_true")
    args = parser.parse_args()
    hosts = {}
    for entry in args.map:
        host, _, port = entry.partition("=")
        if not host or not port.isdigit():
            parser.error("--map takes HOST=PORT")
        hosts[host.lower()] = int(port)
    server = Proxy(("127.0.0.1", args.port), Handler)
    server.hosts, server.ask_credentials = hosts, args.ask_credentials
    say("listening on %d" % server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
