"""Start-up: options, the two log lines, the routing table as logged, and the
fatal exit when the listener fails."""

import datetime
import socket
import time

import pytest

from harness.client import exchange
from harness.data import DEFAULT_DOMAIN, go_map, table
from harness.quillmere import (Quillmere, base_env, free_port, listening_ports, logged,
                               run_to_exit)

USAGE = (
    "Usage of {argv0}:\n"
    "  -domain string\n"
    "    \tDomain suffix for routes (default \"example.com\")\n"
    "  -port string\n"
    "    \tPort to run the server on (default \"8080\")\n"
    "  -routes string\n"
    "    \tCustom routes in format: subdomain1=url1,subdomain2=url2\n"
)


def start_lines(proc):
    lines = proc.wait_lines(2)
    assert len(lines) >= 2, f"expected two start-up lines on stderr, got {lines!r}"
    return [logged(line) for line in lines]


def test_two_start_up_lines_and_nothing_else(start_quillmere, upstream):
    proc = start_quillmere(routes=f"plain=http://127.0.0.1:{upstream.port}")
    first, second = start_lines(proc)
    assert first == f"Starting Quillmere server on :{proc.port}"
    assert second == "Available routes: " + go_map(
        table(rows={"plain.example.com": f"http://127.0.0.1:{upstream.port}"}))
    # Nothing is logged per request, whatever its outcome.
    assert exchange(proc.port, "GET", "/x", host="plain.example.com").status == 200
    assert exchange(proc.port, "GET", "/x", host="nowhere.test").status == 404
    assert exchange(proc.port, "BREW", "/x", host="plain.example.com").status == 404
    time.sleep(0.2)
    assert len(proc.log_lines()) == 2, f"unexpected log output:\n{proc.stderr}"
    assert proc.stdout == b""


def test_log_time_is_local_time(start_quillmere):
    # POSIX TZ string for UTC+05:30, so a UTC stamp cannot pass by accident.
    proc = start_quillmere(env={"TZ": "QMT-5:30"})
    line = proc.wait_lines(1)[0]
    stamp = datetime.datetime.strptime(line[:19], "%Y/%m/%d %H:%M:%S")
    utc_now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    local_now = utc_now + datetime.timedelta(hours=5, minutes=30)
    assert abs((stamp - local_now).total_seconds()) < 120, (
        f"log stamp {line[:19]!r} is not the local time of TZ=QMT-5:30 ({local_now:%Y/%m/%d %H:%M:%S})")


ROUTE_CASES = [
    # (id, --domain or None, --routes, rows added to the built-in table)
    ("built-in only", None, "", {}),
    ("two labels", None, "a=http://a.test,b=https://b.test:5000",
     {"a.example.com": "http://a.test", "b.example.com": "https://b.test:5000"}),
    ("same label twice, later wins", None, "a=http://one.test,a=http://two.test",
     {"a.example.com": "http://two.test"}),
    ("URL keeps every '=' after the first", None, "a=http://x.test/?k=v=w",
     {"a.example.com": "http://x.test/?k=v=w"}),
    ("empty and '='-less pieces skipped", None, ",a=http://x.test,,junk,b=http://y.test,",
     {"a.example.com": "http://x.test", "b.example.com": "http://y.test"}),
    ("piece starting with '='", None, "=http://x.test", {".example.com": "http://x.test"}),
    ("empty URL", None, "e=", {"e.example.com": ""}),
    ("docker label replaces row 2 only", None, "docker=http://mirror.test",
     {"docker.example.com": "http://mirror.test"}),
    ("spaces stay", None, "sp =http://x.test ", {"sp .example.com": "http://x.test "}),
    ("password shown as ***", None, "p=https://user:secret@reg.test",
     {"p.example.com": "https://user:***@reg.test"}),
    ("user without password unchanged", None, "u=https://user@reg.test",
     {"u.example.com": "https://user@reg.test"}),
    ("custom domain", "corp.test", "a=http://x.test", {"a.corp.test": "http://x.test"}),
    ("empty domain", "", "a=http://x.test", {"a.": "http://x.test"}),
    ("domain with port", "reg.test:5000", "", {}),
]


@pytest.mark.parametrize("domain,routes,rows", [c[1:] for c in ROUTE_CASES],
                         ids=[c[0] for c in ROUTE_CASES])
def test_routes_line(start_quillmere, domain, routes, rows):
    proc = start_quillmere(domain=domain, routes=routes)
    expected = table(DEFAULT_DOMAIN if domain is None else domain, rows)
    assert start_lines(proc)[1] == "Available routes: " + go_map(expected)


