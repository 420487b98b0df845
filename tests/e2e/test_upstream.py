"""The upstream side against a real upsd with dummy-ups units: discovery, a
live and a cached lookup, and the active-mode poller dropping to its alert
interval while a unit is on battery."""

from __future__ import annotations

import re
import time
from datetime import datetime

from harness import http_get


def parse_upsc(text: str) -> dict[str, str]:
    out = {}
    for line in text.splitlines():
        if ": " in line:
            k, v = line.split(": ", 1)
            out[k] = v
    return out


def test_discovery_live_and_cached_lookup(volthaven, upsd_sim, free_tcp_port):
    port = free_tcp_port()
    p = volthaven({
        "server": {"port": port, "mode": "passive"},
        "nut_servers": [{"host": "127.0.0.1", "port": upsd_sim.port,
                         "username": upsd_sim.USER, "password": upsd_sim.PASSWORD,
                         "tags": ["rack1"]}],
    })
    p.wait_for_line("Discovery complete. Found 4 devices.")
    p.wait_http(port)

    listed = http_get(port, "/api/list").json()
    assert sorted(listed["devices"]) == sorted(upsd_sim.UNITS)
    assert listed["servers_polled"] == 1

    # ups3's location holds a quote, a backslash and '#', escaped by upsd on
    # the wire: the gateway must store what upsc shows, not the escaped text.
    for unit in ("ups1", "ups3"):
        live = http_get(port, f"/api/ups/{unit}?refresh=true").json()
        assert live.pop("_cached") is False
        assert live.pop("_source_server") == "127.0.0.1"
        assert live == parse_upsc(upsd_sim.upsc(unit))

    cached = http_get(port, "/api/ups/ups1").json()
    assert cached.pop("_cached") is True
    assert "_source_server" not in cached
    assert cached["battery.charge"] == parse_upsc(upsd_sim.upsc("ups1"))["battery.charge"]


STAMP = re.compile(r"^(\S+Z)\s+\w+\s+volthaven::state: Starting cache refresh cycle\.\.\.$", re.M)


def cycle_starts(stdout: str) -> list[float]:
    return [datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
            for m in STAMP.finditer(stdout)]


def test_poller_uses_alert_interval_while_on_battery(volthaven, fresh_upsd_sim, free_tcp_port):
    # seq1 is on line for 5 s, then on battery for 10 s, then on line again.
    port = free_tcp_port()
    p = volthaven({
        "server": {"port": port, "mode": "active", "poll_interval": 3, "poll_interval_alert": 1},
        "nut_servers": [{"host": "127.0.0.1", "port": fresh_upsd_sim.port}],
    }, env={"SPDLOG_LEVEL": "info,volthaven::state=debug"})
    p.wait_for_line(re.escape("Active mode poller started (normal: 3s, alert: 1s)"))
    # A scrape of an empty cache refreshes it itself; waiting for the poller's
    # first cycle keeps that extra cycle (on a slow machine) out of the gaps.
    p.wait_for_line(re.escape("Cache refresh complete."), timeout=20)
    statuses = []

    deadline = time.monotonic() + 24
    while time.monotonic() < deadline:
        metrics = http_get(port, "/metrics").text
        m = re.search(rf'device="seq1",server="127.0.0.1:{fresh_upsd_sim.port}",status="([^"]*)"', metrics)
        statuses.append(m.group(1) if m else None)
        time.sleep(0.5)
    starts = cycle_starts(p.stdout)
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    assert any(s and "OB" in s for s in statuses), statuses
    assert any(s == "OL" for s in statuses), statuses
    short = [g for g in gaps if 0.8 <= g <= 1.6]
    long = [g for g in gaps if 2.8 <= g <= 3.8]
    assert len(short) >= 4, gaps   # on battery: every second
    assert len(long) >= 2, gaps    # on line: the normal interval
    # Never early; late at most once (a poll held up on a busy machine).
    assert all(g >= 0.8 for g in gaps) and sum(g > 3.8 for g in gaps) <= 1, gaps
