"""Soak: the service in active mode under mixed load for a few minutes.

Three upstream servers: a steady scripted server (a1, a2), a scripted server
that flaps (b1, b2: stopped and restarted on the same port, and between
restarts stalling, garbling and leaving stray lines for a while), and the
real upsd with its dummy units when NUT is installed. The test changes the
scripted servers' values all the time (a counter in test.counter, the
charge, the runtime, the status).

A separate, low-priority process drives the load for the whole run:
keep-alive HTTP clients on /api/ups/{name} (cached and refresh=true),
/api/health, /metrics, /status, /api/list (and a request without the key);
an HTTP client that opens a connection per request; NUT clients of the
emulator doing LIST UPS / LIST VAR / GET VAR / REQ on real and virtual
entries, logged in on one connection, logging in and out per connection,
and not logged in at all. Every answer is checked as it arrives: the status
and body a request may get, well-formed NUT reply lines, and a counter that
never goes backwards for one client. Only the flapping server's devices
(and the virtual entries over them) may fail, and only in the documented way.

Afterwards, with the flapping server up again and every value fixed: after
two refresh cycles every cached value equals the upstream's (HTTP and the
emulator's LIST VAR), no descriptor or connection was leaked, and the
resident memory stayed flat.

VOLTHAVEN_SOAK_SECONDS sets the length of the load (default 180).
"""

from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from collections import defaultdict
from pathlib import Path
from typing import Optional

import harness
from harness import LOOPBACK, Raw, Reply, Stall, http_get

SECRET = "soak-Secret-1"
EMU_USER = "soakuser"
EMU_PASS = "soak-pass"
POLL_INTERVAL = 2
POLL_ALERT = 1
READ_TIMEOUT_MS = 1000
CONNECT_TIMEOUT_MS = 1000
# A request that takes longer than this counts as a hang.
REQUEST_TIMEOUT = 20.0

UPSD_UNITS = ("ups1", "ups2", "ups3", "seq1")

# What a failed lookup of a flapping server's device may answer (body of a
# 500, see the lookup's and the NUT client's error texts).
DOCUMENTED_FAILURES = re.compile(
    r"^(Failed to connect to NUT server"
    r"|Timed out waiting for a reply from NUT server"
    r"|Timed out writing to NUT server"
    r"|Unexpected response to LIST VAR: .*"
    r"|NUT Error: ERR .*"
    r"|stream did not contain valid UTF-8"
    r"|Failed to set (username|password): .*"
    r"|End of file|Connection reset by peer|Broken pipe|Bad file descriptor"
    r"|Transport endpoint is not connected|Operation canceled)$")

METRIC_LINE = re.compile(
    r'^volthaven_(battery_charge|battery_runtime|battery_voltage|input_voltage|output_voltage'
    r'|ups_load|ups_realpower)\{device="[^"\n]*",server="[^"\n]*"\} -?[0-9.]+$'
    r'|^volthaven_ups_status_info\{device="[^"\n]*",server="[^"\n]*",status="[^"\n]*"\} 1$'
    # The power history's own families, with their HELP and TYPE lines.
    r'|^# (HELP|TYPE) volthaven_(events_total|store_[a-z_]+) \S.*$'
    r'|^volthaven_events_total\{kind="[a-z_]+"\} [0-9]+$'
    r'|^volthaven_store_[a-z_]+ -?[0-9.e+]+$')


# ==========================================================================
# The load generator (runs in its own process: python3 <this file> --load)

class Stats:
    """Per-kind counts of one worker: ok, expected failures (documented
    answers for the flapping server's devices), failures (anything else)."""

    def __init__(self) -> None:
        self.ok: dict[str, int] = defaultdict(int)
        self.expected: dict[str, int] = defaultdict(int)
        self.failed: dict[str, int] = defaultdict(int)
        self.samples: list[str] = []
        self.bodies: dict[str, int] = defaultdict(int)
        self.max_latency: dict[str, float] = defaultdict(float)

    def good(self, kind: str, t0: float) -> None:
        self.ok[kind] += 1
        self._lat(kind, t0)

    def documented(self, kind: str, t0: float, body: str) -> None:
        self.expected[kind] += 1
        self.bodies[re.sub(r"\d+", "N", body)[:80]] += 1
        self._lat(kind, t0)

    def bad(self, kind: str, why: str) -> None:
        self.failed[kind] += 1
        if len(self.samples) < 20:
            self.samples.append(f"{kind}: {why}"[:400])

    def _lat(self, kind: str, t0: float) -> None:
        self.max_latency[kind] = max(self.max_latency[kind], time.monotonic() - t0)


class Monotonic:
    """The counter of one device as one client saw it must never go back:
    the cache is only ever overwritten by a later fetch."""

    def __init__(self) -> None:
        self.last: dict[str, int] = {}

    def check(self, device: str, value: Optional[str]) -> Optional[str]:
        if value is None:
            return f"{device}: no test.counter"
        v = int(value)
        prev = self.last.get(device, -1)
        if v < prev:
            return f"{device}: test.counter went back from {prev} to {v}"
        self.last[device] = v
        return None


