"""Fault injection on the upstream side.

The real binary runs against three upstream NUT servers: the first is made to
misbehave, the other two stay healthy. The faulty one is a scripted server
(stalls, hangs up in the middle of a reply, garbage, an endless line, bytes
that are not UTF-8, a reply meant for another command, dropping idle
connections) or a real upsd that is killed and started again on the same port
while the active-mode poller runs.

For every fault: the service stays up; lookups of the faulty server's devices
(single-device API, health endpoint, emulator) fail within the configured
upstream time limits with status 500 and the error's message as the body (the
emulator answers ERR DATA-STALE, or the server's own ERR DRIVER-NOT-CONNECTED);
lookups on the healthy servers do not wait
for the faulty one; and once the faulty server behaves again, the next lookup
or refresh cycle returns what it now serves, without restarting the service.

Every case prints one line with the timings it saw (pytest -rP shows them).
"""

from __future__ import annotations

import os
import re
import signal
import socket
import statistics
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import pytest

from harness import (LOOPBACK, Close, Cut, Endless, Err, FakeNutServer, HttpResponse, Raw, Reply,
                     Stall, Trickle, UpsdSim, VolthavenProcess, http_get, nut_exchange, wait_until)

# Upstream time limits given to the service. Every bound below is derived
# from them, with room for a sanitizer build and a busy machine.
READ_MS = 1000
CONNECT_MS = 1000
READ_S = READ_MS / 1000
CONNECT_S = CONNECT_MS / 1000
SLACK = 2.0
# Healthy lookups must not wait for the faulty server: none of them may take
# as long as its time limit, and typically they finish well inside it.
HEALTHY_MEDIAN_BOUND = READ_S / 4


def assert_healthy_speed(latencies: list[float]) -> None:
    assert max(latencies) < READ_S, latencies
    assert statistics.median(latencies) < HEALTHY_MEDIAN_BOUND, latencies

TIMED_OUT = "Timed out waiting for a reply from NUT server"
CONNECT_FAILED = "Failed to connect to NUT server"

FAULTY_UPS = {
    "fa1": {"ups.status": "OL", "battery.charge": "100", "battery.runtime": "1800",
            "ups.load": "20", "input.voltage": "230"},
    "fa2": {"ups.status": "OL", "battery.charge": "95", "battery.runtime": "1500"},
}
HEALTHY_B = {"hb1": {"ups.status": "OL", "battery.charge": "90", "battery.runtime": "1200"}}
HEALTHY_C = {"hc1": {"ups.status": "OL", "battery.charge": "80", "battery.runtime": "900"}}
HEALTHY = {"hb1": "90", "hc1": "80"}  # device -> battery.charge they serve


def timed_get(port: int, path: str, timeout: float = 30.0) -> tuple[HttpResponse, float]:
    t0 = time.monotonic()
    r = http_get(port, path, timeout=timeout)
    return r, time.monotonic() - t0


def emulator_get(port: int, ups: str, var: str) -> tuple[str, float]:
    """One GET VAR on the emulator; its reply line and how long it took."""
    t0 = time.monotonic()
    lines = nut_exchange(port, [f"GET VAR {ups} {var}", "LOGOUT"], until="OK Goodbye",
                         timeout=20.0)
    return (lines[0] if lines else ""), time.monotonic() - t0


def service_config(http: int, servers: list[dict], *, mode: str = "passive",
                   emulator: Optional[int] = None, poll: int = 10, alert: int = 2) -> dict:
    cfg: dict = {
        "server": {"port": http, "mode": mode, "poll_interval": poll,
                   "poll_interval_alert": alert, "upstream_read_timeout_ms": READ_MS,
                   "upstream_connect_timeout_ms": CONNECT_MS},
        "nut_servers": servers,
    }
    if emulator is not None:
        cfg["emulator"] = {"port": emulator}
    if mode == "passive":
        # Scrapes and reads alone drive the cache here: with nothing that
        # watches the units over time, passive mode runs no poller.
        cfg["history"] = {"enabled": False}
    return cfg


