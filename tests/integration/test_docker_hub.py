"""Docker Hub's official images: paths of five elements are redirected into
"library/" without contacting the upstream; every other Docker Hub path is
forwarded to the fixed upstream, reached here through HTTPS_PROXY."""

import pytest

from registry_fixtures import HUB_DOMAIN, MANIFEST, MANIFEST_TYPE, hub  # noqa: F401

HTML = "text/html; charset=utf-8"
# Besides Location and Content-Type, only what the server adds to any reply.
ALLOWED = {"Location", "Content-Type", "Date", "Content-Length", "Transfer-Encoding"}

SAME = None  # the link in the body reads like the Location
REDIRECTS = [
    # (id, method, request target, Location as bytes, link in the GET body when it differs)
    ("manifest", "GET", "/v2/alpine/manifests/latest", b"/v2/library/alpine/manifests/latest", SAME),
    ("query dropped", "GET", "/v2/alpine/tags/list?n=10&last=a", b"/v2/library/alpine/tags/list", SAME),
    ("HEAD", "HEAD", "/v2/alpine/manifests/latest", b"/v2/library/alpine/manifests/latest", SAME),
    ("PUT manifest", "PUT", "/v2/alpine/manifests/latest", b"/v2/library/alpine/manifests/latest", SAME),
    ("DELETE", "DELETE", "/v2/alpine/manifests/sha256:abc", b"/v2/library/alpine/manifests/sha256:abc", SAME),
    ("POST upload without slash", "POST", "/v2/alpine/blobs/uploads?mount=x",
     b"/v2/library/alpine/blobs/uploads", SAME),
    ("PATCH", "PATCH", "/v2/alpine/blobs/u1", b"/v2/library/alpine/blobs/u1", SAME),
    ("OPTIONS", "OPTIONS", "/v2/alpine/tags/list", b"/v2/library/alpine/tags/list", SAME),
    ("second element not examined", "GET", "/x/alpine/tags/list", b"/v2/library/alpine/tags/list", SAME),
    ("empty third element", "GET", "/v2//manifests/latest", b"/v2/library/manifests/latest", SAME),
    ("library as third element", "GET", "/v2/library/manifests/latest",
     b"/v2/library/library/manifests/latest", SAME),
    ("empty fifth element keeps the slash", "GET", "/v2/alpine/manifests/", b"/v2/library/alpine/manifests/", SAME),
    ("dot-dot", "GET", "/v2/../alpine/tags", b"/v2/alpine/tags", SAME),
    ("dot", "GET", "/v2/./x/y", b"/v2/library/x/y", SAME),
    ("trailing dot-dot", "GET", "/v2/a/b/..", b"/v2/library/a", SAME),
    ("ampersand", "GET", "/v2/a&b/tags/list", b"/v2/library/a&b/tags/list", b"/v2/library/a&amp;b/tags/list"),
    ("html characters", "GET", "/v2/%3Cx%3E/%22/%27", b"/v2/library/<x>/\"/'",
     b"/v2/library/&lt;x&gt;/&#34;/&#39;"),
    ("non-ASCII", "GET", "/v2/caf%C3%A9/tags/list", b"/v2/library/caf%c3%a9/tags/list",
     b"/v2/library/caf\xc3\xa9/tags/list"),
    ("space stays", "GET", "/v2/a%20b/tags/list", b"/v2/library/a b/tags/list", SAME),
    ("encoded question mark", "GET", "/v2/x%3F/../y", b"/v2/library/x?/../y", SAME),
    ("encoded hash", "GET", "/v2/a%23b/../y", b"/v2/library/y", SAME),
    ("encoded percent, parsable", "GET", "/v2/%2541/../x", b"/v2/library/x", SAME),
    ("encoded percent, unparsable", "GET", "/v2/%25zz/../x", b"/v2/library/%zz/../x", SAME),
    ("encoded tab, unparsable", "GET", "/v2/a%09b/../x", b"/v2/library/a\tb/../x", SAME),
]


@pytest.mark.parametrize("method,target,location,link", [c[1:] for c in REDIRECTS],
                         ids=[c[0] for c in REDIRECTS])
def test_short_paths_are_redirected(hub, method, target, location, link):
    body = b'{"schemaVersion":2}' if method in ("PUT", "PATCH", "POST") else None
    resp = hub.send(method, target, body=body)
    assert resp.status == 301, f"expected the redirect:\n{resp}"
    assert resp.reason == "Moved Permanently"
    assert [v.encode("latin-1") for v in resp.header_values("Location")] == [location]
    if method in ("GET", "HEAD"):
        assert resp.header_values("Content-Type") == [HTML]
    else:
        assert resp.header("Content-Type") is None, "only GET and HEAD replies carry a Content-Type"
    expected = b'<a href="' + (link or location) + b'">Moved Permanently</a>.\n\n' if method == "GET" else b""
    assert resp.body == expected
    assert set(resp.names()) <= ALLOWED, f"unexpected headers: {set(resp.names()) - ALLOWED}"
    assert hub.registry.requests == [] and hub.proxy.connects == [], "a redirect contacts no upstream"


@pytest.mark.parametrize("method", ["PUT", "POST", "PATCH"])
def test_redirect_does_not_wait_for_the_body(hub, method):
    # The body is announced but never sent: the answer must come all the same.
    with hub.connect() as c:
        c.send(f"{method} /v2/alpine/manifests/latest HTTP/1.1\r\nHost: {HUB_DOMAIN}\r\n"
               f"Content-Length: {64 << 20}\r\n\r\n".encode())
        resp = c.read_response(method)
    assert resp.status == 301 and resp.header("Location") == "/v2/library/alpine/manifests/latest", resp
    assert hub.registry.requests == []


