"""Stand-ins for the registry side of the token dance: the 401 challenge that
an upstream's "/v2/" answers with, and an HTTPS token service that records
every request (query, Authorization, User-Agent, Referer, Host) and answers
with a token, an error or a redirect as the test scripts it."""

import json
from urllib.parse import quote_plus, urlsplit

from harness.upstream import Reply, Upstream

TOKEN = "issued.token.value"
TOKEN_BODY = json.dumps({"token": TOKEN, "access_token": TOKEN, "expires_in": 300}).encode()
REGISTRY_SERVICE = "registry.test"
TOKEN_REALM = "https://token.test/token"


def form(value):
    """A query name or value encoded the way the proxy writes the token
    request's query: letters, digits and "-_.~" as they are, a space as "+",
    every other byte as "%XX" in upper case."""
    return quote_plus(value.encode("utf-8", "surrogateescape"), safe="")


def bearer(realm=TOKEN_REALM, service=REGISTRY_SERVICE):
    return f'Bearer realm="{realm}",service="{service}"'


def challenge(value=None, *, name="WWW-Authenticate", extra=(), body=b'{"errors":[{"code":"UNAUTHORIZED"}]}'):
    """A registry's 401 for "/v2/". `value` None sends no challenge header; a
    list sends one header line per value."""
    values = [] if value is None else [value] if isinstance(value, str) else list(value)
    headers = [(name, v) for v in values] + [("Content-Type", "application/json"),
                                             ("Docker-Distribution-Api-Version", "registry/2.0"),
                                             *extra]
    return Reply(401, headers, body)


def token_reply(token=TOKEN, extra=()):
    body = json.dumps({"token": token, "access_token": token, "expires_in": 300}).encode()
    return Reply(200, [("Content-Type", "application/json"), *extra], body)


def redirect(status, location):
    return Reply(status, [("Location", location), ("Content-Type", "text/plain")], b"moved")


class TokenService(Upstream):
    """An HTTPS token service. It speaks HTTP/1.1 only by default, so that
    its records show the Host header and header names as sent. Every request
    gets a token unless `respond` says otherwise."""

    def __init__(self, leaf, alpn=("http/1.1",)):
        super().__init__(tls=leaf.server_context(alpn=alpn), handler=lambda rec: token_reply())

    @staticmethod
    def path(rec):
        return urlsplit(rec.target).path

    @staticmethod
    def query(rec):
        return urlsplit(rec.target).query
