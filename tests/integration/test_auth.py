"""The registry base endpoint "/v2/" with the proxy challenge, and the token
relay "/v2/auth": what the upstream registry and its token service receive,
what the client gets back, the token service's redirects, the error replies,
and the Docker Hub scope expansion reached through HTTPS_PROXY."""

import json
import re
import threading
from urllib.parse import quote, urlencode, urlsplit

import pytest

from conftest import KINDS
from harness.client import exchange, wait_until
from harness.quillmere import free_port
from harness.token_service import (REGISTRY_SERVICE, TOKEN, TOKEN_BODY, TOKEN_REALM, TokenService,
                                   bearer, challenge, form, redirect, token_reply)
from harness.upstream import Reply, Upstream
from registry_fixtures import (HUB_DOMAIN, HUB_REALM, HUB_SERVICE, MANIFEST, MANIFEST_TYPE, hub,  # noqa: F401
                               registry_handler, relay)

JSON = "application/json; charset=utf-8"
TEXT = "text/plain; charset=utf-8"
UNAUTHORIZED = b'{"message":"UNAUTHORIZED"}'
CREDENTIALS = "Basic dXNlcjpwYXNzd29yZA=="  # user:password
# What the server may add to any reply on its own.
FRAMING = {"Date", "Content-Length", "Transfer-Encoding"}


def proxy_challenge(host):
    return f'Bearer realm="https://{host}/v2/auth",service="quillmere"'


def assert_proxy_challenge(resp, host, head=False):
    assert resp.status == 401, f"expected the proxy challenge:\n{resp}"
    challenges = [(n, v) for n, v in resp.headers if n.lower() == "www-authenticate"]
    assert challenges == [("Www-Authenticate", proxy_challenge(host))], challenges
    assert resp.header_values("Content-Type") == [JSON]
    others = set(resp.names()) - FRAMING - {"Www-Authenticate", "Content-Type"}
    assert not others, f"the challenge reply must carry nothing of the upstream's answer: {others}"
    assert resp.body == (b"" if head else UNAUTHORIZED)


def assert_error_reply(resp, prefix):
    assert resp.status == 500, f"expected the error reply starting {prefix!r}:\n{resp}"
    assert resp.header_values("Content-Type") == [TEXT]
    assert resp.text.startswith(prefix) and len(resp.text) > len(prefix), (
        f"error text {resp.text!r} should start with {prefix!r} and name a cause")


def assert_token(resp):
    assert resp.status == 200, f"expected the token service's answer:\n{resp}"
    assert resp.body == TOKEN_BODY
    assert resp.header("Content-Type") == "application/json"


def header_map(rec):
    """Header names (lower case) to their values, in order."""
    out = {}
    for name, value in rec.headers:
        out.setdefault(name.lower(), []).append(value)
    return out


# -- "/v2/": passed to the upstream's own base endpoint ------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_base_endpoint_passes_the_request_on(spine, kind):
    up = spine.upstreams[kind]
    up.respond(Reply(200, [("Content-Type", "application/json"),
                           ("Docker-Distribution-Api-Version", "registry/2.0")], b"{}"))
    sent = [("Authorization", "Bearer client.token"), ("User-Agent", "docker/24.0"), ("X-Client", "1")]
    resp = spine.send(kind, "POST", "/v2/?last=a&scope=x", headers=sent, body=b"payload")
    assert resp.status == 200 and resp.body == b"{}", resp
    assert resp.header("Docker-Distribution-Api-Version") == "registry/2.0"
    rec = spine.received(kind)
    assert (rec.method, rec.target) == ("POST", "/v2/"), "the query and nothing else of the path goes along"
    assert rec.header("Authorization") == "Bearer client.token"
    assert rec.header("User-Agent") == "docker/24.0"
    assert rec.header("X-Client") == "1"
    assert rec.complete and rec.body == b"payload"


@pytest.mark.parametrize("target", ["/v2/", "/v2/?", "/v2/?a=1&b=%zz", "/%762/?q"])
def test_base_endpoint_target_has_no_query(spine, target):
    assert spine.send("plain", "GET", target).status == 200
    assert spine.received("plain").target == "/v2/"


@pytest.mark.parametrize("suffix,expected", [("/", "//v2/"), ("/prefix", "/prefix/v2/")])
def test_base_endpoint_url_is_concatenated(start_quillmere, upstream, suffix, expected):
    proc = start_quillmere(routes=f"r=http://127.0.0.1:{upstream.port}{suffix}")
    assert exchange(proc.port, "GET", "/v2/", host="r.example.com").status == 200
    assert upstream.only_request().target == expected


