"""Upstream servers that record every request exactly as it arrived and answer
from a per-test script.

`Upstream()` speaks plain HTTP/1.1. `Upstream(tls=context)` speaks TLS and,
when the context offers ALPN "h2" and the peer takes it, HTTP/2 (python3-h2);
otherwise HTTP/1.1 over TLS. Each connection is served on a thread of its own.
"""

import gzip
import hashlib
import http
import itertools
import queue
import select
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional, Union

import h2.config
import h2.connection
import h2.errors
import h2.events

# Bodies above this size are only counted and hashed, not kept.
KEEP_BODY_LIMIT = 16 << 20
_NO_BODY_STATUSES = {204, 304}


class Recorded:
    """One request as the upstream received it."""

    def __init__(self, conn_id, version):
        self.conn_id = conn_id
        self.version = version  # "HTTP/1.1", "HTTP/1.0" or "HTTP/2"
        self.request_line = ""
        self.method = ""
        self.target = ""
        self.headers = []  # (name, value), order and name case as received
        self.pseudo = {}  # HTTP/2 pseudo-headers
        self.chunked = False
        self.content_length = None  # the Content-Length text, if any
        self.trailers = []
        self.complete = False  # the body ended by its own framing
        self.reset = False  # HTTP/2 stream reset by the peer
        self.done = threading.Event()  # body ended or broke off
        self.body_len = 0
        self._body = bytearray()
        self._hash = hashlib.sha256()
        # The reply, as far as it was written.
        self.reply_sent = 0
        self.reply_aborted = False  # the peer went away while we wrote
        self.reply_done = threading.Event()
        self._reply_hash = hashlib.sha256()

    def add_body(self, data):
        self.body_len += len(data)
        self._hash.update(data)
        if self.body_len <= KEEP_BODY_LIMIT:
            self._body += data

    @property
    def body(self):
        assert self.body_len <= KEEP_BODY_LIMIT, "body too large to keep; use body_sha256"
        return bytes(self._body)

    @property
    def body_sha256(self):
        return self._hash.hexdigest()

    @property
    def reply_sha256(self):
        return self._reply_hash.hexdigest()

    def header(self, name, default=None):
        values = self.header_values(name)
        return values[0] if values else default

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def names(self):
        return [n for n, _ in self.headers]

    def __repr__(self):
        return f"<Recorded {self.request_line!r} {self.headers!r} body={self.body_len}B>"


@dataclass
class Reply:
    """A scripted answer.

    framing: "length" (adds Content-Length unless the headers carry one),
    "chunked" (adds Transfer-Encoding: chunked unless present), "close" (no
    framing header; the body ends with the connection). Over HTTP/2 only
    "length" adds anything (content-length).
    body: bytes, or a zero-argument callable giving an iterable of byte
    chunks (then `length` is needed for "length" framing).
    """

    status: int = 200
    headers: list = field(default_factory=list)
    body: Union[bytes, Callable[[], Iterable[bytes]]] = b""
    framing: str = "length"
    length: Optional[int] = None
    reason: Optional[str] = None
    gzip: bool = False
    break_after: Optional[int] = None  # cut the connection after this many body bytes
    delay: float = 0.0  # seconds to wait before the status line
    raw: Optional[bytes] = None  # HTTP/1 only: send these bytes instead, then close

    def prepare(self):
        """(headers, chunk iterator, total length or None)."""
        headers = list(self.headers)
        if callable(self.body):
            chunks, total = iter(self.body()), self.length
        else:
            data = gzip.compress(self.body, mtime=0) if self.gzip else self.body
            chunks = (data[i:i + 65536] for i in range(0, len(data), 65536))
            total = len(data)
        if self.gzip and not _has(headers, "Content-Encoding"):
            headers.append(("Content-Encoding", "gzip"))
        return headers, chunks, total

    def reason_phrase(self):
        if self.reason is not None:
            return self.reason
        try:
            return http.HTTPStatus(self.status).phrase
        except ValueError:
            return "Unknown"


def _has(headers, name):
    return any(n.lower() == name.lower() for n, _ in headers)


Handler = Callable[[Recorded], Reply]


