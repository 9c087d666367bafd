"""The HTTP server around the handler: which requests reach it, what the
server answers by itself, connection handling, and how every reply is
completed on the wire (Date, sniffed Content-Type, framing, HEAD)."""

import gzip
import re
import socket

import pytest

from harness.client import build_request, exchange, wait_until
from harness.upstream import Reply

NINE = ("GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE")
IMF_DATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                      r"Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT")


def nothing_upstream(spine, kind="plain"):
    assert spine.upstreams[kind].requests == [], (
        f"the upstream should have received nothing, got {spine.upstreams[kind].requests!r}")


@pytest.mark.parametrize("method,path", zip(NINE, ("/", "/a/", "/a/b", "/v2/x/", "/x", "/y/z/",
                                                   "/d", "/c", "/t")))
def test_nine_methods_reach_the_handler(spine, method, path):
    resp = spine.send("plain", method, path)
    assert resp.status == 200, f"{method} {path} should be forwarded; got\n{resp}"
    rec = spine.received("plain")
    assert (rec.method, rec.target) == (method, path)


@pytest.mark.parametrize("method,target", [
    ("get", "/x"), ("Post", "/x"), ("PROPFIND", "/x"), ("MKCOL", "/x"), ("BREW", "/"),
    ("CONNECT", "plain.test:443"),
])
def test_other_methods_get_plain_404(spine, method, target):
    resp = spine.send("plain", method, target)
    assert resp.status == 404, f"{method} {target}:\n{resp}"
    assert resp.header("Content-Type") == "text/plain"
    assert resp.body == b"404 page not found"
    nothing_upstream(spine)


@pytest.mark.parametrize("head", [
    b"GET /x HTTP/1.1\r\n\r\n",
    b"GET /x HTTP/1.1\r\nHost: plain.test\r\nHost: plain.test\r\n\r\n",
    b"GET /x HTTP/1.1\r\nHost: plain.test\r\nHost: other.test\r\n\r\n",
], ids=["no Host", "Host twice", "two different Host"])
def test_http11_needs_exactly_one_host(spine, head):
    with spine.connect() as c:
        c.send(head)
        resp = c.read_response()
    assert resp.status == 400, f"expected 400 Bad Request:\n{resp}"
    nothing_upstream(spine)


def test_options_asterisk_answered_by_server(spine):
    with spine.connect() as c:
        c.request("OPTIONS", "*", host="plain.test")
        resp = c.read_response("OPTIONS")
        assert resp.status == 200
        assert resp.header("Content-Length") == "0"
        assert resp.body == b""
        # The connection stays usable.
        c.request("GET", "/after", host="plain.test")
        assert c.read_response().status == 200
    assert spine.received("plain").target == "/after"


def test_absolute_target_routed_by_its_host(spine):
    resp = spine.send("plain", "GET", "http://plain.test/abs/path?q=1", host="nowhere.test")
    assert resp.status == 200, resp
    rec = spine.received("plain")
    assert rec.target == "/abs/path?q=1"
    assert rec.header("Host") == spine.authority("plain")


@pytest.mark.parametrize("method,target,status,location", [
    ("GET", "http://plain.test", 301, "http://plain.test/"),
    ("GET", "http://plain.test?a=1&b", 301, "http://plain.test/?a=1&b"),
    ("HEAD", "http://plain.test", 307, "http://plain.test/"),
    ("POST", "http://plain.test", 307, "http://plain.test/"),
    ("DELETE", "http://plain.test?x", 307, "http://plain.test/?x"),
])
def test_absolute_target_without_path_redirects(spine, method, target, status, location):
    resp = spine.send("plain", method, target)
    assert resp.status == status, resp
    assert resp.header("Location") == location
    nothing_upstream(spine)


def echo(rec):
    return Reply(200, [("X-Seen", f"{rec.method} {rec.target}")],
                 f"{rec.method} {rec.target} ".encode() + rec.body)


