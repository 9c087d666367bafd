"""A raw HTTP/1.x client: it sends exactly the bytes a test gives and parses
the reply exactly as it arrives (status line, header lines in order with
their case, framing), so tests see what a client sees on the wire."""

import socket
import time
from dataclasses import dataclass, field


@dataclass
class Response:
    version: str
    status: int
    reason: str
    headers: list  # (name, value) in wire order, name case kept
    raw_head: bytes
    body: bytes = b""
    body_len: int = 0
    # "length" (Content-Length), "chunked", "close" (read to end) or "none"
    framing: str = "none"
    # The body ended by its own framing: the declared length arrived, or the
    # terminating chunk did; always True for "close" and "none".
    complete: bool = True
    trailers: list = field(default_factory=list)
    interim: list = field(default_factory=list)  # 1xx answers before this one

    def header(self, name, default=None):
        values = self.header_values(name)
        return values[0] if values else default

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def names(self):
        return [n for n, _ in self.headers]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def __str__(self):
        return f"{self.raw_head.decode('latin-1')}{self.body[:300]!r}{'...' if self.body_len > 300 else ''}"


def build_request(method, target, host=None, headers=(), body=None, version="HTTP/1.1",
                  chunked=False):
    """The bytes of one request. Host is sent first when given. A bytes body
    gets Content-Length unless `headers` frame it already, or chunked coding
    when `chunked` is set."""
    lines = [f"{method} {target} {version}"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += [f"{n}: {v}" for n, v in headers]
    names = {n.lower() for n, _ in headers}
    payload = b""
    if body is not None:
        if chunked:
            if "transfer-encoding" not in names:
                lines.append("Transfer-Encoding: chunked")
            payload = (b"%x\r\n" % len(body) + body + b"\r\n" if body else b"") + b"0\r\n\r\n"
        else:
            if "content-length" not in names and "transfer-encoding" not in names:
                lines.append(f"Content-Length: {len(body)}")
            payload = body
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + payload


class Connection:
    def __init__(self, port, host="127.0.0.1", timeout=15.0):
        self.port = port
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = bytearray()
        self.eof = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, **kw):
        self.send(build_request(method, target, **kw))

    # -- reading ---------------------------------------------------------
    def _fill(self):
        try:
            data = self.sock.recv(262144)
        except socket.timeout:
            raise AssertionError(
                f"no data from the proxy within {self.timeout}s; unparsed so far: {bytes(self.buf[:300])!r}")
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
        self.buf += data
        return bool(data)

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return line
            if not self._fill():
                return None

    def read_head(self):
        """Status line and header lines of the next answer (1xx included)."""
        status_line = self._line()
        assert status_line is not None, "connection closed before a status line arrived"
        version, code, reason = (status_line.decode("latin-1").split(" ", 2) + [""])[:3]
        raw, headers = [status_line], []
        while True:
            line = self._line()
            assert line is not None, f"connection closed inside the header block after {raw!r}"
            raw.append(line)
            if line == b"":
                break
            name, sep, value = line.decode("latin-1").partition(":")
            assert sep, f"header line without a colon: {line!r}"
            headers.append((name, value.strip(" \t")))
        return Response(version, int(code), reason, headers, b"\r\n".join(raw) + b"\r\n")

    def read_response(self, method="GET", sink=None):
        """The next final answer with its body. `sink` takes the body in
        pieces instead of keeping it (for large bodies)."""
        interim = []
        while True:
            resp = self.read_head()
            if 100 <= resp.status < 200 and resp.status != 101:
                interim.append(resp)
                continue
            break
        resp.interim = interim
        parts = []
        keep = sink or parts.append

        def take(data):
            resp.body_len += len(data)
            keep(data)

        te = ",".join(resp.header_values("Transfer-Encoding")).lower()
        if method == "HEAD" or resp.status in (204, 304):
            resp.framing = "none"
        elif "chunked" in te:
            resp.framing = "chunked"
            resp.complete = self._read_chunked(resp, take)
        elif resp.header("Content-Length") is not None:
            resp.framing = "length"
            resp.complete = self._read_exact(int(resp.header("Content-Length")), take)
        else:
            resp.framing = "close"
            self._read_to_close(take)
        if sink is None:
            resp.body = b"".join(parts)
        return resp

    def _read_exact(self, n, take):
        while n > 0:
            if not self.buf and not self._fill():
                return False
            part = bytes(self.buf[:n])
            del self.buf[:len(part)]
            take(part)
            n -= len(part)
        return True

    def _read_chunked(self, resp, take):
        while True:
            line = self._line()
            if line is None:
                return False
            size = int(line.split(b";")[0].strip(), 16)
            if size == 0:
                while True:
                    t = self._line()
                    if t is None:
                        return False
                    if t == b"":
                        return True
                    name, _, value = t.decode("latin-1").partition(":")
                    resp.trailers.append((name, value.strip()))
            if not self._read_exact(size, take):
                return False
            if self._line() != b"":
                return False

    def _read_to_close(self, take):
        while True:
            if self.buf:
                take(bytes(self.buf))
                self.buf.clear()
            if not self._fill():
                return

    def read_some(self, n):
        """Up to n raw bytes (for reading part of a body by hand)."""
        if not self.buf:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:len(out)]
        return out

    def closed_by_peer(self, timeout=5.0):
        """True when the proxy closes the connection within `timeout` and
        sends nothing more before that."""
        if self.buf:
            return False
        if self.eof:
            return True
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        finally:
            self.sock.settimeout(self.timeout)
        self.buf += data
        return not data


def exchange(port, method, target, *, read_method=None, timeout=15.0, **kw):
    """One request on a fresh connection; the parsed answer."""
    with Connection(port, timeout=timeout) as c:
        c.request(method, target, **kw)
        return c.read_response(read_method or method)


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
