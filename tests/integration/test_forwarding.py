"""Forwarding: what reaches the upstream (over HTTP/1.1, HTTP/1.1 over TLS and
HTTP/2), what the client gets back, the error reply, and peers that go away
in the middle of a body."""

import base64
import gzip
import subprocess
import threading

import pytest

from conftest import KINDS
from harness.client import Connection, exchange, wait_until
from harness.data import pattern
from harness.quillmere import free_port
from harness.upstream import Reply

TEXT = "text/plain; charset=utf-8"
FRAMING = {"Date", "Content-Length", "Transfer-Encoding"}


def canonical(name):
    return "-".join(p[:1].upper() + p[1:].lower() for p in name.split("-"))


def grouped(headers):
    out = {}
    for name, value in headers:
        out.setdefault(name, []).append(value)
    return out


def upstream_headers(spine, kind, rec):
    """The headers that the upstream got, by canonical name, values in order;
    checks name case and Host / :authority on the way."""
    if rec.version == "HTTP/2":
        assert all(n == n.lower() for n in rec.names()), rec.headers
        assert rec.pseudo[":authority"] == spine.authority(kind)
        assert rec.pseudo[":scheme"] == "https"
        return grouped((canonical(n), v) for n, v in rec.headers)
    bad = [n for n in rec.names() if n != canonical(n)]
    assert not bad, f"header names not in canonical form upstream: {bad}"
    groups = grouped(rec.headers)
    assert groups.pop("Host", None) == [spine.authority(kind)], "Host must name the upstream"
    return groups


def pop_default_user_agent(groups):
    ua = groups.pop("User-Agent", [])
    assert len(ua) == 1 and ua[0], f"expected the library's own User-Agent, got {ua!r}"


# -- what reaches the upstream --------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_exactly_the_clients_headers_reach_upstream(spine, kind):
    sent = [
        ("User-Agent", "fidelity-test/1.0"),
        ("accept", "application/vnd.oci.image.manifest.v1+json"),
        ("Accept", "application/json"),
        ("x-custom-HEADER", "one"),
        ("X-Custom-Header", "two"),
        ("Authorization", "Bearer tok.en"),
        ("Cookie", "a=b"),
        ("X-Empty", ""),
    ]
    resp = spine.send(kind, "GET", "/v2/team/app/manifests/latest?x=1", headers=sent)
    assert resp.status == 200, resp
    rec = spine.received(kind)
    assert (rec.method, rec.target) == ("GET", "/v2/team/app/manifests/latest?x=1")
    assert upstream_headers(spine, kind, rec) == {
        "User-Agent": ["fidelity-test/1.0"],
        "Accept": ["application/vnd.oci.image.manifest.v1+json", "application/json"],
        "X-Custom-Header": ["one", "two"],
        "Authorization": ["Bearer tok.en"],
        "Cookie": ["a=b"],
        "X-Empty": [""],
        "Accept-Encoding": ["gzip"],
    }, "the upstream must get the client's headers, Host, User-Agent and Accept-Encoding, nothing else"
    assert rec.body_len == 0 and rec.content_length is None and not rec.chunked


@pytest.mark.parametrize("kind", KINDS)
def test_hop_by_hop_headers(spine, kind):
    sent = [("Connection", "keep-alive"), ("Keep-Alive", "timeout=5"),
            ("Proxy-Connection", "keep-alive"), ("X-Other", "1")]
    assert spine.send(kind, "GET", "/hop", headers=sent).status == 200
    groups = upstream_headers(spine, kind, spine.received(kind))
    pop_default_user_agent(groups)
    expected = {"X-Other": ["1"], "Accept-Encoding": ["gzip"]}
    if kind != "h2":  # copied as they are over HTTP/1.1; HTTP/2 has no such headers
        expected.update({"Connection": ["keep-alive"], "Keep-Alive": ["timeout=5"],
                         "Proxy-Connection": ["keep-alive"]})
    assert groups == expected