def test_pipelined_requests_answered_in_order(spine):
    spine.upstreams["plain"].respond(echo)
    requests = [
        ("GET", build_request("GET", "/one", host="plain.test")),
        ("HEAD", build_request("HEAD", "/two", host="plain.test")),
        ("POST", build_request("POST", "/three", host="plain.test", body=b"payload")),
        ("GET", build_request("GET", "/four", host="nowhere.test")),
        ("PUT", build_request("PUT", "/five", host="plain.test", body=b"chunked body", chunked=True)),
        ("GET", build_request("GET", "/six", host="plain.test", headers=[("Connection", "close")])),
    ]
    with spine.connect() as c:
        c.send(b"".join(raw for _, raw in requests))
        got = [c.read_response(method) for method, _ in requests]
        assert c.closed_by_peer(), "the proxy should close after the request with Connection: close"
    assert [r.status for r in got] == [200, 200, 200, 404, 200, 200]
    assert got[0].body == b"GET /one "
    assert got[1].body == b"" and got[1].header("X-Seen") == "HEAD /two"
    assert got[2].body == b"POST /three payload"
    assert got[3].header("Content-Type") == "application/json; charset=utf-8"
    assert got[4].body == b"PUT /five chunked body"
    assert got[5].body == b"GET /six "
    targets = [r.target for r in spine.upstreams["plain"].wait_requests(5)]
    assert targets == ["/one", "/two", "/three", "/five", "/six"]


@pytest.mark.parametrize("kind", ["plain", "h2", "tls1"])
def test_keep_alive_and_upstream_connection_reuse(spine, kind):
    with spine.connect() as c:
        for i in range(4):
            c.request("GET", f"/k{i}", host=spine.host(kind))
            resp = c.read_response()
            assert resp.status == 200 and resp.body == b"ok", resp
    recs = spine.upstreams[kind].wait_requests(4)
    assert [r.target for r in recs] == ["/k0", "/k1", "/k2", "/k3"]
    assert len({r.conn_id for r in recs}) == 1, (
        "sequential requests should reuse one pooled upstream connection; "
        f"connection ids: {[r.conn_id for r in recs]}")


def test_date_added_or_kept(spine):
    up = spine.upstreams["plain"]
    own_date = [("Date", "Mon, 01 Jan 2001 00:00:00 GMT")]
    up.respond(lambda rec: Reply(200, own_date if rec.target == "/dated" else [], b"x"))
    replies = {
        "forwarded": spine.send("plain", "GET", "/plain"),
        "unknown host": spine.send("plain", "GET", "/", host="nowhere.test"),
        "no route method": spine.send("plain", "BREW", "/"),
    }
    for what, resp in replies.items():
        dates = resp.header_values("Date")
        assert len(dates) == 1 and IMF_DATE.fullmatch(dates[0]), f"{what}: Date {dates!r}"
    assert spine.send("plain", "GET", "/dated").header_values("Date") == ["Mon, 01 Jan 2001 00:00:00 GMT"]


SNIFF_CASES = [
    # (id, body, extra upstream headers, expected Content-Type media type or None)
    ("html", b"<!DOCTYPE HTML><html><body>hi</body></html>", [], "text/html"),
    ("leading space html", b"  \n<html><p>x</p>", [], "text/html"),
    ("png", b"\x89PNG\r\n\x1a\n" + bytes(40), [], "image/png"),
    ("gif", b"GIF89a" + bytes(20), [], "image/gif"),
    ("pdf", b"%PDF-1.7\n%\xe2\xe3", [], "application/pdf"),
    ("gzip", gzip.compress(b"x"), [], "application/x-gzip"),
    ("text", b"plain words, nothing else\n", [], "text/plain"),
    ("json is text", b'{"schemaVersion":2}', [], "text/plain"),
    ("binary", b"\x00\x01\x02\x03\xff\xfe", [], "application/octet-stream"),
    ("upstream type kept", b"<html>", [("Content-Type", "application/x-custom")], "application/x-custom"),
    ("encoded body not sniffed", b"<html>", [("Content-Encoding", "br")], None),
    ("empty body not sniffed", b"", [], None),
]


@pytest.mark.parametrize("body,headers,media", [c[1:] for c in SNIFF_CASES],
                         ids=[c[0] for c in SNIFF_CASES])