CHALLENGES = [
    ("bearer", challenge(bearer())),
    ("basic", challenge('Basic realm="Registry Realm"')),
    ("none", challenge(None)),
    ("two challenges", challenge(['Bearer realm="https://a.test/t"', 'Basic realm="b"'])),
    ("cookies and a large body", Reply(401, [("Set-Cookie", "s=1"), ("X-Upstream", "1"),
                                             ("Content-Type", "text/html")], b"<p>denied</p>" * 20000)),
]


@pytest.mark.parametrize("reply", [c[1] for c in CHALLENGES], ids=[c[0] for c in CHALLENGES])
@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_upstream_401_becomes_the_proxy_challenge(spine, kind, reply):
    spine.upstreams[kind].respond(reply)
    resp = spine.send(kind, "GET", "/v2/")
    assert_proxy_challenge(resp, spine.host(kind))
    assert spine.received(kind).target == "/v2/"


def test_challenge_realm_is_the_host_as_received(start_quillmere, upstream):
    upstream.respond(challenge(bearer()))
    proc = start_quillmere(domain="Test:5000", routes=f"Reg=http://127.0.0.1:{upstream.port}")
    assert_proxy_challenge(exchange(proc.port, "GET", "/v2/", host="Reg.Test:5000"), "Reg.Test:5000")
    # An absolute request target names the host; the Host header is ignored.
    resp = exchange(proc.port, "GET", "http://Reg.Test:5000/v2/", host="elsewhere.test")
    assert_proxy_challenge(resp, "Reg.Test:5000")


@pytest.mark.parametrize("reply,status", [
    (challenge(bearer()), 401),
    (Reply(200, [("Content-Type", "application/json"), ("X-Open", "1")], b"{}"), 200),
], ids=["401", "200"])
def test_head_base_endpoint(spine, reply, status):
    spine.upstreams["plain"].respond(reply)
    resp = spine.send("plain", "HEAD", "/v2/")
    rec = spine.received("plain")
    assert (rec.method, rec.target) == ("HEAD", "/v2/")
    if status == 401:
        assert_proxy_challenge(resp, "plain.test", head=True)
    else:
        assert resp.status == 200 and resp.body == b"" and resp.header("X-Open") == "1"
        assert resp.header("Content-Length") == "2"


def test_presented_token_accepted_or_challenged_again(spine):
    def handler(rec):
        if rec.header("Authorization") == "Bearer good":
            return Reply(200, [("Content-Type", "application/json")], b"{}")
        return challenge(bearer())

    spine.upstreams["plain"].respond(handler)
    ok = spine.send("plain", "GET", "/v2/", headers=[("Authorization", "Bearer good")])
    assert (ok.status, ok.body) == (200, b"{}")
    stale = spine.send("plain", "GET", "/v2/", headers=[("Authorization", "Bearer stale")])
    assert_proxy_challenge(stale, "plain.test")
    got = [r.header("Authorization") for r in spine.upstreams["plain"].wait_requests(2)]
    assert got == ["Bearer good", "Bearer stale"]


@pytest.mark.parametrize("status,headers,body", [
    (200, [("Content-Type", "application/json"), ("Docker-Distribution-Api-Version", "registry/2.0")], b"{}"),
    (302, [("Location", "https://elsewhere.test/v2/")], b"moved"),
    (307, [("Location", "/v2/other/")], b""),
    (403, [("Content-Type", "text/plain"), ("Www-Authenticate", 'Bearer realm="x"')], b"forbidden"),
    (404, [("Content-Type", "text/plain")], b"not here"),
    (503, [("Retry-After", "5"), ("Content-Type", "text/plain")], b"busy"),
])
def test_other_answers_relayed_unchanged(spine, status, headers, body):
    spine.upstreams["plain"].respond(Reply(status, headers, body))
    resp = spine.send("plain", "GET", "/v2/")
    assert (resp.status, resp.body) == (status, body)
    for name, value in headers:
        assert resp.header_values(name) == [value]
    spine.received("plain")  # exactly one request: a redirect is not followed


@pytest.mark.parametrize("method,op", [("GET", "Get"), ("PUT", "Put"), ("DELETE", "Delete"),
                                       ("POST", "Post"), ("HEAD", "Head")])
def test_base_endpoint_unreachable_upstream(start_quillmere, method, op):
    dead = free_port()
    proc = start_quillmere(routes=f"dead=http://127.0.0.1:{dead}")
    resp = exchange(proc.port, method, "/v2/?q=1", host="dead.example.com",
                    body=b"data" if method in ("PUT", "POST") else None)
    if method == "HEAD":
        assert resp.status == 500 and resp.header("Content-Type") == TEXT and resp.body == b""
    else:
        assert_error_reply(resp, f'{op} "http://127.0.0.1:{dead}/v2/": ')


# -- "/v2/auth": the registry base probe --------------------------------------