@pytest.mark.parametrize("sent", [
    [("Connection", "Upgrade"), ("Upgrade", "websocket")],
    [("Upgrade", "h2c")],
    [("Connection", "upgrade")],
    [("Connection", "keep-alive"), ("Connection", "close")],
], ids=["upgrade", "upgrade alone", "connection token", "two connection values"])
@pytest.mark.parametrize("kind", KINDS)
def test_upgrade_and_unusual_connection_values(spine, kind, sent):
    resp = spine.send(kind, "GET", "/up", headers=sent)
    if kind == "h2":
        assert resp.status == 500, f"HTTP/2 cannot carry {sent!r}; expected the error reply:\n{resp}"
        assert resp.header("Content-Type") == TEXT
        assert resp.text.startswith(f'Get "{spine.url(kind)}/up": ')
        assert spine.upstreams[kind].requests == []
    else:
        assert resp.status == 200, resp
        groups = upstream_headers(spine, kind, spine.received(kind))
        for name, values in grouped(sent).items():
            assert groups.get(name) == values, f"{name} should pass as sent: {groups}"


@pytest.mark.parametrize("sent,expected", [
    ([], None),
    ([("User-Agent", "tool/1.2")], ["tool/1.2"]),
    ([("User-Agent", "first/1"), ("User-Agent", "second/2")], ["first/1"]),
    ([("User-Agent", "")], []),
], ids=["none: library default", "one", "only the first", "empty: none at all"])
@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_user_agent(spine, kind, sent, expected):
    spine.send(kind, "GET", "/ua", headers=sent)
    groups = upstream_headers(spine, kind, spine.received(kind))
    if expected is None:
        pop_default_user_agent(groups)
    else:
        assert groups.get("User-Agent", []) == expected


@pytest.mark.parametrize("method,sent,expected", [
    ("GET", [], ["gzip"]),
    ("POST", [], ["gzip"]),
    ("GET", [("Accept-Encoding", "br")], ["br"]),
    ("GET", [("Accept-Encoding", "gzip, zstd")], ["gzip, zstd"]),
    ("GET", [("Range", "bytes=0-9")], []),
    ("HEAD", [], []),
], ids=["GET", "POST", "client's own", "client's list", "Range", "HEAD"])
@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_accept_encoding(spine, kind, method, sent, expected):
    spine.send(kind, method, "/ae", headers=sent)
    groups = upstream_headers(spine, kind, spine.received(kind))
    assert groups.get("Accept-Encoding", []) == expected


BODY_CASES = [
    # (id, method, how the client frames it, body, upstream Content-Length when no body)
    ("POST with length", "POST", "length", b"hello", None),
    ("PUT chunked", "PUT", "chunked", b"chunk data", None),
    ("PATCH with length", "PATCH", "length", b"{}", None),
    ("DELETE with body", "DELETE", "length", b"x", None),
    ("2 MiB POST", "POST", "length", bytes(range(256)) * 8192, None),
    ("POST without body", "POST", "none", b"", "0"),
    ("POST with length 0", "POST", "length", b"", "0"),
    ("PUT without body", "PUT", "none", b"", "0"),
    ("PATCH without body", "PATCH", "none", b"", "0"),
    ("GET without body", "GET", "none", b"", None),
    ("DELETE without body", "DELETE", "none", b"", None),
]


@pytest.mark.parametrize("method,framing,body,empty_length", [c[1:] for c in BODY_CASES],
                         ids=[c[0] for c in BODY_CASES])
@pytest.mark.parametrize("kind", KINDS)
def test_request_body(spine, kind, method, framing, body, empty_length):
    resp = spine.send(kind, method, "/body", body=None if framing == "none" else body,
                      chunked=framing == "chunked")
    assert resp.status == 200, resp
    rec = spine.received(kind)
    assert rec.complete and rec.body == body
    assert rec.header("Expect") is None, "no Expect unless the client sent one"
    if body:
        assert rec.content_length is None, "a body goes upstream without a declared length"
        assert rec.chunked == (kind != "h2"), "HTTP/1.1 upstreams get the body chunked"
    else:
        assert (rec.content_length, rec.chunked) == (empty_length, False)
        assert rec.header("Transfer-Encoding") is None


