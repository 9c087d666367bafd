"""Resident memory of the proxy, and of nginx doing the same job, while large
bodies stream through them and while many client connections sit idle.

Run through bench/memory.sh, which installs what is missing first.
"""

import argparse
import selectors
import socket
import subprocess
import threading
import time

from harness import HOST, Bench, loadavg, PeakSampler, log, mib, upstream_stats

GIB = 1 << 30
MIB = 1 << 20
TRANSFER_LIMIT_S = 300  # per transfer: room for a proxy 20 times slower than nginx here


def curl_transfer(bench, port, kind, size):
    """One curl download or upload of `size` bytes; returns (seconds, ok, note)."""
    url = f"http://127.0.0.1:{port}/" + (f"bytes/{size}" if kind == "download" else "put")
    argv = ["curl", "-sS", "--max-time", str(TRANSFER_LIMIT_S), "-H", f"Host: {HOST}",
            "-w", "\n%{http_code} %{size_download} %{size_upload} %{time_total}", url]
    feeder = None
    if kind == "download":
        argv[1:1] = ["-o", "/dev/null"]
        proc = bench.spawn(argv, stdout=subprocess.PIPE, text=True)
    else:
        argv[1:1] = ["-T", "-"]
        if kind == "upload-length":
            # Without this curl sends a body of unknown length chunked.
            argv[1:1] = ["-H", "Transfer-Encoding:", "-H", f"Content-Length: {size}"]
        feeder = bench.spawn(["head", "-c", str(size), "/dev/zero"], stdout=subprocess.PIPE)
        proc = bench.spawn(argv, stdin=feeder.stdout, stdout=subprocess.PIPE, text=True)
        feeder.stdout.close()
    try:
        out, _ = proc.communicate(timeout=TRANSFER_LIMIT_S + 10)
    finally:
        bench.stop(proc)
        if feeder:
            bench.stop(feeder)
    lines = out.strip().splitlines()
    try:
        status, down, up, seconds = lines[-1].split()
    except (IndexError, ValueError):
        return float(TRANSFER_LIMIT_S), False, f"curl gave {out!r}"
    body = " ".join(line for line in lines[:-1] if line)
    if kind == "download":
        ok = status == "200" and int(down) == size
    else:
        ok = status == "201" and body == f"received {size}"
    note = "" if ok else f"status {status}, {down} B down, {up} B up, body {body!r}"
    return float(seconds), ok, note


def stalled_reader(server, size, stall_s, upstream_port):
    """A client that reads 1 MiB of a large download and then stops reading."""
    sent_before = upstream_stats(upstream_port)["sent"]
    with PeakSampler(server) as sampler:
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(f"GET /bytes/{size} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
        got = 0
        while got < MIB:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        time.sleep(stall_s)
        pulled = upstream_stats(upstream_port)["sent"] - sent_before
        s.close()
        time.sleep(0.5)
    return sampler.peak, pulled


def stalled_upstream(server, size, stall_ms):
    """An upload whose upstream reads nothing for a while: how much does the
    proxy take from the client meanwhile, and what does holding it cost?"""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=120)
    s.sendall(f"PUT /stall/{stall_ms} HTTP/1.1\r\nHost: {HOST}\r\n"
              f"Content-Length: {size}\r\n\r\n".encode())
    progress = {"sent": 0, "error": None}
    block = memoryview(bytes(MIB))

    def pump():
        try:
            while progress["sent"] < size:
                n = s.send(block[:min(MIB, size - progress["sent"])])
                progress["sent"] += n
        except OSError as e:
            progress["error"] = str(e)

    with PeakSampler(server) as sampler:
        sender = threading.Thread(target=pump, daemon=True)
        sender.start()
        time.sleep(stall_ms / 1000 - 0.3)
        during = progress["sent"]
        peak_during = sampler.peak
    sender.join(timeout=TRANSFER_LIMIT_S)
    reply = b""
    s.settimeout(60)
    try:
        while b"received" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    except OSError as e:
        progress["error"] = str(e)
    s.close()
    ok = f"received {size}".encode() in reply and not sender.is_alive()
    return peak_during, during, ok, progress["error"]


