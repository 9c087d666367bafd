"""Processes and the network namespace of the end-to-end world.

Everything the tests start lives in one network namespace made for the run:
the registries, the token service, the CONNECT proxy, the proxy under test,
nginx and every client call. The namespace has only its own loopback, so the
fixed ports below cannot collide with anything on the machine, nothing can
reach a real network, and its /etc/netns/NAME/hosts file (which
`ip netns exec` mounts over /etc/hosts for the processes inside) lets the
clients resolve the proxy's host names without touching the machine's.
"""

import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

NS_PREFIX = "qm-e2e-"
NETNS_ETC = Path("/etc/netns")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class SetupError(Exception):
    pass


class Result:
    def __init__(self, argv, rc, out, err, timed_out, seconds, why=None):
        self.argv = argv
        self.rc = rc
        self.out = out
        self.err = err
        self.timed_out = timed_out
        self.seconds = seconds
        self.why = why

    @property
    def ok(self):
        return self.rc == 0 and not self.timed_out

    def summary(self):
        """The gist of a failed call, on one line."""
        if self.why:
            return f"not run: {self.why}"
        if self.timed_out:
            return f"no answer within {self.seconds:.0f}s"
        lines = [ln.strip() for ln in (self.err or self.out).splitlines() if ln.strip()]
        # Clients put their final error last; earlier lines are progress.
        tail = lines[-1] if lines else "(no output)"
        if len(tail) > 400:
            tail = tail[:400] + "..."
        return f"exit {self.rc}: {tail}"


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _netns_pids(ns):
    r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True, timeout=10)
    return [int(p) for p in r.stdout.split() if p.isdigit()]


def _kill_namespace_members(ns):
    """Every process inside one of our namespaces was started by this suite
    (or is a child of something it started): end each by its id."""
    for _ in range(3):
        pids = _netns_pids(ns)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.2)


def _delete_namespace(ns):
    _kill_namespace_members(ns)
    subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)
    shutil.rmtree(NETNS_ETC / ns, ignore_errors=True)


def sweep_stale_namespaces():
    """Removes namespaces left by earlier runs of this suite that were killed
    before they could clean up; the owning run's pid is in the name."""
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(NS_PREFIX):
            continue
        owner = name[len(NS_PREFIX):]
        if owner.isdigit() and not _pid_alive(int(owner)):
            _delete_namespace(name)


def _is_listening(pid, port):
    """Whether the network namespace of PID has a socket listening on PORT."""
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:  # 0A: LISTEN
                        return True
        except (FileNotFoundError, ProcessLookupError):
            pass
    return False


class Process:
    def __init__(self, name, popen, log):
        self.name = name
        self.popen = popen
        self.log = log

    @property
    def pid(self):
        return self.popen.pid

    def log_tail(self, lines=2, width=300):
        try:
            text = self.log.read_text(errors="replace")
        except OSError:
            return ""
        tail = [ln.strip() for ln in text.splitlines() if ln.strip()][-lines:]
        return " | ".join(ln if len(ln) <= width else ln[:width] + "..." for ln in tail)

    def status(self, field):
        """A field of /proc/PID/status in KiB (VmRSS, VmHWM), or None once gone."""
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            return None
        return None