@pytest.mark.parametrize("mode", ["continue", "silent"])
def test_expect_100_continue_passes_through(spine, mode):
    up = spine.upstreams["plain"]
    up.expect = mode  # "silent": the upstream never sends 100, the body must still come
    resp = spine.send("plain", "PUT", "/blob", headers=[("Expect", "100-continue")], body=b"blob bytes")
    assert resp.status == 200, resp
    rec = spine.received("plain")
    assert rec.header("Expect") == "100-continue"
    assert rec.complete and rec.body == b"blob bytes"


def test_expect_answered_before_the_body(spine):
    up = spine.upstreams["plain"]
    up.expect = "final"
    up.respond(Reply(401, [("Www-Authenticate", 'Bearer realm="x"')], b"denied"))
    resp = spine.send("plain", "PUT", "/blob", headers=[("Expect", "100-continue")], body=b"blob bytes")
    assert (resp.status, resp.body) == (401, b"denied")
    assert spine.received("plain").body == b""


PATH_CASES = [
    # (client target, request target the upstream gets)
    ("/v2/team%2Fapp/manifests/latest", "/v2/team/app/manifests/latest"),
    ("/v2/app/tags/list?n=10&last=a%2Fb", "/v2/app/tags/list?n=10&last=a%2Fb"),
    ("/q?x=%zz&y=%41+b", "/q?x=%zz&y=%41+b"),
    ("/bare?", "/bare"),
    ("/a%3Fb", "/a?b"),
    ("/a%3Fb?c=d", "/a?b?c=d"),
    ("/a%23b?c=d", "/a"),
    ("/a%2541", "/a%41"),
    ("/a%2520b", "/a%20b"),
    ("/a%20b", "/a%20b"),
    ("/a%20b!c%2Cd", "/a%20b%21c,d"),
    ("/caf%C3%A9", "/caf%C3%A9"),
    ("/%7Euser/%41", "/~user/A"),
    ("/a/../b/./c", "/a/../b/./c"),
    ("/a/%2E%2E/b", "/a/../b"),
    ("//double//slash/", "//double//slash/"),
    ("/semi;p=1:x@y$z&w+v", "/semi;p=1:x@y$z&w+v"),
]


@pytest.mark.parametrize("target,expected", PATH_CASES)
def test_path_decoded_once_query_untouched(spine, target, expected):
    assert spine.send("plain", "GET", target).status == 200
    assert spine.received("plain").target == expected


@pytest.mark.parametrize("target,expected", [PATH_CASES[0], PATH_CASES[1], PATH_CASES[9], PATH_CASES[5]])
def test_path_over_http2(spine, target, expected):
    assert spine.send("h2", "GET", target).status == 200
    assert spine.received("h2").target == expected


@pytest.mark.parametrize("suffix,expected", [("/", "//x?q"), ("/prefix", "/prefix/x?q")])
def test_upstream_url_concatenated_as_is(start_quillmere, upstream, suffix, expected):
    proc = start_quillmere(routes=f"r=http://127.0.0.1:{upstream.port}{suffix}")
    assert exchange(proc.port, "GET", "/x?q", host="r.example.com").status == 200
    assert upstream.only_request().target == expected


@pytest.mark.parametrize("sent,expected", [
    ([], "Basic " + base64.b64encode(b"user:secret").decode()),
    ([("Authorization", "Bearer client-token")], "Bearer client-token"),
])
def test_route_credentials(start_quillmere, upstream, sent, expected):
    proc = start_quillmere(routes=f"cred=http://user:secret@127.0.0.1:{upstream.port}")
    assert exchange(proc.port, "GET", "/c", host="cred.example.com", headers=sent).status == 200
    assert upstream.only_request().header_values("Authorization") == [expected]


@pytest.mark.parametrize("sent,cache_control", [
    ([("Pragma", "no-cache")], ["no-cache"]),
    ([("Pragma", "no-cache"), ("Cache-Control", "max-age=0")], ["max-age=0"]),
    ([("Pragma", "x")], []),
])
def test_pragma_no_cache_adds_cache_control(spine, sent, cache_control):
    spine.send("plain", "GET", "/p", headers=sent)
    groups = upstream_headers(spine, "plain", spine.received("plain"))
    assert groups.get("Cache-Control", []) == cache_control
    assert groups["Pragma"] == [sent[0][1]]


