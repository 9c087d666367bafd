"""Dispatch by the request's host: exact lookup, the route listing for hosts
without a usable row, and the Docker Hub rows reached through HTTPS_PROXY."""

import pytest

from harness.client import Connection, exchange
from harness.data import routes_json, table

JSON_TYPE = "application/json; charset=utf-8"


def assert_listing(resp, rows):
    assert resp.status == 404, f"expected the 404 route listing:\n{resp}"
    assert resp.header_values("Content-Type") == [JSON_TYPE]
    expected = routes_json(rows)
    assert resp.body == expected, f"route listing differs:\n got  {resp.body!r}\n want {expected!r}"


@pytest.fixture
def routed(start_quillmere, upstream):
    """The binary with the default domain plus a route to the plain upstream,
    an empty-URL row, and a URL with a password."""
    rows = {"plain.example.com": f"http://127.0.0.1:{upstream.port}", "e.example.com": "",
            "cred.example.com": "https://user:***@reg.test"}
    routes = f"plain=http://127.0.0.1:{upstream.port},e=,cred=https://user:secret@reg.test"
    return start_quillmere(routes=routes), table(rows=rows)


@pytest.mark.parametrize("host", [
    "nowhere.test",
    "plain.example.com:8080",  # a port makes it another host
    "PLAIN.EXAMPLE.COM",
    "Plain.example.com",
    "plain.example.com.",
    "example.com:443",
    "e.example.com",  # a row with an empty URL counts as no row
], ids=["unknown", "with port", "upper case", "mixed case", "trailing dot",
        "docker row with port", "empty URL row"])
def test_host_without_usable_row_gets_listing(routed, upstream, host):
    proc, rows = routed
    resp = exchange(proc.port, "GET", "/v2/x/tags/list", host=host)
    assert_listing(resp, rows)
    assert upstream.requests == []


def test_exact_host_is_routed(routed, upstream):
    proc, _ = routed
    assert exchange(proc.port, "GET", "/x", host="plain.example.com").status == 200
    assert upstream.only_request().target == "/x"


def test_absolute_target_host_overrides_host_header(routed, upstream):
    proc, rows = routed
    resp = exchange(proc.port, "GET", "http://nowhere.test/x", host="plain.example.com")
    assert_listing(resp, rows)
    assert upstream.requests == []


def test_http10_without_host_gets_listing(routed, upstream):
    proc, rows = routed
    with Connection(proc.port) as c:
        c.send(b"GET /x HTTP/1.0\r\n\r\n")
        assert_listing(c.read_response(), rows)
    assert upstream.requests == []


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "HEAD", "OPTIONS"])
def test_listing_whatever_the_method(routed, method):
    proc, rows = routed
    body = b"data" if method in ("POST", "PUT") else None
    resp = exchange(proc.port, method, "/x", host="nowhere.test", body=body)
    if method == "HEAD":
        assert resp.status == 404 and resp.header("Content-Type") == JSON_TYPE and resp.body == b""
    else:
        assert_listing(resp, rows)


@pytest.mark.parametrize("routes,rows", [
    ("amp=http://x.test/?a=1&b=<2>", {"amp.example.com": "http://x.test/?a=1&b=<2>"}),
    ('q=http://x.test/"q"\\', {"q.example.com": 'http://x.test/"q"\\'}),
    ("u=http://café.test/ü", {"u.example.com": "http://café.test/ü"}),
    ("ctl=http://x.test/\ta\x01", {"ctl.example.com": "http://x.test/\ta\x01"}),
    ("bad=http://x.test/\udcff", {"bad.example.com": "http://x.test/\udcff"}),  # byte 0xFF
    ("ls=http://x.test/\u2028", {"ls.example.com": "http://x.test/\u2028"}),
], ids=["html characters", "quote and backslash", "non-ASCII", "control characters",
        "invalid UTF-8", "line separator"])
def test_listing_escapes(start_quillmere, routes, rows):
    proc = start_quillmere(routes=routes)
    assert_listing(exchange(proc.port, "GET", "/", host="nowhere.test"), table(rows=rows))


def test_listing_order_is_byte_order(start_quillmere):
    # "-" (0x2D) sorts before "." (0x2E) and capitals before lower case.
    proc = start_quillmere(routes="k8s-x=http://a.test,K=http://b.test,k8=http://c.test")
    resp = exchange(proc.port, "GET", "/", host="nowhere.test")
    body = resp.body.decode()
    order = ['"K.example.com"', '"k8.example.com"', '"k8s-gcr.example.com"', '"k8s-x.example.com"',
             '"k8s.example.com"']
    positions = [body.index(name) for name in order]
    assert positions == sorted(positions), f"members not in byte order: {body}"


@pytest.mark.parametrize("domain,host,routed", [
    ("reg.test:5000", "plain.reg.test:5000", True),
    ("reg.test:5000", "plain.reg.test", False),
    ("", "plain.", True),
    ("", "plain", False),
])
def test_domain_forms(start_quillmere, upstream, domain, host, routed):
    proc = start_quillmere(domain=domain, routes=f"plain=http://127.0.0.1:{upstream.port}")
    resp = exchange(proc.port, "GET", "/d", host=host)
    if routed:
        assert resp.status == 200, resp
        assert upstream.only_request().target == "/d"
    else:
        assert resp.status == 404 and resp.header("Content-Type") == JSON_TYPE
        assert upstream.requests == []


@pytest.fixture
def docker_hub(connect_proxy, h2_upstream):
    """Docker Hub's fixed upstream, reached through the CONNECT proxy."""
    connect_proxy.map("registry-1.docker.io:443", ("127.0.0.1", h2_upstream.port))
    return {"HTTPS_PROXY": connect_proxy.url}


@pytest.mark.parametrize("domain,host", [
    (None, "example.com"),
    (None, "docker.example.com"),
    ("corp.test", "corp.test"),
])
def test_docker_hub_rows(start_quillmere, connect_proxy, h2_upstream, docker_hub, domain, host):
    proc = start_quillmere(domain=domain, env=docker_hub)
    resp = exchange(proc.port, "GET", "/v2/_catalog?n=5", host=host)
    assert resp.status == 200, resp
    rec = h2_upstream.only_request()
    assert (rec.pseudo[":authority"], rec.target) == ("registry-1.docker.io", "/v2/_catalog?n=5")
    assert connect_proxy.connects == ["registry-1.docker.io:443"]


def test_http10_without_host_uses_empty_host_row(start_quillmere, connect_proxy, h2_upstream, docker_hub):
    # With an empty domain the empty host name is the Docker Hub row.
    proc = start_quillmere(domain="", env=docker_hub)
    with Connection(proc.port) as c:
        c.send(b"GET /v2/_catalog HTTP/1.0\r\n\r\n")
        assert c.read_response().status == 200
    assert h2_upstream.only_request().pseudo[":authority"] == "registry-1.docker.io"


def test_docker_label_route_replaces_row_2_only(start_quillmere, upstream, h2_upstream, connect_proxy,
                                                docker_hub):
    proc = start_quillmere(routes=f"docker=http://127.0.0.1:{upstream.port}", env=docker_hub)
    assert exchange(proc.port, "GET", "/v2/_catalog", host="docker.example.com").status == 200
    assert upstream.only_request().target == "/v2/_catalog"
    assert exchange(proc.port, "GET", "/v2/_catalog", host="example.com").status == 200
    assert h2_upstream.only_request().pseudo[":authority"] == "registry-1.docker.io"
