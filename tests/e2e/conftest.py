"""Builds the end-to-end world once per session and tears it down again.

    clients (skopeo, podman) --TLS--> nginx :443 --Host kept--> quillmere :8080
    clients --TLS--> Caddy :8443 --Host kept--> quillmere :8081 (domain e2e.test:8443)
    quillmere --TLS--> registry "upstream" :5001      (custom route up.e2e.test)
    quillmere --CONNECT proxy :3128--> registry "hub" :5002   (as registry-1.docker.io)
    both registries --realm--> token service :5003    (also as auth.docker.io)

All of it runs inside one network namespace made for the session (world.py).
"""

import atexit
import importlib.util
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import ociimage  # noqa: E402
import pki  # noqa: E402
from world import SetupError, World  # noqa: E402

DOMAIN = "e2e.test"
UP_LABEL = "up"
USER = "e2e-user"
PASSWORD = "e2e-secret-7731"
ISSUER = "quillmere-e2e-token-issuer"
UPSTREAM_SERVICE = "e2e-upstream"
HUB_SERVICE = "registry.docker.io"
HUB_HOST = "registry-1.docker.io"
HUB_AUTH_HOST = "auth.docker.io"

PORT_UPSTREAM = 5001
PORT_HUB = 5002
PORT_TOKEN = 5003
PORT_CONNECT = 3128
PORT_PROXY = 8080
PORT_FRONT = 443
# Caddy fronts a second proxy instance on a port of its own. Its clients
# write the port in every name, so that instance serves the domain with the
# port suffix: Host, routing and realm all carry ":8443".
PORT_CADDY = 8443
PORT_PROXY_CADDY = 8081
FRONT_SUFFIX = {"nginx": "", "caddy": f":{PORT_CADDY}"}

SMALL_TIMEOUT = 60
BIG_LAYER_MIB = 320
BIG_TIMEOUT = 240
# All client calls of a session together; a healthy run needs well under a
# tenth of it.
SUITE_BUDGET = 360

# Hosts the clients use; every one of them resolves to the front end.
FRONT_HOSTS = [DOMAIN, f"docker.{DOMAIN}", f"{UP_LABEL}.{DOMAIN}"]

MEMORY_NOTES = []
_RUNNING = {}


def fail(scenario, expected, got):
    """Every failure of the suite is one line: scenario, expectation, outcome.

    A dead proxy explains every later failure, so it is named on each."""
    note = ""
    for proxy in _RUNNING.values():
        if proxy.popen.poll() is not None:
            code = proxy.popen.returncode
            how = f"signal {-code}" if code < 0 else f"status {code}"
            note += f" [{proxy.name} has exited ({how}): {proxy.log_tail(1)}]"
    pytest.fail(f"{scenario}: expected {expected}; got {got}{note}", pytrace=False)


def find_binary():
    explicit = os.environ.get("QUILLMERE_BIN")
    if explicit:
        return Path(explicit), True
    return HERE.parent.parent / "build" / "quillmere", False


def _missing_tools():
    missing = [t for t in ("ip", "nginx", "docker-registry", "skopeo", "curl", "caddy")
               if shutil.which(t, path="/usr/sbin:/usr/bin:/sbin:/bin") is None]
    missing += [f"python module {m}" for m in ("jwt", "cryptography") if importlib.util.find_spec(m) is None]
    return missing


def _write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def registry_config(world, name, port, cert, key, realm, service, ca, relative_urls):
    """The registry's configuration; JSON is valid YAML, so no YAML writer is needed.

    With RELATIVE_URLS the registry answers an upload's start with a relative
    Location, which the client resolves against the proxy's host: the whole
    upload then runs through the proxy instead of turning to the registry's
    own address after the first request."""
    root = world.root / "storage" / name
    root.mkdir(parents=True, exist_ok=True)
    config = {
        "version": "0.1",
        "log": {"level": "info", "accesslog": {"disabled": False}},
        "storage": {"filesystem": {"rootdirectory": str(root)}, "delete": {"enabled": True},
                    "maintenance": {"uploadpurging": {"enabled": False}}},
        "http": {"addr": f"127.0.0.1:{port}", "secret": os.urandom(16).hex(),
                 "tls": {"certificate": str(cert), "key": str(key)},
                 "headers": {"X-Content-Type-Options": ["nosniff"]}, "relativeurls": relative_urls},
        "auth": {"token": {"realm": realm, "service": service, "issuer": ISSUER,
                           "rootcertbundle": str(ca)}},
    }
    return _write(world.root / "config" / f"registry-{name}.yml", json.dumps(config, indent=1))