# -- what the client gets back ---------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_relayed_headers(spine, kind):
    sent = [
        ("Set-Cookie", "a=1"), ("X-One", "1"), ("Set-Cookie", "b=2; Path=/"),
        ("WWW-Authenticate", 'Bearer realm="https://auth.test/token",service="reg"'),
        ("WWW-Authenticate", 'Basic realm="x"'),
        ("x-lower-case", "v"), ("X-Empty", ""),
        ("Link", "</v2/a>; rel=next"), ("Link", "</v2/b>; rel=prev"),
        ("Content-Type", "application/vnd.docker.distribution.manifest.v2+json"),
        ("Docker-Content-Digest", "sha256:" + "0" * 64),
    ]
    if kind != "h2":
        sent.append(("Keep-Alive", "timeout=5"))
    spine.upstreams[kind].respond(Reply(200, sent, b'{"schemaVersion":2}'))
    resp = spine.send(kind, "GET", "/r")
    assert resp.status == 200 and resp.body == b'{"schemaVersion":2}'
    got = grouped((n, v) for n, v in resp.headers if n not in FRAMING)
    assert got == grouped((canonical(n), v) for n, v in sent), (
        "every upstream header with all its values, in order, under its canonical name, and nothing else")


@pytest.mark.parametrize("status", [200, 201, 202, 204, 206, 300, 304, 400, 401, 403, 404, 409, 416,
                                    429, 500, 502, 503, 599])
def test_status_relayed(spine, status):
    body = b"" if status in (204, 304) else f"status {status}".encode()
    spine.upstreams["plain"].respond(Reply(status, [("Content-Type", "text/plain")], body))
    with spine.connect() as c:
        c.request("GET", "/s", host="plain.test")
        resp = c.read_response()
        assert (resp.status, resp.body) == (status, body)
        c.request("GET", "/s", host="plain.test")
        assert c.read_response().status == status, "the connection should stay usable"


REDIRECTS = [
    # (id, method, request body, status, Location, relayed unchanged?)
    ("307 to storage", "GET", None, 307, "https://storage.example/blob?sig=a%2Fb&X-Amz=1", True),
    ("302 relative", "GET", None, 302, "/v2/other", True),
    ("301 absolute on HEAD", "HEAD", None, 301, "http://other.test/x", True),
    ("303 after POST", "POST", b"data", 303, "/done", True),
    ("308 with body keeps bad Location", "PUT", b"data", 308, "%zz", True),
    ("307 with body keeps bad Location", "POST", b"data", 307, "http://[::1", True),
    ("300 is no redirect", "GET", None, 300, "%zz", True),
    ("302 bad Location", "GET", None, 302, "%zz", False),
    ("301 bad Location", "GET", None, 301, "http://[::1", False),
    ("303 bad Location after POST", "POST", b"data", 303, "%zz", False),
    ("307 bad Location without body", "GET", None, 307, "%zz", False),
    ("308 bad Location without body", "DELETE", None, 308, "%zz", False),
]


@pytest.mark.parametrize("method,body,status,location,relayed", [c[1:] for c in REDIRECTS],
                         ids=[c[0] for c in REDIRECTS])
def test_redirects_not_followed(spine, method, body, status, location, relayed):
    spine.upstreams["plain"].respond(Reply(status, [("Location", location)], b"moved"))
    resp = spine.send("plain", method, "/r", body=body)
    rec = spine.received("plain")  # exactly one request: nothing followed
    assert rec.target == "/r"
    if relayed:
        assert resp.status == status, resp
        assert resp.header_values("Location") == [location]
        assert resp.body == (b"" if method == "HEAD" else b"moved")
    else:
        assert resp.status == 500, f"an unparsable Location on {status} should give the error reply:\n{resp}"
        assert resp.header("Content-Type") == TEXT
        op = method[0] + method[1:].lower()
        assert resp.text.startswith(f'{op} "{spine.url("plain")}/r": ')
        assert f'failed to parse Location header "{location}": ' in resp.text


