"""Memory bounded in total: a server's units and the bytes cached for them
are capped per server (nut_servers[].max_units, .max_cache_bytes), and the
memory comes back when a server shrinks. RSS is read from /proc."""

from __future__ import annotations

import os
import re

import harness
from harness import LOOPBACK, http_get, wait_until

# A sanitizer's allocator keeps freed blocks in quarantine (ASan: up to
# 256 MiB) and does not hand them back: RSS says nothing about the caps there.
SANITIZED = bool(os.environ.get("VOLTHAVEN_SANITIZE")) or "build-asan" in str(harness.volthaven_bin())

FAT_UNITS = 60
FAT_VALUE = "x" * 60000  # one line of a reply stays under 64 KiB
FAT_VARS = 14            # about 0.84 MB a unit, under the 1 MiB reply cap
CACHE_CAP = 8 << 20
MIB = 1024


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def config(http: int, servers: list[dict]) -> dict:
    # Passive mode: each scrape is one poll, so the test moves the polls.
    return {"server": {"port": http, "mode": "passive", "upstream_read_timeout_ms": 20000},
            "nut_servers": servers}


def fat_unit(i: int) -> dict[str, str]:
    unit = {"ups.status": "OL", "battery.charge": str(i)}
    unit.update({f"fat.v{k:02d}": FAT_VALUE for k in range(FAT_VARS)})
    return unit


def scrape(http: int) -> str:
    resp = http_get(http, "/metrics", headers={"X-Prometheus-Scrape-Timeout-Seconds": "60"},
                    timeout=90)
    assert resp.status == 200, resp.text
    return resp.text


def test_cached_bytes_stay_within_the_cap_and_come_back_when_a_server_shrinks(
        volthaven, fake_nut, free_tcp_port):
    srv = fake_nut({f"fat{i:02d}": fat_unit(i) for i in range(FAT_UNITS)})
    http = free_tcp_port()
    p = volthaven(config(http, [{"host": LOOPBACK, "port": srv.port,
                                 "max_cache_bytes": CACHE_CAP}]),
                  env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(rf"Discovery complete\. Found {FAT_UNITS} devices\.", timeout=30)
    p.wait_http(http)
    rss_start = rss_kib(p.pid)

    # Every unit is read each poll; the units whose variables fit beside
    # the ones before them are served, the rest are not (one line says so).
    rss_polls = []
    for _ in range(3):
        body = scrape(http)
        rss_polls.append(rss_kib(p.pid))
    m = p.wait_for_line(re.escape(f"{srv.address}: the variables of ") + r"(\d+) units do not "
                        + re.escape(f"fit in its max_cache_bytes ({CACHE_CAP})"), timeout=60)
    refused = int(m.group(1))
    served = FAT_UNITS - refused
    # The gateway counts a unit as its names and values plus 96 bytes each.
    per_unit = [sum(len(k) + len(v) + 96 for k, v in fat_unit(i).items())
                for i in range(FAT_UNITS)]
    assert served == max(n for n in range(FAT_UNITS + 1) if sum(per_unit[:n]) <= CACHE_CAP)
    assert p.stdout.count("do not fit in its max_cache_bytes") == 1, p.stdout  # not per poll
    assert f'battery_charge{{device="fat00",server="{srv.address}"}} 0' in body, body
    assert f'device="fat{FAT_UNITS - 1}"' not in body
    last = http_get(http, f"/api/ups/fat{FAT_UNITS - 1}?refresh=true", timeout=30)
    assert last.status == 500 and "do not fit in what" in last.text, last.text
    assert len(http_get(http, "/api/list").json()["devices"]) == FAT_UNITS  # listed, unserved
    rss_capped = max(rss_polls)
    # The cap, one batch of replies (a quarter of the cap) and the
    # allocator's slack; without the cap all 60 units (50 MB) stay.
    if not SANITIZED:
        assert rss_capped - rss_start < CACHE_CAP // 1024 + 24 * MIB, (rss_start, rss_polls)

    # The server shrinks to one unit: the entries go and so does the memory.
    for i in range(1, FAT_UNITS):
        srv.remove_ups(f"fat{i:02d}")
    body = scrape(http)
    wait_until("the units leaving", lambda: http_get(http, "/api/list").json()["devices"]
               == ["fat00"], 60, p)
    scrape(http)
    rss_shrunk = rss_kib(p.pid)
    print(f"[caps] RSS {rss_start} kB at start, {rss_polls} kB over 3 polls with "
          f"{served} of {FAT_UNITS} fat units cached (cap {CACHE_CAP} bytes), "
          f"{rss_shrunk} kB after the server shrank to one unit")
    # Measured: about 2 MB over the start; 7.8 MB when the allocator was not
    # asked to give freed memory back.
    if not SANITIZED:
        assert rss_shrunk - rss_start < 5 * MIB, (rss_start, rss_capped, rss_shrunk)


def test_units_beyond_max_units_are_not_served(volthaven, fake_nut, free_tcp_port):
    # 20,000 units in one LIST UPS (about 0.8 MB, under the reply cap), the
    # default cap of 1000.
    listed = [f"u{i:05d}" for i in range(20000)]
    srv = fake_nut({name: {"ups.status": "OL", "battery.charge": "50"} for name in listed})
    http = free_tcp_port()
    p = volthaven(config(http, [{"host": LOOPBACK, "port": srv.port}]),
                  env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 1000 devices\.", timeout=60)
    p.wait_for_line(re.escape(f"{srv.address} lists 20000 units, more than its max_units (1000); "
                              "19000 units are not served: u01000, u01001, ")
                    + r".* and 18990 more$")
    p.wait_http(http)
    assert sorted(http_get(http, "/api/list").json()["devices"]) == listed[:1000]

    # A newcomer listed first does not take a served unit's place; once
    # the server lists fewer units than the cap, everything is served and
    # that is said once.
    srv.set_ups("a-first", {"ups.status": "OL"})
    srv.ups = {"a-first": srv.ups.pop("a-first"), **srv.ups}
    scrape(http)
    assert sorted(http_get(http, "/api/list").json()["devices"]) == listed[:1000]
    for name in listed[500:]:
        srv.remove_ups(name)
    scrape(http)
    assert sorted(http_get(http, "/api/list").json()["devices"]) == ["a-first"] + listed[:500]
    p.wait_for_line(re.escape(f"{srv.address} lists 501 units, within its max_units (1000) again"))
    assert p.stdout.count("more than its max_units") == 1, p.stdout