def parallel_downloads(bench, server, count, size):
    with PeakSampler(server) as sampler:
        procs = [bench.spawn(["curl", "-sS", "-o", "/dev/null", "--max-time",
                              str(TRANSFER_LIMIT_S), "-H", f"Host: {HOST}", "-w",
                              "%{http_code} %{size_download}",
                              f"http://127.0.0.1:{server.port}/bytes/{size}"],
                             stdout=subprocess.PIPE, text=True) for _ in range(count)]
        start = time.monotonic()
        outs = []
        for p in procs:
            out, _ = p.communicate(timeout=TRANSFER_LIMIT_S + 10)
            outs.append(out.strip())
            bench.stop(p)
        seconds = time.monotonic() - start
    ok = all(o == f"200 {size}" for o in outs)
    return sampler.peak, seconds, ok


def read_responses(socks, deadline):
    """Reads one whole response from every socket; returns how many came back 200."""
    sel = selectors.DefaultSelector()
    state = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        state[s] = b""
    ok = 0
    while state and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            data = state[s] + chunk
            state[s] = data
            head_end = data.find(b"\r\n\r\n")
            complete = False
            if head_end >= 0:
                head = data[:head_end].decode("latin-1").lower()
                body = data[head_end + 4:]
                length = None
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip() == "content-length":
                        length = int(value)
                if length is not None:
                    complete = len(body) >= length
                elif "transfer-encoding: chunked" in head:
                    complete = body.endswith(b"0\r\n\r\n")
            if complete or not chunk:
                if complete and data.startswith(b"HTTP/1.1 200"):
                    ok += 1
                sel.unregister(s)
                del state[s]
    sel.close()
    return ok


def idle_connections(server, n):
    """RSS with n open client connections: fresh, then after one request each."""
    time.sleep(1)
    base_sockets = server.sockets()
    base = server.memory()
    socks = []
    try:
        for _ in range(n):
            socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
        deadline = time.monotonic() + 20
        while server.sockets() < base_sockets + n and time.monotonic() < deadline:
            time.sleep(0.1)
        accepted = server.sockets() - base_sockets
        time.sleep(1)
        fresh = server.memory()

        # In batches, so that the figure is what an idle kept-alive connection
        # costs, not the peak of thousands of exchanges at once.
        request = f"GET /bytes/64 HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
        answered = 0
        deadline = time.monotonic() + 120
        for i in range(0, n, 100):
            batch = socks[i:i + 100]
            for s in batch:
                s.sendall(request)
            answered += read_responses(batch, deadline)
        time.sleep(1)
        used = server.memory()
    finally:
        for s in socks:
            s.close()
    deadline = time.monotonic() + 15
    while server.sockets() > base_sockets + 5 and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1)
    closed = server.memory()
    return {"n": n, "accepted": accepted, "answered": answered, "base": base, "fresh": fresh,
            "used": used, "closed": closed, "sockets_left": server.sockets() - base_sockets}


