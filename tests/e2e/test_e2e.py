"""Quillmere end to end: a real registry with token authentication behind the
proxy, nginx (and Caddy) in front of it, and real image tools pulling and
pushing through it.

The world (conftest.py) holds:
  up.e2e.test                 custom route to the "upstream" registry
  e2e.test, docker.e2e.test   the Docker Hub rows, reaching the "hub" stand-in
                              through HTTPS_PROXY; it holds library/alpine
  the same names with ":8443" reach a second proxy instance through Caddy
Every failure reads "<scenario>: expected ...; got ...".
"""

import os
import threading
import time

import pytest

import ociimage
from clients import Podman, Skopeo
from conftest import (BIG_LAYER_MIB, BIG_TIMEOUT, DOMAIN, FRONT_HOSTS, FRONT_SUFFIX, HUB_HOST, HUB_SERVICE,
                      MEMORY_NOTES, PASSWORD, PORT_UPSTREAM, UP_LABEL, UPSTREAM_SERVICE, USER, fail)
from tokenservice import REFUSAL_MESSAGE

UP = f"{UP_LABEL}.{DOMAIN}"
GOOD = (USER, PASSWORD)
WRONG = (USER, "not-" + PASSWORD)
REGISTRY_REFUSALS = ("requested access to the resource is denied", "authentication required")

_podman_problem = {}


@pytest.fixture(scope="session", params=["skopeo", "podman"])
def client(request, e2e):
    if request.param == "skopeo":
        return Skopeo(e2e)
    podman = Podman(e2e)
    if "podman" not in _podman_problem:
        _podman_problem["podman"] = podman.probe()
    if _podman_problem["podman"]:
        pytest.skip(f"podman cannot run on this machine ({_podman_problem['podman']})")
    return podman


@pytest.fixture(scope="session")
def big_image(e2e):
    layout = ociimage.Layout(e2e.world.root / "images" / "big")
    big_digest, big_size = layout.add_random_layer("e2e/big.bin", BIG_LAYER_MIB << 20, os.urandom(16))
    layout.add_layer({"e2e/small.txt": b"next to a big layer\n"})
    image = layout.finish("v1")
    pushed = Skopeo(e2e).push(image, f"127.0.0.1:{PORT_UPSTREAM}/e2e/big:v1", GOOD, timeout=BIG_TIMEOUT)
    if not pushed.ok:
        fail("scenario 4 setup", "the large image pushed straight to the registry", pushed.summary())
    return image, big_digest, big_size


def new_image(e2e, name):
    return ociimage.small_image(e2e.world.root / "images" / f"{name}-{os.urandom(4).hex()}", "v1", name)


def header(head, name):
    for line in head.splitlines():
        key, sep, value = line.partition(":")
        if sep and key.strip().lower() == name.lower():
            return value.strip()
    return None


def status_line(head):
    lines = [ln for ln in head.splitlines() if ln.startswith("HTTP/")]
    return lines[-1].split(None, 2)[1] if lines else None


# --- the front end ---------------------------------------------------------


FRONTS = ["nginx", "caddy"]


@pytest.mark.parametrize("front", FRONTS)
@pytest.mark.parametrize("host", FRONT_HOSTS)
def test_front_end_keeps_host_for_the_challenge(e2e, front, host):
    """The realm is built from Host: it names the client's own host, port
    included, only if the front end passed Host on unchanged."""
    host += FRONT_SUFFIX[front]
    r = e2e.curl(["--dump-header", "-", "--output", "/dev/null", f"https://{host}/v2/"])
    if not r.ok:
        fail(f"front end {front} {host}", "an answer for /v2/", r.summary())
    got = (status_line(r.out), header(r.out, "Www-Authenticate"))
    want = ("401", f'Bearer realm="https://{host}/v2/auth",service="quillmere"')
    if got != want:
        fail(f"front end {front} {host}", f"status and challenge {want}", got)


@pytest.mark.parametrize("config,start", [("nginx-site.conf", "server {"), ("Caddyfile", "@DOMAIN@, *.@DOMAIN@ {")],
                         ids=["nginx", "caddy"])