@pytest.mark.parametrize("client_ae", [None, "gzip"])
@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_gzip_answer(spine, kind, client_ae):
    text = b"".join(b"layer sha256:%064d\n" % i for i in range(300))
    packed = gzip.compress(text, mtime=0)
    spine.upstreams[kind].respond(Reply(200, [("Content-Type", "text/plain")], text, gzip=True))
    resp = spine.send(kind, "GET", "/gz", headers=[("Accept-Encoding", client_ae)] if client_ae else [])
    if client_ae:
        assert resp.body == packed, "with the client's own Accept-Encoding the body passes compressed"
        assert resp.header("Content-Encoding") == "gzip"
        assert resp.header("Content-Length") == str(len(packed))
    else:
        assert resp.body == text, "the library asked for gzip itself, so the client gets it decompressed"
        assert resp.header("Content-Encoding") is None
        assert resp.header("Content-Length") in (None, str(len(text)))


# -- the error reply --------------------------------------------------------

@pytest.mark.parametrize("method,op", [("GET", "Get"), ("PUT", "Put"), ("POST", "Post"), ("DELETE", "Delete"),
                                       ("PATCH", "Patch"), ("OPTIONS", "Options"), ("TRACE", "Trace"),
                                       ("CONNECT", "Connect")])
def test_error_reply_names_method_and_url(start_quillmere, method, op):
    dead = free_port()
    proc = start_quillmere(routes=f"dead=http://127.0.0.1:{dead}")
    resp = exchange(proc.port, method, "/a%20b?q=%zz", host="dead.example.com",
                    body=b"data" if method in ("PUT", "POST", "PATCH") else None)
    assert resp.status == 500, resp
    assert resp.header_values("Content-Type") == [TEXT]
    # The text is written as it is, "%" included.
    prefix = f'{op} "http://127.0.0.1:{dead}/a%20b?q=%zz": '
    assert resp.text.startswith(prefix) and len(resp.text) > len(prefix), resp.text
    assert not resp.text.endswith("\n")


@pytest.mark.parametrize("route,prefix,secret", [
    ("http://nonexistent.invalid", 'Get "http://nonexistent.invalid/x": ', None),
    ("http://user:secret@127.0.0.1:{dead}", 'Get "http://user:***@127.0.0.1:{dead}/x": ', "secret"),
], ids=["unresolvable", "password hidden"])
def test_error_reply_texts(start_quillmere, route, prefix, secret):
    dead = free_port()
    proc = start_quillmere(routes="r=" + route.format(dead=dead))
    resp = exchange(proc.port, "GET", "/x", host="r.example.com")
    assert resp.status == 500 and resp.header("Content-Type") == TEXT, resp
    assert resp.text.startswith(prefix.format(dead=dead)), resp.text
    if secret:
        assert secret not in resp.text
    head = exchange(proc.port, "HEAD", "/x", host="r.example.com")
    assert head.status == 500 and head.header("Content-Type") == TEXT and head.body == b""


@pytest.mark.parametrize("raw", [b"", b"HTTP/1.1 200 OK\r\nContent-", b"NOT HTTP AT ALL\r\n\r\n",
                                 b"HTTP/1.1 abc Broken\r\n\r\n"],
                         ids=["closed at once", "closed inside the head", "not HTTP", "bad status"])
def test_upstream_without_usable_answer(spine, raw):
    spine.upstreams["plain"].respond(Reply(raw=raw))
    resp = spine.send("plain", "PUT", "/v2/x/manifests/1", body=b"manifest")
    assert resp.status == 500, f"expected the error reply:\n{resp}"
    assert resp.header("Content-Type") == TEXT
    assert resp.text.startswith(f'Put "{spine.url("plain")}/v2/x/manifests/1": '), resp.text


@pytest.mark.parametrize("target,shown", [
    ("/a%25zz", "/a%zz"),
    ("/a%25", "/a%"),
    ("/a%25z?x=1", "/a%z?x=1"),
    ("/a%00b", None),
    ("/a%0Ab", None),
    ("/a%7Fb", None),
])
def test_parse_error_reply(spine, target, shown):
    resp = spine.send("plain", "GET", target)
    assert resp.status == 500, resp
    assert resp.header("Content-Type") == TEXT
    url = spine.url("plain")
    if shown is not None:
        assert resp.text.startswith(f'parse "{url}{shown}": '), resp.text
    else:  # a control character, shown as an escape inside the quoted URL
        assert resp.text.startswith(f'parse "{url}/a\\'), resp.text
        assert not any(ch in resp.body for ch in (b"\x00", b"\n", b"\x7f"))
    assert spine.upstreams["plain"].requests == []