@pytest.mark.parametrize("status", [200, 403, 404, 500])
def test_auth_relays_a_probe_answer_other_than_401(relay, status):
    relay.registry.respond(Reply(status, [("Content-Type", "application/json"), ("X-Registry", "yes")],
                                 b'{"status":%d}' % status))
    resp = relay.send("GET", "/v2/auth?scope=repository:a/b:pull")
    assert (resp.status, resp.body) == (status, b'{"status":%d}' % status)
    assert resp.header("X-Registry") == "yes"
    assert relay.registry.only_request().target == "/v2/"
    assert relay.tokens.requests == []


@pytest.mark.parametrize("values", [[], [""], ["", bearer()]], ids=["no challenge", "empty", "empty first"])
def test_auth_relays_a_401_without_challenge(relay, values):
    relay.registry.respond(challenge(values, extra=[("X-Registry", "yes")], body=b"registry says no"))
    resp = relay.send("GET", "/v2/auth?scope=repository:a/b:pull")
    assert (resp.status, resp.body) == (401, b"registry says no")
    assert resp.header("X-Registry") == "yes"
    assert resp.header_values("Www-Authenticate") == values, "the registry's 401 goes out as it came"
    assert relay.tokens.requests == []


@pytest.mark.parametrize("name", ["WWW-Authenticate", "www-authenticate", "Www-Authenticate"])
def test_challenge_header_name_case_does_not_matter(relay, name):
    relay.registry.respond(lambda rec: challenge(bearer(), name=name))
    assert_token(relay.send("GET", "/v2/auth?scope=x"))
    assert relay.tokens.only_request().target == f"/token?scope=x&service={REGISTRY_SERVICE}"


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE"])
@pytest.mark.parametrize("credentials", [None, CREDENTIALS], ids=["anonymous", "basic"])
def test_what_the_registry_and_the_token_service_receive(relay, method, credentials):
    relay.tokens.respond(token_reply(extra=[("X-Token-Service", "1"), ("Cache-Control", "no-store")]))
    sent = [("User-Agent", "docker/24.0"), ("X-Client", "1"), ("Accept", "application/json")]
    if credentials:
        sent.append(("Authorization", credentials))
    query = "scope=repository%3Ateam%2Fapp%3Apull&service=quillmere&account=me&client_id=cli&offline_token=true"
    resp = relay.send(method, "/v2/auth?" + query, headers=sent,
                      body=b"never read" if method in ("POST", "PUT") else None)
    assert_token(resp)
    assert resp.header("X-Token-Service") == "1" and resp.header("Cache-Control") == "no-store"

    probe = relay.registry.only_request()
    assert (probe.method, probe.target, probe.body) == ("GET", "/v2/", b"")
    probe_headers = header_map(probe)
    user_agent = probe_headers.pop("user-agent")
    assert probe_headers == {"host": [f"127.0.0.1:{relay.registry.port}"], "accept-encoding": ["gzip"]}, (
        "nothing of the client's request goes with the probe")
    assert len(user_agent) == 1 and user_agent[0] and user_agent[0] != "docker/24.0"

    tok = relay.tokens.only_request()
    assert (tok.method, tok.target, tok.body) == ("GET", f"/token?scope=repository%3Ateam%2Fapp%3Apull&service="
                                                  f"{REGISTRY_SERVICE}", b"")
    expected = {"host": ["token.test"], "user-agent": user_agent, "accept-encoding": ["gzip"]}
    if credentials:
        expected["authorization"] = [credentials]
    assert header_map(tok) == expected, "the token request carries Host, the library's User-Agent, " \
                                        "Accept-Encoding and the client's credentials, nothing else"


@pytest.mark.parametrize("sent,expected", [
    ([("Authorization", CREDENTIALS)], CREDENTIALS),
    ([("Authorization", "Bearer old.token")], "Bearer old.token"),
    ([("authorization", "Custom  a=1,  b=\"2\"")], "Custom  a=1,  b=\"2\""),
    ([("Authorization", "Basic first"), ("Authorization", "Basic second")], "Basic first"),
    ([("Authorization", "")], None),
], ids=["basic", "bearer", "any scheme", "first of two", "empty"])
def test_credentials_reach_the_token_service_unchanged(relay, sent, expected):
    assert_token(relay.send("GET", "/v2/auth?scope=x", headers=sent))
    assert relay.tokens.only_request().header_values("Authorization") == ([expected] if expected else [])
    assert relay.registry.only_request().header("Authorization") is None