def test_readme_quotes_the_tested_front_end_config(config, start):
    here = os.path.dirname(__file__)
    readme_path = os.path.join(here, "..", "..", "README.md")
    text = open(os.path.join(here, config)).read()
    block = text[text.index(start):].strip()
    readme = open(readme_path).read() if os.path.exists(readme_path) else ""
    if block not in readme:
        fail("front end docs", f"README.md to quote tests/e2e/{config} from '{start}' on, verbatim",
             "no such block in README.md")


# --- scenario 1 ------------------------------------------------------------


def front_requests(e2e, host, since):
    """(method, path without query, status) of each request that nginx
    passed on for HOST, from line SINCE of its access log on."""
    found = []
    for line in e2e.front_log()[since:]:
        logged_host, request, status = line.split(" ", 1)[0], line.split('"')[1], line.rsplit(" ", 2)[1]
        method, target = request.split()[:2]
        if logged_host == host:
            found.append((method, target.split("?")[0], status))
    return found


@pytest.mark.parametrize("front", FRONTS)
def test_anonymous_pull_matches_direct_pull(e2e, client, front):
    scenario = f"scenario 1 ({client.name} via {front})"
    up = UP + FRONT_SUFFIX[front]
    image = e2e.images["multi"]
    since = len(e2e.front_log())
    direct = Skopeo(e2e).pull(f"127.0.0.1:{PORT_UPSTREAM}/e2e/multi:v1")
    if not direct.ok:
        fail("scenario 1 (direct pull)", "the image straight from the registry", direct.summary())
    proxied = client.pull(f"{up}/e2e/multi:v1")
    if not proxied.ok:
        fail(scenario, f"an anonymous pull through {up}", proxied.summary())
    if not (direct.digest == proxied.digest == image.manifest_digest):
        fail(scenario, f"manifest digest {image.manifest_digest} both ways",
             f"direct {direct.digest}, through the proxy {proxied.digest}")
    if sorted(direct.blobs) != image.blob_digests:
        fail("scenario 1 (direct pull)", f"blobs {image.blob_digests}", sorted(direct.blobs))
    if isinstance(client, Skopeo) and sorted(proxied.blobs) != sorted(direct.blobs):
        fail(scenario, f"blobs {sorted(direct.blobs)} as pulled directly", sorted(proxied.blobs))
    if front == "nginx":  # only nginx keeps an access log here
        prefix = "/v2/e2e/multi/blobs/"
        served = sorted({p[len(prefix):] for m, p, st in front_requests(e2e, up, since)
                         if m == "GET" and p.startswith(prefix) and st == "200"})
        if served != image.blob_digests:
            fail(scenario, f"every blob fetched through the front end {image.blob_digests}", served)


# --- scenario 2 ------------------------------------------------------------


@pytest.mark.parametrize("front", FRONTS)
def test_push_with_credentials_then_anonymous_pull(e2e, client, front):
    scenario = f"scenario 2 ({client.name} via {front})"
    up = UP + FRONT_SUFFIX[front]
    image = new_image(e2e, "pushed")
    repo = f"e2e/pushed-{client.name}-{front}"
    dest = f"{up}/{repo}:v1"
    since = len(e2e.front_log())
    pushed = client.push(image, dest, GOOD)
    if not pushed.ok:
        fail(scenario, f"a push to {dest} with credentials", pushed.summary())
    if front == "nginx":  # only nginx keeps an access log here
        # The upload sessions and the manifest went through the proxy, not
        # only the first request of each upload.
        writes = {(m, p.rsplit("/", 1)[0], st) for m, p, st in front_requests(e2e, up, since) if m in ("PUT", "PATCH")}
        want = {("PUT", f"/v2/{repo}/blobs/uploads", "201"), ("PUT", f"/v2/{repo}/manifests", "201")}
        if not want <= writes:
            fail(scenario, "blob upload and manifest PUTs through the front end, answered 201", sorted(writes))
    if isinstance(client, Skopeo) and pushed.digest != image.manifest_digest:
        fail(scenario, f"pushed digest {image.manifest_digest}", pushed.digest)
    for where in (dest, f"127.0.0.1:{PORT_UPSTREAM}/{repo}:v1"):
        pulled = client.pull(where)
        if not pulled.ok:
            fail(scenario, f"an anonymous pull of {where}", pulled.summary())
        if pulled.digest != pushed.digest:
            fail(scenario, f"digest {pushed.digest} from {where}", pulled.digest)