@pytest.mark.parametrize("env,ok", [
    ({}, True),
    ({"SSL_CERT_FILE": None}, False),
    ({"SSL_CERT_FILE": None, "SSL_CERT_DIR": "{hashed}"}, True),
], ids=["trusted CA", "system store only", "CA directory"])
def test_upstream_certificate_verified(start_quillmere, h2_upstream, pki, tmp_path, env, ok):
    hashed = tmp_path / "cadir"
    hashed.mkdir()
    (hashed / "test-ca.pem").write_bytes(pki.ca_file.read_bytes())
    subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True)
    env = {k: (v.format(hashed=hashed) if v else v) for k, v in env.items()}
    proc = start_quillmere(routes=f"s=https://localhost:{h2_upstream.port}", env=env)
    resp = exchange(proc.port, "GET", "/x", host="s.example.com")
    if ok:
        assert resp.status == 200, resp
    else:
        assert resp.status == 500, f"an untrusted certificate must fail the exchange:\n{resp}"
        assert resp.text.startswith(f'Get "https://localhost:{h2_upstream.port}/x": ')
        assert h2_upstream.requests == []


def test_certificate_must_name_the_host(start_quillmere, h2_upstream, connect_proxy, pki):
    connect_proxy.map("wrong.test:443", ("127.0.0.1", h2_upstream.port))
    proc = start_quillmere(routes="w=https://wrong.test", env={"HTTPS_PROXY": connect_proxy.url})
    resp = exchange(proc.port, "GET", "/x", host="w.example.com")
    assert resp.status == 500 and resp.text.startswith('Get "https://wrong.test/x": '), resp
    assert connect_proxy.connects == ["wrong.test:443"]
    assert h2_upstream.requests == []


# -- proxies from the environment -----------------------------------------

@pytest.mark.parametrize("var", ["HTTPS_PROXY", "https_proxy"])
def test_https_upstream_through_connect_proxy(start_quillmere, h2_upstream, connect_proxy, var):
    connect_proxy.map("upstream.test:8443", ("127.0.0.1", h2_upstream.port))
    proc = start_quillmere(routes="u=https://upstream.test:8443", env={var: connect_proxy.url})
    assert exchange(proc.port, "GET", "/v2/x/blobs/sha256:1", host="u.example.com").status == 200
    rec = h2_upstream.only_request()
    assert rec.version == "HTTP/2"
    assert (rec.pseudo[":authority"], rec.target) == ("upstream.test:8443", "/v2/x/blobs/sha256:1")
    assert connect_proxy.connects == ["upstream.test:8443"]


@pytest.mark.parametrize("var", ["HTTP_PROXY", "http_proxy"])
def test_http_upstream_through_forward_proxy(start_quillmere, upstream, connect_proxy, var):
    connect_proxy.map("plainhost.test:8080", ("127.0.0.1", upstream.port))
    proc = start_quillmere(routes="p=http://plainhost.test:8080", env={var: connect_proxy.url})
    assert exchange(proc.port, "GET", "/x?y", host="p.example.com", headers=[("X-A", "1")]).status == 200
    rec = upstream.only_request()
    assert rec.target == "http://plainhost.test:8080/x?y"
    names = {canonical(n) for n in rec.names()}
    assert names == {"Host", "User-Agent", "X-A", "Accept-Encoding"}, (
        f"no header of the proxy's own (such as Proxy-Connection) may be added: {rec.headers}")


@pytest.mark.parametrize("var", ["NO_PROXY", "no_proxy"])
def test_no_proxy_hosts_reached_directly(start_quillmere, connect_proxy, var):
    connect_proxy.map("upstream.test:443", ("127.0.0.1", free_port()))
    proc = start_quillmere(routes="u=https://upstream.test",
                           env={"HTTPS_PROXY": connect_proxy.url, var: "other.test,upstream.test"})
    resp = exchange(proc.port, "GET", "/x", host="u.example.com")
    # Directly, the name does not resolve here.
    assert resp.status == 500 and resp.text.startswith('Get "https://upstream.test/x": '), resp
    assert connect_proxy.connects == []