@pytest.mark.parametrize("args,domain", [
    (["-domain", "one.test"], "one.test"),
    (["--domain=one.test"], "one.test"),
    (["-domain=one.test"], "one.test"),
    (["--domain", "zero.test", "--domain", "one.test"], "one.test"),
    (["--domain", "-dash.test"], "-dash.test"),  # the next argument is the value, dash or not
    (["--domain", "one.test", "rest", "--domain", "two.test"], "one.test"),
    (["--domain", "one.test", "--", "--bogus"], "one.test"),
    (["--domain", "one.test", "-", "--bogus"], "one.test"),
], ids=["single dash", "double dash =", "single dash =", "last wins", "dash value",
        "stops at non-option", "stops after --", "stops at lone -"])
def test_option_syntax(start_quillmere, args, domain):
    proc = start_quillmere(args=args)
    assert start_lines(proc)[1] == "Available routes: " + go_map(table(domain))


@pytest.mark.parametrize("args,status,message", [
    (["-h"], 0, ""),
    (["--help"], 0, ""),
    (["-help=yes"], 0, ""),
    (["--port", "1", "-h"], 0, ""),
    (["--bogus"], 2, "flag provided but not defined: -bogus\n"),
    (["-bogus=1"], 2, "flag provided but not defined: -bogus\n"),
    (["--port"], 2, "flag needs an argument: -port\n"),
    (["--domain", "x", "-routes"], 2, "flag needs an argument: -routes\n"),
    (["---port=1"], 2, "bad flag syntax: ---port=1\n"),
    (["-=x"], 2, "bad flag syntax: -=x\n"),
    (["--=x"], 2, "bad flag syntax: --=x\n"),
])
def test_help_and_option_errors(args, status, message):
    code, out, err = run_to_exit(args, argv0="qm-under-test")
    assert code == status, f"exit status {code} for {args!r}, expected {status}; stderr:\n{err}"
    assert out == b"", f"wrote to stdout: {out!r}"
    assert err == message + USAGE.format(argv0="qm-under-test")


def test_port_in_use_is_fatal():
    with socket.create_server(("127.0.0.1", 0)) as holder:
        port = holder.getsockname()[1]
        code, out, err = run_to_exit(["--port", str(port)])
    lines = err.splitlines()
    assert code == 1, f"exit status {code}, expected 1; stderr:\n{err}"
    assert out == b""
    assert len(lines) == 3, f"expected two start-up lines and one fatal line, got:\n{err}"
    assert logged(lines[0]) == f"Starting Quillmere server on :{port}"
    assert logged(lines[1]).startswith("Available routes: map[")
    fatal = logged(lines[2])
    assert str(port) in fatal and "address already in use" in fatal.lower(), (
        f"fatal line should name the address and the system's reason: {fatal!r}")


@pytest.mark.parametrize("port", ["99999", "no-such-port"])
def test_unusable_port_is_fatal(port):
    code, out, err = run_to_exit(["--port", port])
    lines = err.splitlines()
    assert code == 1, f"exit status {code}, expected 1; stderr:\n{err}"
    assert len(lines) == 3, f"expected two start-up lines and one fatal line, got:\n{err}"
    assert logged(lines[0]) == f"Starting Quillmere server on :{port}"
    assert port in logged(lines[2]), f"fatal line should name the address: {lines[2]!r}"


def _start_raw(tmp_path, pki, args):
    proc = Quillmere(args, base_env(pki.ca_file), tmp_path / "raw", port=None)
    lines = proc.wait_lines(2)
    return proc, lines


def test_empty_port_lets_the_system_choose(tmp_path, pki):
    proc, lines = _start_raw(tmp_path, pki, ["--port", ""])
    try:
        assert logged(lines[0]) == "Starting Quillmere server on :"
        ports = {p for _, p in listening_ports(proc.pid)}
        assert len(ports) == 1, f"expected one listening port, found {ports}"
        port = ports.pop()
        assert exchange(port, "GET", "/", host="nowhere.test").status == 404
        proc.check_health()
    finally:
        proc.stop()


def _has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_listens_on_every_interface(start_quillmere):
    proc = start_quillmere()
    targets = [(socket.AF_INET, "127.0.0.2")] + ([(socket.AF_INET6, "::1")] if _has_ipv6_loopback() else [])
    for family, address in targets:
        with socket.socket(family) as s:
            s.settimeout(5)
            try:
                s.connect((address, proc.port))
            except OSError as e:
                pytest.fail(f"not reachable on {address} port {proc.port}: {e}; "
                            f"listening sockets: {listening_ports(proc.pid)}")


def test_defaults_to_port_8080(tmp_path, pki):
    try:
        socket.create_server(("127.0.0.1", 8080)).close()
    except OSError:
        pytest.skip("port 8080 is taken on this machine")
    # A first argument without a dash ends parsing, so the --port after it is ignored.
    proc, lines = _start_raw(tmp_path, pki, ["serve", "--port", str(free_port())])
    try:
        assert logged(lines[0]) == "Starting Quillmere server on :8080"
        assert logged(lines[1]) == "Available routes: " + go_map(table())
        proc.port = 8080
        assert proc.wait_ready(), proc.stderr
        assert exchange(8080, "GET", "/", host="nowhere.test").status == 404
        proc.check_health()
    finally:
        proc.stop()