R = TOKEN_REALM
S = REGISTRY_SERVICE
QUERY_CASES = [
    # (id, challenge, client query, request target at the token service)
    ("scope and service", bearer(), "scope=repository:team/app:pull&service=quillmere",
     f"/token?scope=repository%3Ateam%2Fapp%3Apull&service={S}"),
    ("no scope", bearer(), "service=quillmere", f"/token?service={S}"),
    ("empty scope", bearer(), "scope=&service=quillmere", f"/token?service={S}"),
    ("no query", bearer(), "", f"/token?service={S}"),
    ("no service", f'Bearer realm="{R}"', "scope=x", "/token?scope=x"),
    ("empty service", f'Bearer realm="{R}",service=""', "scope=x", "/token?scope=x"),
    ("neither", f'Bearer realm="{R}"', "", "/token"),
    ("realm query sorted in", bearer(R + "?b=2&a=1"), "scope=x", f"/token?a=1&b=2&scope=x&service={S}"),
    ("realm scope and service replaced", bearer(R + "?service=old&scope=old&z=1"), "scope=x",
     f"/token?scope=x&service={S}&z=1"),
    ("realm scope kept without client scope", bearer(R + "?scope=old"), "", f"/token?scope=old&service={S}"),
    ("realm service kept when challenge service empty", f'Bearer realm="{R}?service=own",service=""', "scope=x",
     "/token?scope=x&service=own"),
    ("realm repeated names keep their order", bearer(R + "?r=2&r=1&scope=b&scope=a"), "",
     f"/token?r=2&r=1&scope=b&scope=a&service={S}"),
    ("realm query decoded and encoded again", bearer(R + "?x=a+b&y=%41%2f&t=%7e&z&e="), "",
     f"/token?e=&service={S}&t=~&x=a+b&y=A%2F&z="),
    ("realm pairs with semicolon, bad escape or nothing dropped", bearer(R + "?k=v;w&bad=%zz&&ok=1"), "",
     f"/token?ok=1&service={S}"),
    ("realm cut at a comma", f'Bearer realm="{R}?a=1,b=2",service="{S}"', "scope=x",
     f"/token?a=1&scope=x&service={S}"),
    ("scope encoding", bearer(), "scope=repository%3Aa+b%2Fc~d-e_f.g%3Apull%2Cpush%2A%2B%C3%A9",
     f"/token?scope=repository%3Aa+b%2Fc~d-e_f.g%3Apull%2Cpush%2A%2B%C3%A9&service={S}"),
    ("first of several scopes", bearer(), "scope=repository:a/b:pull&scope=repository:c/d:push",
     f"/token?scope=repository%3Aa%2Fb%3Apull&service={S}"),
    ("client pair with semicolon dropped", bearer(), "scope=x;y&scope=repository:a/b:pull",
     f"/token?scope=repository%3Aa%2Fb%3Apull&service={S}"),
    ("client pair with bad escape dropped", bearer(), "scope=%zz&scope=ok", f"/token?scope=ok&service={S}"),
    ("scope name is case-sensitive", bearer(), "Scope=x&SCOPE=y", f"/token?service={S}"),
    ("other client parameters dropped", bearer(), "account=me&scope=x&service=other&client_id=c&offline_token=1",
     f"/token?scope=x&service={S}"),
    ("challenge scope ignored", f'Bearer realm="{R}",service="{S}",scope="repository:z/z:pull,push"', "scope=x",
     f"/token?scope=x&service={S}"),
    ("unquoted values with spaces", f"Bearer realm={R}, service={S}", "scope=x", f"/token?scope=x&service={S}"),
    ("realm path kept", bearer("https://token.test/v1/auth/token"), "scope=x",
     f"/v1/auth/token?scope=x&service={S}"),
]


@pytest.mark.parametrize("value,query,expected", [c[1:] for c in QUERY_CASES],
                         ids=[c[0] for c in QUERY_CASES])
def test_token_request_query(relay, value, query, expected):
    relay.registry.respond(registry_handler(value))
    assert_token(relay.send("GET", "/v2/auth?" + query if query else "/v2/auth"))
    rec = relay.tokens.only_request()
    assert (rec.method, rec.target) == ("GET", expected)


@pytest.mark.parametrize("realm,host", [
    ("https://token.test/token", "token.test"),
    ("https://token.test:443/token", "token.test:443"),
])
def test_token_request_host(relay, realm, host):
    relay.registry.respond(registry_handler(bearer(realm)))
    assert_token(relay.send("GET", "/v2/auth?scope=x"))
    assert relay.tokens.only_request().header_values("Host") == [host]


def test_token_service_on_loopback_is_reached_directly(relay, pki, closing):
    direct = TokenService(pki.leaf, alpn=("h2", "http/1.1"))
    closing(direct)
    relay.registry.respond(registry_handler(bearer(f"https://localhost:{direct.port}/t")))
    assert_token(relay.send("GET", "/v2/auth?scope=x"))
    rec = direct.only_request()
    assert rec.target == f"/t?scope=x&service={S}"
    assert relay.proxy.connects == []