def test_loopback_never_proxied(spine, start_quillmere, connect_proxy):
    env = {"HTTPS_PROXY": connect_proxy.url, "HTTP_PROXY": connect_proxy.url}
    proc = start_quillmere(routes=",".join(f"{k}={spine.url(k)}" for k in KINDS), domain="test", env=env)
    for kind in KINDS:
        assert exchange(proc.port, "GET", "/direct", host=f"{kind}.test").status == 200
        assert spine.received(kind).target == "/direct"
    assert connect_proxy.requests == []


# -- peers that go away ------------------------------------------------------

@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_upstream_breaks_off_with_declared_length(spine, kind):
    spine.upstreams[kind].respond(Reply(200, [], pattern(200000), length=200000, break_after=100000))
    with spine.connect() as c:
        c.request("GET", "/cut", host=spine.host(kind))
        resp = c.read_response()
        assert resp.status == 200 and resp.header("Content-Length") == "200000"
        assert not resp.complete and resp.body_len < 200000, (
            f"got {resp.body_len} of 200000 bytes and the body was reported complete")
        assert c.closed_by_peer(), "the connection must be closed short of the declared length"
    assert spine.send(kind, "GET", "/after").status == 200


@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_upstream_breaks_off_chunked_reply(spine, kind):
    spine.upstreams[kind].respond(Reply(200, [], pattern(500000), framing="chunked", break_after=100000))
    with spine.connect() as c:
        c.request("GET", "/cut", host=spine.host(kind))
        resp = c.read_response()
        assert resp.status == 200 and resp.framing == "chunked", resp
        assert not resp.complete, (
            "a chunked reply whose upstream broke off must end without its terminating chunk")
        assert resp.body_len <= 100000
        assert c.closed_by_peer()
    assert spine.send(kind, "GET", "/after").status == 200


@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_client_leaves_mid_download(spine, kind):
    total = 1 << 30
    up = spine.upstreams[kind]
    up.respond(lambda rec: Reply(200, [], pattern(total), length=total) if rec.target == "/big"
               else Reply(200, [], b"ok"))
    c = Connection(spine.port)
    c.request("GET", "/big", host=spine.host(kind))
    assert c.read_head().status == 200
    got = 0
    while got < (1 << 20):
        got += len(c.read_some(65536))
    c.close()
    rec = up.wait_requests(1)[0]
    assert rec.reply_done.wait(30), "the upstream transfer went on after the client had left"
    assert rec.reply_aborted and rec.reply_sent < total
    assert spine.send(kind, "GET", "/after").status == 200


@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_client_leaves_mid_upload(spine, kind):
    up = spine.upstreams[kind]
    c = Connection(spine.port)
    c.send(f"PUT /upload HTTP/1.1\r\nHost: {spine.host(kind)}\r\nContent-Length: {64 << 20}\r\n\r\n".encode())
    for block in pattern(1 << 20)():
        c.send(block)
    rec = up.wait_requests(1, done=False)[0]
    assert wait_until(lambda: rec.body_len > 0), "no body bytes reached the upstream"
    c.close()
    assert rec.done.wait(30), "the upstream request never ended after the client left"
    assert not rec.complete, "the upstream must not receive a complete body from a broken upload"
    assert rec.body_len < 64 << 20
    assert spine.send(kind, "GET", "/after").status == 200


def test_stalled_upstream_blocks_no_one_else(spine):
    release = threading.Event()

    def handler(rec):
        if rec.target == "/stall":
            release.wait(30)
        return Reply(200, [], rec.target.encode())

    spine.upstreams["plain"].respond(handler)
    slow = Connection(spine.port)
    slow.request("GET", "/stall", host="plain.test")
    assert wait_until(lambda: len(spine.upstreams["plain"].requests) == 1)
    try:
        for i in range(3):
            resp = spine.send("plain", "GET", f"/fast{i}")
            assert (resp.status, resp.body) == (200, f"/fast{i}".encode())
    finally:
        release.set()
    assert slow.read_response().body == b"/stall"
    slow.close()
