"""Large bodies each way through the proxy, generated on the fly and compared
by digest at both ends. Each transfer has a hang guard (per-read time-outs
and an overall deadline); no speed is asserted."""

import hashlib
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness.client import Connection, wait_until
from harness.data import pattern
from harness.upstream import Reply

MiB = 1 << 20
HANG_GUARD = 600  # seconds for one transfer, far above any sane duration, sanitizers included

CASES = [
    ("plain", 256 * MiB, "length"),
    ("plain", 64 * MiB, "chunked"),
    ("tls1", 64 * MiB, "length"),
    ("h2", 64 * MiB, "length"),
]
IDS = [f"{kind}-{size // MiB}MiB-{framing}" for kind, size, framing in CASES]


class Guarded:
    """A digest that fails the test once the transfer outlives its deadline."""

    def __init__(self, what):
        self.what = what
        self.hash = hashlib.sha256()
        self.deadline = time.monotonic() + HANG_GUARD

    def update(self, data):
        assert time.monotonic() < self.deadline, f"{self.what} still running after {HANG_GUARD}s"
        self.hash.update(data)

    def hexdigest(self):
        return self.hash.hexdigest()


def download(port, host, target):
    digest = Guarded(f"download of {target}")
    with Connection(port, timeout=60) as c:
        c.request("GET", target, host=host)
        resp = c.read_response(sink=digest.update)
    return resp, digest.hexdigest()


@pytest.mark.parametrize("kind,size,framing", CASES, ids=IDS)
def test_large_download(spine, kind, size, framing):
    spine.upstreams[kind].respond(Reply(200, [("Content-Type", "application/octet-stream")],
                                        pattern(size, seed=7), length=size, framing=framing))
    resp, digest = download(spine.port, spine.host(kind), "/v2/x/blobs/sha256:big")
    assert resp.status == 200
    assert resp.complete and resp.body_len == size, f"got {resp.body_len} of {size} bytes"
    rec = spine.received(kind)
    assert rec.reply_done.wait(30) and not rec.reply_aborted
    assert digest == rec.reply_sha256, "the client got other bytes than the upstream sent"


@pytest.mark.parametrize("kind,size,framing", CASES, ids=IDS)
def test_large_upload(spine, kind, size, framing):
    spine.upstreams[kind].respond(lambda rec: Reply(201, [], rec.body_sha256.encode()))
    digest = Guarded("upload")
    frame = "Transfer-Encoding: chunked" if framing == "chunked" else f"Content-Length: {size}"
    with Connection(spine.port, timeout=60) as c:
        c.send(f"PUT /v2/x/blobs/uploads/1?digest=sha256:x HTTP/1.1\r\nHost: {spine.host(kind)}\r\n"
               f"{frame}\r\n\r\n".encode())
        for block in pattern(size, seed=9)():
            digest.update(block)
            c.send(b"%x\r\n%s\r\n" % (len(block), block) if framing == "chunked" else block)
        if framing == "chunked":
            c.send(b"0\r\n\r\n")
        resp = c.read_response()
    assert resp.status == 201, resp
    rec = spine.received(kind)
    assert rec.complete and rec.body_len == size, f"upstream got {rec.body_len} of {size} bytes"
    assert resp.body.decode() == digest.hexdigest(), "the upstream got other bytes than the client sent"


def test_parallel_downloads_stay_apart(spine):
    size = 32 * MiB
    spine.upstreams["plain"].respond(
        lambda rec: Reply(200, [], pattern(size, seed=int(rec.target.rsplit("/", 1)[1])), length=size))
    targets = [f"/blob/{seed}" for seed in range(1, 7)]
    with ThreadPoolExecutor(len(targets)) as pool:
        results = list(pool.map(lambda t: download(spine.port, "plain.test", t), targets))
    sent = {rec.target: rec for rec in spine.upstreams["plain"].wait_requests(len(targets))}
    for target, (resp, digest) in zip(targets, results):
        assert resp.status == 200 and resp.body_len == size, f"{target}: {resp.body_len} bytes"
        assert sent[target].reply_done.wait(30)
        assert digest == sent[target].reply_sha256, f"{target}: bytes differ from what the upstream sent"


@pytest.mark.parametrize("kind", ["plain", "h2"])
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_download_flows_before_the_upstream_has_finished(spine, kind, framing):
    # The upstream holds back the rest of its body until the client has the
    # first part: a proxy that waited for the whole body would stall here.
    first, rest = pattern(256 * 1024, seed=3)(), 4 * MiB
    gate = threading.Event()

    def body():
        yield from first
        assert gate.wait(30), "the client never saw the first part"
        yield from pattern(rest, seed=4)()

    spine.upstreams[kind].respond(Reply(200, [], body, length=256 * 1024 + rest, framing=framing))
    with Connection(spine.port) as c:
        c.request("GET", "/stream", host=spine.host(kind))
        assert c.read_head().status == 200
        got = 0
        while got < 128 * 1024:
            got += len(c.read_some(65536))
        gate.set()


@pytest.mark.parametrize("kind", ["plain", "h2"])
def test_upload_flows_before_the_client_has_finished(spine, kind):
    up = spine.upstreams[kind]
    up.respond(lambda rec: Reply(201, [], str(rec.body_len).encode()))
    size = 4 * MiB
    with Connection(spine.port) as c:
        c.send(f"PUT /v2/x/blobs/uploads/2 HTTP/1.1\r\nHost: {spine.host(kind)}\r\n"
               f"Content-Length: {size}\r\n\r\n".encode())
        blocks = list(pattern(size, seed=5)())
        half = len(blocks) // 2
        for block in blocks[:half]:
            c.send(block)
        assert wait_until(lambda: up.requests and up.requests[0].body_len > 0, timeout=15), (
            "nothing reached the upstream while the client was still sending")
        for block in blocks[half:]:
            c.send(block)
        resp = c.read_response()
    assert (resp.status, resp.body) == (201, str(size).encode())
