"""Hostile downstream clients against the running binary.

Every test starts a fresh service (two scripted NUT servers carrying three
devices, active polling, an emulator with one virtual UPS, an API secret)
and attacks its emulator or its HTTP port: endless and non-UTF-8 lines,
pipelined floods that never read, thousands of held connections, running
out of descriptors, oversized and slow requests, malformed percent-escapes,
and control characters meant to forge log lines.

Throughout each attack a normal client, in a process of its own, keeps
asking on fresh connections for `GET /api/ups/ups1` and for the emulator's
`GET VAR ups1 battery.charge`; both must answer correctly and within
LATENCY_LIMIT. The service's memory (VmRSS, VmHWM) and open descriptors are
read from /proc before, during and after: growth must stay bounded, and once
the attacker lets go the service must hold no more descriptors than before.

The numbers seen are printed per attack (run pytest with -s to see them).
"""

from __future__ import annotations

import http.client
import json
import os
import re
import resource
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import pytest

import harness
from harness import LOOPBACK

SECRET = "hostile-test-key"
SANITIZED = bool(os.environ.get("VOLTHAVEN_SANITIZE")) or "build-asan" in str(harness.volthaven_bin())
# A build with UndefinedBehaviorSanitizer (assumed for the build-asan binary
# when VOLTHAVEN_SANITIZE does not say).
UBSAN = "undefined" in os.environ.get("VOLTHAVEN_SANITIZE", "") or (
    SANITIZED and not os.environ.get("VOLTHAVEN_SANITIZE"))
MIB = 1024 * 1024
# How long the normal client may wait for one answer.
LATENCY_LIMIT = 3.0 if SANITIZED else 1.0


def growth_limit(mib_: int) -> int:
    """A bound on RSS growth: `mib_` MiB, or for an instrumented build (larger
    allocations, shadow memory, freed blocks kept in a quarantine of up to
    256 MiB) four times that plus the quarantine."""
    return (4 * mib_ + 256) * MIB if SANITIZED else mib_ * MIB


# A long value (upsd allows up to 256 bytes): asking for it costs a few
# bytes, the answer is ten times larger, so a client that never reads fills
# the reply path quickly.
LONG_VALUE = "Rack A, row 3: " + "lorem ipsum dolor sit amet " * 8
SERVER_A = {
    "ups1": {**harness.DEFAULT_UPS["ups1"], "device.description": LONG_VALUE},
    "ups2": {"ups.status": "OB DISCHRG", "battery.charge": "40", "battery.runtime": "600",
             "ups.load": "50", "device.model": "Two"},
}
SERVER_B = {"ups3": {"ups.status": "OL", "battery.charge": "75", "battery.runtime": "1800"}}
GET_VAR = b"GET VAR ups1 battery.charge\n"
GET_VAR_REPLY = b'VAR ups1 battery.charge "100"\n'
VER_REPLY = b"Network UPS Tools volthaven 0.1.0\n"
EMU_LINE_LIMIT = 4096


# --------------------------------------------------------------------------
# /proc readings of the service