REALM_ERRORS = [
    # (id, challenge values, client query, start of the error text)
    ("no realm", 'Bearer service="svc"', "scope=repository:a/b:pull",
     'Get "?scope=repository%3Aa%2Fb%3Apull&service=svc": '),
    ("nothing usable", 'Bearer error="invalid_token"', "", 'Get "": '),
    ("basic challenge", 'Basic realm="https://token.test/token",service="svc"', "scope=x",
     'Get "?scope=x&service=svc": '),
    ("Realm capitalised", 'Bearer Realm="https://token.test/token",service="svc"', "scope=x",
     'Get "?scope=x&service=svc": '),
    ("bearer in lower case", 'bearer realm="https://token.test/token",service="svc"', "scope=x",
     'Get "?scope=x&service=svc": '),
    ("empty realm", 'Bearer realm="",service="svc"', "scope=x", 'Get "?scope=x&service=svc": '),
    ("first challenge is basic", ['Basic realm="https://token.test/token"', bearer()], "scope=x",
     'Get "?scope=x": '),
    ("relative realm", 'Bearer realm="/token",service="svc"', "scope=x", 'Get "/token?scope=x&service=svc": '),
    ("unparsable realm", 'Bearer realm="https://token.test/%zz",service="svc"', "scope=x",
     'parse "https://token.test/%zz": '),
    ("control character in realm", 'Bearer realm="https://token.test/a\tb",service="svc"', "scope=x",
     'parse "https://token.test/a\\tb": '),
    ("unsupported scheme", 'Bearer realm="ftp://token.test/token",service="svc"', "scope=x",
     'Get "ftp://token.test/token?scope=x&service=svc": '),
    ("no host", 'Bearer realm="https:///token",service="svc"', "scope=x",
     'Get "https:///token?scope=x&service=svc": '),
]


@pytest.mark.parametrize("values,query,prefix", [c[1:] for c in REALM_ERRORS],
                         ids=[c[0] for c in REALM_ERRORS])
def test_unusable_realm_gives_the_error_reply(relay, values, query, prefix):
    relay.registry.respond(challenge(values))
    resp = relay.send("GET", "/v2/auth?" + query if query else "/v2/auth")
    assert_error_reply(resp, prefix)
    assert relay.tokens.requests == []


@pytest.mark.parametrize("value", ['Bearer service="svc"', 'Basic realm="https://token.test/token"'])
def test_missing_realm_names_the_empty_scheme(relay, value):
    relay.registry.respond(challenge(value))
    resp = relay.send("GET", "/v2/auth?scope=x")
    assert resp.status == 500
    assert resp.text.endswith(': unsupported protocol scheme ""'), resp.text


def test_unreachable_token_service(relay):
    dead = free_port()
    relay.registry.respond(registry_handler(bearer(f"https://127.0.0.1:{dead}/token", "svc")))
    assert_error_reply(relay.send("GET", "/v2/auth?scope=x"),
                       f'Get "https://127.0.0.1:{dead}/token?scope=x&service=svc": ')
    # A name that the CONNECT proxy cannot reach.
    relay.registry.respond(registry_handler('Bearer realm="https://nowhere.test/token"'))
    assert_error_reply(relay.send("POST", "/v2/auth?scope=x"), 'Get "https://nowhere.test/token?scope=x": ')


@pytest.mark.parametrize("method,op", [("GET", "Get"), ("POST", "Get"), ("DELETE", "Get")])
def test_auth_unreachable_upstream(start_quillmere, method, op):
    dead = free_port()
    proc = start_quillmere(routes=f"dead=http://127.0.0.1:{dead}")
    resp = exchange(proc.port, method, "/v2/auth?scope=x", host="dead.example.com",
                    body=b"data" if method == "POST" else None)
    assert_error_reply(resp, f'{op} "http://127.0.0.1:{dead}/v2/": ')


@pytest.mark.parametrize("status,headers,body", [
    (401, [("Content-Type", "application/json"), ("Www-Authenticate", 'Basic realm="token"')],
     b'{"details":"incorrect username or password"}'),
    (403, [("Content-Type", "application/json")], b'{"details":"denied"}'),
    (404, [("Content-Type", "text/plain")], b"no such service"),
    (500, [("Content-Type", "text/plain"), ("Retry-After", "1")], b"broken"),
    (200, [("Content-Type", "application/json"), ("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")], TOKEN_BODY),
])
def test_token_service_answer_relayed(relay, status, headers, body):
    relay.tokens.respond(Reply(status, headers, body))
    resp = relay.send("GET", "/v2/auth?scope=x", headers=[("Authorization", CREDENTIALS)])
    assert (resp.status, resp.body) == (status, body)
    for name in {n for n, _ in headers}:
        assert resp.header_values(name) == [v for n, v in headers if n == name]