def _fill(template, domain, cert, key, proxy_port):
    text = (HERE / template).read_text()
    for placeholder, value in (("@DOMAIN@", domain), ("@CERTIFICATE@", cert),
                               ("@CERTIFICATE_KEY@", key), ("@PROXY@", f"127.0.0.1:{proxy_port}")):
        text = text.replace(placeholder, str(value))
    return text


def caddy_config(world, cert, key):
    """The documented Caddyfile, behind global options that keep Caddy off
    ports 80 and 2019 and inside the run's own directories."""
    main = f"""{{
	admin off
	auto_https disable_redirects
	storage file_system {world.root / "caddy"}
}}

{_fill("Caddyfile", DOMAIN + FRONT_SUFFIX["caddy"], cert, key, PORT_PROXY_CADDY)}"""
    return _write(world.root / "config" / "Caddyfile", main)


def nginx_config(world, cert, key):
    site_path = _write(world.root / "config" / "nginx-site.conf",
                       _fill("nginx-site.conf", DOMAIN, cert, key, PORT_PROXY))
    run = world.root / "nginx"
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (run / sub).mkdir(parents=True, exist_ok=True)
    main = f"""
daemon off;
user root;
worker_processes 2;
pid {run}/nginx.pid;
error_log {world.logs}/nginx-error.log info;
events {{ worker_connections 256; }}
http {{
    log_format e2e '$http_host "$request" $status $body_bytes_sent';
    access_log {world.logs}/nginx-access.log e2e;
    client_body_temp_path {run}/body;
    proxy_temp_path {run}/proxy;
    fastcgi_temp_path {run}/fastcgi;
    uwsgi_temp_path {run}/uwsgi;
    scgi_temp_path {run}/scgi;
    include {site_path};
}}
"""
    return _write(world.root / "config" / "nginx.conf", main)


class Env:
    """What the tests need to know about the running world."""

    def __init__(self, world, ca, certs_dir, proxy):
        self.world = world
        self.ca = ca
        self.certs_dir = certs_dir
        self.proxy = proxy
        self.images = {}
        self.policy = _write(world.root / "config" / "policy.json",
                             json.dumps({"default": [{"type": "insecureAcceptAnything"}]}))
        self.auth_file = _write(world.root / "config" / "auth.json", json.dumps({"auths": {}}))
        self.proxy_behind_caddy = None
        self.registries_conf = _write(world.root / "config" / "registries.conf",
                                      'unqualified-search-registries = []\nshort-name-mode = "disabled"\n')

    def client_env(self, **extra):
        # No proxy variables and no user or machine auth file: clients reach
        # exactly what the namespace's hosts file says, as who the test says.
        return self.world.base_env(REGISTRY_AUTH_FILE=self.auth_file,
                                   CONTAINERS_REGISTRIES_CONF=self.registries_conf, **extra)

    def skopeo(self, args, timeout=SMALL_TIMEOUT, **env):
        return self.world.run(["skopeo", "--policy", self.policy, "--command-timeout", f"{timeout}s"]
                              + list(args), timeout + 15, self.client_env(**env))

    def curl(self, args, timeout=30):
        return self.world.run(["curl", "--silent", "--show-error", "--max-time", str(timeout),
                               "--cacert", self.ca] + list(args), timeout + 5,
                              self.world.base_env(), isolate_var_lib=False)

    def token_log(self):
        return self.world.dump_json_lines("token-requests.jsonl")

    def registry_log(self, name):
        path = self.world.logs / f"registry-{name}.log"
        return path.read_text(errors="replace").splitlines() if path.exists() else []

    def front_log(self):
        """The front end's access log: 'host "METHOD /path HTTP/x" status bytes' lines."""
        path = self.world.logs / "nginx-access.log"
        return path.read_text().splitlines() if path.exists() else []