class KeepAliveHttp:
    def __init__(self, port: int) -> None:
        self.port = port
        self.conn: Optional[http.client.HTTPConnection] = None

    def get(self, path: str, key: Optional[str] = SECRET) -> tuple[int, str, str]:
        if self.conn is None:
            self.conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=REQUEST_TIMEOUT)
        headers = {"X-API-Key": key} if key is not None else {}
        try:
            self.conn.request("GET", path, headers=headers)
            resp = self.conn.getresponse()
            body = resp.read().decode("utf-8", errors="replace")
        except Exception:
            self.close()
            raise
        if resp.getheader("Connection", "").lower() == "close":
            self.close()
        return resp.status, resp.getheader("Content-Type", ""), body

    def close(self) -> None:
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def fresh_http_get(port: int, path: str, key: Optional[str] = SECRET) -> tuple[int, str, str]:
    c = http.client.HTTPConnection(LOOPBACK, port, timeout=REQUEST_TIMEOUT)
    try:
        c.request("GET", path, headers={"X-API-Key": key} if key is not None else {})
        resp = c.getresponse()
        return (resp.status, resp.getheader("Content-Type", ""),
                resp.read().decode("utf-8", errors="replace"))
    finally:
        c.close()


def check_failure_body(status: int, ctype: str, body: str) -> Optional[str]:
    """None when a 500 is the documented failure of a lookup."""
    if status != 500:
        return f"status {status}: {body[:200]!r}"
    if not ctype.startswith("text/plain"):
        return f"500 with content type {ctype!r}"
    if not DOCUMENTED_FAILURES.match(body):
        return f"500 with undocumented body {body[:200]!r}"
    return None


class NutLine:
    """A line-oriented NUT client connection with a time limit per read."""

    def __init__(self, port: int) -> None:
        self.sock = socket.create_connection((LOOPBACK, port), timeout=REQUEST_TIMEOUT)
        self.buf = b""

    def send(self, line: str) -> None:
        self.sock.sendall(line.encode() + b"\n")

    def readline(self) -> str:
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("emulator closed the connection")
            self.buf += data
        raw, self.buf = self.buf.split(b"\n", 1)
        if raw.endswith(b"\r"):
            raise ValueError(f"reply line ends in CR: {raw!r}")
        return raw.decode("utf-8")

    def at_eof(self) -> bool:
        self.sock.settimeout(REQUEST_TIMEOUT)
        return not self.buf and self.sock.recv(1) == b""

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


def nut_unquote(text: str) -> str:
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        raise ValueError(f"value not quoted: {text!r}")
    return re.sub(r"\\(.)", r"\1", text[1:-1])


UNREADABLE = ("ERR UNKNOWN-UPS", "ERR DATA-STALE", "ERR DRIVER-NOT-CONNECTED")


def emu_list_var(c: NutLine, ups: str) -> Optional[dict[str, str]]:
    """LIST VAR; None for a unit that cannot be read (ERR UNKNOWN-UPS,
    ERR DATA-STALE, ERR DRIVER-NOT-CONNECTED); raises on a malformed reply."""
    c.send(f"LIST VAR {ups}")
    first = c.readline()
    if first in UNREADABLE:
        return None
    if first != f"BEGIN LIST VAR {ups}":
        raise ValueError(f"LIST VAR {ups}: first line {first!r}")
    out: dict[str, str] = {}
    prefix = f"VAR {ups} "
    while True:
        line = c.readline()
        if line == f"END LIST VAR {ups}":
            return out
        if not line.startswith(prefix):
            raise ValueError(f"LIST VAR {ups}: line {line!r}")
        name, _, value = line[len(prefix):].partition(" ")
        if not name or name in out:
            raise ValueError(f"LIST VAR {ups}: line {line!r}")
        out[name] = nut_unquote(value)


def emu_get_var(c: NutLine, ups: str, var: str, req: bool = False) -> Optional[str]:
    """GET VAR (or REQ); None for a unit that cannot be read (as in
    emu_list_var); raises on anything else."""
    c.send(f"REQ {var}@{ups}" if req else f"GET VAR {ups} {var}")
    line = c.readline()
    if line in UNREADABLE:
        return None
    prefix = f"VAR {ups} {var} "
    if not line.startswith(prefix):
        raise ValueError(f"GET VAR {ups} {var}: {line!r}")
    return nut_unquote(line[len(prefix):])


def emu_list_ups(c: NutLine) -> list[str]:
    c.send("LIST UPS")
    if (first := c.readline()) != "BEGIN LIST UPS":
        raise ValueError(f"LIST UPS: first line {first!r}")
    names = []
    while (line := c.readline()) != "END LIST UPS":
        m = re.fullmatch(r'UPS (\S+) "(.*)"', line)
        if not m:
            raise ValueError(f"LIST UPS: line {line!r}")
        names.append(m.group(1))
    return names


