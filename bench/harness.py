"""Process and measurement plumbing shared by the benchmark scripts.

Everything runs on loopback. Every process is started here, remembered by PID
and stopped by that PID only; the temporary directory goes away at exit, also
on Ctrl-C.
"""

import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
DOMAIN = "quill.test"
HOST = "bench." + DOMAIN  # the Host header both proxies route on
PAGE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Bench:
    """Owns the temporary directory and every process the run starts."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="quillmere-bench-")
        os.chmod(self.tmp, 0o755)
        self.procs = []
        self._stopped = False
        atexit.register(self.close)
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, self._on_signal)
        raise_nofile_limit()

    def _on_signal(self, signum, _frame):
        self.close()
        sys.exit(128 + signum)

    def spawn(self, argv, **kwargs):
        proc = subprocess.Popen(argv, **kwargs)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
        if proc in self.procs:
            self.procs.remove(proc)

    def close(self):
        if self._stopped:
            return
        self._stopped = True
        for proc in reversed(list(self.procs)):
            try:
                self.stop(proc)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the three servers -------------------------------------------------

    def start_upstream(self):
        binary = os.path.join(self.tmp, "upstream")
        subprocess.run(
            ["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-o", binary,
             os.path.join(BENCH_DIR, "upstream.cpp")],
            check=True, timeout=120)
        proc = self.spawn([binary, "0"], stdout=subprocess.PIPE, text=True)
        port = int(proc.stdout.readline())
        wait_listening(port)
        return Server("upstream", proc, port, lambda: [proc.pid])

    def start_quillmere(self, upstream_port):
        source = os.environ.get("QUILLMERE", os.path.join(REPO_DIR, "build", "quillmere"))
        if not os.access(source, os.X_OK):
            sys.exit(f"no proxy binary at {source}: run `make build` first (or set QUILLMERE)")
        # A private copy, so that a rebuild in the work tree cannot change the
        # binary under a running measurement.
        binary = os.path.join(self.tmp, "quillmere")
        shutil.copy2(source, binary)
        port = free_port()
        err = open(os.path.join(self.tmp, "quillmere.err"), "w")
        proc = self.spawn(
            [binary, "--port", str(port), "--domain", DOMAIN,
             "--routes", f"bench=http://127.0.0.1:{upstream_port}"],
            stdout=subprocess.DEVNULL, stderr=err)
        wait_listening(port, proc)
        server = Server("quillmere", proc, port, lambda: [proc.pid])
        server.stderr_path = err.name
        return server

    def start_nginx(self, upstream_port, upstream_keepalive=256):
        prefix = os.path.join(self.tmp, f"nginx-{upstream_keepalive}")
        os.makedirs(prefix)
        port = free_port()
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(prefix=prefix, port=port, upstream=upstream_port,
                                      host=HOST, keepalive=upstream_keepalive))
        proc = self.spawn(
            ["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(port, proc)

        def pids():
            return [proc.pid] + children(proc.pid)

        deadline = time.monotonic() + 5
        while len(pids()) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        server = Server("nginx", proc, port, pids)
        server.stderr_path = os.path.join(prefix, "error.log")
        return server


# worker_processes 2 matches the proxy's one loop per core on this 2-core
# machine; no access log, since the proxy keeps none; upstream keep-alive and
# HTTP/1.1 so that nginx, like the proxy's connection pool, reuses upstream
# connections; both bodies streamed, as the proxy streams them.
NGINX_CONF = """
daemon off;
master_process on;
user root;
worker_processes 2;
worker_rlimit_nofile 30000;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 12000; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_header_timeout 300s;
    upstream bench_upstream {{
        server 127.0.0.1:{upstream};
        keepalive {keepalive};
        keepalive_requests 1000000;
    }}
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        server_name {host};
        client_max_body_size 0;
        location / {{
            proxy_pass http://bench_upstream;
            proxy_http_version 1.1;
            proxy_set_header Host $http_host;
            proxy_set_header Connection "";
            proxy_request_buffering off;
            proxy_buffering off;
            proxy_read_timeout 300s;
            proxy_send_timeout 300s;
        }}
    }}
}}
"""


class Server:
    def __init__(self, name, proc, port, pids):
        self.name = name
        self.proc = proc
        self.port = port
        self.pids = pids  # the process and, for nginx, its workers
        self.stderr_path = None

    def alive(self):
        return self.proc.poll() is None

    def memory(self):
        return memory(self.pids())

    def cpu_seconds(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total / TICKS

    def sockets(self):
        count = 0
        for pid in self.pids():
            try:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    try:
                        if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                            count += 1
                    except FileNotFoundError:
                        pass
            except FileNotFoundError:
                pass
        return count

    def stderr_text(self):
        if not self.stderr_path:
            return ""
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def memory(pids):
    """RSS, peak RSS (VmHWM) and PSS in KiB, summed over the processes."""
    rss = hwm = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
                    elif line.startswith("VmHWM:"):
                        hwm += int(line.split()[1])
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return {"rss": rss, "hwm": hwm, "pss": pss}


class PeakSampler:
    """Samples summed RSS every few milliseconds while a phase runs."""

    def __init__(self, server, interval=0.02):
        self.server = server
        self.interval = interval
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.server.memory()["rss"])
            self._stop.wait(self.interval)

    def __enter__(self):
        self.peak = self.server.memory()["rss"]
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self.server.memory()["rss"])


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def raise_nofile_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc=None, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            sys.exit(f"server on port {port} exited with status {proc.returncode} at start")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on port {port} after {timeout} s")


def upstream_stats(port):
    """The upstream's counters, read directly, not through a proxy."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    body = data.split(b"\r\n\r\n", 1)[1].decode()
    return {k: int(v) for k, v in (item.split("=") for item in body.split())}


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def mib(kib):
    return f"{kib / 1024:.1f}"
