"""Builds small OCI image layouts by hand, for `skopeo copy oci:DIR:TAG ...`.

Layer contents are random per run, so no digest ever repeats across runs and
no client-side cache of blob locations can change what a run does.
"""

import gzip
import hashlib
import io
import json
import os
import random
import tarfile
from pathlib import Path

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_LAYER_GZIP = "application/vnd.oci.image.layer.v1.tar+gzip"


class _Hashing:
    """A write-only file that hashes and counts what goes through it."""

    def __init__(self, sink=None):
        self.sink = sink
        self.sha = hashlib.sha256()
        self.size = 0

    def write(self, data):
        self.sha.update(data)
        self.size += len(data)
        if self.sink is not None:
            self.sink.write(data)
        return len(data)

    def flush(self):
        if self.sink is not None:
            self.sink.flush()


class _RandomReader:
    def __init__(self, size, seed):
        self.left = size
        self.rng = random.Random(seed)

    def read(self, n=-1):
        if n < 0 or n > self.left:
            n = self.left
        n = min(n, 1 << 20)
        self.left -= n
        return self.rng.randbytes(n)


def _tar_member(tar, path, size, fileobj):
    info = tarfile.TarInfo(path)
    info.size = size
    info.mode = 0o644
    info.mtime = 1700000000
    info.uname = info.gname = "root"
    tar.addfile(info, fileobj)


class Layout:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.blobs = self.dir / "blobs" / "sha256"
        self.blobs.mkdir(parents=True, exist_ok=True)
        (self.dir / "oci-layout").write_text(json.dumps({"imageLayoutVersion": "1.0.0"}))
        self.layers = []  # (descriptor, diff_id)
        self.index = []

    def _store(self, data):
        digest = hashlib.sha256(data).hexdigest()
        (self.blobs / digest).write_bytes(data)
        return "sha256:" + digest

    def add_layer(self, files):
        """FILES maps a path inside the image to its bytes."""
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for path, data in sorted(files.items()):
                _tar_member(tar, path, len(data), io.BytesIO(data))
        raw = raw.getvalue()
        packed = gzip.compress(raw, compresslevel=6, mtime=0)
        digest = self._store(packed)
        self.layers.append(
            ({"mediaType": OCI_LAYER_GZIP, "digest": digest, "size": len(packed)},
             "sha256:" + hashlib.sha256(raw).hexdigest())
        )
        return digest

    def add_random_layer(self, path, size, seed):
        """One file of SIZE random bytes, streamed to disk; gzip level 0 keeps
        it cheap to make while it stays a valid compressed layer that
        clients pass through untouched."""
        tmp = self.blobs / "incoming"
        with open(tmp, "wb") as out:
            packed = _Hashing(out)
            with gzip.GzipFile(fileobj=packed, mode="wb", compresslevel=0, mtime=0) as gz:
                raw = _Hashing(gz)
                with tarfile.open(fileobj=raw, mode="w|", format=tarfile.PAX_FORMAT) as tar:
                    _tar_member(tar, path, size, _RandomReader(size, seed))
        digest = "sha256:" + packed.sha.hexdigest()
        os.replace(tmp, self.blobs / packed.sha.hexdigest())
        self.layers.append(
            ({"mediaType": OCI_LAYER_GZIP, "digest": digest, "size": packed.size},
             "sha256:" + raw.sha.hexdigest())
        )
        return digest, packed.size

    def finish(self, tag):
        """Writes config, manifest and index; returns an Image."""
        config = {
            "architecture": "amd64",
            "os": "linux",
            "created": "2024-01-01T00:00:00Z",
            "config": {"Cmd": ["/bin/true"], "Env": ["PATH=/bin"]},
            "rootfs": {"type": "layers", "diff_ids": [d for _, d in self.layers]},
            "history": [{"created": "2024-01-01T00:00:00Z", "created_by": "quillmere e2e"}
                        for _ in self.layers],
        }
        config_bytes = json.dumps(config, sort_keys=True).encode()
        config_digest = self._store(config_bytes)
        manifest = {
            "schemaVersion": 2,
            "mediaType": OCI_MANIFEST,
            "config": {"mediaType": OCI_CONFIG, "digest": config_digest, "size": len(config_bytes)},
            "layers": [d for d, _ in self.layers],
        }
        manifest_bytes = json.dumps(manifest, sort_keys=True).encode()
        manifest_digest = self._store(manifest_bytes)
        self.index.append({
            "mediaType": OCI_MANIFEST,
            "digest": manifest_digest,
            "size": len(manifest_bytes),
            "annotations": {"org.opencontainers.image.ref.name": tag},
        })
        (self.dir / "index.json").write_text(json.dumps({"schemaVersion": 2, "manifests": self.index}))
        return Image(
            ref=f"oci:{self.dir}:{tag}",
            manifest_digest=manifest_digest,
            config_digest=config_digest,
            layer_digests=[d["digest"] for d, _ in self.layers],
        )


class Image:
    def __init__(self, ref, manifest_digest, config_digest, layer_digests):
        self.ref = ref
        self.manifest_digest = manifest_digest
        self.config_digest = config_digest
        self.layer_digests = layer_digests

    @property
    def blob_digests(self):
        return sorted([self.config_digest] + self.layer_digests)


def small_image(directory, tag, marker, layer_count=3):
    """A multi-layer image whose every layer holds MARKER and fresh random bytes."""
    layout = Layout(directory)
    for i in range(layer_count):
        layout.add_layer({
            f"e2e/layer{i}.txt": f"{marker} layer {i}\n".encode(),
            f"e2e/layer{i}.bin": os.urandom(2048 + 512 * i),
        })
    return layout.finish(tag)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            h.update(block)
    return "sha256:" + h.hexdigest()
