#!/usr/bin/python3
"""Registry token service for the end-to-end world.

Speaks the token protocol of the distribution registry: GET /token with
`service` and any number of `scope` parameters, optional Basic credentials.
Anonymous callers get pull access only; the one known user gets pull and
push; a caller whose Basic credentials are wrong gets a 401 carrying
REFUSAL_MESSAGE, so the tests can tell this refusal from anything the proxy
might make up. Tokens are RS256 JWTs whose "x5c" header carries the signing
certificate, which the registry checks against its rootcertbundle (the test
CA).

Every request is appended to the --log file as one JSON line, so the tests
can see which scopes and credentials actually arrived here.
"""

import argparse
import base64
import binascii
import datetime
import json
import secrets
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import serialization

REFUSAL_MESSAGE = "e2e token service refuses these credentials"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True, help="host:port")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--signing-cert", required=True)
    p.add_argument("--signing-key", required=True)
    p.add_argument("--issuer", required=True)
    p.add_argument("--service", action="append", required=True, help="accepted service names")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--log", required=True)
    return p.parse_args()


def split_scope(scope):
    """'repository:a/b:pull,push' -> ('repository', 'a/b', ['pull', 'push']).

    The name may itself hold ':' (a registry host with a port), so the type is
    cut at the first ':' and the actions at the last one.
    """
    head, sep, actions = scope.rpartition(":")
    if not sep:
        return None
    rtype, sep, name = head.partition(":")
    if not sep or not rtype or not name:
        return None
    return rtype, name, [a for a in actions.split(",") if a]


class Service:
    def __init__(self, args):
        self.args = args
        with open(args.signing_key, "rb") as f:
            self.signing_key = serialization.load_pem_private_key(f.read(), password=None)
        with open(args.signing_cert, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        self.x5c = [base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()]
        self.log_lock = threading.Lock()

    def record(self, entry):
        with self.log_lock, open(self.args.log, "a") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")

    def authenticate(self, header):
        """Returns (account, verdict): verdict is 'anonymous', 'ok' or 'bad'."""
        if not header:
            return "", "anonymous"
        scheme, _, value = header.partition(" ")
        if scheme.lower() != "basic":
            return "", "bad"
        try:
            user, _, password = base64.b64decode(value.strip(), validate=True).decode().partition(":")
        except (binascii.Error, UnicodeDecodeError):
            return "", "bad"
        if user == self.args.user and password == self.args.password:
            return user, "ok"
        return user, "bad"

    def grant(self, scopes, verdict):
        allowed = {"pull", "push"} if verdict == "ok" else {"pull"}
        access = []
        for scope in scopes:
            for one in scope.split(" "):
                parsed = split_scope(one)
                if parsed is None:
                    continue
                rtype, name, actions = parsed
                if rtype != "repository":
                    continue
                # Like public registries: ask for more than you may have and
                # you get the part you may have, not a refusal.
                given = [a for a in actions if a in allowed]
                access.append({"type": rtype, "name": name, "actions": given})
        return access

    def issue(self, service, account, access):
        now = int(time.time())
        claims = {
            "iss": self.args.issuer,
            "sub": account,
            "aud": service,
            "exp": now + 600,
            "nbf": now - 30,
            "iat": now,
            "jti": secrets.token_hex(12),
            "access": access,
        }
        return jwt.encode(claims, self.signing_key, algorithm="RS256", headers={"x5c": self.x5c})


def make_handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "e2e-token-service"

        def log_message(self, fmt, *args):
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

        def reply(self, status, body, extra=()):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urlsplit(self.path)
            query = parse_qs(url.query, keep_blank_values=True)
            svc = (query.get("service") or [""])[0]
            scopes = query.get("scope", [])
            account, verdict = service.authenticate(self.headers.get("Authorization"))
            entry = {
                "path": url.path,
                "service": svc,
                "scopes": scopes,
                "account": account,
                "verdict": verdict,
                "host": self.headers.get("Host", ""),
            }
            if url.path != "/token":
                entry["status"] = 404
                service.record(entry)
                self.reply(404, {"errors": [{"code": "NOT_FOUND", "message": "no such endpoint"}]})
                return
            if svc not in service.args.service:
                entry["status"] = 400
                service.record(entry)
                self.reply(400, {"errors": [{"code": "UNSUPPORTED", "message": f"unknown service {svc!r}"}]})
                return
            if verdict == "bad":
                entry["status"] = 401
                service.record(entry)
                self.reply(
                    401,
                    {"errors": [{"code": "UNAUTHORIZED", "message": REFUSAL_MESSAGE}]},
                    [("Www-Authenticate", 'Basic realm="e2e token service"')],
                )
                return
            access = service.grant(scopes, verdict)
            token = service.issue(svc, account, access)
            entry["status"] = 200
            entry["granted"] = access
            service.record(entry)
            issued = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
            self.reply(200, {"token": token, "access_token": token, "expires_in": 600, "issued_at": issued})

    return Handler


class TLSServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, ctx):
        super().__init__(address, handler)
        self.ctx = ctx

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so one stalled
        # client cannot hold up the accept loop.
        request.settimeout(60)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write(f"TLS handshake with {client_address} failed: {e}\n")
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()


def main():
    args = parse_args()
    host, _, port = args.listen.rpartition(":")
    service = Service(args)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = TLSServer((host, int(port)), make_handler(service), ctx)
    sys.stderr.write(f"token service listening on {args.listen}\n")
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