def measure(bench, server, upstream, args):
    name = server.name
    r = {"name": name, "transfers": {}, "problems": []}
    out = lambda *a: print(f"[{name}]", *a, flush=True)  # noqa: E731

    # One small request first, so start-up allocations are not counted as cost.
    curl_transfer(bench, server.port, "download", 64)
    time.sleep(0.5)
    r["start"] = server.memory()
    r["start_sockets"] = server.sockets()
    out(f"start: RSS {mib(r['start']['rss'])} MiB, HWM {mib(r['start']['hwm'])} MiB, "
        f"PSS {mib(r['start']['pss'])} MiB")

    for kind in ("download", "upload-chunked", "upload-length"):
        before = server.memory()
        with PeakSampler(server) as sampler:
            seconds, ok, note = curl_transfer(bench, server.port, kind, args.size)
        after = server.memory()
        rate = args.size / MIB / seconds
        r["transfers"][kind] = {"before": before, "after": after, "peak": sampler.peak,
                                "seconds": seconds, "rate": rate, "ok": ok}
        out(f"{kind} {args.size // MIB} MiB: {seconds:.2f} s, {rate:.0f} MiB/s, "
            f"{'ok' if ok else 'FAILED ' + note}; RSS {mib(before['rss'])} -> "
            f"{mib(after['rss'])} MiB (peak {mib(sampler.peak)}), HWM {mib(after['hwm'])} MiB")
        if not ok:
            r["problems"].append(f"{kind}: {note}")
        if not server.alive():
            r["problems"].append(f"exited with status {server.proc.returncode} after {kind}")
            return r

    before = server.memory()["rss"]
    peak, pulled = stalled_reader(server, args.size, 3, upstream.port)
    r["stalled_reader"] = {"growth": peak - before, "pulled": pulled}
    out(f"client stops reading after 1 MiB of {args.size // MIB} MiB for 3 s: "
        f"peak RSS +{mib(peak - before)} MiB, upstream had sent {pulled / MIB:.1f} MiB")

    before = server.memory()["rss"]
    stall_size = 256 * MIB
    peak, during, ok, err = stalled_upstream(server, stall_size, 3000)
    r["stalled_upstream"] = {"growth": peak - before, "taken": during, "ok": ok}
    out(f"upstream reads nothing for 3 s of a 256 MiB upload: the client got "
        f"{during / MIB:.1f} MiB in meanwhile, peak RSS +{mib(peak - before)} MiB, "
        f"{'ok' if ok else 'FAILED ' + str(err)}")
    if not ok:
        r["problems"].append(f"stalled upload did not complete: {err}")

    before = server.memory()["rss"]
    peak, seconds, ok = parallel_downloads(bench, server, 8, 128 * MIB)
    r["parallel"] = {"growth": peak - before, "seconds": seconds, "ok": ok}
    out(f"8 parallel downloads of 128 MiB: {seconds:.2f} s "
        f"({8 * 128 / seconds:.0f} MiB/s together), peak RSS +{mib(peak - before)} MiB, "
        f"{'ok' if ok else 'FAILED'}")
    if not ok:
        r["problems"].append("a parallel download failed")

    r["idle"] = []
    for n in args.idle:
        res = idle_connections(server, n)
        r["idle"].append(res)
        fresh = (res["fresh"]["rss"] - res["base"]["rss"]) * 1024 / n
        used = (res["used"]["rss"] - res["base"]["rss"]) * 1024 / n
        out(f"{n} idle connections ({res['accepted']} accepted): RSS {mib(res['base']['rss'])} "
            f"-> {mib(res['fresh']['rss'])} MiB fresh ({fresh / 1024:.1f} KiB each), "
            f"{mib(res['used']['rss'])} MiB after one request each ({res['answered']} answered, "
            f"{used / 1024:.1f} KiB each), {mib(res['closed']['rss'])} MiB after closing "
            f"({res['sockets_left']} sockets left)")
        if res["answered"] != n:
            r["problems"].append(f"{n} idle connections: only {res['answered']} answered")

    # The same round again: memory that still grows from round to round is
    # held by something, not merely kept by the allocator for reuse.
    r["repeat"] = []
    for _ in range(args.repeat if args.idle else 0):
        res = idle_connections(server, args.idle[-1])
        r["repeat"].append(res)
        out(f"{args.idle[-1]} connections again: RSS {mib(res['base']['rss'])} -> "
            f"{mib(res['used']['rss'])} MiB with them open, {mib(res['closed']['rss'])} MiB "
            f"after closing ({res['answered']} answered)")
        if res["answered"] != args.idle[-1]:
            r["problems"].append(f"{args.idle[-1]} idle connections again: only "
                                 f"{res['answered']} answered")

    r["end"] = server.memory()
    r["end_sockets"] = server.sockets()
    out(f"end: RSS {mib(r['end']['rss'])} MiB, HWM {mib(r['end']['hwm'])} MiB, "
        f"sockets {r['start_sockets']} at start, {r['end_sockets']} now; "
        f"{'running' if server.alive() else 'EXITED'}")
    if not server.alive():
        r["problems"].append(f"exited with status {server.proc.returncode}")
    return r


def direct(bench, upstream, size):
    """The same transfers without a proxy: what client and upstream manage alone."""
    rates = {}
    for kind in ("download", "upload-chunked", "upload-length"):
        seconds, ok, note = curl_transfer(bench, upstream.port, kind, size)
        rates[kind] = size / MIB / seconds if ok else 0.0
        print(f"[direct] {kind} {size // MIB} MiB: {seconds:.2f} s, {rates[kind]:.0f} MiB/s"
              + ("" if ok else " FAILED " + note), flush=True)
    return rates


