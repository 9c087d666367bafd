"""Expected routing tables, the JSON text of the route listing, and large
bodies generated on the fly."""

import hashlib
import random

DOCKER_HUB = "https://registry-1.docker.io"
BUILTIN = (
    ("", DOCKER_HUB),
    ("docker.", DOCKER_HUB),
    ("quay.", "https://quay.io"),
    ("gcr.", "https://gcr.io"),
    ("k8s-gcr.", "https://k8s.gcr.io"),
    ("k8s.", "https://registry.k8s.io"),
    ("ghcr.", "https://ghcr.io"),
    ("cloudsmith.", "https://docker.cloudsmith.io"),
    ("ecr.", "https://public.ecr.aws"),
)
DEFAULT_DOMAIN = "example.com"


def table(domain=DEFAULT_DOMAIN, rows=None):
    """The built-in rows for `domain`, overlaid with `rows` (host -> URL)."""
    out = {prefix + domain: url for prefix, url in BUILTIN}
    out.update(rows or {})
    return out


def _byte_order(items):
    return sorted(items, key=lambda kv: kv[0].encode("utf-8", "surrogateescape"))


def go_map(rows):
    """The start-up log's rendering: map[host:url host:url] in byte order."""
    return "map[" + " ".join(f"{h}:{u}" for h, u in _byte_order(rows.items())) + "]"


_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
            "\t": "\\t", "<": "\\u003c", ">": "\\u003e", "&": "\\u0026",
            "\u2028": "\\u2028", "\u2029": "\\u2029"}


def json_string(s):
    out = []
    for ch in s:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        elif 0xDC80 <= ord(ch) <= 0xDCFF:  # a byte that was not valid UTF-8
            out.append("\\ufffd")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def json_text(obj):
    """Compact JSON with members in byte order and the reply's escapes."""
    if isinstance(obj, dict):
        return "{" + ",".join(f"{json_string(k)}:{json_text(v)}" for k, v in _byte_order(obj.items())) + "}"
    if isinstance(obj, str):
        return json_string(obj)
    raise TypeError(obj)


def routes_json(rows):
    return json_text({"routes": rows}).encode("utf-8", "surrogateescape")


# -- large bodies ----------------------------------------------------------
_BLOCK = 65521  # not a power of two, so block edges never line up with buffers


def pattern(total, seed=1):
    """A callable giving `total` deterministic bytes in blocks; every block
    starts with its own number, so a lost, doubled or swapped block changes
    the digest."""
    base = random.Random(seed).randbytes(_BLOCK)

    def chunks():
        sent, n = 0, 0
        while sent < total:
            block = n.to_bytes(8, "big") + base[8:]
            block = block[:total - sent]
            yield block
            sent += len(block)
            n += 1
    return chunks


def pattern_digest(total, seed=1):
    h = hashlib.sha256()
    for block in pattern(total, seed)():
        h.update(block)
    return h.hexdigest()