def proc_status(pid: int) -> dict[str, int]:
    """VmRSS and VmHWM of a process, in bytes."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
    return out


def fd_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reset_peak_rss(pid: int) -> bool:
    """Resets VmHWM to the current RSS (Linux clear_refs 5); False when not allowed."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def ensure_fd_limit(needed: int, pid: Optional[int] = None) -> None:
    """Raises the soft descriptor limit of this process (or of `pid`) to at
    least `needed`; skips the test when the hard limit does not allow it."""
    soft, hard = resource.prlimit(pid or 0, resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            pytest.skip(f"descriptor limit {hard} of {'the service' if pid else 'the test'} "
                        f"is below the {needed} this attack needs")
        resource.prlimit(pid or 0, resource.RLIMIT_NOFILE, (needed, hard))


def mib(n: float) -> str:
    return f"{n / MIB:.1f} MiB"


# --------------------------------------------------------------------------
# The service under attack and its normal client

@dataclass
class Gateway:
    proc: harness.VolthavenProcess
    http_port: int
    emu_port: int

    @property
    def pid(self) -> int:
        return self.proc.pid

    def rss(self) -> int:
        return proc_status(self.pid)["VmRSS"]

    def fds(self) -> int:
        return fd_count(self.pid)

    def alive(self) -> None:
        assert self.proc.running, self.proc.describe()

    def http_probe(self, timeout: float) -> None:
        """GET /api/ups/ups1 on a fresh connection; raises unless correct."""
        conn = http.client.HTTPConnection(LOOPBACK, self.http_port, timeout=timeout)
        try:
            conn.request("GET", "/api/ups/ups1", headers={"X-API-Key": SECRET})
            resp = conn.getresponse()
            body = resp.read()
        finally:
            conn.close()
        assert resp.status == 200, (resp.status, body[:200])
        assert b'"battery.charge":"100"' in body, body[:200]

    def emu_probe(self, timeout: float) -> None:
        """GET VAR ups1 battery.charge on a fresh connection; raises unless correct."""
        with socket.create_connection((LOOPBACK, self.emu_port), timeout=timeout) as s:
            s.sendall(GET_VAR)
            reply = b""
            while not reply.endswith(b"\n"):
                data = s.recv(4096)
                if not data:
                    break
                reply += data
        assert reply == GET_VAR_REPLY, reply

    def log_count(self, pattern: str) -> int:
        rx = re.compile(pattern)
        return sum(1 for line in self.proc.stdout.splitlines() if rx.search(line))

    def wait_fds_at_least(self, count: int, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        while self.fds() < count:
            assert time.monotonic() < deadline, f"the service took only {self.fds()} descriptors"
            time.sleep(0.01)

    def wait_fds(self, limit: int, timeout: float = 10.0) -> int:
        """Waits until the service holds at most `limit` descriptors; the count."""
        deadline = time.monotonic() + timeout
        while True:
            n = self.fds()
            if n <= limit or time.monotonic() >= deadline:
                return n
            time.sleep(0.05)


# The normal client runs in a process of its own, so that what it measures
# is the service and not the attacker's share of this interpreter.
PROBE_SCRIPT = r"""
import http.client, json, select, socket, subprocess, sys, time
http_port, emu_port, secret, timeout, interval, upsc = sys.argv[1:7]
http_port, emu_port, timeout, interval = int(http_port), int(emu_port), float(timeout), float(interval)

def http_probe():
    conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=timeout)
    try:
        conn.request("GET", "/api/ups/ups1", headers={"X-API-Key": secret})
        resp = conn.getresponse()
        body = resp.read()
    finally:
        conn.close()
    assert resp.status == 200 and b'"battery.charge":"100"' in body, (resp.status, body[:200])

def emu_probe():
    with socket.create_connection(("127.0.0.1", emu_port), timeout=timeout) as s:
        s.sendall(b"GET VAR ups1 battery.charge\n")
        reply = b""
        while not reply.endswith(b"\n"):
            data = s.recv(4096)
            if not data:
                break
            reply += data
    assert reply == b'VAR ups1 battery.charge "100"\n', reply

def upsc_probe():
    res = subprocess.run(["upsc", f"ups1@127.0.0.1:{emu_port}", "battery.charge"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout + 5)
    assert res.returncode == 0 and res.stdout.strip() == "100", (res.returncode, res.stderr)

probes = [("http", http_probe), ("emulator", emu_probe)] + ([("upsc", upsc_probe)] if upsc == "1" else [])
latency = {name: [] for name, _ in probes}
failures = []
print("ready", flush=True)
i = 0
while True:
    name, probe = probes[i % len(probes)]
    i += 1
    t0 = time.monotonic()
    try:
        probe()
        latency[name].append(time.monotonic() - t0)
    except Exception as e:
        failures.append(f"{name}: {type(e).__name__}: {e}")
    print(i, flush=True)  # probes done so far
    if select.select([sys.stdin], [], [], interval)[0]:
        break
print(json.dumps({"latency": latency, "failures": failures}), flush=True)
"""


class Prober:
    """The normal client: alternately one HTTP and one emulator request (and
    upsc, when asked and installed), each on a fresh connection, every
    `interval` seconds, from start() until stop()."""

    def __init__(self, gw: Gateway, interval: float = 0.1, upsc: bool = False,
                 limit: float = LATENCY_LIMIT):
        self.use_upsc = upsc and shutil.which("upsc") is not None
        self.limit = limit
        self.args = [str(gw.http_port), str(gw.emu_port), SECRET, str(3 * limit),
                     str(interval), "1" if self.use_upsc else "0"]
        self.kinds = 3 if self.use_upsc else 2
        self.latency: dict[str, list[float]] = {}
        self.failures: list[str] = []
        self.proc: Optional[subprocess.Popen] = None
        self.done = 0  # probes finished so far
        self._result: Optional[str] = None
        self._reader: Optional[threading.Thread] = None

    def start(self) -> "Prober":
        self.proc = subprocess.Popen([sys.executable, "-c", PROBE_SCRIPT, *self.args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        self._reader = threading.Thread(target=self._read, daemon=True, name="prober-output")
        self._reader.start()
        return self

    def _read(self) -> None:
        for line in self.proc.stdout:
            line = line.strip()
            if line.isdigit():
                self.done = int(line)
            elif line:
                self._result = line

    def wait_rounds(self, rounds: int = 3, timeout: float = 60.0) -> None:
        """Waits until every kind of probe has run `rounds` more times."""
        target = self.done + rounds * self.kinds
        harness.wait_until(f"{rounds} more rounds of the normal client",
                           lambda: self.done >= target or self.proc.poll() is not None, timeout)

    def stop(self) -> None:
        if self.proc is None:
            return
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=30 + 6 * self.limit)
            self._reader.join(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the normal client did not finish") from None
        result = json.loads(self._result)
        self.latency, self.failures = result["latency"], result["failures"]

    def check(self, min_each: int = 3) -> str:
        """Asserts every probe answered correctly within the limit; a summary."""
        assert not self.failures, f"normal client failed during the attack: {self.failures[:5]}"
        parts = []
        for name, lat in self.latency.items():
            assert len(lat) >= min_each, f"only {len(lat)} {name} probes ran"
            # upsc also pays for starting a process on a machine under load.
            limit = self.limit * (2 if name == "upsc" else 1)
            assert max(lat) < limit, \
                f"{name} probe took {max(lat):.3f}s (limit {limit}s): {sorted(lat)[-5:]}"
            parts.append(f"{name} n={len(lat)} p50={statistics.median(lat) * 1000:.1f}ms "
                         f"max={max(lat) * 1000:.1f}ms")
        return ", ".join(parts)


@dataclass
class Observation:
    """Memory, descriptors and the normal client's view around one attack."""
    gw: Gateway
    name: str
    upsc: bool = False
    latency_limit: float = LATENCY_LIMIT
    rss_before: int = 0
    fds_before: int = 0
    rss_peak: int = 0
    fds_peak: int = 0
    rss_after: Optional[int] = None
    fds_after: Optional[int] = None
    notes: list[str] = field(default_factory=list)
    probes: str = ""

    def __enter__(self) -> "Observation":
        self.rss_before = self.gw.rss()
        self.fds_before = self.gw.fds()
        self.rss_peak, self.fds_peak = self.rss_before, self.fds_before
        self._hwm = reset_peak_rss(self.gw.pid)
        self._stop = threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True, name="sampler")
        self._sampler.start()
        self.prober = Prober(self.gw, upsc=self.upsc, limit=self.latency_limit)
        self.prober.start()
        return self

    def _sample(self) -> None:
        while not self._stop.wait(0.05):
            try:
                self.rss_peak = max(self.rss_peak, self.gw.rss())
                self.fds_peak = max(self.fds_peak, self.gw.fds())
            except (OSError, KeyError):
                return

    def __exit__(self, *exc) -> None:
        self.prober.stop()
        self._stop.set()
        self._sampler.join(5)
        if self._hwm and self.gw.proc.running:
            self.rss_peak = max(self.rss_peak, proc_status(self.gw.pid)["VmHWM"])
        if exc[0] is None:
            self.gw.alive()
            self.probes = self.prober.check()

    @property
    def growth(self) -> int:
        return self.rss_peak - self.rss_before

    def after(self, growth_limit: int, fds_slack: int = 4, timeout: float = 10.0) -> None:
        """Once the attacker has let go: the service is back to (about) the
        descriptors it held before, and its RSS stays within `growth_limit`
        of where it was before the attack."""
        self.fds_after = self.gw.wait_fds(self.fds_before + fds_slack, timeout)
        self.rss_after = self.gw.rss()
        assert self.fds_after <= self.fds_before + fds_slack, \
            f"the service still holds {self.fds_after} descriptors: {self.summary()}"
        assert self.rss_after - self.rss_before < growth_limit, \
            f"RSS stayed {mib(self.rss_after - self.rss_before)} above: {self.summary()}"

    def summary(self) -> str:
        after = "" if self.rss_after is None else f" after={mib(self.rss_after)}"
        fds_after = "" if self.fds_after is None else f"/{self.fds_after}"
        return (f"[{self.name}] rss before={mib(self.rss_before)} peak={mib(self.rss_peak)}"
                f"{after} (growth {mib(self.growth)}); fds {self.fds_before}/{self.fds_peak}"
                f"{fds_after}; {self.probes}" + "".join(f"; {n}" for n in self.notes))

    def assert_growth_below(self, limit: int) -> None:
        assert self.growth < limit, \
            f"RSS grew by {mib(self.growth)}, limit {mib(limit)}: {self.summary()}"

    def report(self) -> None:
        print("\n" + self.summary())


@pytest.fixture
def make_gateway(volthaven, fake_nut, free_tcp_port) -> Callable[..., Gateway]:
    """make_gateway(env=None) -> a started, warmed-up Gateway."""

    def make(env: Optional[dict] = None) -> Gateway:
        a = fake_nut(SERVER_A)
        b = fake_nut(SERVER_B)
        http_port, emu_port = free_tcp_port(), free_tcp_port()
        p = volthaven({
            "server": {"port": http_port, "mode": "active", "poll_interval": 1,
                       "api_secret": SECRET, "upstream_read_timeout_ms": 1000},
            "nut_servers": [{"host": LOOPBACK, "port": a.port, "tags": ["lab"]},
                            {"host": LOOPBACK, "port": b.port}],
            # Room for the 2000 connections of the thousands-of-clients attack.
            "emulator": {"port": emu_port, "max_connections": 4096,
                         "virtual_ups": [{"name": "rack", "tag": "lab", "description": "Lab rack"}]},
        }, env=env)
        p.wait_for_line(r"Discovery complete\. Found 3 devices\.", timeout=20)
        p.wait_http(http_port)
        p.wait_port(emu_port)
        gw = Gateway(p, http_port, emu_port)
        # Warm up: the cache filled, every code path touched once.
        deadline = time.monotonic() + 10
        while True:
            try:
                gw.http_probe(5)
                gw.emu_probe(5)
                return gw
            except (AssertionError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    return make


@pytest.fixture
def gateway(make_gateway) -> Gateway:
    return make_gateway()


# --------------------------------------------------------------------------
# Socket helpers for the attacker

def connect_many(port: int, count: int, bufsize: Optional[int] = None,
                 paced_by: Optional[Gateway] = None) -> list[socket.socket]:
    """`count` connections to 127.0.0.1:port. With `bufsize`, each with that
    small a send and receive buffer (set before connecting, so the window
    stays small too). With `paced_by`, in batches of 100, each opened once
    the service has taken the previous ones: the attack is then many held
    connections, and a newcomer does not also queue behind a burst in the
    kernel's (first come, first served) accept queue."""
    socks: list[socket.socket] = []
    base = paced_by.fds() if paced_by else 0
    try:
        for i in range(count):
            if paced_by and i and i % 100 == 0:
                paced_by.wait_fds_at_least(base + i - 4)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(s)
            if bufsize:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, bufsize)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, bufsize)
            s.settimeout(5)
            s.connect((LOOPBACK, port))
    except BaseException:
        close_all(socks)
        raise
    return socks


def close_all(socks) -> None:
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def read_until_closed(s: socket.socket, timeout: float, limit: int = 1 << 20) -> tuple[bytes, str]:
    """Reads until the peer closes; (data, "eof" | "reset" | "timeout")."""
    s.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < limit:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return data, "timeout"
        except ConnectionResetError:
            return data, "reset"
        if not chunk:
            return data, "eof"
        data += chunk
    return data, "limit"


def push(s: socket.socket, data: bytes, timeout: float) -> tuple[int, bytes, str]:
    """Sends `data` while reading whatever comes back, until everything is
    sent and the peer closed, the peer cut the connection, or `timeout`.
    (bytes sent, bytes received, "eof" | "reset" | "timeout")."""
    s.setblocking(False)
    view = memoryview(data)
    sent = 0
    got = b""
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            for _, events in sel.select(0.05):
                if events & selectors.EVENT_READ:
                    try:
                        chunk = s.recv(65536)
                    except BlockingIOError:
                        chunk = None
                    except ConnectionResetError:
                        return sent, got, "reset"
                    if chunk == b"":
                        return sent, got, "eof"
                    if chunk:
                        got += chunk
                if events & selectors.EVENT_WRITE and sent < len(view):
                    try:
                        sent += s.send(view[sent:sent + 65536])
                    except BlockingIOError:
                        pass
                    except (BrokenPipeError, ConnectionResetError):
                        return sent, got, "reset"
                    if sent == len(view):
                        sel.modify(s, selectors.EVENT_READ)
        return sent, got, "timeout"
    finally:
        sel.close()


def run_waves(attack: Callable[[], None], seconds: float, parallel: int) -> int:
    """Runs `attack` over and over in `parallel` threads for `seconds`; how
    many times it ran. Exceptions from the attack fail the test."""
    stop = time.monotonic() + seconds
    runs = [0] * parallel
    errors: list[BaseException] = []

    def worker(i: int) -> None:
        try:
            while time.monotonic() < stop and not errors:
                attack()
                runs[i] += 1
        except BaseException as e:  # noqa: BLE001 - re-raised below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)
    if errors:
        raise errors[0]
    return sum(runs)


# --------------------------------------------------------------------------
# Emulator attacks

def test_emulator_endless_lines_are_dropped(gateway):
    """Lines far beyond the line limit (plain and non-UTF-8 bytes, 8 MiB each,
    from 16 clients at once) are dropped as they arrive: the service buffers
    no more than the limit per connection, answers each line with an error
    when its line feed comes, and the connection goes on."""
    gw = gateway
    junk = [b"A" * (8 * MIB), b"\xff\xfe\x80" * (8 * MIB // 3)]
    replies: list[bytes] = []
    lock = threading.Lock()

    def client(i: int) -> None:
        with socket.create_connection((LOOPBACK, gw.emu_port), timeout=60) as s:
            s.sendall(junk[i % 2] + b"\nVER\n")
            data = b""
            while data.count(b"\n") < 2:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        with lock:
            replies.append(data)

    with Observation(gw, "emulator endless line") as obs:
        clients = [threading.Thread(target=client, args=(i,)) for i in range(16)]
        for t in clients:
            t.start()
        for t in clients:
            t.join(timeout=180)
    assert len(replies) == 16
    assert all(r == b"ERR INVALID-ARGUMENT\n" + VER_REPLY for r in replies), replies[:2]
    obs.assert_growth_below(growth_limit(32))
    obs.after(growth_limit(32))
    assert gw.log_count(r"Error handling connection") == 0
    obs.notes.append("16 lines of 8 MiB dropped, each answered")
    obs.report()


NOT_UTF8 = [
    pytest.param(b"\xff", id="ff"),
    pytest.param(b"GET VAR ups1 \x80battery.charge", id="lone-continuation"),
    pytest.param(b"GET VAR ups1 \xc0\xaf", id="overlong"),
    pytest.param(b"GET VAR \xed\xa0\x80 x", id="surrogate"),
    pytest.param(b"GET VAR ups1 \xf4\x90\x80\x80", id="above-10ffff"),
    pytest.param(b"GET VAR ups1 caf\xc3", id="truncated"),
    pytest.param(b"PASSWORD \xfe\xfe\xfe", id="password"),
]


@pytest.mark.parametrize("bad", NOT_UTF8)
def test_emulator_non_utf8_line_is_answered(gateway, bad):
    """A line that is not UTF-8 is answered with ERR INVALID-ARGUMENT, never
    echoed or logged as it is, and the connection goes on."""
    gw = gateway
    with socket.create_connection((LOOPBACK, gw.emu_port), timeout=5) as s:
        s.sendall(b"VER\n" + bad + b"\nVER\n")
        data = b""
        while data.count(b"\n") < 3:
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    assert data == VER_REPLY + b"ERR INVALID-ARGUMENT\n" + VER_REPLY
    assert gw.log_count(r"Error handling connection") == 0
    # Valid multi-byte text is an ordinary character; a NUL byte is dropped
    # from the word, as upsd drops it.
    with socket.create_connection((LOOPBACK, gw.emu_port), timeout=5) as s:
        s.sendall("GET VAR ups1 café\n".encode() + b"VER\x00\n" + GET_VAR)
        data = b""
        while data.count(b"\n") < 3:
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    assert data == b"ERR VAR-NOT-SUPPORTED\n" + VER_REPLY + GET_VAR_REPLY
    gw.emu_probe(LATENCY_LIMIT)
    gw.http_probe(LATENCY_LIMIT)


@dataclass
class Flood:
    """A pipelined flood on one port: the attacker writes `request` over and
    over as fast as the service takes it and never reads a reply."""
    name: str
    port: str  # "emu" or "http"
    request: bytes
    check_reply: Callable[[bytes], None]  # on what the attacker reads afterwards


def _check_emu_get(data: bytes) -> None:
    lines = data.split(b"\n")[:-1]
    expected = f'VAR ups1 device.description "{LONG_VALUE}"'.encode()
    assert lines and set(lines) == {expected}, lines[:5]


def _check_emu_list(data: bytes) -> None:
    lines = data.split(b"\n")[:-1]
    assert lines[0] == b"BEGIN LIST VAR rack", lines[:3]
    assert b"END LIST VAR rack" in lines
    bad = [ln for ln in lines if not re.fullmatch(rb'(BEGIN|END) LIST VAR rack|VAR rack \S+ ".*"', ln)]
    assert not bad, bad[:5]
    assert b'VAR rack battery.charge "40.0"' in lines


def _check_http(data: bytes) -> None:
    responses = data.split(b"HTTP/1.1 ")[1:]
    assert responses, data[:200]
    assert all(r.startswith(b"200 OK\r\n") for r in responses[:-1]), responses[0][:200]


HTTP_GET = (b"GET /api/ups/ups1 HTTP/1.1\r\nHost: t\r\nX-API-Key: " + SECRET.encode() + b"\r\n\r\n")

FLOODS = [
    # Small requests with large replies (about 10, 50 and 10 times the bytes
    # back): the replies fill the kernel's buffers on the way back within a
    # second or two, and from then on the flooders must be held up.
    pytest.param(Flood("emulator GET VAR flood", "emu", b"GET VAR ups1 device.description\n",
                       _check_emu_get), id="emu-get-var"),
    pytest.param(Flood("emulator LIST VAR flood", "emu", b"LIST VAR rack\n", _check_emu_list),
                 id="emu-list-var"),
    pytest.param(Flood("HTTP pipelined flood", "http", HTTP_GET, _check_http), id="http-get"),
]


@pytest.mark.parametrize("flood", FLOODS)
def test_pipelined_flood_without_reading(gateway, flood):
    """Eight clients pipeline requests for at least three seconds and never
    read a reply. The service stops reading a client once its replies back
    up (it does not queue replies in memory), keeps serving everybody else,
    and still answers the flooders correctly once they read."""
    gw = gateway
    port = gw.emu_port if flood.port == "emu" else gw.http_port
    chunk = flood.request * (65536 // len(flood.request))
    # Small socket buffers on the attacker's side, so that the kernel stops
    # absorbing the flood early and the service's own behaviour shows.
    socks: list[socket.socket] = []
    try:
        with Observation(gw, flood.name) as obs:
            socks = connect_many(port, 8, bufsize=16384)
            sent = [0] * len(socks)
            last_progress = [time.monotonic()] * len(socks)
            sel = selectors.DefaultSelector()
            for i, s in enumerate(socks):
                s.setblocking(False)
                sel.register(s, selectors.EVENT_WRITE, i)
            # Flood for at least 3 s, then until no flooder has been able to
            # write for a second (at most 10 s, 20 s for a slower instrumented
            # build). Sends keep to whole requests: the offset wraps at the
            # chunk's length.
            longest = 20 if SANITIZED else 10
            start = time.monotonic()
            while True:
                now = time.monotonic()
                stalled = [now - t > 1.0 for t in last_progress]
                if now - start > longest or (now - start > 3 and all(stalled)):
                    break
                for key, _ in sel.select(0.1):
                    i = key.data
                    off = sent[i] % len(chunk)
                    try:
                        n = socks[i].send(memoryview(chunk)[off:])
                    except BlockingIOError:
                        continue
                    sent[i] += n
                    last_progress[i] = time.monotonic()
            sel.close()
            obs.notes.append(f"{len(socks)} flooders pushed {mib(sum(sent))} "
                             f"({sum(sent) // len(flood.request)} requests) in "
                             f"{time.monotonic() - start:.1f}s, {sum(stalled)} stalled at the end")
        obs.assert_growth_below(growth_limit(64))
        assert all(stalled), "a flooder could still write: the service reads without answering"
        # Each flooder still gets well-formed replies, in order, once it
        # reads: what was backed up, then the answers to the requests still
        # queued (read until a pause or 256 KiB).
        for s in socks:
            s.setblocking(True)
            s.settimeout(1)
            data = b""
            try:
                while len(data) < 256 * 1024:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except socket.timeout:
                pass
            assert len(data) >= 16 * 1024, len(data)
            flood.check_reply(data[: data.rfind(b"\n") + 1])
    finally:
        close_all(socks)
    obs.after(growth_limit(64))
    obs.report()


def test_emulator_thousands_of_connections(gateway):
    """2000 emulator clients, each holding a request line of almost the line
    limit without its line feed, twice over: memory stays bounded (a few KiB
    per client), every client is served when its line is complete, the
    normal client is served meanwhile, and closing the clients gives back
    every descriptor and (on the second round) no further memory."""
    gw = gateway
    count = 2000
    ensure_fd_limit(count + 200)
    ensure_fd_limit(gw.fds() + count + 200, pid=gw.pid)
    partial = b"VERX" + b"x" * (EMU_LINE_LIMIT - 100)
    afters = []
    for round_no in (1, 2):
        socks: list[socket.socket] = []
        try:
            # Twice the usual latency limit: when all 2000 clients send at
            # once, the normal client's requests take their fair turn among
            # 2000 others (a few hundred ms seen on a loaded 2-core machine).
            with Observation(gw, f"emulator {count} connections, round {round_no}",
                             upsc=round_no == 1, latency_limit=2 * LATENCY_LIMIT) as obs:
                socks = connect_many(gw.emu_port, count, paced_by=gw)
                for s in socks:
                    s.sendall(partial)
                # Everybody waits for the end of the line while the normal
                # client is served (the normal client may hold a few too).
                gw.wait_fds_at_least(obs.fds_before + count - 4, timeout=60)
                obs.prober.wait_rounds()
                held = gw.fds() - obs.fds_before
                obs.notes.append(f"{held} connections held by the service")
                assert held >= count - 4  # the normal client may hold a few too
                for s in socks:
                    s.sendall(b" \nVER\n")
                for s in socks:
                    data = b""
                    while data.count(b"\n") < 2:
                        chunk = s.recv(4096)
                        assert chunk, data
                        data += chunk
                    assert data == b"ERR UNKNOWN-COMMAND\n" + VER_REPLY
        finally:
            close_all(socks)
        obs.assert_growth_below(growth_limit(48))
        obs.after(growth_limit(48))
        afters.append(obs.rss_after)
        obs.report()
    # The second round reuses what the first one freed (not so under a
    # sanitizer, whose quarantine holds freed blocks back on purpose).
    if not SANITIZED:
        assert afters[1] - afters[0] < 8 * MIB, [mib(a) for a in afters]


def test_descriptor_exhaustion_recovers(gateway):
    """With the service's descriptor limit nearly reached, further clients
    queue in the listen backlogs; the accept loops log the failure, pause
    instead of spinning, and serve normally as soon as descriptors are free
    again."""
    if UBSAN:
        # UBSan's vptr check opens a pipe to probe memory on a type-cache
        # miss; with no descriptor left that fails and it reports (and
        # aborts on) a bogus "invalid vptr" in the accept error path.
        pytest.skip("UndefinedBehaviorSanitizer cannot check types without a spare descriptor")
    gw = gateway
    baseline = gw.fds()
    soft, hard = resource.prlimit(gw.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(gw.pid, resource.RLIMIT_NOFILE, (baseline + 40, hard))
    socks: list[socket.socket] = []
    try:
        socks = connect_many(gw.emu_port, 150) + connect_many(gw.http_port, 50)
        gw.wait_fds_at_least(baseline + 39)
        gw.proc.wait_for_line(r"Failed to accept connection: Too many open files")
        gw.proc.wait_for_line(r"HTTP accept failed: Too many open files")
        cpu0, t0 = cpu_seconds(gw.pid), time.monotonic()
        time.sleep(2)
        cpu = (cpu_seconds(gw.pid) - cpu0) / (time.monotonic() - t0)
        gw.alive()
        assert cpu < 0.5, f"the service burns {cpu:.0%} of a core while out of descriptors"
        # A probe now waits in the backlog: it must not be refused or
        # answered wrongly, and is answered once descriptors are free.
        with socket.create_connection((LOOPBACK, gw.emu_port), timeout=5) as waiting:
            waiting.sendall(GET_VAR)
            # The service fails to accept it at least once more meanwhile.
            seen = len(gw.proc.stdout)
            gw.proc.wait_for_line(r"Failed to accept connection: Too many open files", start=seen)
            close_all(socks)
            socks = []
            waiting.settimeout(10)
            assert waiting.recv(4096) == GET_VAR_REPLY
    finally:
        close_all(socks)
        resource.prlimit(gw.pid, resource.RLIMIT_NOFILE, (soft, hard))
    assert gw.wait_fds(baseline + 4) <= baseline + 4
    t = time.monotonic()
    gw.http_probe(LATENCY_LIMIT)
    gw.emu_probe(LATENCY_LIMIT)
    print(f"\n[descriptor exhaustion] limit {baseline + 40} (baseline {baseline} fds), "
          f"CPU while exhausted {cpu:.1%} of a core, served again in "
          f"{(time.monotonic() - t) * 1000:.1f} ms after release")


# --------------------------------------------------------------------------
# HTTP attacks

OVERSIZED = [
    pytest.param(b"GET /api/ups/ups1 HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * MIB + b"\r\n\r\n",
                 431, id="1MiB-header"),
    pytest.param(b"GET /ping HTTP/1.1\r\nHost: t\r\n" + b"X-Many: 0123456789abcdef\r\n" * 5000
                 + b"\r\n", 431, id="5000-headers"),
    pytest.param(b"GET /api/ups/ups1?refresh=false&" + b"x=%41" * (MIB // 5)
                 + b" HTTP/1.1\r\nHost: t\r\n\r\n", 431, id="1MiB-query"),
    pytest.param(b"GET /" + b"a" * MIB + b" HTTP/1.1\r\nHost: t\r\n\r\n", 431, id="1MiB-path"),
    pytest.param(b"POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000000\r\n\r\n"
                 + b"z" * MIB, 413, id="huge-content-length"),
    pytest.param(b"POST /ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                 + b"10000\r\n" + b"z" * 65536 + b"\r\n" + b"10000\r\n" + b"z" * 65536 + b"\r\n",
                 413, id="chunked-body-over-limit"),
]


@pytest.mark.parametrize("request_bytes,status", OVERSIZED)
def test_http_oversized_requests_are_refused(gateway, request, request_bytes, status):
    """Eight clients keep sending requests far over the header or body limit
    for two seconds: each is refused (431/413, or cut before the client read
    the answer) and its connection closed; nothing is buffered beyond the
    limits; the normal client is served throughout."""
    gw = gateway
    results: list[tuple[int, bytes, str]] = []
    lock = threading.Lock()

    def attack() -> None:
        with socket.create_connection((LOOPBACK, gw.http_port), timeout=5) as s:
            r = push(s, request_bytes, timeout=10)
        with lock:
            results.append(r)

    with Observation(gw, f"HTTP oversized {request.node.callspec.id}") as obs:
        runs = run_waves(attack, seconds=2, parallel=8)
    answered = 0
    for sent, got, how in results:
        assert how in ("eof", "reset"), (sent, got[:100], how)
        if got:
            assert got.startswith(f"HTTP/1.1 {status} ".encode()), got[:200]
            assert b"Connection: close\r\n" in got
            answered += 1
    # Most clients see the answer before the connection goes.
    assert answered >= len(results) // 2, f"only {answered} of {len(results)} saw a response"
    obs.assert_growth_below(growth_limit(32))
    obs.after(growth_limit(32))
    obs.notes.append(f"{runs} requests of {len(request_bytes)} bytes, {answered} saw {status}, "
                     f"the rest were cut")
    obs.report()


def test_http_slowloris(gateway):
    """600 clients each send a request line and then dribble the rest of the
    header, one byte per second, for five seconds. The normal client is
    served meanwhile; the slow ones cost little memory each; and when they
    finally complete their requests they are answered normally. (The
    server's 60 s limit on reading a request would end them; the test does
    not wait for that.)"""
    gw = gateway
    count = 600
    ensure_fd_limit(count + 200)
    start = b"GET /api/ups/ups1 HTTP/1.1\r\nHost: t\r\n"
    rest = b"X-API-Key: " + SECRET.encode() + b"\r\nUser-Agent: slow\r\n\r\n"
    socks: list[socket.socket] = []
    try:
        with Observation(gw, f"HTTP slowloris {count} connections") as obs:
            socks = connect_many(gw.http_port, count, paced_by=gw)
            for s in socks:
                s.sendall(start)
            for step in range(5):
                t = time.monotonic()
                for s in socks:
                    s.sendall(rest[step:step + 1])
                time.sleep(max(0.0, 1 - (time.monotonic() - t)))
            held = gw.fds() - obs.fds_before
            obs.notes.append(f"{held} slow connections held")
            assert held >= count - 4  # the normal client may hold a few too
        obs.assert_growth_below(growth_limit(16))
        for s in socks:
            s.sendall(rest[5:])
        for s in socks:
            data = b""
            while b"\r\n\r\n" not in data or not data.endswith(b"}"):
                chunk = s.recv(65536)
                assert chunk, data
                data += chunk
            assert data.startswith(b"HTTP/1.1 200 OK\r\n"), data[:200]
            assert b'"battery.charge":"100"' in data
    finally:
        close_all(socks)
    obs.after(growth_limit(16))
    obs.report()


PERCENT = [
    # (target, status, body or None)
    ("/api/ups/%zz", 404, "UPS '%zz' not found"),
    ("/api/ups/%", 404, "UPS '%' not found"),
    ("/api/ups/ups%3", 404, "UPS 'ups%3' not found"),
    ("/api/ups/%%75ps1", 404, "UPS '%ups1' not found"),
    ("/api/ups/%75ps%31", 200, None),
    ("/api/ups/%FF", 400, "Invalid UTF-8 in `name`"),
    ("/api/ups/%C0%AF", 400, "Invalid UTF-8 in `name`"),
    ("/api/ups/%ED%A0%80", 400, "Invalid UTF-8 in `name`"),
    ("/api/ups/%F4%90%80%80?refresh=bad", 400, "Invalid UTF-8 in `name`"),
    ("/api/ups/a%00b", 404, "UPS 'a\x00b' not found"),
    ("/api/ups/a%2Fb", 404, "UPS 'a/b' not found"),
    ("/api/ups/ups1?refresh=%zz", 400,
     "Failed to deserialize query string: refresh: provided string was not `true` or `false`"),
    ("/api/ups/ups1?refresh=%74rue", 200, None),
    ("/api/ups/ups1?refresh=%FF", 400, None),
    ("/api/ups/ups1?%zz=%&%=&=%%&refresh=false", 200, None),
    ("/api/ups/ups1?refresh%=true", 200, None),
    ("/api/health?name=%FF%FE", 404, "UPS '\ufffd\ufffd' not found"),
    ("/api/health?name=%zz", 404, "UPS '%zz' not found"),
    ("/api/health?vs=ups1%2Cups3&require=%61ll", 200, None),
    ("/api/health?tag=%", 404, "Tag '%' not found"),
    ("/api/health?vs=%2C%2C", 400, "No UPS names resolved"),
    ("/%zz", 404, ""),
    ("/api/list%", 404, ""),
    ("/api%2Flist", 404, ""),
]


def test_http_invalid_percent_escapes(gateway):
    """Malformed, truncated and non-UTF-8 percent-escapes in paths and
    queries get a definite answer each (400 or 404, or 200 where the escape
    is harmless), never a crash; without the key every guarded one is 401."""
    gw = gateway
    with Observation(gw, "HTTP invalid percent-escapes") as obs:
        for _ in range(3):
            for target, status, body in PERCENT:
                r = harness.http_get(gw.http_port, target, headers={"X-API-Key": SECRET}, timeout=5)
                assert r.status == status, (target, r.status, r.body[:200])
                if body is not None:
                    assert r.body.decode("utf-8") == body, (target, r.body)
                assert harness.http_get(gw.http_port, target, timeout=5).status == 401, target
        # Raw bytes in the target: control characters and blanks are refused
        # by the parser, other bytes reach the name's UTF-8 check.
        for raw, status in ((b"/api/ups/a\x01b", 400), (b"/api/ups/a\x7fb", 400),
                            (b"/api/ups/a\tb", 400), (b"/api/ups/a b", 400),
                            (b"/api/ups/\xff", 400), (b"/api/ups/\xc3\xa9", 404)):
            with socket.create_connection((LOOPBACK, gw.http_port), timeout=5) as s:
                s.sendall(b"GET " + raw + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                          b"X-API-Key: " + SECRET.encode() + b"\r\n\r\n")
                data, how = read_until_closed(s, timeout=5)
            assert data.startswith(f"HTTP/1.1 {status} ".encode()), (raw, data[:200], how)
            assert how == "eof", (raw, how)
        obs.prober.wait_rounds()  # the normal client ran meanwhile too
    obs.report()


def test_http_thousand_idle_keepalive_connections(gateway):
    """1000 clients make one request each and then keep their connection
    open and idle. They cost little memory, the normal client is served
    meanwhile, a sample of them can still be used, and when they close the
    service gives back every descriptor."""
    gw = gateway
    count = 1000
    ensure_fd_limit(count + 200)
    ensure_fd_limit(gw.fds() + count + 200, pid=gw.pid)
    request = b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"
    pong = b"\r\n\r\npong"
    socks: list[socket.socket] = []
    try:
        with Observation(gw, f"HTTP {count} idle keep-alive connections") as obs:
            socks = connect_many(gw.http_port, count, paced_by=gw)
            for s in socks:
                s.sendall(request)
            for s in socks:
                data = b""
                while not data.endswith(pong):
                    chunk = s.recv(4096)
                    assert chunk, data
                    data += chunk
                assert data.startswith(b"HTTP/1.1 200 OK\r\n") and b"Connection: close" not in data
            gw.wait_fds_at_least(obs.fds_before + count - 4, timeout=60)
            obs.prober.wait_rounds()
            held = gw.fds() - obs.fds_before
            obs.notes.append(f"{held} idle connections held")
            assert held >= count - 4  # the normal client may hold a few too
            for s in socks[::20]:
                s.sendall(request)
                data = b""
                while not data.endswith(pong):
                    chunk = s.recv(4096)
                    assert chunk, data
                    data += chunk
        obs.assert_growth_below(growth_limit(48))
    finally:
        close_all(socks)
    obs.after(growth_limit(48))
    obs.report()


def test_control_characters_cannot_forge_log_lines(make_gateway):
    """Line breaks and terminal escape sequences that a client smuggles into
    a logged text (a percent-escaped device name or query value, an emulator
    request line) reach the log as visible escapes: no forged log line, no
    raw escape byte."""
    gw = make_gateway(env={"SPDLOG_LEVEL": "info,volthaven::nut_server=debug,"
                                           "volthaven::handlers=debug"})
    key = {"X-API-Key": SECRET}
    r = harness.http_get(gw.http_port, "/api/ups/x%0D%0Aforged%1B%5B31m%C2%9Bz", headers=key)
    assert r.status == 404 and r.body == "UPS 'x\r\nforged\x1b[31m\u009bz' not found".encode()
    r = harness.http_get(gw.http_port, "/api/health?name=y%0Aforged", headers=key)
    assert r.status == 404
    r = harness.http_get(gw.http_port, "/api/health?tag=t%0Aforged%07", headers=key)
    assert r.status == 404
    with socket.create_connection((LOOPBACK, gw.emu_port), timeout=5) as s:
        s.sendall(b"GET VAR ups1\rforged \x1b[2J\x7f\n")
        assert s.recv(4096) == b"ERR VAR-NOT-SUPPORTED\n"
    gw.proc.wait_for_line(r"NUT Received: GET VAR ups1\\rforged \\u\{1b\}\[2J\\u\{7f\}$")
    gw.proc.wait_for_line(r"GET /api/ups/x\\r\\nforged\\u\{1b\}\[31m\\u\{9b\}z: Failed: "
                          r"UPS 'x\\r\\nforged\\u\{1b\}\[31m\\u\{9b\}z' not found$")
    gw.proc.wait_for_line(r"UPS 'y\\nforged' not found in devices or tags\.$")
    gw.proc.wait_for_line(r"Tag 't\\nforged\\u\{7\}' not found\. Available tags: ")
    gw.proc.wait_for_line(r"GET /api/ups/x\\r\\nforged.*: refresh=None$")
    raw = gw.proc.stdout_path.read_bytes()
    assert b"\x1b" not in raw and b"\x07" not in raw and b"\x7f" not in raw and b"\r" not in raw
    assert "\u009b".encode() not in raw
    forged = [ln for ln in raw.decode().splitlines() if ln.startswith("forged")]
    assert not forged, forged