class Blackhole:
    """A listener whose accept queue is full and never served: connecting to
    it hangs, because the kernel drops further connection requests (a host
    that has stopped answering)."""

    def __init__(self, port: int, timeout: float = 5.0):
        deadline = time.monotonic() + timeout
        while True:
            ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                ls.bind((LOOPBACK, port))
                break
            except OSError:
                ls.close()
                assert time.monotonic() < deadline, f"port {port} stayed busy"
                time.sleep(0.05)
        ls.listen(0)
        self.listener = ls
        self.fillers = []
        for _ in range(3):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect((LOOPBACK, port))
            except BlockingIOError:
                pass
            self.fillers.append(s)

    def close(self) -> None:
        for s in [*self.fillers, self.listener]:
            s.close()


@dataclass
class Rig:
    proc: VolthavenProcess
    http: int
    emu: int
    faulty: FakeNutServer
    healthy: list[FakeNutServer]
    cleanups: list = field(default_factory=list)

    def get(self, path: str) -> tuple[HttpResponse, float]:
        return timed_get(self.http, path)

    def assert_up(self) -> None:
        assert self.proc.running, self.proc.describe()
        r, _ = self.get("/ping")
        assert r.status == 200, self.proc.describe()

    def blackhole_faulty(self) -> None:
        """The faulty server goes away and its port stops answering."""
        self.faulty.stop()
        hole = Blackhole(self.faulty.port)
        self.cleanups.append(hole.close)

    def new_faulty(self) -> None:
        """A fresh faulty server (same devices, no rules) on the same port."""
        for close in self.cleanups:
            close()
        port = self.faulty.port
        self.faulty = FakeNutServer(FAULTY_UPS)
        self.cleanups = [self.faulty.stop]
        self.faulty.start(port)


@pytest.fixture
def rig(volthaven, fake_nut, free_tcp_port):
    """Factory: rig(**faulty_server_kw) -> a passive-mode service over the
    faulty server (index 0) and two healthy ones, with its emulator."""
    made: list[Rig] = []

    def make(**faulty_kw) -> Rig:
        faulty = fake_nut(FAULTY_UPS, **faulty_kw)
        healthy = [fake_nut(HEALTHY_B), fake_nut(HEALTHY_C)]
        http, emu = free_tcp_port(), free_tcp_port()
        servers = [{"host": LOOPBACK, "port": s.port} for s in (faulty, *healthy)]
        proc = volthaven(service_config(http, servers, emulator=emu),
                         env={"SPDLOG_LEVEL": "info,volthaven::state=debug"})
        proc.wait_for_line(r"Discovery complete\. Found 4 devices\.")
        proc.wait_http(http)
        proc.wait_port(emu)
        made.append(Rig(proc, http, emu, faulty, healthy))
        return made[-1]

    yield make
    for r in made:
        r.proc.stop()
        for close in r.cleanups:
            close()


# --------------------------------------------------------------------------
# Faulty lookups in the background, healthy ones in the foreground


@dataclass
class Call:
    start: float
    end: float
    status: int
    body: str


