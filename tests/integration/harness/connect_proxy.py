"""A forward proxy on loopback, reached by the binary through HTTPS_PROXY /
HTTP_PROXY. It maps the requested "host:port" to a local address, so fixed
upstream names (registry-1.docker.io:443, a token service) land on the
tests' own servers without touching name resolution.

CONNECT opens a tunnel. An absolute-form request (plain-http proxying) is
passed on unchanged to the mapped address, and the connection then becomes a
tunnel to it, which is enough for the single-upstream traffic of a test."""

import socket
import threading
from urllib.parse import urlsplit


class ConnectProxy:
    def __init__(self, routes=None):
        self.routes = dict(routes or {})  # "host:port" -> (ip, port)
        self.connects = []  # CONNECT targets, in order of arrival
        self.requests = []  # (request line, [(name, value)]) of every request head
        self._lock = threading.Lock()
        self._socks = set()
        self._stop = False
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def map(self, authority, address):
        self.routes[authority] = address

    def close(self):
        self._stop = True
        self._listener.close()
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept_loop(self):
        while not self._stop:
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._socks.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            buf = b""
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, _, rest = buf.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            headers = [(n, v.strip()) for n, _, v in (line.partition(":") for line in lines[1:])]
            method, target = (lines[0].split(" ") + ["", ""])[:2]
            with self._lock:
                self.requests.append((lines[0], headers))
            if method == "CONNECT":
                with self._lock:
                    self.connects.append(target)
                authority, first = target, rest
            else:
                parts = urlsplit(target)
                authority = f"{parts.hostname}:{parts.port or 80}"
                first = head + b"\r\n\r\n" + rest
            address = self.routes.get(authority)
            if address is None:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            try:
                out = socket.create_connection(address, timeout=10)
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            out.settimeout(None)
            with self._lock:
                self._socks.add(out)
            if method == "CONNECT":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if first:
                out.sendall(first)
            t = threading.Thread(target=_pipe, args=(out, conn), daemon=True)
            t.start()
            _pipe(conn, out)
            t.join()
            out.close()
        except OSError:
            pass
        finally:
            conn.close()


def _pipe(src, dst):
    try:
        while True:
            data = src.recv(262144)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
