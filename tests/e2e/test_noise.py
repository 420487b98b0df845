"""Bounded noise: servers failing in every way at once, side by side on one
host (one hangs, one answers ERR to LIST UPS, one refuses connections, one
was never there, so discovery failed). Each logs one line when it starts
failing, at most one per back-off step while it keeps failing (the repeats
carry the count), and one when it answers again; every line names its
server by host and port."""

from __future__ import annotations

import math
import re
import time

from harness import LOOPBACK, Err, FakeNutServer, Stall

READ_MS = 1000  # the hung server costs two a cycle; the others answer far sooner
POLL_S = 1  # also the first back-off step; it doubles from there
CYCLES = 6  # failing cycles of the hung and the ERR server to count over


def lines_naming(text: str, port: int) -> list[str]:
    return [line for line in text.splitlines() if f"{LOOPBACK}:{port}" in line]


def most_lines(elapsed: float) -> int:
    # One when failing starts, then one per step: steps end at 1, 3, 7, 15...
    # poll intervals after the start.
    return 1 + int(math.log2(elapsed / POLL_S + 1))


def test_every_failure_kind_logs_once_per_back_off_step(volthaven, fake_nut, free_tcp_port):
    hung = fake_nut({"stuck": {"ups.status": "OL", "battery.charge": "50"}})
    erring = fake_nut({"erred": {"ups.status": "OL", "battery.charge": "60"}})
    refusing = fake_nut({"gone": {"ups.status": "OL", "battery.charge": "70"}})
    absent_port = free_tcp_port()
    http = free_tcp_port()
    t_start = time.monotonic()
    p = volthaven({
        "server": {"port": http, "mode": "active", "poll_interval": POLL_S,
                   "poll_interval_alert": POLL_S, "upstream_read_timeout_ms": READ_MS,
                   "upstream_connect_timeout_ms": 1000},
        "nut_servers": [{"host": LOOPBACK, "port": s} for s in
                        (hung.port, erring.port, refusing.port, absent_port)],
    }, env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 3 devices\.", timeout=20)
    p.wait_http(http)

    mark = len(p.stdout)
    t0 = time.monotonic()
    hung_before, erring_before = hung.count("LIST UPS"), erring.count("LIST UPS")
    hung.on("LIST UPS", Stall())
    erring.on("LIST UPS", Err("DRIVER-NOT-CONNECTED"))
    refusing.stop()
    # A failing cycle asks LIST UPS twice (once more on a fresh connection).
    hung.wait_for_received("LIST UPS", count=hung_before + 2 * CYCLES, timeout=120)
    erring.wait_for_received("LIST UPS", count=erring_before + 2 * CYCLES, timeout=120)
    text = p.stdout
    elapsed = time.monotonic() - t0
    window = text[mark:]
    counts = {}
    for name, port, since in (("hung", hung.port, window), ("erring", erring.port, window),
                              ("refusing", refusing.port, window),
                              ("absent", absent_port, text)):
        lines = lines_naming(since, port)
        counts[name] = len(lines)
        bound = most_lines(elapsed if since is window else time.monotonic() - t_start)
        assert 1 <= len(lines) <= bound, (name, bound, lines)
    # Every line about a server names its port as well.
    for line in window.splitlines():
        if LOOPBACK in line:
            assert re.search(re.escape(LOOPBACK) + r":\d+", line), line
    erring_lines = lines_naming(window, erring.port)
    assert erring_lines[0].endswith(
        f"LIST UPS failed on {LOOPBACK}:{erring.port}: Unexpected response to LIST UPS: "
        "ERR DRIVER-NOT-CONNECTED. Reconnecting..."), \
        erring_lines
    # Cycles are at least a step apart at first: the second failing cycle
    # is worth a line, and it carries the count.
    assert "(still failing: 2 failed attempts)" in erring_lines[1], erring_lines
    assert "Timed out" in lines_naming(window, hung.port)[0], window
    print(f"[noise] {CYCLES}+ failing cycles in {elapsed:.1f}s: lines per server {counts} "
          f"(at most {most_lines(elapsed)} each; one per cycle would be {CYCLES} or more)")

    # Recovery: one line each.
    mark = len(p.stdout)
    hung.clear_rules()
    erring.clear_rules()
    refusing.restart()
    late = FakeNutServer({"late": {"ups.status": "OL", "battery.charge": "80"}}).start(
        port=absent_port)
    try:
        servers = {"hung": (hung.port, hung), "erring": (erring.port, erring),
                   "refusing": (refusing.port, refusing), "absent": (absent_port, late)}
        for name, (port, srv) in servers.items():
            m = p.wait_for_line(re.escape(f"{LOOPBACK}:{port} answers again"), start=mark,
                                timeout=90)
            assert m
        # Two more good cycles of each: nothing more to say about them.
        for name, (port, srv) in servers.items():
            srv.wait_for_received("LIST UPS", count=srv.count("LIST UPS") + 2, timeout=30)
        window = p.stdout[mark:]
        for name, (port, srv) in servers.items():
            lines = [line for line in lines_naming(window, port) if "joins as" not in line]
            recovered = [i for i, line in enumerate(lines) if "answers again" in line]
            assert len(recovered) == 1, (name, lines)
            assert recovered[0] == len(lines) - 1, (name, lines)  # nothing after it
            assert re.search(r"answers again \(after \d+ failed attempts\)$", lines[-1]), lines
    finally:
        late.stop()