class Hammer:
    """Repeats one request in a background thread until stopped, recording
    each call, so that the faulty server is busy misbehaving while the
    foreground measures the healthy ones."""

    def __init__(self, port: int, path: str):
        self.port, self.path = port, path
        self.calls: list[Call] = []
        self.errors: list[str] = []
        self._stop = threading.Event()
        self.started = threading.Event()
        self._thread = threading.Thread(target=self._run, name="hammer", daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            t0 = time.monotonic()
            self.started.set()
            try:
                r = http_get(self.port, self.path, timeout=30.0)
            except Exception as e:  # the service must keep answering
                self.errors.append(repr(e))
                return
            self.calls.append(Call(t0, time.monotonic(), r.status, r.text))

    def __enter__(self) -> "Hammer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(timeout=40)
        assert not self._thread.is_alive(), "a faulty lookup never returned"

    def spans(self, t0: float, t1: float) -> bool:
        """True when one call was in flight for the whole of [t0, t1]."""
        return any(c.start <= t0 and c.end >= t1 for c in self.calls)


@dataclass
class Probe:
    latencies: list[float] = field(default_factory=list)
    windows: list[tuple[float, float]] = field(default_factory=list)


def probe_healthy_during(rig: Rig, hammer: Hammer, *, min_calls: int, deadline_s: float) -> Probe:
    """Healthy lookups (single device and health, live; emulator) while
    `hammer` keeps the faulty server busy, until it has finished `min_calls`
    calls."""
    probe = Probe()
    deadline = time.monotonic() + deadline_s
    while len(hammer.calls) < min_calls or len(probe.latencies) < 16:
        assert time.monotonic() < deadline, (
            f"only {len(hammer.calls)} faulty calls within {deadline_s}s\n{rig.proc.describe()}")
        assert not hammer.errors, hammer.errors
        for name, charge in HEALTHY.items():
            t0 = time.monotonic()
            r = http_get(rig.http, f"/api/ups/{name}?refresh=true", timeout=30.0)
            t1 = time.monotonic()
            assert r.status == 200, r.text
            body = r.json()
            assert body["battery.charge"] == charge and body["_cached"] is False
            probe.latencies.append(t1 - t0)
            probe.windows.append((t0, t1))
        t0 = time.monotonic()
        r = http_get(rig.http, "/api/health?vs=hb1,hc1&refresh=true", timeout=30.0)
        t1 = time.monotonic()
        assert r.status == 200 and r.json()["status"] == "ok", r.text
        probe.latencies.append(t1 - t0)
        probe.windows.append((t0, t1))
        t0 = time.monotonic()
        line, took = emulator_get(rig.emu, "hc1", "battery.charge")
        assert line == 'VAR hc1 battery.charge "80"', line
        probe.latencies.append(took)
        probe.windows.append((t0, t0 + took))
        time.sleep(0.1)
    return probe


# --------------------------------------------------------------------------
# Faults on the device lookup (LIST VAR) path

NOT_UTF8_LIST = (b'BEGIN LIST VAR fa1\nVAR fa1 ups.status "OL"\n'
                 b'VAR fa1 ups.mfr "\xc3\x28\xff\xfe"\nEND LIST VAR fa1\n')
GARBAGE = b"%$#@! \x07\x1b[0m garbage ~~~ \x00\x01\x02\n\x7f\x7f\x7f\n@@@@\n"


@dataclass
class LookupFault:
    id: str
    message: str  # the body of a failed lookup
    rule: Optional[tuple] = None  # (pattern, action) for the faulty server
    # The time limit each failure has to wait out (0: the fault shows at once).
    waits: float = 0.0
    inject: Optional[Callable[[Rig], None]] = None  # instead of the rule
    recover: Optional[Callable[[Rig], None]] = None  # default: clear the rules


LOOKUP_FAULTS = [
    # Accepts, never answers: every command, on every connection.
    LookupFault("stall", TIMED_OUT, (re.compile(""), Stall()), waits=READ_S),
    # Answers a byte every 0.2 s: each byte comes within the time limit, the
    # line does not.
    LookupFault("trickle", TIMED_OUT, ("LIST VAR", Trickle(interval=0.2)), waits=READ_S),
    # Hangs up after the BEGIN line and two variables (three tries, each on
    # a fresh connection, then the error of the last one).
    LookupFault("close-mid-list-var",
                "Unexpected response to LIST VAR: end of stream before END LIST VAR",
                ("LIST VAR", Cut(3))),
    # Hangs up on the command, answering nothing.
    LookupFault("close-before-reply", "Unexpected response to LIST VAR: ", ("LIST VAR", Close())),
    LookupFault("garbage",
                "Unexpected response to LIST VAR: %$#@! \x07\x1b[0m garbage ~~~ \x00\x01\x02",
                ("LIST VAR", Raw(GARBAGE))),
    # Megabytes without a line feed: refused once the line passes the limit.
    LookupFault("endless-line", "Reply line from NUT server exceeds 65536 bytes",
                ("LIST VAR", Endless())),
    LookupFault("not-utf8", "stream did not contain valid UTF-8", ("LIST VAR", Raw(NOT_UTF8_LIST))),
    # A well-formed reply to another command: the stream is out of step.
    LookupFault("unexpected-first-line", "Unexpected response to LIST VAR: BEGIN LIST UPS",
                ("LIST VAR", Reply(["BEGIN LIST UPS", 'UPS fa1 "x"', "END LIST UPS"]))),
    # The server refuses in words (its driver is gone): final at once.
    LookupFault("err-reply", "NUT Error: ERR DRIVER-NOT-CONNECTED",
                ("LIST VAR", Err("DRIVER-NOT-CONNECTED"))),
    # The server goes away and its host stops answering connection requests.
    LookupFault("connect-blackhole", CONNECT_FAILED, waits=CONNECT_S,
                inject=Rig.blackhole_faulty, recover=Rig.new_faulty),
]


@pytest.mark.parametrize("fault", LOOKUP_FAULTS, ids=[f.id for f in LOOKUP_FAULTS])
def test_lookup_fault(rig, fault: LookupFault):
    r = rig()
    # Discovery left the connection to the faulty server open: the fault
    # strikes an established connection first, then every new one.
    if fault.inject:
        fault.inject(r)
    else:
        r.faulty.on(*fault.rule)
    # A failed lookup waits out one time limit at most; the other faults need
    # none (three tries on fresh connections, each failing at once).
    fail_bound = fault.waits + SLACK

    def check_failed(status: int, body: str, took: float, what: str) -> None:
        assert status == 500, (what, status, body, r.proc.describe())
        assert body == fault.message, (what, body)
        assert took < fail_bound, (what, took)
        if fault.waits:
            assert took >= fault.waits * 0.9, (what, took)

    # Healthy servers answer at normal speed while faulty lookups keep failing.
    with Hammer(r.http, "/api/ups/fa1?refresh=true") as hammer:
        assert hammer.started.wait(5)
        probe = probe_healthy_during(r, hammer, min_calls=3, deadline_s=30)
    for c in hammer.calls:
        check_failed(c.status, c.body, c.end - c.start, "hammered lookup")
    assert_healthy_speed(probe.latencies)
    if fault.waits:
        # Not merely fast on average: healthy lookups completed while a
        # faulty one was waiting on its server.
        assert sum(hammer.spans(a, b) for a, b in probe.windows) >= 3, (probe.windows, hammer.calls)

    # The other roads to the faulty server fail the same way.
    resp, t_ups = r.get("/api/ups/fa1?refresh=true")
    assert resp.headers["content-type"].startswith("text/plain")
    check_failed(resp.status, resp.text, t_ups, "/api/ups")
    resp, t_cold = r.get("/api/ups/fa1")  # nothing cached: live as well
    check_failed(resp.status, resp.text, t_cold, "/api/ups without refresh")
    resp, t_health = r.get("/api/health?vs=hb1,fa1")
    check_failed(resp.status, resp.text, t_health, "/api/health")
    line, t_emu = emulator_get(r.emu, "fa1", "ups.status")
    # The server's own word passes; a server that fails otherwise reads as
    # stale (nothing was read of fa1 before).
    assert line == ("ERR DRIVER-NOT-CONNECTED" if fault.id == "err-reply" else "ERR DATA-STALE"), \
        line
    assert t_emu < fail_bound, t_emu
    assert emulator_get(r.emu, "hb1", "ups.status")[0] == 'VAR hb1 ups.status "OL"'
    r.assert_up()

    # Recovery: the same service sees what the server serves now.
    if fault.recover:
        fault.recover(r)
    else:
        r.faulty.clear_rules()
    r.faulty.set_var("fa1", "battery.charge", "77")
    resp, t_rec = r.get("/api/ups/fa1?refresh=true")
    assert resp.status == 200, (resp.text, r.proc.describe())
    body = resp.json()
    assert body["battery.charge"] == "77"
    assert body["_cached"] is False and body["_source_server"] == LOOPBACK
    assert t_rec < SLACK
    resp, _ = r.get("/api/health?vs=fa1,hb1&refresh=true")
    assert resp.status == 200 and resp.json()["status"] == "ok", resp.text
    assert emulator_get(r.emu, "fa1", "battery.charge")[0] == 'VAR fa1 battery.charge "77"'
    r.assert_up()

    faulty_times = [c.end - c.start for c in hammer.calls]
    print(f"[{fault.id}] faulty lookups: {len(faulty_times)} hammered "
          f"{min(faulty_times):.3f}-{max(faulty_times):.3f}s, api/ups {t_ups:.3f}s, "
          f"health {t_health:.3f}s, emulator {t_emu:.3f}s; healthy during fault: "
          f"{len(probe.latencies)}, median {statistics.median(probe.latencies) * 1000:.1f}ms, "
          f"max {max(probe.latencies) * 1000:.1f}ms; "
          f"recovered lookup {t_rec:.3f}s")


def test_queued_requests_share_a_silent_servers_time_limit(rig):
    """Requests that queue for the same silent server each end within about
    one time limit, not one limit per request ahead of them in the queue."""
    r = rig()
    r.faulty.on(re.compile(""), Stall())
    paths = ["/api/ups/fa1?refresh=true", "/api/ups/fa2?refresh=true", "/api/ups/fa1",
             "/api/health?vs=fa1", "/api/health?vs=hb1,fa2&refresh=true",
             "/api/ups/fa2?refresh=true"]
    # (what, reply, seconds) per request, in the order of `paths`, then the
    # emulator's two.
    results: list = [None] * (len(paths) + 2)

    def http_call(i: int, path: str) -> None:
        resp, took = timed_get(r.http, path)
        results[i] = (path, (resp.status, resp.text), took)

    def emu_call(i: int, ups: str) -> None:
        line, took = emulator_get(r.emu, ups, "ups.status")
        results[i] = (f"emulator GET VAR {ups}", line, took)

    threads = [threading.Thread(target=http_call, args=(i, x)) for i, x in enumerate(paths)]
    threads += [threading.Thread(target=emu_call, args=(len(paths) + i, x))
                for i, x in enumerate(("fa1", "fa2"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert None not in results, results
    for what, reply, took in results:
        if what.startswith("emulator"):
            assert reply == "ERR DATA-STALE", (what, reply)
        else:
            assert reply == (500, TIMED_OUT), (what, reply)
        # Served one after the other, the last would take eight limits.
        assert took < READ_S + SLACK, (what, took)
    lookup_times = [took for _, _, took in results]

    # Concurrent scrapes in passive mode each run a refresh cycle; the silent
    # server costs the first one two limits (it reconnects once), and the
    # others do not ask it again while that refresh runs.
    asked = r.faulty.count("LIST UPS")
    scrapes: list = []

    def scrape() -> None:
        scrapes.append(timed_get(r.http, "/metrics"))

    threads = [threading.Thread(target=scrape) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert len(scrapes) == 3
    for resp, took in scrapes:
        assert resp.status == 200
        assert (f'volthaven_battery_charge{{device="hb1",server="{r.healthy[0].address}"}} 90'
                in resp.text), resp.text
        assert took < 2 * READ_S + SLACK, took
    assert r.faulty.count("LIST UPS") - asked <= 2, r.faulty.received()

    r.faulty.clear_rules()
    resp, _ = r.get("/api/ups/fa1?refresh=true")
    assert resp.status == 200 and resp.json()["battery.charge"] == "100", resp.text
    r.assert_up()
    print(f"[queued-on-stall] {len(lookup_times)} concurrent lookups "
          f"{min(lookup_times):.3f}-{max(lookup_times):.3f}s; 3 concurrent scrapes "
          f"{', '.join(f'{t:.3f}s' for _, t in scrapes)}")


def test_a_stalled_server_is_waited_for_once(rig):
    """A server that stops answering (as under SIGSTOP) is waited for by one
    read at most: that read gets the cached entry after the read limit, every
    later one is answered at once from the cache until the entry's time to
    live, then ERR DATA-STALE at once, until the server answers again."""
    r = rig()
    line, _ = emulator_get(r.emu, "fa1", "ups.status")
    assert line == 'VAR fa1 ups.status "OL"', line
    r.faulty.on(re.compile(""), Stall())
    # The entry must be older than the alert interval (2 s) for a client's
    # read to go upstream: the time itself is what this waits for.
    time.sleep(2.5)
    first, first_took = emulator_get(r.emu, "fa1", "ups.status")
    assert first == 'VAR fa1 ups.status "OL"', first
    assert first_took < READ_S + SLACK, first_took
    later: list[tuple[str, float]] = []
    deadline = time.monotonic() + 60
    while not later or later[-1][0] != "ERR DATA-STALE":
        assert time.monotonic() < deadline, later
        later.append(emulator_get(r.emu, "fa1", "ups.status"))
        time.sleep(0.3)
    replies = {line for line, _ in later}
    assert replies == {'VAR fa1 ups.status "OL"', "ERR DATA-STALE"}, later
    # None of them waited for the server: each is far inside the read limit.
    assert max(took for _, took in later) < READ_S, later
    stale_at = next(i for i, (line, _) in enumerate(later) if line == "ERR DATA-STALE")
    assert all(line == "ERR DATA-STALE" for line, _ in later[stale_at:]), later
    r.faulty.clear_rules()
    wait_until("fa1 read again", lambda: emulator_get(r.emu, "fa1", "ups.status")[0]
               == 'VAR fa1 ups.status "OL"', 30, r.proc)
    print(f"[stalled server] first read {first_took:.2f}s (read limit {READ_S:.0f}s); "
          f"{len(later)} later reads at most {max(t for _, t in later):.3f}s; "
          f"DATA-STALE from read {stale_at + 1}")


# --------------------------------------------------------------------------
# Faults on the refresh cycle (LIST UPS), driven by metrics scrapes in
# passive mode


def metric(body: str, name: str, device: str) -> Optional[str]:
    m = re.search(rf'^volthaven_{name}{{device="{re.escape(device)}",server="[^"]*"}} (\S+)$',
                  body, re.M)
    return m.group(1) if m else None


REFRESH_FAULTS = [
    # Hangs up after BEGIN LIST UPS and the first device.
    ("close-mid-list-ups", Cut(2), False,
     "Unexpected response to LIST UPS: end of stream before END LIST UPS"),
    # Never answers LIST UPS (nor anything after it on that connection).
    ("stall-list-ups", Stall(), True, TIMED_OUT),
]


@pytest.mark.parametrize("fid,action,slow,message", REFRESH_FAULTS,
                         ids=[f[0] for f in REFRESH_FAULTS])
def test_refresh_cycle_fault(rig, fid, action, slow, message):
    r = rig()
    resp, _ = r.get("/metrics")
    assert metric(resp.text, "battery_charge", "fa1") == "100", resp.text
    assert metric(resp.text, "battery_charge", "hb1") == "90", resp.text

    r.faulty.on("LIST UPS", action)
    r.faulty.set_var("fa1", "battery.charge", "55")
    r.healthy[0].set_var("hb1", "battery.charge", "66")
    log_mark = len(r.proc.stdout)
    # The faulty server is tried twice in one cycle (the second time on a
    # fresh connection), so a silent one costs two read limits.
    scrape_bound = (2 * READ_S if slow else 0) + SLACK

    result: dict = {}

    def scrape() -> None:
        result["resp"], result["took"] = timed_get(r.http, "/metrics")

    # Counted before the scrape starts: read after, the scrape's own LIST UPS
    # may already be in the count and the wait would be for one more.
    list_ups_before = r.faulty.count("LIST UPS")
    t = threading.Thread(target=scrape)
    t.start()
    # While the cycle is held up by the faulty server (it comes first),
    # lookups on the healthy servers go ahead.
    r.faulty.wait_for_received("LIST UPS", count=list_ups_before + 1, timeout=10)
    healthy = []
    for name in HEALTHY:
        resp, took = r.get(f"/api/ups/{name}?refresh=true")
        assert resp.status == 200, resp.text
        healthy.append(took)
    scrape_running = t.is_alive()
    t.join(timeout=30)
    assert not t.is_alive()
    assert_healthy_speed(healthy)
    if slow:
        assert scrape_running, "the scrape should still be waiting for the silent server"

    resp, took = result["resp"], result["took"]
    assert resp.status == 200
    assert took < scrape_bound, took
    if slow:
        assert took >= 2 * READ_S * 0.9, took
    # The healthy server was refreshed in the same cycle; the faulty
    # server's devices keep their last values.
    assert metric(resp.text, "battery_charge", "hb1") == "66", resp.text
    assert metric(resp.text, "battery_charge", "fa1") == "100", resp.text
    r.proc.wait_for_line(re.escape(f"Refresh: LIST UPS failed on {r.faulty.address}: {message}. "
                                   "Reconnecting...") + "$", start=log_mark, timeout=5)
    r.assert_up()

    r.faulty.clear_rules()
    # The cycle gave up on the server after its second try and kept that
    # connection: the next lookup must not trip over it.
    resp, t_lookup = r.get("/api/ups/fa1?refresh=true")
    assert resp.status == 200, resp.text
    assert resp.json()["battery.charge"] == "55"
    assert t_lookup < SLACK
    r.faulty.set_var("fa2", "battery.charge", "44")
    resp, t_rec = r.get("/metrics")
    assert resp.status == 200
    assert metric(resp.text, "battery_charge", "fa2") == "44", resp.text
    assert t_rec < SLACK
    r.assert_up()
    print(f"[{fid}] faulty scrape {took:.3f}s, healthy lookups during it "
          f"{', '.join(f'{x * 1000:.1f}ms' for x in healthy)}; recovered lookup {t_lookup:.3f}s, "
          f"scrape {t_rec:.3f}s")


# --------------------------------------------------------------------------
# A server that drops idle connections (here after 2 s; upsd does so after
# about 60 s, see test_faults_upstream_idle.py)


def wait_closed_by_server(srv: FakeNutServer, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while not all(c.closed for c in srv.connections):
        assert time.monotonic() < deadline, "the server kept its idle connections"
        time.sleep(0.05)


def test_idle_connections_dropped_by_server(rig):
    r = rig(idle_timeout=2.0)
    # Discovery's connection goes idle and is dropped: the lookup finds out
    # only when it uses it, and must reconnect rather than fail.
    wait_closed_by_server(r.faulty)
    log_mark = len(r.proc.stdout)
    r.faulty.set_var("fa1", "battery.charge", "61")
    resp, t_lookup = r.get("/api/ups/fa1?refresh=true")
    assert resp.status == 200, (resp.text, r.proc.describe())
    assert resp.json()["battery.charge"] == "61"
    assert t_lookup < SLACK
    r.proc.wait_for_line(r"Failed to fetch vars for fa1 on attempt 1: ", start=log_mark)
    r.proc.wait_for_line(r"Successfully fetched live data for fa1 on attempt 2$", start=log_mark)

    # The refresh cycle meets the same on LIST UPS and recovers in-cycle.
    wait_closed_by_server(r.faulty)
    log_mark = len(r.proc.stdout)
    r.faulty.set_var("fa1", "battery.charge", "62")
    resp, t_scrape = r.get("/metrics")
    assert metric(resp.text, "battery_charge", "fa1") == "62", resp.text
    assert metric(resp.text, "battery_charge", "hc1") == "80", resp.text
    assert t_scrape < SLACK
    r.proc.wait_for_line(rf"Refresh: LIST UPS failed on {r.faulty.address}: .*\. Reconnecting\.\.\.$",
                         start=log_mark)
    r.assert_up()
    print(f"[idle-drop-fake] lookup after drop {t_lookup:.3f}s, scrape after drop {t_scrape:.3f}s")


# --------------------------------------------------------------------------
# A real upsd killed and started again on the same port under the poller


def upsd_kill(sim: UpsdSim) -> None:
    pid = int((sim.dir / "upsd.pid").read_text().strip())
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 5
    while os.path.exists(f"/proc/{pid}") and _state(pid) != "Z":
        assert time.monotonic() < deadline, "upsd survived SIGKILL"
        time.sleep(0.02)
    # A killed upsd leaves its pid file behind, and a new one refuses to
    # start while it names a process.
    (sim.dir / "upsd.pid").unlink(missing_ok=True)


def _state(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "Z"


def upsd_start_again(sim: UpsdSim) -> None:
    """upsd alone, on the same port and state directory: the drivers kept
    running, so it finds the units where they were."""
    env = dict(os.environ, NUT_CONFPATH=str(sim.dir), NUT_STATEPATH=str(sim.dir),
               NUT_ALTPIDPATH=str(sim.dir))
    with open(sim.dir / "upsd-sim.log", "ab") as log:
        subprocess.run(["/lib/nut/upsd", "-u", "root" if os.geteuid() == 0 else os.environ["USER"]],
                       env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True,
                       timeout=20)
    deadline = time.monotonic() + 20
    while True:
        try:
            # Right after its start upsd may list a unit with only part of
            # its variables: wait for a full set.
            if "battery.charge:" in sim.upsc("ups1", timeout=5):
                return
        except RuntimeError:
            pass
        assert time.monotonic() < deadline, "upsd did not come back"
        time.sleep(0.1)


def set_dev_value(sim: UpsdSim, ups: str, var: str, value: str) -> None:
    """Changes a static unit's variable in its file; dummy-ups re-reads the
    file when it changes, even while upsd is away."""
    dev = sim.dir / f"{ups}.dev"
    text, n = re.subn(rf"^{re.escape(var)}: .*$", f"{var}: {value}", dev.read_text(), flags=re.M)
    assert n == 1
    dev.write_text(text)


def test_upsd_killed_and_restarted_under_poller(volthaven, fresh_upsd_sim, fake_nut, free_tcp_port):
    sim = fresh_upsd_sim
    healthy = fake_nut(HEALTHY_B)
    http, emu = free_tcp_port(), free_tcp_port()
    servers = [sim.server_config(), {"host": LOOPBACK, "port": healthy.port}]
    # Poll every second (TTL 3 s), so that the cache follows the outage closely.
    p = volthaven(service_config(http, servers, mode="active", emulator=emu, poll=1, alert=1),
                  env={"SPDLOG_LEVEL": "info,volthaven::state=debug"})
    p.wait_for_line(r"Discovery complete\. Found 5 devices\.")
    p.wait_http(http)

    def cached_charge(name: str) -> Optional[str]:
        resp = http_get(http, f"/api/ups/{name}", timeout=30)
        return resp.json().get("battery.charge") if resp.status == 200 else None

    wait_until("ups1 cached", lambda: cached_charge("ups1") == "100", 10, p)

    log_mark = len(p.stdout)
    t_kill = time.monotonic()
    upsd_kill(sim)
    # The poller finds the server gone and keeps trying every cycle.
    # (From the second failed cycle on, the line carries the count.)
    p.wait_for_line(re.escape(f"Refresh: Failed to connect to {LOOPBACK}:{sim.port}: {CONNECT_FAILED}")
                    + r"( \(still failing: \d+ failed attempts\))?$", start=log_mark, timeout=15)
    resp, t_live = timed_get(http, "/api/ups/ups1?refresh=true")
    assert (resp.status, resp.text) == (500, CONNECT_FAILED)
    assert t_live < CONNECT_S + SLACK
    # Once its cache entry has expired, plain lookups fail too.
    wait_until("ups1's entry expiring", lambda: cached_charge("ups1") is None, 10, p)
    t_expired = time.monotonic() - t_kill
    resp, t_health = timed_get(http, "/api/health?vs=ups1,hb1")
    assert (resp.status, resp.text) == (500, CONNECT_FAILED)
    line, t_emu = emulator_get(emu, "ups1", "ups.status")
    assert line == "ERR DATA-STALE"  # and ups1 stays listed
    assert "UPS ups1 " in "\n".join(nut_exchange(emu, ["LIST UPS"], until="END LIST UPS"))
    # The healthy server is still polled and looked up at normal speed.
    healthy.set_var("hb1", "battery.charge", "33")
    wait_until("hb1 refreshed by the poller", lambda: cached_charge("hb1") == "33", 10, p)
    healthy_times = []
    for _ in range(10):
        resp, took = timed_get(http, "/api/ups/hb1?refresh=true")
        assert resp.status == 200 and resp.json()["battery.charge"] == "33"
        healthy_times.append(took)
    assert_healthy_speed(healthy_times)
    assert p.running and http_get(http, "/ping").status == 200

    # Back on the same port, now serving a new value: the poller picks it up
    # without a restart of the service.
    set_dev_value(sim, "ups1", "battery.charge", "42")
    upsd_start_again(sim)
    # dummy-ups reads its file again at its next poll (every second): until
    # then upsd serves the old value.
    wait_until("upsd serving the new value",
               lambda: sim.upsc("ups1", "battery.charge").strip() == "42", 20, p)
    t_back = time.monotonic()
    wait_until("ups1 cached again with the new value", lambda: cached_charge("ups1") == "42", 15, p)
    t_recovered = time.monotonic() - t_back
    resp, t_rec = timed_get(http, "/api/ups/ups1?refresh=true")
    assert resp.status == 200 and resp.json()["battery.charge"] == "42", resp.text
    assert emulator_get(emu, "ups1", "battery.charge")[0] == 'VAR ups1 battery.charge "42"'
    resp, _ = timed_get(http, "/api/health?vs=ups1,hb1")
    assert resp.status == 200, resp.text
    assert p.running and http_get(http, "/ping").status == 200
    print(f"[upsd-kill-restart] live lookup while down {t_live:.3f}s, cache expired "
          f"{t_expired:.1f}s after kill, health {t_health:.3f}s, emulator {t_emu:.3f}s, "
          f"healthy max {max(healthy_times) * 1000:.1f}ms; poller recovered "
          f"{t_recovered:.1f}s after upsd was back, live lookup {t_rec:.3f}s")