def test_content_type_sniffed_when_upstream_sent_none(spine, body, headers, media):
    spine.upstreams["plain"].respond(Reply(200, headers, body))
    # The client names an encoding so that a br answer passes unchanged.
    resp = spine.send("plain", "GET", "/s", headers=[("Accept-Encoding", "br")])
    assert resp.body == body
    got = resp.header_values("Content-Type")
    if media is None:
        assert got == [], f"no Content-Type expected, got {got!r}"
    else:
        assert len(got) == 1 and got[0].split(";")[0] == media, (
            f"Content-Type {got!r}, expected media type {media!r}")


@pytest.mark.parametrize("framing,size,client_framing", [
    ("chunked", 100, "length"),
    ("close", 100, "length"),
    ("chunked", 0, "length"),
    ("chunked", 2048, "length"),
    ("chunked", 2049, "chunked"),
    ("close", 70000, "chunked"),
    ("length", 100000, "length"),
    ("length", 0, "length"),
])
def test_reply_framing(spine, framing, size, client_framing):
    body = bytes(i % 251 for i in range(size))
    spine.upstreams["plain"].respond(Reply(200, [("Content-Type", "application/octet-stream")], body,
                                           framing=framing))
    with spine.connect() as c:
        c.request("GET", "/f", host="plain.test")
        resp = c.read_response()
        assert resp.framing == client_framing, (
            f"upstream {framing} body of {size} bytes reached the client as {resp.framing}:\n{resp}")
        assert resp.complete and resp.body == body
        if client_framing == "length":
            assert resp.header("Content-Length") == str(size)
        # The upstream's close-delimited body does not end the client's connection.
        c.request("GET", "/again", host="plain.test")
        assert c.read_response().body == body


def test_http2_reply_framing(spine):
    up = spine.upstreams["h2"]
    up.respond(lambda rec: Reply(200, [], b"a" * 5000, framing="length" if rec.target == "/len" else "chunked"))
    assert spine.send("h2", "GET", "/len").framing == "length"
    assert spine.send("h2", "GET", "/nolen").framing == "chunked"


@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_head_reply_has_headers_only(spine, kind):
    spine.upstreams[kind].respond(
        lambda rec: Reply(200, [("Content-Type", "application/x-thing"), ("Content-Length", "1234")], b"")
        if rec.method == "HEAD" else Reply(200, [], b"next"))
    with spine.connect() as c:
        c.request("HEAD", "/h", host=spine.host(kind))
        resp = c.read_response("HEAD")
        assert resp.status == 200
        assert resp.header("Content-Length") == "1234"
        assert resp.header("Content-Type") == "application/x-thing"
        # Had any body byte followed the head, this answer would not parse.
        c.request("GET", "/next", host=spine.host(kind))
        assert c.read_response().body == b"next"


def test_http10_client_gets_close_delimited_reply(spine):
    body = b"z" * 5000
    spine.upstreams["plain"].respond(Reply(200, [], body, framing="chunked"))
    with spine.connect() as c:
        c.request("GET", "/old", host="plain.test", version="HTTP/1.0")
        resp = c.read_response()
        assert resp.framing in ("close", "length"), f"HTTP/1.0 reply must not be chunked:\n{resp}"
        assert resp.body == body
        assert c.closed_by_peer()


def test_running_out_of_descriptors_is_temporary(start_quillmere, upstream):
    proc = start_quillmere(routes=f"plain=http://127.0.0.1:{upstream.port}", nofile=64)
    crowd = []
    try:
        for _ in range(200):  # far more than the proxy may hold open
            crowd.append(socket.create_connection(("127.0.0.1", proc.port), timeout=5))
    finally:
        for s in crowd:
            s.close()

    def served():
        try:
            return exchange(proc.port, "GET", "/x", host="plain.example.com", timeout=5).status == 200
        except (AssertionError, OSError):
            return False
    assert wait_until(served, timeout=30, interval=0.2), (
        "after running out of file descriptors the proxy should serve again once they are free")