class World:
    def __init__(self, root, budget_seconds):
        self.root = Path(root)
        # Every command's time limit is cut to what is left of the budget, so
        # a proxy that stops answering costs minutes in all, not per test.
        self.deadline = time.monotonic() + budget_seconds
        self.logs = self.root / "logs"
        self.logs.mkdir(parents=True, exist_ok=True)
        self.ns = f"{NS_PREFIX}{os.getpid()}"
        self.processes = []
        self.namespace_made = False
        self.made_netns_etc = False
        self.client_calls = 0
        self.closed = False

    def base_env(self, **extra):
        home = self.root / "home"
        tmp = self.root / "tmp"
        home.mkdir(exist_ok=True)
        tmp.mkdir(exist_ok=True)
        env = {"PATH": PATH, "HOME": str(home), "TMPDIR": str(tmp), "LANG": "C.UTF-8"}
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def create_namespace(self, hosts):
        """HOSTS: the text of the namespace's whole /etc/hosts."""
        sweep_stale_namespaces()
        self.made_netns_etc = not NETNS_ETC.exists()
        r = subprocess.run(["ip", "netns", "add", self.ns], capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            raise SetupError(f"ip netns add {self.ns}: {r.stderr.strip()}")
        self.namespace_made = True
        etc = NETNS_ETC / self.ns
        etc.mkdir(parents=True, exist_ok=True)
        (etc / "hosts").write_text(hosts)
        # Nothing listens on port 53 in here: any name that is not in the
        # hosts file fails at once instead of waiting for a resolver.
        (etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        r = subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"],
                           capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            raise SetupError(f"bringing up loopback in {self.ns}: {r.stderr.strip()}")

    def spawn(self, name, argv, env, port=None, ready_timeout=30):
        log = self.logs / f"{name}.log"
        with open(log, "wb") as out:
            popen = subprocess.Popen(
                ["ip", "netns", "exec", self.ns] + [str(a) for a in argv],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env=env, start_new_session=True,
            )
        proc = Process(name, popen, log)
        self.processes.append(proc)
        if port is not None:
            deadline = time.monotonic() + ready_timeout
            while not _is_listening(proc.pid, port):
                if popen.poll() is not None:
                    raise SetupError(f"{name} exited with {popen.returncode} before listening on "
                                     f"{port}: {proc.log_tail()}")
                if time.monotonic() > deadline:
                    raise SetupError(f"{name} not listening on {port} after {ready_timeout}s: "
                                     f"{proc.log_tail()}")
                time.sleep(0.05)
        return proc

    def run(self, argv, timeout, env, isolate_var_lib=True):
        """Runs one command inside the namespace, bounded by TIMEOUT seconds.

        With ISOLATE_VAR_LIB the command sees /var/lib through an overlay
        whose writes land in a fresh directory of the run: image tools keep
        caches of blob locations under /var/lib/containers for root, and
        these must neither leak onto the machine nor carry over between calls.
        (`ip netns exec` gives each command a mount namespace of its own, so
        the overlay is gone when the command ends.)
        """
        argv = [str(a) for a in argv]
        left = self.deadline - time.monotonic()
        if left < 1:
            return Result(argv, None, "", "", True, 0.0, "the suite's time budget is used up")
        timeout = min(timeout, left)
        cmd = ["ip", "netns", "exec", self.ns]
        if isolate_var_lib:
            self.client_calls += 1
            layer = self.root / "var-lib" / str(self.client_calls)
            (layer / "upper").mkdir(parents=True)
            (layer / "work").mkdir()
            cmd += ["/bin/sh", "-c",
                    'mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$1/upper,workdir=$1/work" /var/lib '
                    '&& shift && exec "$@"',
                    "sh", str(layer)]
        cmd += argv
        started = time.monotonic()
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                               timeout=timeout, env=env, stdin=subprocess.DEVNULL)
            return Result(argv, r.returncode, r.stdout, r.stderr, False, time.monotonic() - started)
        except subprocess.TimeoutExpired as e:
            def text(b):
                return b.decode(errors="replace") if isinstance(b, bytes) else (b or "")
            return Result(argv, None, text(e.stdout), text(e.stderr), True, time.monotonic() - started)

    def close(self):
        if self.closed:
            return
        self.closed = True
        for proc in reversed(self.processes):
            if proc.popen.poll() is None:
                try:
                    proc.popen.send_signal(signal.SIGTERM)
                    proc.popen.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.popen.kill()
                    proc.popen.wait(timeout=5)
                except ProcessLookupError:
                    pass
        if self.namespace_made:
            _delete_namespace(self.ns)
            self.namespace_made = False
        if self.made_netns_etc:
            try:
                NETNS_ETC.rmdir()
            except OSError:
                pass  # someone else has put a namespace's files there meanwhile

    def dump_json_lines(self, name):
        path = self.logs / name
        if not path.exists():
            return []
        return [json.loads(ln) for ln in path.read_text().splitlines() if ln.strip()]