def _push_direct(env, image, dest, **client_env):
    r = env.skopeo(["copy", "--quiet", "--preserve-digests", "--dest-cert-dir", env.certs_dir,
                    "--dest-creds", f"{USER}:{PASSWORD}", image.ref, f"docker://{dest}"],
                   timeout=BIG_TIMEOUT, **client_env)
    if not r.ok:
        raise SetupError(f"pushing {image.ref} straight to {dest}: {r.summary()}")


def _hub_client_env():
    # Straight to the hub stand-in its token realm is auth.docker.io, which
    # only the CONNECT proxy knows; loopback targets bypass the proxy anyway.
    return {"HTTPS_PROXY": f"http://127.0.0.1:{PORT_CONNECT}"}


def build_world(root, binary):
    world = World(root, SUITE_BUDGET)
    try:
        world.create_namespace(f"127.0.0.1 localhost {' '.join(FRONT_HOSTS)}\n::1 localhost ip6-localhost\n")
        ca = pki.Authority(root / "pki")
        front_cert, front_key, _ = ca.issue("front", [DOMAIN, f"*.{DOMAIN}"])
        reg_cert, reg_key, _ = ca.issue("registry", ["127.0.0.1", "localhost", HUB_HOST])
        tok_cert, tok_key, _ = ca.issue("token", ["127.0.0.1", "localhost", HUB_AUTH_HOST])
        sign_cert, sign_key, _ = ca.issue("token-signing", ["e2e token signer"], rsa_key=True)
        probe = world.run(["true"], 30, world.base_env())
        if not probe.ok:
            raise SetupError("cannot give commands in the namespace a private /var/lib overlay: "
                             + probe.summary())
        certs_dir = root / "client-certs"
        certs_dir.mkdir()
        shutil.copy(ca.cert_path, certs_dir / "ca.crt")

        plain = world.base_env()
        world.spawn("token-service", [
            "/usr/bin/python3", HERE / "tokenservice.py", "--listen", f"127.0.0.1:{PORT_TOKEN}",
            "--cert", tok_cert, "--key", tok_key, "--signing-cert", sign_cert, "--signing-key", sign_key,
            "--issuer", ISSUER, "--service", UPSTREAM_SERVICE, "--service", HUB_SERVICE,
            "--user", USER, "--password", PASSWORD, "--log", world.logs / "token-requests.jsonl",
        ], plain, port=PORT_TOKEN)
        for name, port, realm, service, relative in (
            ("upstream", PORT_UPSTREAM, f"https://127.0.0.1:{PORT_TOKEN}/token", UPSTREAM_SERVICE, True),
            ("hub", PORT_HUB, f"https://{HUB_AUTH_HOST}/token", HUB_SERVICE, False),
        ):
            cfg = registry_config(world, name, port, reg_cert, reg_key, realm, service, ca.cert_path, relative)
            world.spawn(f"registry-{name}", ["/usr/bin/docker-registry", "serve", cfg], plain, port=port)
        world.spawn("connect-proxy", [
            "/usr/bin/python3", HERE / "connectproxy.py", "--listen", f"127.0.0.1:{PORT_CONNECT}",
            "--map", f"{HUB_HOST}:443=127.0.0.1:{PORT_HUB}",
            "--map", f"{HUB_AUTH_HOST}:443=127.0.0.1:{PORT_TOKEN}",
            "--log", world.logs / "connect-proxy.jsonl",
        ], plain, port=PORT_CONNECT)
        proxy_env = world.base_env(SSL_CERT_FILE=ca.cert_path, HTTPS_PROXY=f"http://127.0.0.1:{PORT_CONNECT}")
        proxies = {}
        for front, port in (("nginx", PORT_PROXY), ("caddy", PORT_PROXY_CADDY)):
            proxies[front] = world.spawn(f"quillmere-{front}", [
                binary, "--port", port, "--domain", DOMAIN + FRONT_SUFFIX[front],
                "--routes", f"{UP_LABEL}=https://127.0.0.1:{PORT_UPSTREAM}",
            ], proxy_env, port=port)
        world.spawn("nginx", ["/usr/sbin/nginx", "-c", nginx_config(world, front_cert, front_key)],
                    plain, port=PORT_FRONT)
        world.spawn("caddy", ["caddy", "run", "--adapter", "caddyfile",
                              "--config", caddy_config(world, front_cert, front_key)],
                    world.base_env(XDG_DATA_HOME=root / "caddy", XDG_CONFIG_HOME=root / "caddy"),
                    port=PORT_CADDY)

        env = Env(world, ca.cert_path, certs_dir, proxies["nginx"])
        env.proxy_behind_caddy = proxies["caddy"]
        images = root / "images"
        env.images["multi"] = ociimage.small_image(images / "multi", "v1", "multi")
        _push_direct(env, env.images["multi"], f"127.0.0.1:{PORT_UPSTREAM}/e2e/multi:v1")
        env.images["alpine"] = ociimage.small_image(images / "alpine", "latest", "alpine stand-in", 2)
        _push_direct(env, env.images["alpine"], f"127.0.0.1:{PORT_HUB}/library/alpine:latest",
                     **_hub_client_env())
        return world, env
    except BaseException:
        world.close()
        raise


