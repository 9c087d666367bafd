"""Fixtures for the token relay and the Docker Hub branch, imported by the
test modules that use them.

`relay`: the binary with the route reg.test to a plain HTTP registry whose
"/v2/" challenges with a realm on token.test, a token service that the
binary reaches through HTTPS_PROXY (the CONNECT proxy maps token.test and
other-token.test to it).

`hub`: the binary with domain hub.test and HTTPS_PROXY at the CONNECT proxy,
which maps registry-1.docker.io:443 (the fixed Docker Hub upstream) and
upstream.test:443 to one TLS registry (HTTP/2), and auth.docker.io:443 to a
token service. Besides the built-in rows it has the routes
  custom.hub.test -> https://upstream.test (an ordinary upstream),
  mirror.hub.test -> https://registry-1.docker.io (the Docker Hub text exactly),
  slash.hub.test  -> https://registry-1.docker.io/ (one byte more)."""

from dataclasses import dataclass

import pytest

from harness.client import Connection, exchange
from harness.connect_proxy import ConnectProxy
from harness.quillmere import Quillmere
from harness.token_service import TokenService, bearer, challenge
from harness.upstream import Reply, Upstream

MANIFEST_TYPE = "application/vnd.docker.distribution.manifest.v2+json"
MANIFEST = b'{"schemaVersion":2,"mediaType":"' + MANIFEST_TYPE.encode() + b'"}'
HUB_REALM = "https://auth.docker.io/token"
HUB_SERVICE = "registry.docker.io"
HUB_DOMAIN = "hub.test"


def registry_handler(challenge_value):
    """A registry: "/v2/" (and "//v2/") answer 401 with `challenge_value`,
    everything else a manifest."""

    def handle(rec):
        if rec.target in ("/v2/", "//v2/"):
            return challenge(challenge_value)
        return Reply(200, [("Content-Type", MANIFEST_TYPE), ("X-Registry-Path", rec.target)], MANIFEST)

    return handle


@dataclass
class World:
    proc: Quillmere
    registry: Upstream
    tokens: TokenService
    proxy: ConnectProxy
    host: str

    @property
    def port(self):
        return self.proc.port

    def send(self, method, target, host=None, **kw):
        return exchange(self.proc.port, method, target, host=host or self.host, **kw)

    def connect(self):
        return Connection(self.proc.port)


@pytest.fixture
def relay(start_quillmere, pki, connect_proxy, closing):
    registry = Upstream()
    closing(registry)
    tokens = TokenService(pki.leaf)
    closing(tokens)
    for name in ("token.test", "other-token.test"):
        connect_proxy.map(f"{name}:443", ("127.0.0.1", tokens.port))
    registry.respond(registry_handler(bearer()))
    proc = start_quillmere(domain="test", routes=f"reg=http://127.0.0.1:{registry.port}",
                           env={"HTTPS_PROXY": connect_proxy.url})
    return World(proc, registry, tokens, connect_proxy, "reg.test")


@pytest.fixture
def hub(start_quillmere, pki, connect_proxy, closing):
    registry = Upstream(tls=pki.leaf.server_context())
    closing(registry)
    tokens = TokenService(pki.leaf)
    closing(tokens)
    connect_proxy.map("registry-1.docker.io:443", ("127.0.0.1", registry.port))
    connect_proxy.map("upstream.test:443", ("127.0.0.1", registry.port))
    connect_proxy.map("auth.docker.io:443", ("127.0.0.1", tokens.port))
    registry.respond(registry_handler(bearer(HUB_REALM, HUB_SERVICE)))
    routes = ("custom=https://upstream.test,mirror=https://registry-1.docker.io,"
              "slash=https://registry-1.docker.io/")
    proc = start_quillmere(domain=HUB_DOMAIN, routes=routes, env={"HTTPS_PROXY": connect_proxy.url})
    return World(proc, registry, tokens, connect_proxy, HUB_DOMAIN)