def test_push_without_credentials_gets_registry_refusal(e2e, client):
    image = new_image(e2e, "refused")
    dest = f"{UP}/e2e/refused-{client.name}:v1"
    pushed = client.push(image, dest, None)
    text = pushed.result.err + pushed.result.out
    if pushed.ok:
        fail(f"scenario 2 ({client.name})", f"an anonymous push to {dest} refused", "it succeeded")
    if pushed.result.timed_out or not any(m in text for m in REGISTRY_REFUSALS):
        fail(f"scenario 2 ({client.name})", f"the registry's refusal {REGISTRY_REFUSALS}", pushed.summary())
    check = Skopeo(e2e).pull(f"127.0.0.1:{PORT_UPSTREAM}/e2e/refused-{client.name}:v1", GOOD)
    if check.ok:
        fail(f"scenario 2 ({client.name})", "nothing stored by the refused push", f"manifest {check.digest}")


# --- scenario 3 ------------------------------------------------------------


@pytest.mark.parametrize("host", [DOMAIN, f"docker.{DOMAIN}"])
def test_docker_hub_short_name_gives_library_image(e2e, client, host):
    image = e2e.images["alpine"]
    seen = len(e2e.token_log())
    hub_seen = len(e2e.registry_log("hub"))
    pulled = client.pull(f"{host}/alpine:latest")
    if not pulled.ok:
        fail(f"scenario 3 ({client.name} via {host})", "a pull of the short name alpine", pulled.summary())
    if pulled.digest != image.manifest_digest:
        fail(f"scenario 3 ({client.name} via {host})",
             f"library/alpine's manifest {image.manifest_digest}", pulled.digest)
    hub_scopes = sorted({s for e in e2e.token_log()[seen:] if e["service"] == HUB_SERVICE for s in e["scopes"]})
    if hub_scopes != ["repository:library/alpine:pull"]:
        fail(f"scenario 3 ({client.name} via {host})",
             "token requests for scope repository:library/alpine:pull only", hub_scopes)
    # The stand-in saw the manifest asked for under its public name, which
    # only the CONNECT proxy resolves: the proxy used HTTPS_PROXY.
    served = [ln for ln in e2e.registry_log("hub")[hub_seen:]
              if 'msg="response completed"' in ln and f"http.request.host={HUB_HOST} " in ln
              and "http.request.uri=/v2/library/alpine/manifests/latest " in ln and "http.response.status=200" in ln]
    if not served:
        fail(f"scenario 3 ({client.name} via {host})",
             f"the manifest of library/alpine served to {HUB_HOST} through HTTPS_PROXY", "no such request")


@pytest.mark.parametrize("host", [DOMAIN, f"docker.{DOMAIN}"])
@pytest.mark.parametrize("path,location", [
    ("/v2/alpine/manifests/latest", "/v2/library/alpine/manifests/latest"),
    ("/v2/alpine/tags/list?n=10", "/v2/library/alpine/tags/list"),
], ids=["manifest", "tags-with-query"])
def test_docker_hub_short_path_is_redirected(e2e, host, path, location):
    r = e2e.curl(["--dump-header", "-", "--output", "/dev/null", f"https://{host}{path}"])
    if not r.ok:
        fail(f"scenario 3 (redirect via {host})", f"an answer for {path}", r.summary())
    got = (status_line(r.out), header(r.out, "Location"))
    if got != ("301", location):
        fail(f"scenario 3 (redirect via {host})", f"301 to {location} for {path}", got)


# --- scenario 4 ------------------------------------------------------------


class MemorySampler(threading.Thread):
    """Samples the proxy's resident set while a transfer runs; bounded by the
    transfer's own time limit."""

    def __init__(self, proc, limit_seconds):
        super().__init__(daemon=True)
        self.proc = proc
        self.deadline = time.monotonic() + limit_seconds
        self.stop = threading.Event()
        self.peak = 0
        self.samples = 0

    def run(self):
        while not self.stop.is_set() and time.monotonic() < self.deadline:
            rss = self.proc.status("VmRSS")
            if rss is not None:
                self.peak = max(self.peak, rss)
                self.samples += 1
            self.stop.wait(0.02)


