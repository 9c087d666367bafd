#!/usr/bin/python3
"""A forward proxy that only knows CONNECT, and only to a fixed set of names.

The proxy under test reaches "Docker Hub" through HTTPS_PROXY pointing here:
each --map NAME:PORT=ADDR:PORT sends a tunnel for a public name to a local
stand-in whose certificate carries that name. Any other target is refused
with 403, so nothing in the world can leak to a real network, and a target
that should not have come through a proxy at all shows up in the --log file.
"""

import argparse
import json
import select
import socket
import sys
import threading


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True, help="host:port")
    p.add_argument("--map", action="append", default=[], help="name:port=host:port")
    p.add_argument("--log", required=True)
    return p.parse_args()


class Proxy:
    def __init__(self, args):
        self.routes = {}
        for m in args.map:
            src, _, dst = m.partition("=")
            host, _, port = dst.rpartition(":")
            self.routes[src.lower()] = (host, int(port))
        self.log_path = args.log
        self.lock = threading.Lock()

    def record(self, entry):
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")

    def handle(self, conn):
        conn.settimeout(30)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
                if len(head) > 65536:
                    return
            head, _, rest = head.partition(b"\r\n\r\n")
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = request_line.split()
            if len(parts) != 3 or parts[0] != "CONNECT":
                self.record({"request": request_line, "status": 405})
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            target = parts[1].lower()
            dest = self.routes.get(target)
            if dest is None:
                self.record({"target": target, "status": 403})
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            try:
                upstream = socket.create_connection(dest, timeout=10)
            except OSError as e:
                self.record({"target": target, "status": 502, "error": str(e)})
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            self.record({"target": target, "status": 200})
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            with upstream:
                if rest:
                    upstream.sendall(rest)
                self.pump(conn, upstream)
        except OSError as e:
            sys.stderr.write(f"connection failed: {e}\n")
        finally:
            conn.close()

    @staticmethod
    def pump(a, b):
        # Idle connections may sit in the proxy's pool for a while; only a
        # close from either side ends the tunnel.
        a.settimeout(None)
        b.settimeout(None)
        peers = {a: b, b: a}
        while True:
            readable, _, _ = select.select(list(peers), [], [], 300)
            if not readable:
                return
            for s in readable:
                data = s.recv(262144)
                if not data:
                    return
                peers[s].sendall(data)


def main():
    args = parse_args()
    proxy = Proxy(args)
    host, _, port = args.listen.rpartition(":")
    listener = socket.create_server((host, int(port)), backlog=64)
    sys.stderr.write(f"CONNECT proxy listening on {args.listen}\n")
    sys.stderr.flush()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=proxy.handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