FORWARDED = [
    # (id, method, request target, target at the upstream, request body)
    ("six elements", "GET", "/v2/library/alpine/manifests/latest", "/v2/library/alpine/manifests/latest", None),
    ("two-segment name", "GET", "/v2/team/app/manifests/latest", "/v2/team/app/manifests/latest", None),
    ("seven elements", "GET", "/v2/a/b/c/manifests/latest", "/v2/a/b/c/manifests/latest", None),
    ("four elements", "GET", "/v2/alpine/tags", "/v2/alpine/tags", None),
    ("upload start", "POST", "/v2/alpine/blobs/uploads/", "/v2/alpine/blobs/uploads/", None),
    ("upload chunk", "PATCH", "/v2/alpine/blobs/uploads/5f1c-a7", "/v2/alpine/blobs/uploads/5f1c-a7", b"chunk"),
    ("upload end", "PUT", "/v2/alpine/blobs/uploads/5f1c-a7?digest=sha256%3Aab",
     "/v2/alpine/blobs/uploads/5f1c-a7?digest=sha256%3Aab", b"last"),
    ("catalog", "GET", "/v2/_catalog?n=5", "/v2/_catalog?n=5", None),
    ("v2 without slash", "GET", "/v2", "/v2", None),
    ("root", "GET", "/", "/", None),
    ("auth with a trailing slash", "GET", "/v2/auth/", "/v2/auth/", None),
    ("encoded slash", "GET", "/v2/team%2Fapp/tags/list", "/v2/team/app/tags/list", None),
    ("query kept", "GET", "/v2/library/alpine/tags/list?n=10&last=a", "/v2/library/alpine/tags/list?n=10&last=a",
     None),
    ("HEAD", "HEAD", "/v2/library/alpine/blobs/sha256:ab", "/v2/library/alpine/blobs/sha256:ab", None),
    ("DELETE", "DELETE", "/v2/library/alpine/manifests/sha256:ab", "/v2/library/alpine/manifests/sha256:ab", None),
]


@pytest.mark.parametrize("method,target,upstream_target,body", [c[1:] for c in FORWARDED],
                         ids=[c[0] for c in FORWARDED])
def test_other_paths_are_forwarded(hub, method, target, upstream_target, body):
    resp = hub.send(method, target, body=body, headers=[("Authorization", "Bearer t")])
    assert resp.status == 200, resp
    assert resp.body == (b"" if method == "HEAD" else MANIFEST)
    rec = hub.registry.only_request()
    assert (rec.method, rec.target) == (method, upstream_target)
    assert rec.pseudo[":authority"] == "registry-1.docker.io"
    assert rec.header("Authorization") == "Bearer t"
    assert rec.body == (body or b"")
    assert hub.proxy.connects == ["registry-1.docker.io:443"]


@pytest.mark.parametrize("label,redirected,authority,upstream_target", [
    ("", True, None, None),
    ("docker.", True, None, None),
    ("mirror.", True, None, None),
    ("slash.", False, "registry-1.docker.io", "//v2/alpine/manifests/latest"),
    ("custom.", False, "upstream.test", "/v2/alpine/manifests/latest"),
], ids=["domain", "docker label", "route with the Docker Hub text", "route with a trailing slash",
        "custom route"])
def test_redirect_decided_by_upstream_text(hub, label, redirected, authority, upstream_target):
    resp = hub.send("GET", "/v2/alpine/manifests/latest", host=label + HUB_DOMAIN)
    if redirected:
        assert resp.status == 301 and resp.header("Location") == "/v2/library/alpine/manifests/latest", resp
        assert hub.registry.requests == []
    else:
        assert (resp.status, resp.body) == (200, MANIFEST), resp
        rec = hub.registry.only_request()
        assert (rec.pseudo[":authority"], rec.target) == (authority, upstream_target)


@pytest.mark.parametrize("start,hops,upstream_target", [
    ("/v2/alpine/manifests/latest", ["/v2/library/alpine/manifests/latest"], "/v2/library/alpine/manifests/latest"),
    ("/v2/alpine/tags/list?n=10", ["/v2/library/alpine/tags/list"], "/v2/library/alpine/tags/list"),
    ("/v2//manifests/latest", ["/v2/library/manifests/latest", "/v2/library/library/manifests/latest"],
     "/v2/library/library/manifests/latest"),
], ids=["manifest", "tag list", "twice"])
def test_client_follows_the_redirect(hub, start, hops, upstream_target):
    headers = [("Authorization", "Bearer client.token"), ("Accept", MANIFEST_TYPE)]
    seen = []
    with hub.connect() as c:
        target = start
        for _ in range(len(hops) + 1):
            c.request("GET", target, host=HUB_DOMAIN, headers=headers)
            resp = c.read_response()
            if resp.status != 301:
                break
            target = resp.header("Location")
            seen.append(target)
    assert seen == hops
    assert (resp.status, resp.body) == (200, MANIFEST), resp
    assert resp.header("Content-Type") == MANIFEST_TYPE
    rec = hub.registry.only_request()
    assert (rec.method, rec.target) == ("GET", upstream_target)
    assert rec.header_values("Authorization") == ["Bearer client.token"]
    assert rec.header_values("Accept") == [MANIFEST_TYPE]