@pytest.mark.parametrize("which", ["probe", "token"])
def test_compressed_answers_arrive_decompressed(relay, which):
    body = b'{"padding":"' + b"z" * 4000 + b'"}'
    reply = Reply(200, [("Content-Type", "application/json")], body, gzip=True)
    (relay.registry if which == "probe" else relay.tokens).respond(reply)
    resp = relay.send("GET", "/v2/auth?scope=x")
    assert (resp.status, resp.body) == (200, body)
    assert resp.header("Content-Encoding") is None
    assert resp.header("Content-Length") in (None, str(len(body))), "the compressed length must not pass"


def test_slow_token_service_blocks_no_one_else(relay):
    release = threading.Event()

    def handler(rec):
        if "scope=hold" in rec.target:
            release.wait(30)
        return token_reply()

    relay.tokens.respond(handler)
    held = relay.connect()
    held.request("GET", "/v2/auth?scope=hold", host=relay.host)
    assert wait_until(lambda: len(relay.tokens.requests) == 1)
    try:
        assert_token(relay.send("GET", "/v2/auth?scope=quick"))
        assert_proxy_challenge(relay.send("GET", "/v2/"), relay.host)
        assert relay.send("GET", "/v2/team/app/manifests/latest").status == 200
    finally:
        release.set()
    assert_token(held.read_response())
    held.close()


# -- redirects of the token service and of the probe --------------------------

@pytest.fixture
def token_names(pki):
    """A certificate for the names that the redirect tests use."""
    return pki.issue("token-names", ["token.test", "sub.token.test", "other-token.test", "xtoken.test",
                                     "localhost"])


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_token_service_redirect_followed_with_get(relay, status):
    relay.tokens.respond(
        lambda rec: redirect(status, "/issued") if rec.target.startswith("/token") else token_reply())
    assert_token(relay.send("POST", "/v2/auth?scope=x", headers=[("Authorization", CREDENTIALS)], body=b"b"))
    first, second = relay.tokens.wait_requests(2)
    assert (second.method, second.target, second.body) == ("GET", "/issued", b"")
    first_url = f"https://token.test/token?scope=x&service={S}"
    assert second.header_values("Referer") == [first_url]
    assert second.header_values("Authorization") == [CREDENTIALS], "same host: the credentials go along"
    assert second.header("User-Agent") == first.header("User-Agent")
    assert len(relay.tokens.requests) == 2


@pytest.mark.parametrize("status", [301, 302, 307])
def test_token_service_redirect_without_location_is_the_answer(relay, status):
    relay.tokens.respond(Reply(status, [("Content-Type", "text/plain")], b"no location"))
    resp = relay.send("GET", "/v2/auth?scope=x")
    assert (resp.status, resp.body) == (status, b"no location")
    relay.tokens.only_request()


REDIRECT_DOMAINS = [
    # (id, first URL, Location, Authorization on the follow-up, Referer on the follow-up)
    ("same host", "https://token.test/token", "https://token.test/next", True, True),
    ("same name, other port", "https://localhost:{a}/token", "https://localhost:{b}/next", True, True),
    ("subdomain", "https://token.test/token", "https://sub.token.test/next", True, True),
    ("parent domain", "https://sub.token.test/token", "https://token.test/next", False, True),
    ("other domain", "https://token.test/token", "https://other-token.test/next", False, True),
    ("name ending alike", "https://token.test/token", "https://xtoken.test/next", False, True),
    ("https to http, same name", "https://localhost:{a}/token", "http://localhost:{p}/next", True, False),
]


@pytest.mark.parametrize("first,location,auth,referer", [c[1:] for c in REDIRECT_DOMAINS],
                         ids=[c[0] for c in REDIRECT_DOMAINS])
def test_token_service_redirect_domains(relay, token_names, closing, first, location, auth, referer):
    a, b = TokenService(token_names), TokenService(token_names)
    plain = Upstream()
    for server in (a, b, plain):
        closing(server)
        server.respond(lambda rec: redirect(302, location) if "?" in rec.target else token_reply())
    ports = {"a": a.port, "b": b.port, "p": plain.port}
    first, location = first.format(**ports), location.format(**ports)
    for name in ("token.test", "sub.token.test", "other-token.test", "xtoken.test"):
        relay.proxy.map(f"{name}:443", ("127.0.0.1", a.port))
    relay.registry.respond(registry_handler(bearer(first, "svc")))

    assert_token(relay.send("GET", "/v2/auth?scope=x", headers=[("Authorization", CREDENTIALS)]))
    assert wait_until(lambda: len(a.requests) + len(b.requests) + len(plain.requests) == 2)
    got = a.requests + b.requests + plain.requests
    head, follow = sorted(got, key=lambda rec: "?" not in rec.target)
    first_url = f"{first}?scope=x&service=svc"
    assert head.header_values("Authorization") == [CREDENTIALS]
    assert follow.target == "/next"
    assert follow.header_values("Host") == [urlsplit(location).netloc]
    assert follow.header_values("Authorization") == ([CREDENTIALS] if auth else [])
    assert follow.header_values("Referer") == ([first_url] if referer else [])


