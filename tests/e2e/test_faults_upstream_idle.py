"""Fault injection on the upstream side: a real upsd drops client connections
that have been silent for about a minute.

This takes a minute of waiting, so it lives in a file of its own that can run
beside the others. The same fault with a scripted server that drops idle
connections after 2 s is in test_faults_upstream.py.

The service holds two connections to the same upsd (it is configured twice,
so the device lookups use one and the refresh cycle's first pass the other)
and one to a healthy scripted server. After upsd has dropped both idle
connections, the next lookup and the next refresh cycle must reconnect and
answer with what upsd serves, at normal speed, without a failure.
"""

from __future__ import annotations

import re
import time

from harness import LOOPBACK, http_get
from test_faults_upstream import (CONNECT_MS, HEALTHY_B, READ_MS, SLACK, emulator_get, metric,
                                  service_config, timed_get)

# upsd drops a client after about 60 s of silence; allow for its own polling.
IDLE_DROP_BOUND = 90.0


def closed_by_peer(port: int) -> int:
    """How many local TCP connections to 127.0.0.1:port the peer has closed
    while our end is still open (state CLOSE_WAIT)."""
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            rem_ip, rem_port = fields[2].split(":")
            if rem_ip == "0100007F" and int(rem_port, 16) == port and fields[3] == "08":
                count += 1
    return count


def parse_upsc(text: str) -> dict[str, str]:
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


def test_upsd_drops_idle_connections(volthaven, upsd_sim, fake_nut, free_tcp_port):
    assert (READ_MS, CONNECT_MS) == (1000, 1000)
    healthy = fake_nut(HEALTHY_B)
    http, emu = free_tcp_port(), free_tcp_port()
    servers = [upsd_sim.server_config(), upsd_sim.server_config(),
               {"host": LOOPBACK, "port": healthy.port}]
    p = volthaven(service_config(http, servers, emulator=emu),
                  env={"SPDLOG_LEVEL": "info,volthaven::state=debug"})
    p.wait_for_line(r"Discovery complete\. Found 5 devices\.")
    t_idle = time.monotonic()
    p.wait_http(http)

    # Discovery left both connections to upsd open; nothing uses them now.
    deadline = t_idle + IDLE_DROP_BOUND
    while closed_by_peer(upsd_sim.port) < 2:
        assert time.monotonic() < deadline, f"upsd kept idle connections\n{p.describe()}"
        assert p.running, p.describe()
        time.sleep(0.5)
    dropped_after = time.monotonic() - t_idle
    log_mark = len(p.stdout)

    # The lookup finds its connection closed, reconnects, and answers.
    resp, t_lookup = timed_get(http, "/api/ups/ups1?refresh=true")
    assert resp.status == 200, (resp.text, p.describe())
    body = resp.json()
    assert body.pop("_cached") is False and body.pop("_source_server") == LOOPBACK
    assert body == parse_upsc(upsd_sim.upsc("ups1"))
    assert t_lookup < SLACK
    p.wait_for_line(r"Failed to fetch vars for ups1 on attempt 1: ", start=log_mark)
    p.wait_for_line(r"Successfully fetched live data for ups1 on attempt 2$", start=log_mark)

    # So does the refresh cycle, within the same cycle.
    resp, t_scrape = timed_get(http, "/metrics")
    assert resp.status == 200
    assert metric(resp.text, "battery_charge", "ups2") == \
        parse_upsc(upsd_sim.upsc("ups2"))["battery.charge"], resp.text
    assert metric(resp.text, "battery_charge", "hb1") == "90", resp.text
    assert t_scrape < SLACK
    p.wait_for_line(re.escape(f"Refresh: LIST UPS failed on {LOOPBACK}:{upsd_sim.port}: ") + r".*"
                    + re.escape(". Reconnecting...") + "$", start=log_mark)

    resp, t_health = timed_get(http, "/api/health?vs=ups1,hb1&refresh=true")
    assert resp.status == 200 and resp.json()["status"] == "ok", resp.text
    assert emulator_get(emu, "ups3", "ups.status")[0] == \
        f'VAR ups3 ups.status "{parse_upsc(upsd_sim.upsc("ups3"))["ups.status"]}"'
    assert p.running and http_get(http, "/ping").status == 200
    print(f"[idle-drop-upsd] upsd dropped both idle connections {dropped_after:.1f}s after "
          f"discovery; lookup {t_lookup:.3f}s, scrape {t_scrape:.3f}s, health {t_health:.3f}s")
