"""What a new user gets with the shipped defaults (passive mode, nobody
scraping /metrics) as well as in active mode: the history and the
notifications see every change upstream; one server outage gives one
comm_lost and one comm_restored, however often the server was asked; a
restart with steady power records the gateway's stop and start and nothing
else; and a server that hangs at start keeps neither the listeners nor the
other servers' units waiting."""

from __future__ import annotations

import re
import signal
import time

import pytest

from harness import LOOPBACK, FakeNutServer, Stall, http_get, port_is_open, wait_until
from test_notify import Receiver

BOUND = 60.0  # seconds: generous for what takes a few seconds on an idle machine
MODES = ["passive", "active"]


def config(http, servers, mode, **extra):
    server = {"port": http, "poll_interval": 1, "poll_interval_alert": 1}
    if mode == "active":
        server["mode"] = "active"  # passive is the default: a new user writes nothing
    return {"server": server, "nut_servers": servers, **extra}


def notify(rx):
    return {"notify": {"debounce_s": 0, "retry_initial_ms": 200, "retry_max_ms": 1000,
                       "targets": [{"name": "ops", "url": f"http://{LOOPBACK}:{rx.port}/"}]}}


def entry(srv, *tags):
    return {"host": LOOPBACK, "port": srv.port, "tags": list(tags)}


def events(http, **params):
    query = "&".join(f"{k}={v}" for k, v in {"limit": 1000, **params}.items())
    r = http_get(http, "/api/events?" + query)
    assert r.status == 200, r.text
    return list(reversed(r.json()["events"]))  # oldest first


@pytest.fixture
def receivers():
    made = []

    def make(**kw):
        made.append(Receiver(**kw))
        return made[-1]

    yield make
    for r in made:
        r.stop()


@pytest.mark.parametrize("mode", MODES)
def test_a_power_cut_reaches_history_and_webhook_with_nobody_reading(volthaven, fake_nut,
                                                                    receivers, free_tcp_port,
                                                                    mode):
    srv = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "100"}})
    rx = receivers()
    http = free_tcp_port()
    p = volthaven(config(http, [entry(srv)], mode, **notify(rx)))
    p.wait_http(http)
    wait_until("ups1 joined", lambda: events(http, unit="ups1", kind="unit_joined"), BOUND, p)
    # Nothing reads the unit from here on: no scrape, no NUT client, no
    # /api/ups; only the history's own API is asked.
    t0 = time.monotonic()
    srv.set_var("ups1", "ups.status", "OB DISCHRG")
    start = wait_until("the outage in the history",
                       lambda: events(http, unit="ups1", kind="outage_start"), BOUND, p)[0]
    t_event = time.monotonic() - t0
    rx.wait("the outage's POST", lambda posts: any(q.event_id == start["id"] for q in posts),
            timeout=BOUND)
    t_post = time.monotonic() - t0
    print(f"[{mode}] status change upstream -> /api/events {t_event:.2f}s, webhook {t_post:.2f}s")


@pytest.mark.parametrize("mode", MODES)
def test_a_server_outage_is_one_comm_lost_and_one_comm_restored(volthaven, receivers,
                                                                free_tcp_port, mode):
    units = {"ups1": {"ups.status": "OL", "battery.charge": "100"}}
    srv = FakeNutServer(units).start(free_tcp_port())
    rx = receivers()
    http = free_tcp_port()
    p = volthaven(config(http, [entry(srv)], mode, **notify(rx)))
    again = None
    try:
        p.wait_http(http)
        wait_until("ups1 joined", lambda: events(http, unit="ups1", kind="unit_joined"), BOUND, p)
        source = f"{LOOPBACK}:{srv.port}"
        srv.stop()
        # Asked again and again (each poll, and the back-off's steps are
        # logged): far more attempts than the one outage they belong to.
        wait_until("five failed attempts", lambda: [
            n for n in re.findall(r"still failing: (\d+) failed attempts", p.stdout)
            if int(n) >= 5], BOUND, p)
        again = FakeNutServer(units).start(srv.port)
        restored = wait_until("comm_restored", lambda: [
            e for e in events(http, kind="comm_restored") if e["source"] == source], BOUND, p)
        rx.wait("the restored POST",
                lambda posts: any(q.event_id == restored[0]["id"] and q.answered == 200
                                  for q in posts), timeout=BOUND)
        server_events = [e for e in events(http) if e["source"] == source]
        assert [e["kind"] for e in server_events] == ["comm_lost", "comm_restored"], server_events
        back = server_events[1]
        attempts = int(re.search(r"after (\d+) failed attempts", back["detail"]).group(1))
        assert attempts >= 5, back
        assert back["duration_ms"] >= 3000, back
        posted = [q.json["kind"] for q in rx.delivered() if q.json["source"]["name"] == source]
        assert posted == ["comm_lost", "comm_restored"], posted
        print(f"[{mode}] outage of {back['duration_ms'] / 1000:.1f}s, {attempts} failed attempts: "
              f"events {[e['kind'] for e in server_events]}, POSTs {posted}")
    finally:
        if again is not None:
            again.stop()
        srv.stop()