def test_credentials_dropped_for_good_after_leaving_the_domain(relay):
    hops = {"/token": redirect(302, "https://other-token.test/hop"),
            "/hop": redirect(307, "https://token.test/back"),
            "/back": redirect(301, "/final")}
    relay.tokens.respond(lambda rec: hops.get(TokenService.path(rec)) or token_reply())
    assert_token(relay.send("GET", "/v2/auth?scope=x", headers=[("Authorization", CREDENTIALS)]))
    recs = relay.tokens.wait_requests(4)
    assert [r.target for r in recs] == [f"/token?scope=x&service={S}", "/hop", "/back", "/final"]
    assert [r.header("Host") for r in recs] == ["token.test", "other-token.test", "token.test", "token.test"]
    assert [r.header("Authorization") for r in recs] == [CREDENTIALS, None, None, None]
    assert [r.header("Referer") for r in recs] == [None, f"https://token.test/token?scope=x&service={S}",
                                                   "https://other-token.test/hop", "https://token.test/back"]


@pytest.mark.parametrize("redirects,ok", [(9, True), (10, False), (50, False)])
def test_token_service_redirect_limit(relay, redirects, ok):
    def handler(rec):
        path = TokenService.path(rec)
        n = 0 if path == "/token" else int(path[4:])
        return redirect(302, f"/hop{n + 1}") if n < redirects else token_reply()

    relay.tokens.respond(handler)
    resp = relay.send("GET", "/v2/auth?scope=x")
    if ok:
        assert_token(resp)
    else:
        assert resp.status == 500 and resp.header("Content-Type") == TEXT, resp
        assert re.fullmatch(r'Get "[^"]*": stopped after 10 redirects', resp.text), resp.text
    recs = relay.tokens.wait_requests(10)
    assert len(relay.tokens.requests) == 10, "a chain holds at most 10 requests"
    assert recs[-1].target == "/hop9"


def test_token_service_unparsable_location(relay):
    relay.tokens.respond(redirect(302, "/%zz"))
    resp = relay.send("GET", "/v2/auth?scope=x")
    assert_error_reply(resp, f'Get "https://token.test/token?scope=x&service={S}": ')
    assert '"/%zz"' in resp.text
    relay.tokens.only_request()


def test_probe_follows_redirects(relay):
    def handler(rec):
        if rec.target == "/v2/":
            return redirect(307, "/v2/real/")
        return challenge(bearer())

    relay.registry.respond(handler)
    assert_token(relay.send("GET", "/v2/auth?scope=x"))
    first, second = relay.registry.wait_requests(2)
    assert (second.method, second.target) == ("GET", "/v2/real/")
    assert second.header("Referer") == f"http://127.0.0.1:{relay.registry.port}/v2/"
    assert relay.tokens.only_request().target == f"/token?scope=x&service={S}"


def test_probe_redirect_to_an_open_answer_is_relayed(relay):
    relay.registry.respond(lambda rec: redirect(302, "/v2/ok") if rec.target == "/v2/" else
                           Reply(200, [("Content-Type", "application/json")], b'{"open":true}'))
    resp = relay.send("GET", "/v2/auth?scope=x")
    assert (resp.status, resp.body) == (200, b'{"open":true}')
    assert relay.tokens.requests == []


def test_probe_redirect_limit(relay):
    relay.registry.respond(lambda rec: redirect(302, rec.target + "x"))
    resp = relay.send("GET", "/v2/auth?scope=x")
    assert resp.status == 500 and resp.header("Content-Type") == TEXT, resp
    assert re.fullmatch(r'Get "[^"]*": stopped after 10 redirects', resp.text), resp.text
    relay.registry.wait_requests(10)
    assert len(relay.registry.requests) == 10


# -- Docker Hub: scopes widened into "library/" -------------------------------

SCOPES = [
    # (scope received, scope sent to the Docker Hub token service)
    ("repository:app:pull", "repository:library/app:pull"),
    ("repository:app:pull,push", "repository:library/app:pull,push"),
    ("repository:team/app:pull", "repository:team/app:pull"),
    ("repository:library/app:pull", "repository:library/app:pull"),
    ("registry:catalog:*", "registry:library/catalog:*"),
    ("repository::pull", "repository:library/:pull"),
    ("repository:app", "repository:app"),
    ("repository:host:5000/app:pull", "repository:host:5000/app:pull"),
    ("repository:a:pull repository:b:pull", "repository:a:pull repository:b:pull"),
]