class _Reader:
    """Buffered reads from a socket; EOFError when the peer has closed."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def _fill(self):
        data = self.sock.recv(262144)
        if not data:
            raise EOFError
        self.buf += data

    def until(self, delim, limit=1 << 20):
        start = 0
        while True:
            i = self.buf.find(delim, start)
            if i >= 0:
                out = bytes(self.buf[:i + len(delim)])
                del self.buf[:i + len(delim)]
                return out
            start = max(0, len(self.buf) - len(delim) + 1)
            if len(self.buf) > limit:
                raise ValueError("line too long")
            self._fill()

    def some(self, n):
        if not self.buf:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def exact(self, n, sink):
        while n > 0:
            part = self.some(min(n, 262144))
            sink(part)
            n -= len(part)


class Upstream:
    """Threaded test server; see the module docstring."""

    def __init__(self, tls: Optional[ssl.SSLContext] = None, handler: Optional[Handler] = None,
                 host="127.0.0.1"):
        self.tls = tls
        self.handler = handler or (lambda rec: Reply(200, [("Content-Type", "text/plain")], b"ok"))
        # What to do with "Expect: 100-continue": "continue" sends the interim
        # answer, "silent" just waits for the body, "final" answers at once
        # without reading the body.
        self.expect = "continue"
        self.requests: list[Recorded] = []
        self.connections = 0
        self.tls_failures = 0
        self.protocols = []  # ALPN result per connection
        self._cond = threading.Condition()
        self._conns = set()
        self._ids = itertools.count(1)
        self._stop = False
        self._listener = socket.create_server((host, 0), backlog=128)
        self._listener.settimeout(0.2)
        self.host = host
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True).start()

    # -- script ----------------------------------------------------------
    def respond(self, reply: Union[Reply, Handler]):
        """Answer every request with `reply`, or with what `reply(rec)` returns."""
        self.handler = reply if callable(reply) else (lambda rec: reply)

    def wait_requests(self, n=1, timeout=15.0, done=True):
        """The first n requests, once they have arrived (and their bodies ended)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < n:
                left = deadline - time.monotonic()
                assert left > 0, (
                    f"upstream on port {self.port} got {len(self.requests)} request(s), expected {n}: "
                    f"{self.requests!r}")
                self._cond.wait(left)
            got = self.requests[:n]
        if done:
            for rec in got:
                assert rec.done.wait(max(0.0, deadline - time.monotonic())), (
                    f"body of {rec.request_line!r} never ended at the upstream")
        return got

    def only_request(self, timeout=15.0):
        rec, = self.wait_requests(1, timeout)
        time.sleep(0.05)
        assert len(self.requests) == 1, f"upstream expected one request, got {self.requests!r}"
        return rec

    def close(self):
        self._stop = True
        self._listener.close()
        with self._cond:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    # -- serving ---------------------------------------------------------
    def _accept_loop(self):
        while not self._stop:
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.connections += 1
                self._conns.add(conn)
            threading.Thread(target=self._serve, args=(conn, next(self._ids)), daemon=True).start()

    def _record(self, rec):
        with self._cond:
            self.requests.append(rec)
            self._cond.notify_all()

    def _serve(self, conn, conn_id):
        sock = conn
        try:
            if self.tls is not None:
                conn.settimeout(10)
                try:
                    sock = self.tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    self.tls_failures += 1
                    return
                with self._cond:
                    self._conns.add(sock)
                sock.settimeout(None)
                self.protocols.append(sock.selected_alpn_protocol())
                if sock.selected_alpn_protocol() == "h2":
                    _H2Session(self, sock, conn_id).run()
                    return
            sock.settimeout(None)
            self._serve_http1(sock, conn_id)
        except (EOFError, OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _serve_http1(self, sock, conn_id):
        reader = _Reader(sock)
        while True:
            head = reader.until(b"\r\n\r\n")
            lines = head[:-4].decode("latin-1").split("\r\n")
            rec = Recorded(conn_id, "HTTP/1.1")
            rec.request_line = lines[0]
            rec.method, rec.target, rec.version = (lines[0].split(" ", 2) + ["", ""])[:3]
            for line in lines[1:]:
                name, _, value = line.partition(":")
                rec.headers.append((name, value.strip(" \t")))
            te = ",".join(rec.header_values("Transfer-Encoding")).lower()
            rec.chunked = "chunked" in te
            rec.content_length = rec.header("Content-Length")
            has_body = rec.chunked or int(rec.content_length or 0) > 0
            self._record(rec)

            expect = (rec.header("Expect") or "").lower() == "100-continue"
            if expect and has_body and self.expect == "final":
                rec.done.set()
                self._send_http1(sock, rec, self.handler(rec))
                return
            if expect and has_body and self.expect == "continue":
                sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            try:
                if rec.chunked:
                    self._read_chunked(reader, rec)
                elif has_body:
                    reader.exact(int(rec.content_length), rec.add_body)
                rec.complete = True
            finally:
                rec.done.set()

            reply = self.handler(rec)
            keep = self._send_http1(sock, rec, reply)
            conn_hdr = (rec.header("Connection") or "").lower()
            if not keep or "close" in conn_hdr or rec.version == "HTTP/1.0":
                return

    @staticmethod
    def _read_chunked(reader, rec):
        while True:
            size_line = reader.until(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while True:
                    line = reader.until(b"\r\n")
                    if line == b"\r\n":
                        return
                    name, _, value = line[:-2].decode("latin-1").partition(":")
                    rec.trailers.append((name, value.strip()))
            reader.exact(size, rec.add_body)
            if reader.until(b"\r\n") != b"\r\n":
                raise ValueError("chunk not followed by CRLF")

    def _send_http1(self, sock, rec, reply):
        """Writes the reply; True when the connection may carry another request."""
        if reply.delay:
            time.sleep(reply.delay)
        if reply.raw is not None:
            try:
                sock.sendall(reply.raw)
            except OSError:
                pass
            _cut(sock)
            rec.reply_done.set()
            return False
        headers, chunks, total = reply.prepare()
        bodiless = reply.status in _NO_BODY_STATUSES
        if reply.framing == "length" and not bodiless and not _has(headers, "Content-Length"):
            assert total is not None, "a streamed body with length framing needs Reply.length"
            headers.append(("Content-Length", str(total)))
        if reply.framing == "chunked" and not bodiless and not _has(headers, "Transfer-Encoding"):
            headers.append(("Transfer-Encoding", "chunked"))
        head = f"HTTP/1.1 {reply.status} {reply.reason_phrase()}\r\n"
        head += "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        chunked = reply.framing == "chunked"
        try:
            sock.sendall(head.encode("latin-1"))
            if rec.method == "HEAD" or bodiless:
                return reply.framing != "close" and reply.break_after is None
            for chunk in chunks:
                if reply.break_after is not None and rec.reply_sent + len(chunk) >= reply.break_after:
                    chunk = chunk[:reply.break_after - rec.reply_sent]
                    self._write_body(sock, rec, chunk, chunked)
                    _cut(sock)
                    return False
                self._write_body(sock, rec, chunk, chunked)
            if chunked:
                sock.sendall(b"0\r\n\r\n")
            return reply.framing != "close"
        except (OSError, ssl.SSLError):
            rec.reply_aborted = True
            return False
        finally:
            rec.reply_done.set()

    @staticmethod
    def _write_body(sock, rec, chunk, chunked):
        if not chunk:
            return
        if chunked:
            sock.sendall(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
        else:
            sock.sendall(chunk)
        rec.reply_sent += len(chunk)
        rec._reply_hash.update(chunk)


def _cut(sock):
    """End the TCP connection at once, without any TLS close_notify."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class _H2Session:
    """One HTTP/2 connection, served by a single thread: it reads frames,
    records requests, and pushes reply bodies as flow control allows."""

    def __init__(self, server, sock, conn_id):
        self.server = server
        self.sock = sock
        self.conn_id = conn_id
        config = h2.config.H2Configuration(
            client_side=False, header_encoding=None,
            validate_inbound_headers=False, normalize_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.streams = {}
        self.outgoing = {}  # stream id -> [chunk iterator, pending bytes, reply, rec]

    def run(self):
        try:
            self._run()
        finally:
            # Whatever was still in flight ended with the connection.
            for rec in self.streams.values():
                rec.done.set()
            for producer, _, _, rec in self.outgoing.values():
                producer.cancel()
                rec.reply_aborted = True
                rec.reply_done.set()

    def _run(self):
        # Non-blocking both ways, so that frames from the peer (a reset, a
        # window update) are read even while our own output is stuck.
        self.sock.setblocking(False)
        self.outbuf = bytearray()
        writing = b""  # handed to send() unchanged until it goes, as OpenSSL wants
        self.conn.initiate_connection()
        while True:
            if len(self.outbuf) < (256 << 10):
                self._pump()
            self.outbuf += self.conn.data_to_send()
            if not writing and self.outbuf:
                writing = bytes(self.outbuf[:262144])
                del self.outbuf[:len(writing)]
            more = any(self.conn.local_flow_control_window(sid) > 0 and (out[1] or out[0].ready())
                       for sid, out in self.outgoing.items())
            idle = 0 if (more and len(self.outbuf) < (256 << 10)) else 0.05
            if self.sock.pending():
                readable, writable = True, bool(writing)
            else:
                r, w, _ = select.select([self.sock], [self.sock] if writing else [], [], idle)
                readable, writable = bool(r), bool(w)
            if readable:
                try:
                    data = self.sock.recv(262144)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    data = None
                if data == b"":
                    return
                for event in self.conn.receive_data(data or b""):
                    if self._on_event(event) is False:
                        self._drain(writing)
                        return
            if writable:
                try:
                    writing = writing[self.sock.send(writing):]
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass

    def _drain(self, writing):
        """Best effort to get the last frames out before the connection ends."""
        self.sock.settimeout(2)
        try:
            self.sock.sendall(writing + bytes(self.outbuf) + self.conn.data_to_send())
        except OSError:
            pass

    def _on_event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            rec = Recorded(self.conn_id, "HTTP/2")
            for name, value in ev.headers:
                name, value = name.decode("latin-1"), value.decode("latin-1")
                if name.startswith(":"):
                    rec.pseudo[name] = value
                else:
                    rec.headers.append((name, value))
            rec.method, rec.target = rec.pseudo.get(":method", ""), rec.pseudo.get(":path", "")
            rec.request_line = f"{rec.method} {rec.target} HTTP/2"
            rec.content_length = rec.header("content-length")
            self.streams[ev.stream_id] = rec
            self.server._record(rec)
        elif isinstance(ev, h2.events.DataReceived):
            self.streams[ev.stream_id].add_body(ev.data)
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.TrailersReceived):
            self.streams[ev.stream_id].trailers = [
                (n.decode("latin-1"), v.decode("latin-1")) for n, v in ev.headers]
        elif isinstance(ev, h2.events.StreamEnded):
            rec = self.streams[ev.stream_id]
            rec.complete = True
            rec.done.set()
            self._start_reply(ev.stream_id, rec, self.server.handler(rec))
        elif isinstance(ev, h2.events.StreamReset):
            rec = self.streams.get(ev.stream_id)
            if rec is not None:
                rec.reset = True
                rec.done.set()
                if ev.stream_id in self.outgoing:
                    self.outgoing.pop(ev.stream_id)[0].cancel()
                    rec.reply_aborted = True
                    rec.reply_done.set()
        elif isinstance(ev, h2.events.ConnectionTerminated):
            return False
        return True

    def _start_reply(self, sid, rec, reply):
        if reply.delay:
            time.sleep(reply.delay)
        headers, chunks, total = reply.prepare()
        block = [(":status", str(reply.status))] + [(n.lower(), v) for n, v in headers]
        if reply.framing == "length" and not _has(headers, "content-length") and total is not None:
            block.append(("content-length", str(total)))
        bodiless = rec.method == "HEAD" or reply.status in _NO_BODY_STATUSES or total == 0
        self.conn.send_headers(sid, block, end_stream=bodiless)
        if bodiless:
            rec.reply_done.set()
        else:
            self.outgoing[sid] = [_Producer(chunks), b"", reply, rec]

    def _pump(self):
        for sid, out in list(self.outgoing.items()):
            it, pending, reply, rec = out
            budget = 1 << 20  # then go back to the socket
            while budget > 0:
                if reply.break_after is not None and rec.reply_sent >= reply.break_after:
                    self.conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
                    self.outgoing.pop(sid)[0].cancel()
                    rec.reply_done.set()
                    break
                window = self.conn.local_flow_control_window(sid)
                if window <= 0:
                    break
                if not pending:
                    pending = it.take()
                    if pending is _Producer.NOT_YET:
                        pending = b""
                        break
                    if pending is None:
                        self.conn.end_stream(sid)
                        del self.outgoing[sid]
                        rec.reply_done.set()
                        break
                    if reply.break_after is not None:
                        pending = pending[:reply.break_after - rec.reply_sent]
                n = min(window, len(pending), self.conn.max_outbound_frame_size)
                self.conn.send_data(sid, pending[:n])
                rec.reply_sent += n
                rec._reply_hash.update(pending[:n])
                pending = pending[n:]
                budget -= n
            if sid in self.outgoing:
                out[1] = pending


class _Producer:
    """Runs a reply body's chunk iterator on a thread of its own, so that a
    slow or gated body never holds up the HTTP/2 connection's other work."""

    NOT_YET = object()

    def __init__(self, chunks):
        self._queue = queue.Queue(maxsize=16)
        self._cancelled = threading.Event()
        threading.Thread(target=self._run, args=(iter(chunks),), daemon=True).start()

    def _run(self, chunks):
        for item in itertools.chain(chunks, [None]):
            while not self._cancelled.is_set():
                try:
                    self._queue.put(item, timeout=0.1)
                    break
                except queue.Full:
                    continue
            if self._cancelled.is_set():
                return

    def ready(self):
        return not self._queue.empty()

    def take(self):
        """The next chunk, None at the end, or NOT_YET."""
        try:
            return self._queue.get_nowait()
        except queue.Empty:
            return self.NOT_YET

    def cancel(self):
        self._cancelled.set()
