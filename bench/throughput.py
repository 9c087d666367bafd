"""Request rate of small GETs through the proxy and through nginx, with wrk,
each run bounded by its duration, on loopback. The upstream alone is measured
too, as the ceiling that client and upstream reach without a proxy.

Run through bench/throughput.sh, which installs what is missing first.
"""

import argparse
import re
import subprocess

from harness import HOST, Bench, loadavg, upstream_stats

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def millis(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * UNITS[unit]


def wrk(bench, port, connections, duration, body_size):
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{duration}s", "--timeout", "5s", "--latency",
            "-H", f"Host: {HOST}", f"http://127.0.0.1:{port}/bytes/{body_size}"]
    proc = bench.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = proc.communicate(timeout=duration + 30)
    finally:
        bench.stop(proc)
    result = {"rps": 0.0, "p50": None, "p99": None, "errors": 0, "non2xx": 0, "requests": 0}
    if m := re.search(r"Requests/sec:\s+([\d.]+)", out):
        result["rps"] = float(m.group(1))
    if m := re.search(r"(\d+) requests in", out):
        result["requests"] = int(m.group(1))
    for pct in ("50", "99"):
        if m := re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M):
            result["p" + pct] = millis(m.group(1))
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        result["errors"] = sum(int(x) for x in m.groups())
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        result["non2xx"] = int(m.group(1))
    result["raw"] = out
    return result


def check(port, body_size):
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
         "-H", f"Host: {HOST}", f"http://127.0.0.1:{port}/bytes/{body_size}"],
        capture_output=True, text=True, timeout=10).stdout
    if out != f"200 {body_size}":
        raise SystemExit(f"a request on port {port} gave {out!r}, not 200 with {body_size} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--duration", type=int, default=10, help="seconds per run (max 60)")
    parser.add_argument("--connections", default="1,10,100",
                        help="comma-separated connection counts (each at most 2000)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="interleaved repetitions, so that other load on the machine "
                        "hits every target alike (max 5)")
    parser.add_argument("--body", type=int, default=64, help="response body size in bytes")
    args = parser.parse_args()
    duration = min(args.duration, 60)
    rounds = max(1, min(args.rounds, 5))
    counts = [min(int(c), 2000) for c in args.connections.split(",") if c]

    bench = Bench()
    upstream = bench.start_upstream()
    targets = [("direct", upstream, False),
               ("quillmere", bench.start_quillmere(upstream.port), True),
               ("nginx", bench.start_nginx(upstream.port), True)]
    for _, server, _ in targets:
        check(server.port, args.body)
    print(f"load average at start: {loadavg()}", flush=True)

    runs = {}
    problems = []
    for round_no in range(1, rounds + 1):
        for c in counts:
            for name, server, is_proxy in targets:
                if is_proxy and not server.alive():
                    continue
                before_stats = upstream_stats(upstream.port)
                cpu_before = server.cpu_seconds()
                r = wrk(bench, server.port, c, duration, args.body)
                r["cpu"] = server.cpu_seconds() - cpu_before
                r["mem"] = server.memory()["rss"]
                after_stats = upstream_stats(upstream.port)
                # The counters' own connection is the one extra.
                r["opened"] = after_stats["connections"] - before_stats["connections"] - 1
                runs.setdefault((name, c), []).append(r)
                p50 = f"{r['p50']:.2f}" if r["p50"] is not None else "-"
                p99 = f"{r['p99']:.2f}" if r["p99"] is not None else "-"
                print(f"[round {round_no}] {name}, {c} connections, {duration} s: "
                      f"{r['rps']:.0f} req/s, p50 {p50} ms, p99 {p99} ms, "
                      f"errors {r['errors']}, non-2xx {r['non2xx']}, CPU {r['cpu']:.1f} s, "
                      f"RSS {r['mem'] / 1024:.1f} MiB, upstream connections opened "
                      f"{r['opened']}", flush=True)
                if r["rps"] == 0 or r["errors"] or r["non2xx"]:
                    problems.append(f"{name} c={c}: {r['raw'].strip()}")
                if is_proxy and not server.alive():
                    problems.append(f"{name} exited with status {server.proc.returncode}")
    print(f"load average at end: {loadavg()}")

    print()
    header = ["target", "conns", "req/s median", "req/s min-max", "p50 ms", "p99 ms",
              "req per CPU-s", "RSS MiB", "upstream conns opened", "errors"]
    table = [header]
    for (name, c), rs in runs.items():
        m = sorted(rs, key=lambda r: r["rps"])[len(rs) // 2]
        cpu = sum(r["cpu"] for r in rs)
        table.append([name, str(c), f"{m['rps']:.0f}",
                      f"{min(r['rps'] for r in rs):.0f}-{max(r['rps'] for r in rs):.0f}",
                      f"{m['p50']:.2f}" if m["p50"] is not None else "-",
                      f"{m['p99']:.2f}" if m["p99"] is not None else "-",
                      f"{sum(r['requests'] for r in rs) / cpu:.0f}" if cpu else "-",
                      f"{max(r['mem'] for r in rs) / 1024:.1f}",
                      str(max(r["opened"] for r in rs)),
                      str(sum(r["errors"] + r["non2xx"] for r in rs))])
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(v.rjust(w) if i else v.ljust(w)
                        for i, (v, w) in enumerate(zip(row, widths))))
    print("(p50/p99 and req/s of the median run; req per CPU-s counts the target's own "
          "processes only; direct = wrk against the upstream, no proxy)")
    for name, server, is_proxy in targets:
        if is_proxy and not server.alive():
            problems.append(f"{name} is not running at the end")
    for p in problems:
        print("PROBLEM:", p)
    bench.close()


if __name__ == "__main__":
    main()