@pytest.fixture(scope="session")
def e2e():
    if os.geteuid() != 0:
        pytest.skip("the end-to-end suite needs root (network namespaces, nginx on port 443)")
    binary, explicit = find_binary()
    if not binary.is_file() or not os.access(binary, os.X_OK):
        if explicit:
            fail("setup", f"an executable proxy binary at QUILLMERE_BIN={binary}", "none there")
        pytest.skip(f"no proxy binary at {binary}; build it or set QUILLMERE_BIN")
    missing = _missing_tools()
    if missing:
        fail("setup", "the tools that tests/e2e/install-deps installs",
             "missing: " + ", ".join(missing))

    # Podman names an image loaded from an OCI layout after the layout's
    # path, so the path must be a valid image name (no "_" as mkdtemp uses),
    # and it refuses a run root of more than 50 characters: keep it short.
    root = Path("/var/tmp") / f"qm-e2e-{os.getpid()}-{secrets.token_hex(2)}"
    root.mkdir(mode=0o700)
    keep = bool(os.environ.get("QUILLMERE_E2E_KEEP"))
    world = None

    def on_term(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    # A test run stopped from outside still takes its world down with it.
    previous = {sig: signal.signal(sig, on_term) for sig in (signal.SIGTERM, signal.SIGHUP)}
    try:
        problem = None
        try:
            world, env = build_world(root, binary)
        except SetupError as e:
            problem = str(e)
        if problem:
            fail("setup", "a running registry, token service, proxy and front end", problem)
        atexit.register(world.close)
        _RUNNING["nginx"] = env.proxy
        _RUNNING["caddy"] = env.proxy_behind_caddy
        yield env
    finally:
        _RUNNING.clear()
        if world is not None:
            world.close()
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        if keep:
            sys.stderr.write(f"\nend-to-end world kept in {root}\n")
        else:
            logs_kept = None
            if _SESSION_FAILED:
                logs_kept = Path(tempfile.mkdtemp(prefix="quillmere-e2e-logs-", dir="/var/tmp"))
                shutil.copytree(root / "logs", logs_kept, dirs_exist_ok=True)
                sys.stderr.write(f"\nend-to-end logs kept in {logs_kept}\n")
            shutil.rmtree(root, ignore_errors=True)


_SESSION_FAILED = False


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    global _SESSION_FAILED
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        _SESSION_FAILED = True


def pytest_terminal_summary(terminalreporter):
    if MEMORY_NOTES:
        terminalreporter.section("proxy memory")
        for note in MEMORY_NOTES:
            terminalreporter.write_line(note)