@pytest.mark.parametrize("mode", MODES)
def test_a_restart_with_steady_power_records_only_stop_and_start(volthaven, fake_nut,
                                                                free_tcp_port, tmp_path, mode):
    # One virtual UPS over units of two servers: each server's poll brings
    # half of its tag.
    a = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "100"}})
    b = fake_nut({"ups2": {"ups.status": "OL", "battery.charge": "90"}})
    http = free_tcp_port()
    cfg = config(http, [entry(a, "site"), entry(b, "site")], mode,
                 emulator={"port": free_tcp_port(),
                           "virtual_ups": [{"name": "both", "tag": "site", "strict": True}]})
    work = tmp_path / "work"

    def run_and_settle():
        p = volthaven(cfg, workdir=work)
        p.wait_http(http)
        # A few polls of both servers after the start: time for a half-read
        # tag to give a verdict, had it been judged.
        seen = a.count("LIST VAR"), b.count("LIST VAR")
        wait_until("three polls of each server",
                   lambda: a.count("LIST VAR") >= seen[0] + 3 and b.count("LIST VAR") >= seen[1] + 3,
                   BOUND, p)
        return p

    first = run_and_settle()
    first.signal(signal.SIGTERM)
    assert first.wait(BOUND) == 0
    second = run_and_settle()
    evs = events(http)
    starts = [i for i, e in enumerate(evs) if e["kind"] == "gateway_start"]
    assert len(starts) == 2, evs
    first_run, second_run = evs[starts[0] + 1:starts[1]], evs[starts[1] + 1:]
    # The first run knew nothing: two units joined. Neither run judged a
    # verdict or status it then took back.
    assert sorted(e["kind"] for e in first_run) == ["gateway_stop", "unit_joined", "unit_joined"], \
        first_run
    assert second_run == [], second_run
    second.stop()


@pytest.mark.parametrize("mode", MODES)
def test_a_server_hung_at_start_holds_up_nobody(volthaven, fake_nut, free_tcp_port, mode):
    healthy = fake_nut({"fine": {"ups.status": "OL", "battery.charge": "99"}})
    hung = fake_nut({"stuck": {"ups.status": "OL"}})
    hung.on("LIST UPS", Stall())  # accepts, never answers
    http, nut = free_tcp_port(), free_tcp_port()
    read_ms = 20000
    cfg = config(http, [entry(healthy), entry(hung)], mode, emulator={"port": nut})
    cfg["server"]["upstream_read_timeout_ms"] = read_ms
    t0 = time.monotonic()
    p = volthaven(cfg)
    first = wait_until("/ping", lambda: _ping(http), BOUND, p)
    t_ping = time.monotonic() - t0
    wait_until("the emulator's port", lambda: port_is_open(nut), BOUND, p)
    # The healthy server's unit is served while the hung one still holds
    # its first attempt (until read_ms).
    listed = wait_until("the healthy unit listed",
                        lambda: "fine" in http_get(http, "/api/list").text, BOUND, p)
    t_unit = time.monotonic() - t0
    assert listed and first.status == 200
    assert "Discovery complete" not in p.stdout, p.describe()
    assert t_unit < read_ms / 1000, t_unit
    print(f"[{mode}] hung server at start: /ping {t_ping:.2f}s after the start, "
          f"the healthy unit {t_unit:.2f}s (read limit {read_ms / 1000:.0f}s)")


def _ping(http):
    try:
        r = http_get(http, "/ping", timeout=1.0)
    except OSError:
        return None
    return r if r.status == 200 else None