def ask_for_token(world, host, scope):
    query = urlencode({"scope": scope, "service": "quillmere"}, quote_via=quote)
    assert_token(world.send("GET", f"/v2/auth?{query}", host=host))
    return world.tokens.only_request()


@pytest.mark.parametrize("received,sent", SCOPES)
def test_docker_hub_scope_expanded(hub, received, sent):
    rec = ask_for_token(hub, HUB_DOMAIN, received)
    assert rec.target == f"/token?scope={form(sent)}&service={HUB_SERVICE}"
    assert rec.header("Host") == "auth.docker.io"
    probe = hub.registry.only_request()
    assert (probe.method, probe.target, probe.pseudo[":authority"]) == ("GET", "/v2/", "registry-1.docker.io")
    assert hub.proxy.connects == ["registry-1.docker.io:443", "auth.docker.io:443"]


@pytest.mark.parametrize("received", [c[0] for c in SCOPES])
def test_scope_not_expanded_on_another_upstream(hub, received):
    rec = ask_for_token(hub, f"custom.{HUB_DOMAIN}", received)
    assert rec.target == f"/token?scope={form(received)}&service={HUB_SERVICE}"
    assert hub.registry.only_request().pseudo[":authority"] == "upstream.test"


@pytest.mark.parametrize("label,expanded", [("", True), ("docker.", True), ("mirror.", True), ("slash.", False),
                                            ("custom.", False)])
def test_expansion_follows_the_upstream_text(hub, label, expanded):
    rec = ask_for_token(hub, label + HUB_DOMAIN, "repository:app:pull")
    sent = "repository:library/app:pull" if expanded else "repository:app:pull"
    assert rec.target == f"/token?scope={form(sent)}&service={HUB_SERVICE}"


def test_docker_hub_empty_scope_sends_none(hub):
    assert_token(hub.send("GET", "/v2/auth?scope=&service=quillmere"))
    assert hub.tokens.only_request().target == f"/token?service={HUB_SERVICE}"


# -- the whole dance, as a client does it -------------------------------------

def realm_of(resp):
    m = re.fullmatch(r'Bearer realm="([^"]*)",service="([^"]*)"', resp.header("Www-Authenticate") or "")
    assert m, f"no proxy challenge:\n{resp}"
    return m.group(1), m.group(2)


@pytest.mark.parametrize("host,repo,scope_sent,upstream_path", [
    (HUB_DOMAIN, "alpine", "repository:library/alpine:pull", "/v2/library/alpine/manifests/latest"),
    (f"custom.{HUB_DOMAIN}", "team/app", "repository:team/app:pull", "/v2/team/app/manifests/latest"),
], ids=["docker hub", "custom route"])
def test_client_token_dance(hub, host, repo, scope_sent, upstream_path):
    def registry(rec):
        if rec.target == "/v2/" or rec.header("Authorization") != f"Bearer {TOKEN}":
            return challenge(bearer(HUB_REALM, HUB_SERVICE))
        return Reply(200, [("Content-Type", MANIFEST_TYPE)], MANIFEST)

    hub.registry.respond(registry)
    with hub.connect() as c:
        # 1. The base endpoint: the proxy's own challenge.
        c.request("GET", "/v2/", host=host)
        realm, service = realm_of(c.read_response())
        assert (realm, service) == (f"https://{host}/v2/auth", "quillmere")
        # 2. The realm (the front end would terminate TLS and pass the host on).
        parts = urlsplit(realm)
        query = urlencode({"scope": f"repository:{repo}:pull", "service": service})
        c.request("GET", f"{parts.path}?{query}", host=parts.netloc)
        resp = c.read_response()
        assert_token(resp)
        token = json.loads(resp.body)["token"]
        # 3. The manifest with the token, following a redirect as clients do.
        target = f"/v2/{repo}/manifests/latest"
        for _ in range(3):
            c.request("GET", target, host=host, headers=[("Authorization", f"Bearer {token}"),
                                                         ("Accept", MANIFEST_TYPE)])
            resp = c.read_response()
            if resp.status != 301:
                break
            target = resp.header("Location")
        assert (resp.status, resp.body) == (200, MANIFEST), resp
        assert resp.header("Content-Type") == MANIFEST_TYPE
    assert hub.tokens.only_request().target == f"/token?scope={form(scope_sent)}&service={HUB_SERVICE}"
    got = hub.registry.wait_requests(3)
    assert [(r.target, r.header("Authorization")) for r in got] == [
        ("/v2/", None), ("/v2/", None), (upstream_path, f"Bearer {TOKEN}")]
    assert got[2].header("Accept") == MANIFEST_TYPE
