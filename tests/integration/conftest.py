"""Fixtures: the test CA, upstream servers, the CONNECT proxy and the binary
itself, each stopped at the end of the test that started it."""

import itertools

import pytest

from harness.client import Connection, exchange
from harness.connect_proxy import ConnectProxy
from harness.pki import TestPKI
from harness.quillmere import Quillmere, base_env, free_port
from harness.upstream import Upstream

DOMAIN = "test"
# Route label -> what stands behind it in the `spine` fixture.
KINDS = ("plain", "h2", "tls1")
EXPECTED_VERSION = {"plain": "HTTP/1.1", "h2": "HTTP/2", "tls1": "HTTP/1.1"}


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return TestPKI(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def closing():
    """Collects servers to close at teardown."""
    items = []
    yield items.append
    for item in reversed(items):
        item.close()


@pytest.fixture
def upstream(closing):
    """Plain HTTP/1.1 upstream on 127.0.0.1."""
    server = Upstream()
    closing(server)
    return server


@pytest.fixture
def h2_upstream(pki, closing):
    """TLS upstream offering h2 and http/1.1 by ALPN."""
    server = Upstream(tls=pki.leaf.server_context())
    closing(server)
    return server


@pytest.fixture
def tls1_upstream(pki, closing):
    """TLS upstream offering only http/1.1."""
    server = Upstream(tls=pki.leaf.server_context(alpn=("http/1.1",)))
    closing(server)
    return server


@pytest.fixture
def connect_proxy(closing):
    proxy = ConnectProxy()
    closing(proxy)
    return proxy


@pytest.fixture
def start_quillmere(tmp_path, pki):
    """Factory: starts the binary on a free loopback port and waits until it
    accepts connections. At teardown each one must still be running, with no
    sanitizer report and nothing on standard output; it is then killed by PID."""
    started = []
    counter = itertools.count()

    def start(*, routes=None, domain=None, args=(), env=None, trust=True, nofile=None):
        for _ in range(3):
            port = free_port()
            argv = ["--port", str(port)]
            if domain is not None:
                argv += ["--domain", domain]
            if routes is not None:
                argv += ["--routes", routes]
            argv += list(args)
            proc = Quillmere(argv, base_env(pki.ca_file if trust else None, env),
                             tmp_path / f"quillmere{next(counter)}", port, nofile=nofile)
            try:
                ready = proc.wait_ready()
            except AssertionError:
                proc.stop()
                raise
            if ready:
                started.append(proc)
                return proc
            proc.stop()
            if "address already in use" not in proc.stderr.lower():
                break  # not a lost race for the port: a real failure
        raise AssertionError(f"quillmere {argv!r} ended at start with status "
                             f"{proc.proc.returncode}; stderr:\n{proc.stderr}")

    yield start
    failures = []
    for proc in started:
        try:
            proc.check_health()
        except AssertionError as e:
            failures.append(str(e))
        finally:
            proc.stop()
    if failures:
        pytest.fail("\n\n".join(failures), pytrace=False)


class Spine:
    """The binary with one route per kind of upstream: `plain` (HTTP/1.1),
    `h2` (TLS, HTTP/2 by ALPN, via https://localhost) and `tls1` (TLS,
    HTTP/1.1 only, via https://127.0.0.1)."""

    def __init__(self, proxy, upstreams):
        self.proxy = proxy
        self.port = proxy.port
        self.upstreams = upstreams

    @staticmethod
    def host(kind):
        return f"{kind}.{DOMAIN}"

    def url(self, kind):
        up = self.upstreams[kind]
        return {"plain": f"http://127.0.0.1:{up.port}", "h2": f"https://localhost:{up.port}",
                "tls1": f"https://127.0.0.1:{up.port}"}[kind]

    def authority(self, kind):
        return self.url(kind).split("://", 1)[1]

    def send(self, kind, method, target, **kw):
        """One request on a fresh connection with Host `kind`.test."""
        kw.setdefault("host", self.host(kind))
        return exchange(self.port, method, target, **kw)

    def connect(self):
        return Connection(self.port)

    def received(self, kind, timeout=15.0):
        """The one request that the upstream of `kind` got, checking that it
        came over the protocol this kind stands for."""
        rec = self.upstreams[kind].only_request(timeout)
        assert rec.version == EXPECTED_VERSION[kind], (
            f"{kind} upstream got {rec.version}, expected {EXPECTED_VERSION[kind]}")
        return rec


@pytest.fixture
def spine(start_quillmere, upstream, h2_upstream, tls1_upstream):
    ups = {"plain": upstream, "h2": h2_upstream, "tls1": tls1_upstream}
    routes = f"plain=http://127.0.0.1:{upstream.port},h2=https://localhost:{h2_upstream.port}," \
             f"tls1=https://127.0.0.1:{tls1_upstream.port}"
    return Spine(start_quillmere(routes=routes, domain=DOMAIN), ups)
