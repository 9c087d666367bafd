"""The image tools the scenarios drive, behind one small interface.

pull(ref, creds) -> Pulled   and   push(image, dest, creds) -> Pushed

Each call is one or two runs of the real tool inside the world's namespace,
each bounded in time. Podman gets fresh storage for every operation, so a
pull can never be satisfied by layers that an earlier pull left behind.
"""

import itertools
import json

from ociimage import sha256_file

_counter = itertools.count()


class Pulled:
    def __init__(self, result, digest=None, blobs=None, problem=None):
        self.result = result
        self.digest = digest
        self.blobs = blobs or {}  # digest -> path (skopeo only)
        self.problem = problem

    @property
    def ok(self):
        return self.result.ok and self.problem is None

    def summary(self):
        return self.problem or self.result.summary()


class Pushed:
    def __init__(self, result, digest=None):
        self.result = result
        self.digest = digest

    @property
    def ok(self):
        return self.result.ok

    def summary(self):
        return self.result.summary()


def _creds_args(flag, creds):
    return [flag, f"{creds[0]}:{creds[1]}"] if creds else []


class _Client:
    def __init__(self, env):
        self.env = env


class Skopeo(_Client):
    name = "skopeo"

    def pull(self, ref, creds=None, timeout=60):
        dest = self.env.world.root / "pulls" / f"skopeo-{next(_counter)}"
        dest.parent.mkdir(exist_ok=True)
        r = self.env.skopeo(["copy", "--quiet", "--src-cert-dir", self.env.certs_dir]
                            + (_creds_args("--src-creds", creds) or ["--src-no-creds"])
                            + [f"docker://{ref}", f"dir:{dest}"], timeout=timeout)
        if not r.ok:
            return Pulled(r)
        digest = sha256_file(dest / "manifest.json")
        blobs = {}
        for path in dest.iterdir():
            if path.name in ("manifest.json", "version"):
                continue
            name = "sha256:" + path.name
            actual = sha256_file(path)
            if actual != name:
                return Pulled(r, digest, problem=f"blob {name} has content {actual}")
            blobs[name] = path
        return Pulled(r, digest, blobs)

    def push(self, image, dest, creds=None, timeout=60):
        digest_file = self.env.world.root / "pulls" / f"digest-{next(_counter)}"
        digest_file.parent.mkdir(exist_ok=True)
        r = self.env.skopeo(["copy", "--quiet", "--preserve-digests", "--dest-cert-dir", self.env.certs_dir,
                             "--digestfile", digest_file]
                            + (_creds_args("--dest-creds", creds) or ["--dest-no-creds"])
                            + [image.ref, f"docker://{dest}"], timeout=timeout)
        digest = digest_file.read_text().strip() if r.ok and digest_file.exists() else None
        return Pushed(r, digest)


class Podman(_Client):
    name = "podman"

    def _run(self, store, args, timeout):
        root = self.env.world.root / "pm" / store
        argv = ["podman", "--storage-driver", "vfs", "--root", root / "storage", "--runroot", root / "run",
                "--tmpdir", root / "libpod", "--cgroup-manager", "cgroupfs", "--events-backend", "file"]
        conf = root / "containers.conf"
        if not conf.exists():
            (root / "networks").mkdir(parents=True, exist_ok=True)
            conf.write_text(f'[network]\nnetwork_config_dir = "{root / "networks"}"\n'
                            f'[engine]\nevents_logfile_path = "{root / "events.log"}"\n')
            (root / "storage.conf").write_text(
                f'[storage]\ndriver = "vfs"\ngraphroot = "{root / "storage"}"\nrunroot = "{root / "run"}"\n')
        env = self.env.client_env(CONTAINERS_CONF=conf, CONTAINERS_STORAGE_CONF=root / "storage.conf")
        return self.env.world.run(argv + list(args), timeout, env)

    def probe(self):
        """None when podman works here, else why not."""
        r = self._run("probe", ["info", "--format", "{{.Store.GraphDriverName}}"], 60)
        if not r.ok:
            return "podman info failed: " + r.summary()
        if r.out.strip() != "vfs":
            return f"podman info reports storage driver {r.out.strip()!r}, not vfs"
        return None

    def pull(self, ref, creds=None, timeout=60):
        store = str(next(_counter))
        r = self._run(store, ["pull", "--quiet", "--signature-policy", self.env.policy,
                              "--cert-dir", self.env.certs_dir] + _creds_args("--creds", creds) + [ref],
                      timeout)
        if not r.ok:
            return Pulled(r)
        image_id = r.out.strip().splitlines()[-1]
        inspect = self._run(store, ["image", "inspect", image_id], 30)
        if not inspect.ok:
            return Pulled(inspect)
        info = json.loads(inspect.out)[0]
        return Pulled(r, info.get("Digest"))

    def push(self, image, dest, creds=None, timeout=60):
        store = str(next(_counter))
        loaded = self._run(store, ["pull", "--quiet", "--signature-policy", self.env.policy, image.ref], timeout)
        if not loaded.ok:
            return Pushed(loaded)
        image_id = loaded.out.strip().splitlines()[-1]
        digest_file = self.env.world.root / "pulls" / f"digest-{next(_counter)}"
        digest_file.parent.mkdir(exist_ok=True)
        r = self._run(store, ["push", "--quiet", "--signature-policy", self.env.policy,
                              "--cert-dir", self.env.certs_dir, "--digestfile", digest_file]
                      + _creds_args("--creds", creds) + [image_id, f"docker://{dest}"], timeout)
        digest = digest_file.read_text().strip() if r.ok and digest_file.exists() else None
        return Pushed(r, digest)