def emu_login(c: NutLine) -> None:
    for cmd in (f"USERNAME {EMU_USER}", f"PASSWORD {EMU_PASS}"):
        c.send(cmd)
        if (line := c.readline()) != "OK":
            raise ValueError(f"{cmd.split()[0]}: {line!r}")


class Load:
    def __init__(self, cfg: dict) -> None:
        self.cfg = cfg
        self.http_port = cfg["http_port"]
        self.emu_port = cfg["emu_port"]
        self.devices: list[str] = cfg["devices"]  # every discovered device
        self.flaky: set[str] = set(cfg["flaky"])  # names that may fail
        self.counters: set[str] = set(cfg["counters"])  # devices with test.counter
        self.virtual: list[str] = cfg["virtual"]
        self.deadline = time.monotonic() + cfg["seconds"]
        self.stats: list[Stats] = []

    def running(self) -> bool:
        return time.monotonic() < self.deadline

    def worker(self, fn, *args) -> threading.Thread:
        st = Stats()
        self.stats.append(st)

        def run():
            while self.running():
                try:
                    fn(st, *args)
                except Exception as e:  # one malformed answer must not end the worker
                    st.bad(fn.__name__, f"{type(e).__name__}: {e}")
                    time.sleep(0.05)

        return threading.Thread(target=run, name=fn.__name__, daemon=True)

    # -- HTTP

    def check_reading(self, st: Stats, kind: str, t0: float, name: str, refresh: bool,
                      status: int, ctype: str, body: str, mono: Monotonic) -> None:
        if status != 200:
            why = check_failure_body(status, ctype, body)
            if why is None and name in self.flaky:
                st.documented(kind, t0, body)
            else:
                st.bad(kind, f"/api/ups/{name} refresh={refresh}: {why or body[:200]}")
            return
        if not ctype.startswith("application/json"):
            return st.bad(kind, f"/api/ups/{name}: content type {ctype!r}")
        data = json.loads(body)
        cached = data.pop("_cached", None)
        source = data.pop("_source_server", None)
        if not isinstance(cached, bool) or not data or \
                not all(isinstance(v, str) for v in data.values()):
            return st.bad(kind, f"/api/ups/{name}: malformed {body[:200]!r}")
        if refresh and (cached or source != LOOPBACK):
            return st.bad(kind, f"/api/ups/{name}?refresh=true: {body[:200]!r}")
        if cached and source is not None:
            return st.bad(kind, f"/api/ups/{name}: cached with a source {body[:200]!r}")
        if name in self.counters:
            if (why := mono.check(name, data.get("test.counter"))) is not None:
                return st.bad(kind, why)
        st.good(kind, t0)

    def http_ups(self, st: Stats, refresh: bool, order: int) -> None:
        c = KeepAliveHttp(self.http_port)
        mono = Monotonic()
        names = self.devices[order:] + self.devices[:order]
        kind = "http ups refresh" if refresh else "http ups cached"
        try:
            while self.running():
                for name in names:
                    t0 = time.monotonic()
                    path = f"/api/ups/{name}" + ("?refresh=true" if refresh else "")
                    status, ctype, body = c.get(path)
                    self.check_reading(st, kind, t0, name, refresh, status, ctype, body, mono)
        finally:
            c.close()

    def http_health(self, st: Stats) -> None:
        c = KeepAliveHttp(self.http_port)
        queries = [(q, flaky) for q, flaky in self.cfg["health_queries"]]
        try:
            while self.running():
                for query, flaky in queries:
                    t0 = time.monotonic()
                    status, ctype, body = c.get(f"/api/health?{query}")
                    if status == 200:
                        data = json.loads(body)
                        if data.get("status") not in ("ok", "warning", "critical") or \
                                not isinstance(data.get("devices"), list) or \
                                not isinstance(data.get("aggregate_metrics"), dict):
                            st.bad("http health", f"{query}: malformed {body[:200]!r}")
                        else:
                            st.good("http health", t0)
                    elif flaky and check_failure_body(status, ctype, body) is None:
                        st.documented("http health", t0, body)
                    else:
                        st.bad("http health", f"{query}: {status} {body[:200]!r}")
        finally:
            c.close()

    def http_misc(self, st: Stats) -> None:
        c = KeepAliveHttp(self.http_port)
        expected = sorted(self.devices)
        n = 0
        try:
            while self.running():
                n += 1
                t0 = time.monotonic()
                status, ctype, body = c.get("/metrics")
                lines = body.splitlines()
                bad = [l for l in lines if not METRIC_LINE.match(l)]
                if status != 200 or not ctype.startswith("text/plain") or bad or \
                        not body.endswith("\n"):
                    st.bad("http metrics", f"{status} {bad[:2]!r}")
                else:
                    st.good("http metrics", t0)

                t0 = time.monotonic()
                status, ctype, body = c.get("/status")
                if status != 200 or not ctype.startswith("text/html") or \
                        not body.rstrip().endswith("</html>"):
                    st.bad("http status", f"{status} {body[-200:]!r}")
                else:
                    st.good("http status", t0)

                t0 = time.monotonic()
                status, ctype, body = c.get("/api/list")
                data = json.loads(body) if status == 200 else {}
                if status != 200 or sorted(data.get("devices", [])) != expected or \
                        data.get("servers_polled") != self.cfg["servers"]:
                    st.bad("http list", f"{status} {body[:200]!r}")
                else:
                    st.good("http list", t0)

                if n % 5 == 0:
                    t0 = time.monotonic()
                    status, _, body = c.get("/api/list", key="wrong" if n % 10 else None)
                    if status != 401:
                        st.bad("http 401", f"{status} {body[:200]!r}")
                    else:
                        st.good("http 401", t0)
        finally:
            c.close()

    def http_fresh(self, st: Stats) -> None:
        # A new connection per request: a descriptor leak per HTTP
        # connection shows here.
        mono = Monotonic()
        stable = [d for d in self.devices if d not in self.flaky]
        i = 0
        while self.running():
            name = stable[i % len(stable)]
            i += 1
            t0 = time.monotonic()
            status, ctype, body = fresh_http_get(self.http_port, f"/api/ups/{name}")
            self.check_reading(st, "http fresh conn", t0, name, False, status, ctype, body, mono)
            t0 = time.monotonic()
            status, _, body = fresh_http_get(self.http_port, "/ping", key=None)
            if status != 200 or body != "pong":
                st.bad("http fresh conn", f"/ping: {status} {body!r}")
            else:
                st.good("http fresh conn", t0)

    # -- emulator

    def list_var_checked(self, st: Stats, c: NutLine, ups: str, mono: Monotonic) -> None:
        t0 = time.monotonic()
        vars_ = emu_list_var(c, ups)
        if vars_ is None:
            if ups in self.flaky:
                st.documented("emu LIST VAR", t0, "unreadable")
            else:
                st.bad("emu LIST VAR", f"{ups}: unreadable")
            return
        if not vars_:
            return st.bad("emu LIST VAR", f"{ups}: empty")
        if list(vars_) != sorted(vars_):
            return st.bad("emu LIST VAR", f"{ups}: not sorted")
        if ups in self.counters:
            if (why := mono.check(ups, vars_.get("test.counter"))) is not None:
                return st.bad("emu LIST VAR", why)
        st.good("emu LIST VAR", t0)

    def get_var_checked(self, st: Stats, c: NutLine, ups: str, var: str, req: bool,
                        mono: Monotonic) -> None:
        kind = "emu REQ" if req else "emu GET VAR"
        t0 = time.monotonic()
        value = emu_get_var(c, ups, var, req)
        if value is None:
            if ups in self.flaky:
                st.documented(kind, t0, "unreadable")
            else:
                st.bad(kind, f"{ups} {var}: unreadable")
            return
        if var == "test.counter" and ups in self.counters:
            if (why := mono.check(ups, value)) is not None:
                return st.bad(kind, why)
        st.good(kind, t0)

    def emu_lister(self, st: Stats) -> None:
        # One logged-in connection: LIST UPS, then LIST VAR of every entry.
        c = NutLine(self.emu_port)
        mono = Monotonic()
        expected = sorted(self.virtual + self.devices)
        try:
            emu_login(c)
            while self.running():
                t0 = time.monotonic()
                names = emu_list_ups(c)
                if sorted(names) != expected:
                    st.bad("emu LIST UPS", f"{names!r}")
                else:
                    st.good("emu LIST UPS", t0)
                for ups in self.virtual + self.devices:
                    self.list_var_checked(st, c, ups, mono)
        finally:
            c.close()

    def emu_getter(self, st: Stats) -> None:
        # One logged-in connection: GET VAR and REQ on every entry.
        c = NutLine(self.emu_port)
        mono = Monotonic()
        try:
            emu_login(c)
            while self.running():
                for ups in self.virtual + self.devices:
                    var = "test.counter" if ups in self.counters else "ups.status"
                    self.get_var_checked(st, c, ups, var, False, mono)
                    self.get_var_checked(st, c, ups, "battery.charge", True, mono)
        finally:
            c.close()

    def emu_fresh_login(self, st: Stats) -> None:
        # Connect, log in, one GET VAR and one LIST VAR, LOGOUT: per connection.
        mono = Monotonic()
        names = self.virtual + self.devices
        i = 0
        while self.running():
            ups = names[i % len(names)]
            i += 1
            t0 = time.monotonic()
            c = NutLine(self.emu_port)
            try:
                emu_login(c)
                st.good("emu login", t0)
                self.get_var_checked(st, c, ups, "ups.status", False, mono)
                self.list_var_checked(st, c, ups, mono)
                t0 = time.monotonic()
                c.send("LOGOUT")
                if (line := c.readline()) != "OK Goodbye" or not c.at_eof():
                    st.bad("emu LOGOUT", f"{line!r} or no end of stream")
                else:
                    st.good("emu LOGOUT", t0)
            finally:
                c.close()

    def emu_anonymous(self, st: Stats) -> None:
        # Not logged in: VER works, LIST UPS is refused; then just hang up.
        while self.running():
            t0 = time.monotonic()
            c = NutLine(self.emu_port)
            try:
                c.send("VER")
                ver = c.readline()
                c.send("LIST UPS")
                denied = c.readline()
                if ver != "Network UPS Tools volthaven 0.1.0" or denied != "ERR ACCESS-DENIED":
                    st.bad("emu anonymous", f"{ver!r} {denied!r}")
                else:
                    st.good("emu anonymous", t0)
            finally:
                c.close()

    def run(self) -> dict:
        threads = [
            self.worker(self.http_ups, False, 0),
            self.worker(self.http_ups, False, len(self.devices) // 2),
            self.worker(self.http_ups, True, 1),
            self.worker(self.http_health),
            self.worker(self.http_misc),
            self.worker(self.http_fresh),
            self.worker(self.emu_lister),
            self.worker(self.emu_getter),
            self.worker(self.emu_fresh_login),
            self.worker(self.emu_anonymous),
        ]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(self.cfg["seconds"] + 3 * REQUEST_TIMEOUT)
        elapsed = time.monotonic() - t0
        out: dict = {"elapsed": elapsed, "alive": [t.name for t in threads if t.is_alive()],
                     "ok": defaultdict(int), "expected": defaultdict(int),
                     "failed": defaultdict(int), "samples": [], "bodies": defaultdict(int),
                     "max_latency": defaultdict(float)}
        for st in self.stats:
            for field in ("ok", "expected", "failed", "bodies"):
                for k, v in getattr(st, field).items():
                    out[field][k] += v
            for k, v in st.max_latency.items():
                out["max_latency"][k] = max(out["max_latency"][k], v)
            out["samples"] += st.samples
        return out


def load_main(cfg_text: str) -> None:
    try:
        os.nice(10)  # the service and the upstream servers come first
    except OSError:
        pass
    result = Load(json.loads(cfg_text)).run()
    print(json.dumps(result), flush=True)


# ==========================================================================
# Looking at the service from outside

def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def fd_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def fd_kinds(pid: int) -> dict[str, int]:
    """Open descriptors by kind (socket, pipe, anon_inode:..., file), for the report."""
    kinds: dict[str, int] = defaultdict(int)
    for link in harness.fd_targets(pid):
        if link.startswith("anon_inode:"):
            kinds[link] += 1
        elif ":[" in link:
            kinds[link.split(":[", 1)[0]] += 1  # socket, pipe
        else:
            kinds["file"] += 1
    return dict(kinds)


class Census:
    """One look at the service: memory, descriptors and TCP connections."""

    def __init__(self, pid: int, upstreams: dict[str, int], own_ports: tuple[int, ...]):
        self.t = time.monotonic()
        self.rss = rss_kib(pid)
        self.fds = fd_count(pid)
        socks = harness.tcp_sockets(pid)
        self.upstream = {name: sum(1 for _, r, s in socks if r == port and s == "ESTABLISHED")
                         for name, port in upstreams.items()}
        self.clients = sum(1 for l, _, s in socks if l in own_ports and s != "LISTEN")
        self.close_wait = sum(1 for _, _, s in socks if s == "CLOSE_WAIT")
        self.kinds = fd_kinds(pid)
        self.states: dict[str, int] = defaultdict(int)
        for _, _, s in socks:
            self.states[s] += 1

    def __str__(self) -> str:
        return (f"rss={self.rss / 1024:.1f}MiB fds={self.fds} upstream={self.upstream} "
                f"clients={self.clients} close_wait={self.close_wait}")


def parse_upsc(text: str) -> dict[str, str]:
    out = {}
    for line in text.splitlines():
        if ": " in line:
            k, v = line.split(": ", 1)
            out[k] = v
    return out


# ==========================================================================
# The test

def fake_table(prefix: str, status: str) -> dict[str, dict[str, str]]:
    base = {"device.mfr": "Soak", "ups.mfr": "Soak", "battery.charge": "100",
            "battery.runtime": "3000", "battery.voltage": "27.0", "input.voltage": "230.0",
            "output.voltage": "230.0", "ups.load": "20", "ups.realpower": "300",
            "test.counter": "0"}
    return {f"{prefix}{i}": dict(base, **{"ups.model": f"{prefix.upper()}{i}",
                                          "ups.status": status})
            for i in (1, 2)}


class Mutator:
    """Changes the scripted servers' values every half second."""

    def __init__(self, servers) -> None:
        self.servers = servers
        self.counter = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="mutator", daemon=True)

    def _run(self) -> None:
        while not self.stop.wait(0.5):
            self.counter += 1
            n = self.counter
            for srv in self.servers:
                for name in list(srv.ups):
                    srv.set_var(name, "test.counter", str(n))
                    srv.set_var(name, "battery.charge", str(100 - n % 70))
                    srv.set_var(name, "battery.runtime", str(3000 - (n % 70) * 30))
                    srv.set_var(name, "ups.load", f"{20 + n % 13}.{n % 10}")
                # One device of each server spends a while on battery now and
                # then, which moves the poller to its alert interval.
                first = sorted(srv.ups)[0]
                srv.set_var(first, "ups.status", "OB DISCHRG" if (n // 10) % 4 == 3 else "OL")

    def final(self) -> None:
        self.stop.set()
        self.thread.join(5)


class Flapper:
    """Takes the flapping server through its phases until stopped; leaves it
    up and without rules at the end."""

    PHASES = [("up", 4.0), ("down", 3.0), ("stall", 4.0), ("up", 3.0), ("down", 2.0),
              ("garble", 4.0), ("leftover", 3.0)]

    def __init__(self, srv) -> None:
        self.srv = srv
        self.up = True
        self.flaps = 0
        self.phase_counts: dict[str, int] = defaultdict(int)
        self.stop = threading.Event()
        self.error: Optional[BaseException] = None
        self.thread = threading.Thread(target=self._run, name="flapper", daemon=True)

    def _bring_up(self) -> None:
        self.srv.clear_rules()
        if not self.up:
            self.srv.restart()
            self.up = True

    def _run(self) -> None:
        try:
            i = 0
            while not self.stop.is_set():
                phase, seconds = self.PHASES[i % len(self.PHASES)]
                i += 1
                self.phase_counts[phase] += 1
                if phase == "down":
                    self.srv.clear_rules()
                    self.srv.stop()
                    self.up = False
                    self.flaps += 1
                else:
                    self._bring_up()
                    if phase == "stall":
                        # Longer than the read limit: the service times out.
                        self.srv.on("LIST VAR b1", Stall(READ_TIMEOUT_MS / 1000 * 1.5))
                    elif phase == "garble":
                        self.srv.on("LIST VAR b2", Reply("BOGUS reply line"))
                        self.srv.on("LIST UPS", Raw(b"\xff\xfe garbage \x80\n"), times=2)
                    elif phase == "leftover":
                        for _ in range(3):
                            self.srv.inject_leftover('VAR b1 stray "line"')
                self.stop.wait(seconds)
            self._bring_up()
        except BaseException as e:  # reported by the test
            self.error = e

    def final(self) -> None:
        self.stop.set()
        self.thread.join(30)


def wait_cycles(servers, cycles: int, timeout: float) -> None:
    """Waits until every scripted server has seen `cycles` more LIST UPS
    (the start of a refresh cycle; the one after next proves the one before
    it finished)."""
    marks = [(srv, srv.count("LIST UPS")) for srv in servers]
    for srv, n in marks:
        srv.wait_for_received("LIST UPS", n + cycles, timeout=timeout)


def test_soak_mixed_load(volthaven, fake_nut, free_tcp_port):
    seconds = float(os.environ.get("VOLTHAVEN_SOAK_SECONDS", "180"))
    sanitized = bool(os.environ.get("VOLTHAVEN_SANITIZE"))
    warmup = min(30.0, max(5.0, seconds * 0.2))

    steady = fake_nut(fake_table("a", "OL"))
    flappy = fake_nut(fake_table("b", "OL"))
    upsd = None
    if harness.upsd_available() and shutil.which("upsc"):
        upsd = harness.UpsdSim().start()
    try:
        http_port, emu_port = free_tcp_port(), free_tcp_port()
        nut_servers = [
            {"host": LOOPBACK, "port": steady.port, "tags": ["rackA", "all"]},
            {"host": LOOPBACK, "port": flappy.port, "tags": ["rackB", "all"]},
        ]
        if upsd:
            nut_servers.append(upsd.server_config(tags=["real"]))
        config = {
            "server": {"port": http_port, "mode": "active", "poll_interval": POLL_INTERVAL,
                       "poll_interval_alert": POLL_ALERT, "api_secret": SECRET,
                       "upstream_read_timeout_ms": READ_TIMEOUT_MS,
                       "upstream_connect_timeout_ms": CONNECT_TIMEOUT_MS},
            "nut_servers": nut_servers,
            "emulator": {"port": emu_port, "username": EMU_USER, "password": EMU_PASS,
                         "virtual_ups": [
                             {"name": "vA", "tag": "rackA", "description": "steady pair"},
                             {"name": "vB", "tag": "rackB"},
                             {"name": "vAll", "tag": "all", "strict": True}]
                         + ([{"name": "vReal", "tag": "real"}] if upsd else [])},
        }
        fake_devices = sorted(steady.ups) + sorted(flappy.ups)
        devices = fake_devices + (list(UPSD_UNITS) if upsd else [])
        virtual = [v["name"] for v in config["emulator"]["virtual_ups"]]
        flaky = sorted(flappy.ups) + ["vB", "vAll"]

        p = volthaven(config)
        p.wait_for_line(f"Discovery complete. Found {len(devices)} devices.", timeout=30)
        p.wait_http(http_port)
        p.wait_port(emu_port)
        pid = p.pid
        upstream_ports = {"steady": steady.port, "flappy": flappy.port}
        if upsd:
            upstream_ports["upsd"] = upsd.port
        own_ports = (http_port, emu_port)

        # Let the poller run a couple of cycles before taking the baseline.
        wait_cycles([steady, flappy], 2, timeout=30)
        before = Census(pid, upstream_ports, own_ports)
        print(f"\nbefore load: {before}", flush=True)

        mutator = Mutator([steady, flappy])
        flapper = Flapper(flappy)
        load_cfg = {
            "http_port": http_port, "emu_port": emu_port, "seconds": seconds,
            "devices": devices, "flaky": flaky, "counters": fake_devices, "virtual": virtual,
            "servers": len(nut_servers),
            "health_queries": [("tag=rackA", False), ("vs=a1,a2", False),
                               ("name=a2&refresh=true", False), ("tag=rackB", True),
                               ("tag=all&require=all", True)]
                              + ([("tag=real", False)] if upsd else []),
        }
        load = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--load",
                                 json.dumps(load_cfg)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        samples: list[Census] = []
        try:
            t_start = time.monotonic()
            mutator.thread.start()
            flapper.thread.start()
            while load.poll() is None and time.monotonic() - t_start < seconds + 60:
                assert p.running, f"volthaven ended under load\n{p.describe()}"
                samples.append(Census(pid, upstream_ports, own_ports))
                time.sleep(2.0)
            left = seconds + 90 - (time.monotonic() - t_start)
            out, err = load.communicate(timeout=max(1.0, left))
        finally:
            if load.poll() is None:
                load.kill()
                load.wait(10)
            flapper.final()
            mutator.final()
        assert load.returncode == 0, f"load generator failed ({load.returncode}):\n{err[-3000:]}"
        result = json.loads(out.strip().splitlines()[-1])
        assert flapper.error is None, f"flapper failed: {flapper.error!r}"
        assert p.running, f"volthaven ended under load\n{p.describe()}"

        # ---- after the load: values settle, nothing is lost
        wait_cycles([steady, flappy], 2, timeout=30)
        expected: dict[str, dict[str, str]] = {}
        for srv in (steady, flappy):  # nothing changes them any more
            expected.update({k: dict(v) for k, v in srv.ups.items()})
        settle_t0 = time.monotonic()
        mismatches = compare_cache(http_port, emu_port, expected, upsd)
        while mismatches and time.monotonic() - settle_t0 < 20:
            time.sleep(1.0)
            mismatches = compare_cache(http_port, emu_port, expected, upsd)
        settle_extra = time.monotonic() - settle_t0

        # ---- after the load: descriptors and connections come back
        after = Census(pid, upstream_ports, own_ports)
        deadline = time.monotonic() + 10
        while (after.fds > before.fds + 2 or after.clients or after.close_wait) and \
                time.monotonic() < deadline:
            time.sleep(0.5)
            after = Census(pid, upstream_ports, own_ports)
        ping = http_get(http_port, "/ping")

        # ---- memory over the run
        load_samples = [s for s in samples if s.t - t_start <= seconds]
        warm = [s for s in load_samples if s.t - t_start >= warmup]
        mid = [s for s in warm if s.t - t_start >= seconds / 2]
        rss_warm = warm[0].rss if warm else before.rss
        rss_mid = mid[0].rss if mid else rss_warm
        rss_end = load_samples[-1].rss if load_samples else rss_warm
        rss_peak = max([s.rss for s in samples] + [before.rss])
        max_upstream = {name: max([s.upstream[name] for s in samples] + [0])
                        for name in upstream_ports}
        max_fds = max([s.fds for s in samples] + [before.fds])

        # ---- summary
        elapsed = result["elapsed"]
        print(f"soak: {seconds:.0f}s of load ({elapsed:.1f}s measured), "
              f"{'with' if upsd else 'without'} upsd, sanitizer={sanitized}", flush=True)
        kinds = sorted(set(result["ok"]) | set(result["expected"]) | set(result["failed"]))
        total = 0
        for k in kinds:
            ok, exp, bad = (result[f].get(k, 0) for f in ("ok", "expected", "failed"))
            total += ok + exp + bad
            print(f"  {k:18s} ok={ok:7d} documented-fail={exp:6d} failed={bad:4d} "
                  f"rate={(ok + exp + bad) / elapsed:7.1f}/s "
                  f"max={result['max_latency'].get(k, 0) * 1000:6.0f}ms", flush=True)
        print(f"  total {total} requests, {total / elapsed:.0f}/s", flush=True)
        print(f"  flaps={flapper.flaps} phases={dict(flapper.phase_counts)}", flush=True)
        print("  documented failure bodies: "
              + "; ".join(f"{n}x {b!r}" for b, n in sorted(result["bodies"].items(),
                                                            key=lambda x: -x[1])), flush=True)
        print(f"  fds before={before.fds} after={after.fds} "
              f"max during={max_fds}; upstream conns before="
              f"{before.upstream} after={after.upstream} max during={max_upstream}; "
              f"client conns after={after.clients}; CLOSE_WAIT after={after.close_wait}",
              flush=True)
        print(f"  fd kinds before={before.kinds} after={after.kinds}; sockets before="
              f"{dict(before.states)} after={dict(after.states)}", flush=True)
        print(f"  rss before={before.rss / 1024:.1f}MiB warm-up={rss_warm / 1024:.1f}MiB "
              f"mid={rss_mid / 1024:.1f}MiB end={rss_end / 1024:.1f}MiB "
              f"after={after.rss / 1024:.1f}MiB peak={rss_peak / 1024:.1f}MiB "
              f"({len(samples)} samples)", flush=True)
        print("  rss series (MiB): " + " ".join(f"{s.rss / 1024:.1f}" for s in samples),
              flush=True)
        print(f"  cache settled {settle_extra:.1f}s after two cycles; mismatches: "
              f"{mismatches[:5]}", flush=True)
        for s in result["samples"][:20]:
            print(f"  FAIL {s}", flush=True)

        # ---- verdict
        assert not result["alive"], f"load workers hung: {result['alive']}"
        assert sum(result["failed"].values()) == 0, result["samples"]
        for k in ("http ups cached", "http ups refresh", "http health", "http metrics",
                  "http status", "http list", "http 401", "http fresh conn", "emu LIST UPS",
                  "emu LIST VAR", "emu GET VAR", "emu REQ", "emu login", "emu LOGOUT",
                  "emu anonymous"):
            assert result["ok"].get(k, 0) > 0, f"no successful {k} request"
        # The flapping server was seen failing, and its devices answered again.
        assert flapper.flaps >= 1 and result["expected"], "the flapping server never failed"
        assert not mismatches, mismatches
        # At most one connection per upstream at any time; after the load,
        # exactly one each (the poller's) and no client connection left.
        assert all(n <= 1 for n in max_upstream.values()), max_upstream
        assert all(n == 1 for n in after.upstream.values()), after.upstream
        assert after.clients == 0 and after.close_wait == 0, str(after)
        # A dropped upstream connection keeps its descriptor until its
        # watchdog notices (up to one read time limit), and the flapping
        # server's connection may be between close and reconnect: two spare.
        assert after.fds <= before.fds + 2, f"descriptors: before {before.fds}, after {after}"
        # During the load the service holds the load's ten connections at most
        # (a few more while the per-request ones come and go) and one per
        # upstream: a dropped upstream connection must not linger open.
        assert max_fds <= before.fds + 40, f"descriptors: before {before.fds}, peak {max_fds}"
        assert ping.status == 200 and ping.body == b"pong"
        if sanitized:
            # The sanitizer's quarantine and shadow memory grow by design.
            print("  memory bounds not checked under a sanitizer", flush=True)
        else:
            assert rss_end - rss_mid < 8 * 1024, \
                f"RSS grew {(rss_end - rss_mid) / 1024:.1f} MiB over the second half"
            assert after.rss - rss_warm < 16 * 1024, \
                f"RSS after the load {(after.rss - rss_warm) / 1024:.1f} MiB above the warm-up"
        assert p.running, p.describe()
    finally:
        if upsd:
            upsd.stop()


def compare_cache(http_port: int, emu_port: int, expected: dict[str, dict[str, str]],
                  upsd) -> list[str]:
    """Every device's cached variables (HTTP without refresh, and the
    emulator's LIST VAR) against what its upstream serves now."""
    want = dict(expected)
    if upsd:
        for unit in UPSD_UNITS:
            want[unit] = parse_upsc(upsd.upsc(unit))
    bad = []
    c = NutLine(emu_port)
    try:
        emu_login(c)
        for name, vars_ in sorted(want.items()):
            r = http_get(http_port, f"/api/ups/{name}", headers={"X-API-Key": SECRET})
            got = r.json() if r.status == 200 else {}
            cached = got.pop("_cached", None)
            got.pop("_source_server", None)
            if r.status != 200 or cached is not True or got != vars_:
                bad.append(f"http {name}: {r.status} cached={cached} "
                           f"diff={sorted(set(got.items()) ^ set(vars_.items()))[:6]}")
            listed = emu_list_var(c, name)
            if listed != vars_:
                bad.append(f"emu {name}: diff="
                           f"{sorted(set((listed or {}).items()) ^ set(vars_.items()))[:6]}")
    finally:
        c.close()
    return bad


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--load":
        load_main(sys.argv[2])
    else:
        sys.exit("usage: test_soak_mixed.py --load <json>")
