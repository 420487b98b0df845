"""Answers rendered once in active mode.

In active mode the service keeps its /metrics page, its /api/health answers
and the emulator's LIST VAR replies between requests until the cache
changes. Two services run side by side, each against its own scripted NUT
server holding the same units: the active one polls every second, the
passive twin renders every answer afresh (its /metrics refreshes the cache
on each scrape). Their answers must be the same bytes, before and after a
value changes upstream, and the active one must show the change after its
next poll rather than a kept, stale rendering.
"""

from __future__ import annotations

import pytest

from harness import LOOPBACK, http_request, nut_exchange

UNITS = {
    "ups1": {"ups.status": "OL", "battery.charge": "100", "battery.runtime": "2400",
             "input.voltage": "230.4", "ups.load": "23"},
    "ups2": {"ups.status": "OL", "battery.charge": "70", "battery.runtime": "900",
             "device.model": 'Model "2" \\ #b', "ups.realpower": "310"},
}

HTTP_PATHS = [
    "/metrics",
    "/api/health?tag=rack",
    "/api/health?name=ups2",
    "/api/health?vs=ups1,ups2&require=all",
]
UPS_NAMES = ["rack", "ups2"]  # a virtual UPS over both units, and a real one


def answers(http_port: int, emu_port: int, upstream_port: int) -> dict[str, tuple]:
    """Every kept kind of answer: status, the headers that describe the body,
    and the body bytes (LIST VAR: the reply lines). In /metrics the
    upstream's address reads server="upstream" and the time the
    configuration was loaded is left out: they are all that tells the twins
    apart."""
    out: dict[str, tuple] = {}
    for path in HTTP_PATHS:
        r = http_request(http_port, path)
        out[path] = (r.status, r.headers.get("content-type"), r.headers.get("content-length"),
                     r.body)
        if path == "/metrics":
            out[path] = twin_neutral(out[path], upstream_port)
    for ups in UPS_NAMES:
        out[f"LIST VAR {ups}"] = tuple(nut_exchange(emu_port, [f"LIST VAR {ups}"],
                                                    until=f"END LIST VAR {ups}"))
    return out


@pytest.fixture
def pair(volthaven, fake_nut, free_tcp_port):
    """(active, passive): each a tuple of its fake server, HTTP port and
    emulator port."""
    made = []
    for mode, poll in (("active", 1), ("passive", 3600)):
        srv = fake_nut({name: dict(v) for name, v in UNITS.items()})
        http_port, emu_port = free_tcp_port(), free_tcp_port()
        p = volthaven({
            "server": {"port": http_port, "mode": mode, "poll_interval": poll,
                       "poll_interval_alert": poll},
            "nut_servers": [{"host": LOOPBACK, "port": srv.port, "tags": ["rack"]}],
            "emulator": {"port": emu_port,
                         "virtual_ups": [{"name": "rack", "tag": "rack"}]},
            # The history's own lines of /metrics (event counts, the time of
            # the last write) differ between the twins and are not kept.
            "history": {"enabled": False},
        })
        p.wait_for_line(r"Discovery complete\. Found 2 devices\.")
        p.wait_http(http_port)
        p.wait_port(emu_port)
        made.append((srv, http_port, emu_port))
    return made[0], made[1]


def wait_for_poll(srv) -> None:
    """Waits until a whole refresh cycle has run since the call: the cycle
    that starts after it has fetched, and the next one has begun."""
    srv.wait_for_received("LIST UPS", count=srv.count("LIST UPS") + 2, timeout=20)


def twin_neutral(answer: tuple, upstream_port: int) -> tuple:
    status, ctype, length, body = answer
    assert length == str(len(body))
    body = body.replace(f'server="{LOOPBACK}:{upstream_port}"'.encode(), b'server="upstream"')
    body = b"".join(line for line in body.splitlines(keepends=True)
                    if not line.startswith(b"volthaven_config_last_reload_timestamp_seconds "))
    return status, ctype, str(len(body)), body


def without_server_up(answer: tuple) -> tuple:
    """A /metrics answer without the per-server up gauge, which only a
    passive scrape shows (it says which servers answered within the
    scrape's budget)."""
    status, ctype, _, body = answer
    kept = b"".join(line for line in body.splitlines(keepends=True)
                    if b"volthaven_server_up" not in line)
    return status, ctype, str(len(kept)), kept


def fresh_answers(passive) -> dict[str, tuple]:
    srv, http_port, emu_port = passive
    # The passive scrape refreshes the cache that the rest then reads.
    before = srv.count("LIST UPS")
    http_request(http_port, "/metrics")
    assert srv.count("LIST UPS") == before + 1
    fresh = answers(http_port, emu_port, srv.port)
    assert b'volthaven_server_up{server="upstream"}' in fresh["/metrics"][3]
    fresh["/metrics"] = without_server_up(fresh["/metrics"])
    return fresh


def test_kept_answers_follow_the_upstream_and_match_a_fresh_rendering(pair):
    active, passive = pair
    a_srv, a_http, a_emu = active

    wait_for_poll(a_srv)
    first = answers(a_http, a_emu, a_srv.port)
    again = answers(a_http, a_emu, a_srv.port)
    assert again == first  # nothing changed upstream: the same bytes
    assert first == fresh_answers(passive)
    assert b'volthaven_battery_charge{device="ups2",server="upstream"} 70\n' in first["/metrics"][3]
    assert 'VAR rack battery.charge "70.0"' in first["LIST VAR rack"]
    assert b'"status":"ok"' in first["/api/health?vs=ups1,ups2&require=all"][3]

    # A new value upstream (and a unit on battery): the next poll brings it,
    # and every kept answer made from the old value is replaced.
    for srv in (a_srv, passive[0]):
        srv.set_var("ups2", "battery.charge", "55")
        srv.set_var("ups2", "ups.status", "OB DISCHRG")
    wait_for_poll(a_srv)
    changed = answers(a_http, a_emu, a_srv.port)
    assert changed == fresh_answers(passive)
    metrics = changed["/metrics"][3]
    assert b'volthaven_battery_charge{device="ups2",server="upstream"} 55\n' in metrics
    assert b'volthaven_ups_status_info{device="ups2",server="upstream",status="OB DISCHRG"} 1\n' \
        in metrics
    assert 'VAR rack battery.charge "55.0"' in changed["LIST VAR rack"]
    assert 'VAR ups2 battery.charge "55"' in changed["LIST VAR ups2"]
    assert b'"status":"warning"' in changed["/api/health?vs=ups1,ups2&require=all"][3]
    assert b'"battery.charge":55.0' in changed["/api/health?tag=rack"][3]
