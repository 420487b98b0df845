"""The live inventory: servers that come up late, units that come and go,
units that share a name on two servers, and replies that never end.

Real upsd (two simulators with the same unit names and different values, one
addressed as 127.0.0.1 and one as localhost) and scripted servers."""

from __future__ import annotations

import re
import shutil
import subprocess
import time
from typing import Optional

import pytest

import harness
from harness import (LOOPBACK, FakeNutServer, Raw, Trickle, UpsdSim, http_get, nut_exchange,
                     wait_until)

READ_MS = 1000
READ_S = READ_MS / 1000


def config(http: int, servers: list[dict], *, mode: str = "active", emulator: Optional[int] = None,
           poll: int = 1, read_ms: int = READ_MS) -> dict:
    cfg: dict = {
        "server": {"port": http, "mode": mode, "poll_interval": poll, "poll_interval_alert": poll,
                   "upstream_read_timeout_ms": read_ms, "upstream_connect_timeout_ms": 1000},
        "nut_servers": servers,
    }
    if emulator is not None:
        cfg["emulator"] = {"port": emulator}
    return cfg


def devices(http: int) -> list[str]:
    return sorted(http_get(http, "/api/list").json()["devices"])


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.parametrize("mode", ["active", "passive"])
def test_late_server_joins_with_its_units_and_tags(volthaven, fake_nut, free_tcp_port, mode):
    early = fake_nut({"e1": {"ups.status": "OL", "battery.charge": "90"}})
    late_port, http = free_tcp_port(), free_tcp_port()
    p = volthaven(config(http, [{"host": LOOPBACK, "port": early.port},
                                {"host": LOOPBACK, "port": late_port, "tags": ["labL"]}], mode=mode),
                  env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 1 devices\.")
    p.wait_http(http)
    assert http_get(http, "/api/health?tag=labL").status == 404
    assert devices(http) == ["e1"]

    t0 = time.monotonic()
    late = FakeNutServer({"l1": {"ups.status": "OL", "battery.charge": "70"}}).start(port=late_port)
    try:
        wait_until("the late server's unit", lambda: "l1" in devices(http), 30, p)
        t_join = time.monotonic() - t0
        resp = http_get(http, "/api/health?tag=labL&refresh=true")
        assert resp.status == 200, resp.text
        assert resp.json()["devices"][0]["battery.charge"] == 70
        resp = http_get(http, "/api/ups/l1?refresh=true")
        assert resp.status == 200 and resp.json()["_source_server"] == LOOPBACK
        print(f"[late-server {mode}] joined {t_join:.1f}s after it started listening")
        # Unreachable while down: one error line when it started failing
        # (discovery's), not one per attempt.
        assert len(re.findall(r"Failed to connect to 127\.0\.0\.1", p.stdout)) <= 4, p.stdout
    finally:
        late.stop()


def test_units_join_and_leave_with_the_listing(volthaven, fake_nut, free_tcp_port):
    srv = fake_nut({"u1": {"ups.status": "OL", "battery.charge": "90"},
                    "u2": {"ups.status": "OB DISCHRG", "battery.charge": "40"}})
    http, emu = free_tcp_port(), free_tcp_port()
    p = volthaven(config(http, [{"host": LOOPBACK, "port": srv.port, "tags": ["rack"]}],
                         emulator=emu))
    p.wait_for_line(r"Discovery complete\. Found 2 devices\.")
    p.wait_http(http)
    wait_until("u2 in the metrics", lambda: 'device="u2"' in http_get(http, "/metrics").text, 10, p)

    srv.remove_ups("u2")
    srv.set_ups("u3", {"ups.status": "OL", "battery.charge": "77"})
    wait_until("u3 listed", lambda: devices(http) == ["u1", "u3"], 15, p)
    # The unit is listed before its values arrive in the same cycle.
    wait_until("u3 in the metrics", lambda: 'device="u3"' in http_get(http, "/metrics").text, 10, p)
    metrics = http_get(http, "/metrics").text
    assert 'device="u2"' not in metrics and 'device="u3"' in metrics, metrics
    assert http_get(http, "/api/ups/u2").status == 404
    resp = http_get(http, "/api/health?tag=rack")
    assert resp.status == 200 and "u2" not in resp.json()["virtual_chassis_id"], resp.text
    lines = nut_exchange(emu, ["LIST UPS", "LOGOUT"], until="OK Goodbye", timeout=10)
    assert any(l.startswith("UPS u3 ") for l in lines) and not any(l.startswith("UPS u2 ") for l in lines)

    # A server that fails keeps its units.
    mark = len(p.stdout)
    srv.stop()
    p.wait_for_line(r"Refresh: Failed to connect to 127\.0\.0\.1", start=mark, timeout=15)
    assert devices(http) == ["u1", "u3"]


def _start_sim_with_charge(port: Optional[int], charge: str) -> UpsdSim:
    sim = UpsdSim(port).start()
    dev = sim.dir / "ups1.dev"
    text, n = re.subn(r"^battery\.charge: .*$", f"battery.charge: {charge}", dev.read_text(), flags=re.M)
    assert n == 1
    dev.write_text(text)
    deadline = time.monotonic() + 20
    while sim.upsc("ups1", "battery.charge").strip() != charge:
        assert time.monotonic() < deadline, "dummy-ups did not pick up the new value"
        time.sleep(0.2)
    return sim


def test_same_unit_names_on_two_real_servers(volthaven, free_tcp_port):
    if not harness.upsd_available() or shutil.which("upsc") is None:
        pytest.skip("upsd, dummy-ups or upsc not installed")
    a = _start_sim_with_charge(None, "11")
    b = _start_sim_with_charge(None, "22")
    try:
        http, emu = free_tcp_port(), free_tcp_port()
        b_cfg = b.server_config(tags=["labB"])
        b_cfg["host"] = "localhost"
        p = volthaven(config(http, [a.server_config(tags=["labA"]), b_cfg], emulator=emu, poll=2),
                      env={"SPDLOG_LEVEL": "info"})
        p.wait_for_line(r"Discovery complete\. Found 8 devices\.")
        p.wait_http(http)
        qualified = f"ups1-localhost-{b.port}"
        clash = [l for l in p.stdout.splitlines() if "'ups1' is offered by" in l]
        assert len(clash) == 1 and qualified in clash[0], clash

        assert http_get(http, "/api/ups/ups1?refresh=true").json()["battery.charge"] == "11"
        resp = http_get(http, f"/api/ups/{qualified}?refresh=true")
        assert resp.status == 200 and resp.json()["battery.charge"] == "22", resp.text
        assert resp.json()["_source_server"] == "localhost"
        lab_a = http_get(http, "/api/health?tag=labA&refresh=true").json()
        assert qualified not in lab_a["virtual_chassis_id"] and "ups1" in lab_a["virtual_chassis_id"]
        lab_b = http_get(http, "/api/health?tag=labB").json()
        assert qualified in lab_b["virtual_chassis_id"].split(",")
        assert "ups1" not in lab_b["virtual_chassis_id"].split(",")

        def metric_lines() -> str:
            return http_get(http, "/metrics").text
        metrics = wait_until("both units in the metrics", lambda: (lambda t: t if qualified in t else None)(metric_lines()), 15, p)
        assert f'volthaven_battery_charge{{device="ups1",server="{a.address}"}} 11' in metrics, metrics
        assert (f'volthaven_battery_charge{{device="{qualified}",server="localhost:{b.port}"}} 22'
                in metrics), metrics

        out = subprocess.run(["upsc", f"{qualified}@127.0.0.1:{emu}", "battery.charge"],
                             capture_output=True, text=True, timeout=20)
        assert out.stdout.strip() == "22", out

        # Server B goes down: lab A still answers, B's unit stays listed.
        b.stop()
        resp = http_get(http, "/api/health?tag=labA&refresh=true")
        assert resp.status == 200, resp.text
        assert qualified in devices(http)
    finally:
        a.stop()
        b.stop()


@pytest.mark.parametrize("kind", ["endless", "flooding"])
def test_replies_are_bounded_in_time_and_size(volthaven, fake_nut, free_tcp_port, kind):
    srv = fake_nut({"u1": {"ups.status": "OL", "battery.charge": "90"}})
    http = free_tcp_port()
    # The flood is stopped by the size cap, not the clock: its time limit is
    # long enough for a slow (sanitized, busy) machine to read the first MiB.
    read_ms = READ_MS if kind == "endless" else 30000
    p = volthaven(config(http, [{"host": LOOPBACK, "port": srv.port}], poll=3600, read_ms=read_ms))
    p.wait_for_line(r"Discovery complete\. Found 1 devices\.")
    p.wait_http(http)
    assert http_get(http, "/api/ups/u1?refresh=true").status == 200
    rss_before = rss_kib(p.pid)
    if kind == "endless":
        # One VAR line every half second, never the end: one deadline for
        # the whole reply, not one per line.
        body = b"BEGIN LIST VAR u1\n" + b"".join(b'VAR u1 v%d "1"\n' % i for i in range(200))
        srv.on("LIST VAR u1", Trickle(interval=0.5, data=body, chunk=len(b'VAR u1 v100 "1"\n')))
    else:
        # 64 MB of a list that never ends: the reply cap stops it.
        line = b'VAR u1 ' + b"x" * 40 + b' "1"\n'
        srv.on("LIST VAR u1", Raw(b"BEGIN LIST VAR u1\n" + line * (64 * 1024 * 1024 // len(line))))
    t0 = time.monotonic()
    resp = http_get(http, "/api/ups/u1?refresh=true", timeout=60)
    took = time.monotonic() - t0
    rss_after = rss_kib(p.pid)
    assert resp.status == 500, resp.text
    if kind == "endless":
        assert resp.text == "Timed out waiting for a reply from NUT server"
        # One deadline for the whole reply; one per line would take ~100 s.
        assert took < READ_S + 20, took
    else:
        assert resp.text == "Reply from NUT server exceeds 1048576 bytes"
        assert rss_after - rss_before < 32 * 1024, (rss_before, rss_after)
    print(f"[{kind}] answered {resp.status} in {took:.2f}s; RSS {rss_before} kB -> {rss_after} kB")
    assert p.running