def _sanitized(proc):
    """Whether the running proxy carries AddressSanitizer, whose quarantine
    holds freed buffers back and so makes resident memory grow by design."""
    with open(f"/proc/{proc.pid}/maps") as f:
        return any("libasan" in line for line in f)


def test_large_layer_streams_through_with_flat_memory(e2e, big_image):
    image, big_digest, big_size = big_image
    proxy = e2e.proxy
    rss_before = proxy.status("VmRSS")
    hwm_before = proxy.status("VmHWM")
    sampler = MemorySampler(proxy, BIG_TIMEOUT + 20)
    sampler.start()
    try:
        pulled = Skopeo(e2e).pull(f"{UP}/e2e/big:v1", timeout=BIG_TIMEOUT)
    finally:
        sampler.stop.set()
        sampler.join()
    rss_after = proxy.status("VmRSS")
    hwm_after = proxy.status("VmHWM")
    if not pulled.ok:
        fail("scenario 4", f"a pull of the {BIG_LAYER_MIB} MiB layer through {UP}", pulled.summary())
    if pulled.digest != image.manifest_digest or big_digest not in pulled.blobs:
        fail("scenario 4", f"manifest {image.manifest_digest} with layer {big_digest}",
             f"manifest {pulled.digest} with blobs {sorted(pulled.blobs)}")
    # pull() has already checked every blob's content against its digest.
    if pulled.blobs[big_digest].stat().st_size != big_size:
        fail("scenario 4", f"a layer of {big_size} bytes", pulled.blobs[big_digest].stat().st_size)

    sanitized = _sanitized(proxy)
    # Sampling can miss a short spike; a high-water mark that rose during
    # the pull cannot.
    peak = max(sampler.peak, hwm_after if hwm_after and hwm_after > hwm_before else 0)
    growth = peak - rss_before
    MEMORY_NOTES.append(
        f"{BIG_LAYER_MIB} MiB layer through the proxy: VmRSS {rss_before / 1024:.1f} MiB before, "
        f"peak {sampler.peak / 1024:.1f} MiB during ({sampler.samples} samples), "
        f"{(rss_after or 0) / 1024:.1f} MiB after; VmHWM {hwm_before / 1024:.1f} -> {(hwm_after or 0) / 1024:.1f} MiB"
        + (" (sanitized build: growth not judged)" if sanitized else ""))
    print(MEMORY_NOTES[-1])
    # A proxy that buffers a layer grows by the layer's size; one that streams
    # stays within a few buffers of where it started.
    if not sanitized and growth > (BIG_LAYER_MIB << 10) // 4:
        fail("scenario 4", f"resident memory to grow by well under {BIG_LAYER_MIB // 4} MiB",
             f"growth of {growth / 1024:.1f} MiB (from {rss_before / 1024:.1f} to {peak / 1024:.1f})")


# --- scenario 5 ------------------------------------------------------------


@pytest.mark.parametrize("ref", [f"{UP}/e2e/multi:v1", f"{DOMAIN}/alpine:latest"])
def test_wrong_credentials_get_registry_refusal(e2e, client, ref):
    seen = len(e2e.token_log())
    pulled = client.pull(ref, WRONG)
    if pulled.ok:
        fail(f"scenario 5 ({client.name} {ref})", "a refusal of wrong credentials", f"a pull of {pulled.digest}")
    text = pulled.result.err + pulled.result.out
    if REFUSAL_MESSAGE not in text:
        fail(f"scenario 5 ({client.name} {ref})", f"the token service's refusal {REFUSAL_MESSAGE!r}",
             pulled.summary())
    verdicts = [e["verdict"] for e in e2e.token_log()[seen:]]
    if "bad" not in verdicts:
        fail(f"scenario 5 ({client.name} {ref})", "the wrong credentials relayed to the token service",
             f"token service verdicts {verdicts}")
    services = {e["service"] for e in e2e.token_log()[seen:]}
    want = HUB_SERVICE if ref.startswith(DOMAIN) else UPSTREAM_SERVICE
    if services != {want}:
        fail(f"scenario 5 ({client.name} {ref})", f"token requests for service {want}", sorted(services))
