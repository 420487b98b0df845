"""Combining sites: a gateway whose upstream servers are two other gateways'
emulators. Site A's gateway is in front of a real upsd, site B's in front of
a scripted server; both offer `ups1`. The top gateway names them as any two
servers offering one name (the first in its configuration keeps the bare
name, the other is qualified), and upsc reads both through it."""

from __future__ import annotations

import subprocess

from harness import LOOPBACK, http_get, wait_until


def upsc(target: str) -> dict[str, str]:
    res = subprocess.run(["upsc", target], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=10)
    assert res.returncode == 0, f"upsc {target}: {res.stderr}"
    return dict(line.split(": ", 1) for line in res.stdout.splitlines() if ": " in line)


def gateway(volthaven, free_tcp_port, servers: list[dict]):
    http, emu = free_tcp_port(), free_tcp_port()
    p = volthaven({"server": {"port": http, "mode": "active", "poll_interval": 1,
                              "poll_interval_alert": 1},
                   "nut_servers": servers, "emulator": {"port": emu}},
                  env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\.", timeout=30)
    p.wait_http(http)
    p.wait_port(emu)
    return p, http, emu


def test_a_gateway_of_two_gateways(volthaven, upsd_sim, fake_nut, free_tcp_port):
    site_b_ups = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "42",
                                    "device.model": "Site B unit"}})
    _, _, emu_a = gateway(volthaven, free_tcp_port, [upsd_sim.server_config()])
    _, _, emu_b = gateway(volthaven, free_tcp_port, [{"host": LOOPBACK, "port": site_b_ups.port}])
    top, http, emu = gateway(volthaven, free_tcp_port, [{"host": LOOPBACK, "port": emu_a},
                                                        {"host": LOOPBACK, "port": emu_b}])

    qualified = f"ups1-127.0.0.1-{emu_b}"
    names = sorted(http_get(http, "/api/list").json()["devices"])
    assert names == sorted(["ups1", "ups2", "ups3", "seq1", qualified]), names
    top.wait_for_line(f"UPS 'ups1' is offered by 127.0.0.1:{emu_a} and by 127.0.0.1:{emu_b}; "
                      f"the unit of 127.0.0.1:{emu_b} is named '{qualified}'")

    # Through the top gateway upsc reads what the units' own servers say.
    a_direct = upsc(f"ups1@{upsd_sim.address}")
    wait_until("site A's ups1 through both gateways",
               lambda: upsc(f"ups1@127.0.0.1:{emu}") == a_direct, 15, top)
    b_top = upsc(f"{qualified}@127.0.0.1:{emu}")
    assert (b_top["battery.charge"], b_top["device.model"]) == ("42", "Site B unit"), b_top
    # A value changed at site B reaches the top.
    site_b_ups.set_var("ups1", "battery.charge", "17")
    wait_until("site B's new charge at the top",
               lambda: upsc(f"{qualified}@127.0.0.1:{emu}")["battery.charge"] == "17", 15, top)
    metrics = http_get(http, "/metrics").text
    assert (f'volthaven_battery_charge{{device="{qualified}",server="127.0.0.1:{emu_b}"}} 17'
            in metrics), \
        metrics
