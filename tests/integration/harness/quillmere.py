"""Starting and stopping the real binary."""

import os
import re
import resource
import signal
import socket
import subprocess
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
              "http_proxy", "https_proxy", "no_proxy", "all_proxy")
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer", "SUMMARY: AddressSanitizer",
                     "SUMMARY: UndefinedBehaviorSanitizer", "AddressSanitizer:DEADLYSIGNAL")
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def binary():
    path = os.environ.get("QUILLMERE_BIN") or str(REPO / "build" / "quillmere")
    return str(Path(path).resolve())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(ca_file=None, extra=None):
    """The test process's environment without proxy variables, trusting the
    test CA when given; `extra` values of None remove a variable."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    if ca_file is not None:
        env["SSL_CERT_FILE"] = str(ca_file)
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def sanitizer_report(text):
    """The part of `text` from the first sanitizer marker on, or None."""
    hits = [text.find(m) for m in SANITIZER_MARKERS if m in text]
    return text[min(hits):][:4000] if hits else None


def run_to_exit(args, env=None, argv0=None, timeout=30):
    """Runs the binary expecting it to end by itself: (status, stdout, stderr)."""
    exe = binary()
    proc = subprocess.run([argv0 or exe, *args], executable=exe, env=env or base_env(),
                          capture_output=True, timeout=timeout)
    err = proc.stderr.decode("utf-8", "replace")
    report = sanitizer_report(err)
    assert report is None, f"sanitizer report from {args!r}:\n{report}"
    return proc.returncode, proc.stdout, err


class Quillmere:
    """One running binary, listening on `port`."""

    def __init__(self, args, env, workdir, port, nofile=None):
        """`nofile` caps the open-files limit, soft and hard, of the process."""
        self.args = list(args)
        self.port = port
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.out_file = self.workdir / "stdout"
        self.err_file = self.workdir / "stderr"
        with open(self.out_file, "wb") as out, open(self.err_file, "wb") as err:
            limit = None if nofile is None else (
                lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile)))
            self.proc = subprocess.Popen([binary(), *self.args], env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, preexec_fn=limit)
        self.pid = self.proc.pid

    @property
    def stderr(self):
        return self.err_file.read_bytes().decode("utf-8", "replace")

    @property
    def stdout(self):
        return self.out_file.read_bytes()

    def log_lines(self):
        return self.stderr.splitlines()

    def wait_ready(self, timeout=30.0):
        """Waits until the port accepts connections; False if the process ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        raise AssertionError(f"quillmere did not accept connections on port {self.port} within "
                             f"{timeout}s; stderr:\n{self.stderr}")

    def wait_lines(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(self.log_lines()) < n and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.log_lines()

    def stop(self):
        """Ends the process by its PID; returns its exit status if it had
        already ended by itself, else None."""
        status = self.proc.poll()
        if status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        return status

    def check_health(self):
        """Asserts the process is still running and has reported no fault."""
        status = self.proc.poll()
        assert status is None, (
            f"quillmere (pid {self.pid}) died with status {status}; stderr:\n{self.stderr[-4000:]}")
        self.check_clean()

    def check_clean(self):
        err = self.stderr
        report = sanitizer_report(err)
        assert report is None, f"sanitizer report from quillmere:\n{report}"
        assert "panic recovered" not in err, f"a fault escaped a request handler:\n{err[-4000:]}"
        assert self.stdout == b"", f"quillmere wrote to standard output: {self.stdout[:500]!r}"


def logged(line_text):
    """Removes the date-and-time prefix of a log line, asserting its form."""
    m = re.match(LOG_PREFIX, line_text)
    assert m, f"log line lacks the 'YYYY/MM/DD hh:mm:ss ' prefix: {line_text!r}"
    return line_text[m.end():]


def listening_ports(pid):
    """TCP ports on which process `pid` listens, with their local addresses."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            f = row.split()
            if f[3] == "0A" and f[9] in inodes:  # 0A: LISTEN
                address, port = f[1].rsplit(":", 1)
                found.append((address, int(port, 16)))
    return found