def summary(results, rates, args):
    names = [r["name"] for r in results]
    rows = []

    def row(label, values):
        rows.append([label] + values)

    for kind in ("download", "upload-chunked", "upload-length"):
        row(f"{kind} {args.size // MIB} MiB, MiB/s (direct {rates.get(kind, 0):.0f})",
            [f"{r['transfers'][kind]['rate']:.0f}" if kind in r["transfers"] else "-"
             for r in results])
        row("  RSS before -> after, MiB",
            [f"{mib(r['transfers'][kind]['before']['rss'])} -> "
             f"{mib(r['transfers'][kind]['after']['rss'])}" if kind in r["transfers"] else "-"
             for r in results])
        row("  peak RSS during, MiB",
            [mib(r["transfers"][kind]["peak"]) if kind in r["transfers"] else "-"
             for r in results])
    row("VmHWM at end, MiB", [mib(r.get("end", r["start"])["hwm"]) for r in results])
    if all("stalled_reader" in r for r in results):
        row("stalled reader: RSS growth, MiB",
            [mib(r["stalled_reader"]["growth"]) for r in results])
        row("stalled reader: upstream sent, MiB",
            [f"{r['stalled_reader']['pulled'] / MIB:.1f}" for r in results])
        row("stalled upstream: RSS growth, MiB",
            [mib(r["stalled_upstream"]["growth"]) for r in results])
        row("stalled upstream: taken from client, MiB",
            [f"{r['stalled_upstream']['taken'] / MIB:.1f}" for r in results])
        row("8 x 128 MiB parallel: RSS growth, MiB",
            [mib(r["parallel"]["growth"]) for r in results])
    for i, n in enumerate(args.idle):
        if not all(len(r.get("idle", [])) > i for r in results):
            continue
        row(f"{n} idle conns: RSS base -> open, MiB",
            [f"{mib(r['idle'][i]['base']['rss'])} -> {mib(r['idle'][i]['fresh']['rss'])}"
             for r in results])
        row("  per fresh connection, KiB",
            [f"{(r['idle'][i]['fresh']['rss'] - r['idle'][i]['base']['rss']) / n:.1f}"
             for r in results])
        row("  per connection after 1 request, KiB",
            [f"{(r['idle'][i]['used']['rss'] - r['idle'][i]['base']['rss']) / n:.1f}"
             for r in results])
        row("  RSS after closing all, MiB", [mib(r["idle"][i]["closed"]["rss"]) for r in results])
        row("  sockets still open after closing all", [str(r["idle"][i]["sockets_left"])
                                                      for r in results])

    if args.idle and args.repeat and all(r.get("repeat") for r in results):
        row(f"RSS after closing, {args.idle[-1]} conns x {args.repeat + 1} rounds, MiB",
            [" / ".join(mib(x["closed"]["rss"]) for x in [r["idle"][-1]] + r["repeat"])
             for r in results])
    widths = [max(len(str(x[c])) for x in rows + [["", *names]]) for c in range(len(names) + 1)]
    print()
    print("  ".join(h.ljust(w) for h, w in zip(["", *names], widths)))
    for x in rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(x, widths)))
    for r in results:
        for p in r["problems"]:
            print(f"PROBLEM [{r['name']}]: {p}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", type=int, default=GIB, help="bytes per big transfer")
    parser.add_argument("--idle", default="1000,5000",
                        help="comma-separated idle connection counts (at most 8000)")
    parser.add_argument("--repeat", type=int, default=2,
                        help="extra rounds of the last idle count, to tell growth from reuse")
    parser.add_argument("--only", choices=["quillmere", "nginx"], help="measure one proxy")
    args = parser.parse_args()
    args.idle = [min(int(n), 8000) for n in args.idle.split(",") if n]
    args.repeat = max(0, min(args.repeat, 5))

    bench = Bench()
    upstream = bench.start_upstream()
    log(f"upstream on 127.0.0.1:{upstream.port}, temp dir {bench.tmp}")
    print(f"load average at start: {loadavg()}", flush=True)
    rates = direct(bench, upstream, args.size)
    results = []
    for name in ("quillmere", "nginx"):
        if args.only and args.only != name:
            continue
        server = (bench.start_quillmere(upstream.port) if name == "quillmere"
                  else bench.start_nginx(upstream.port))
        try:
            results.append(measure(bench, server, upstream, args))
        finally:
            text = server.stderr_text().strip()
            if text and name == "quillmere":
                lines = [line for line in text.splitlines()
                         if "Starting Quillmere" not in line and "Available routes" not in line]
                if lines:
                    print(f"[{name}] stderr:\n  " + "\n  ".join(lines[:20]))
            bench.stop(server.proc)
    print(f"load average at end: {loadavg()}")
    summary(results, rates, args)
    bench.close()


if __name__ == "__main__":
    main()
