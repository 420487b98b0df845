"""Servers that never hold each other up: a server that accepts and never
answers beside a healthy one, in active mode (the healthy unit's entry never
expires) and in passive mode (a scrape answers within its time budget, with
the late server marked down)."""

from __future__ import annotations

import re
import time

from harness import LOOPBACK, Stall, http_get, wait_until

READ_MS = 20000  # far longer than any bound below: only the hung server waits it out


def config(http: int, servers: list[dict], mode: str) -> dict:
    return {
        "server": {"port": http, "mode": mode, "poll_interval": 1, "poll_interval_alert": 1,
                   "upstream_read_timeout_ms": READ_MS, "upstream_connect_timeout_ms": 1000},
        "nut_servers": servers,
    }


def hung_and_healthy(fake_nut):
    healthy = fake_nut({"fine": {"ups.status": "OL", "battery.charge": "99"}})
    hung = fake_nut({"stuck": {"ups.status": "OL", "battery.charge": "50"}})
    return healthy, hung


def test_hung_server_never_lets_a_healthy_units_entry_expire(volthaven, fake_nut, free_tcp_port):
    healthy, hung = hung_and_healthy(fake_nut)
    http = free_tcp_port()
    p = volthaven(config(http, [{"host": LOOPBACK, "port": hung.port},
                                {"host": LOOPBACK, "port": healthy.port}], "active"),
                  env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 2 devices\.", timeout=20)
    p.wait_http(http)
    hung.on("LIST UPS", Stall())  # from now on the hung server never answers
    # Counted once a poll is held: one answered just before the rule took
    # effect is not the one the gateway waits for.
    wait_until("a LIST UPS held unanswered", lambda: any(c.silent for c in hung.connections),
               20, p)
    stalled = hung.count("LIST UPS")
    t_stalled = time.monotonic()
    # While the hung server holds its poll for READ_MS, the healthy unit is
    # polled every second and its series never leaves /metrics (the entries
    # live poll_interval + 2 s).
    missing = 0
    samples = 0
    start = healthy.count("LIST UPS")
    deadline = time.monotonic() + 15
    while healthy.count("LIST UPS") < start + 6:
        assert time.monotonic() < deadline, p.describe()
        text = http_get(http, "/metrics").text
        samples += 1
        missing += 'device="fine"' not in text
        time.sleep(0.2)
    polled = healthy.count("LIST UPS") - start
    took = time.monotonic() - t_stalled
    print(f"[active, hung server] healthy server polled {polled} times in {took:.1f}s while the "
          f"hung one waited; {missing} of {samples} scrapes lacked the healthy unit")
    assert missing == 0, f"{missing} of {samples} scrapes lacked the healthy unit\n{p.describe()}"
    assert hung.count("LIST UPS") == stalled  # still waiting for its answer


def test_passive_scrape_answers_within_its_budget(volthaven, fake_nut, free_tcp_port):
    healthy, hung = hung_and_healthy(fake_nut)
    http = free_tcp_port()
    p = volthaven(config(http, [{"host": LOOPBACK, "port": hung.port},
                                {"host": LOOPBACK, "port": healthy.port}], "passive"),
                  env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 2 devices\.", timeout=20)
    p.wait_http(http)
    hung.on("LIST UPS", Stall())
    hung_label = f'server="{LOOPBACK}:{hung.port}"'
    healthy_label = f'server="{LOOPBACK}:{healthy.port}"'
    # The first scrape waits for the hung server as long as the scraper's
    # header allows (3 s, less a second for the rest); the next ones do not
    # ask it again while its refresh still runs.
    for attempt in range(2):
        t0 = time.monotonic()
        resp = http_get(http, "/metrics", headers={"X-Prometheus-Scrape-Timeout-Seconds": "3"},
                        timeout=READ_MS / 1000)
        took = time.monotonic() - t0
        print(f"[passive scrape {attempt + 1}, hung server] answered in {took:.2f}s "
              f"(budget 3 s, read limit {READ_MS / 1000:.0f} s)")
        assert resp.status == 200
        assert took < 3.0, (took, p.describe())
        if attempt == 0:
            assert took >= 1.5, took  # it did wait for the hung server
        assert f'volthaven_battery_charge{{device="fine",{healthy_label}}} 99' in resp.text, \
            resp.text
        assert f"volthaven_server_up{{{hung_label}}} 0" in resp.text, resp.text
        assert f"volthaven_server_up{{{healthy_label}}} 1" in resp.text, resp.text
    p.wait_for_line(re.escape(f"{LOOPBACK}:{hung.port} did not answer within"), timeout=5)
    # One line when it became late, not one per scrape.
    assert p.stdout.count("did not answer within") == 1, p.stdout
