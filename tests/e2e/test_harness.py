"""Checks of the test harness itself: the real-upsd simulator and the scripted
NUT server (which must answer like upsd does). No volthaven needed."""

from __future__ import annotations

import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from harness import (Close, Endless, Err, FakeNutServer, Ignore, Raw, Reply, Stall, UpsdSim,
                     free_port, nut_exchange, nut_quote, nut_split, port_is_open, to_toml,
                     upsd_available)

# What scripts/sim/ups.conf gives the units; the fake server is loaded with
# the same names and descriptions for the side-by-side comparison.
SIM_DESCRIPTIONS = {
    "ups1": "Rack 1 primary UPS (Eaton 5PX 1500)",
    "ups2": "Rack 1 secondary UPS (APC Smart-UPS 3000)",
    "ups3": "Rack 2 UPS, battery charging",
    "seq1": "Lab UPS cycling through a power cut",
}
UPS3_LOCATION = 'Rack "B" \\ shelf #2'


def test_upsd_sim_lists_four_units(upsd_sim):
    assert upsd_sim.upsc("-l").split() == list(UpsdSim.UNITS)
    ups1 = dict(line.split(": ", 1) for line in upsd_sim.upsc("ups1").splitlines())
    assert ups1["ups.status"] == "OL"
    assert ups1["battery.charge"] == "100"
    assert ups1["device.model"] == "5PX 1500"
    assert upsd_sim.upsc("ups3", "ups.status").strip() == "OL CHRG"
    assert upsd_sim.upsc("ups3", "device.location").rstrip("\n") == UPS3_LOCATION


def test_upsd_sim_escapes_quoted_values_on_the_wire(upsd_sim):
    lines = nut_exchange(upsd_sim.port, ["LIST VAR ups3"], until="END LIST VAR")
    assert lines[0] == "BEGIN LIST VAR ups3"
    assert lines[-1] == "END LIST VAR ups3"
    assert 'VAR ups3 device.location "Rack \\"B\\" \\\\ shelf \\#2"' in lines


def test_upsd_sim_seq1_goes_through_a_power_cut(upsd_sim):
    wanted = {"OL", "OB DISCHRG", "OB DISCHRG LB"}
    seen: list[str] = []
    deadline = time.monotonic() + 25
    while time.monotonic() < deadline and not wanted <= set(seen):
        status = upsd_sim.upsc("seq1", "ups.status").strip()
        if not seen or seen[-1] != status:
            seen.append(status)
        time.sleep(0.5)
    assert wanted <= set(seen), seen
    # Transitions follow the cycle OL -> OB DISCHRG -> OB DISCHRG LB -> OL.
    order = ["OL", "OB DISCHRG", "OB DISCHRG LB"]
    for a, b in zip(seen, seen[1:]):
        assert order.index(b) == (order.index(a) + 1) % 3, seen


@pytest.mark.skipif(not upsd_available(), reason="upsd/dummy-ups not installed (nut-server)")
def test_upsd_sim_stop_ends_the_daemons():
    sim = UpsdSim().start()
    try:
        assert port_is_open(sim.port)
        pids = [int(p.read_text()) for p in sim.dir.glob("*.pid")]
        assert len(pids) == 5  # upsd and four drivers
    finally:
        sim.stop()
    assert not port_is_open(sim.port)
    for pid in pids:
        try:
            state = open(f"/proc/{pid}/stat").read().rsplit(") ", 1)[1].split()[0]
        except FileNotFoundError:
            continue
        assert state == "Z", f"pid {pid} still running"


# Commands whose answers the fake must give exactly as upsd 2.8.0 does.
PARITY_COMMANDS = [
    ["VER"],
    ["NETVER"],
    ["HELP"],
    ["STARTTLS"],
    ["LIST UPS"],
    ["GET VAR ups3 device.location"],
    ["GET UPSDESC ups1"],
    ["GET NUMLOGINS ups1"],
    ["LIST VAR nosuch"],
    ["LIST VAR"],
    ["LIST"],
    ["GET VAR ups1 no.such"],
    ["GET VAR nosuch ups.status"],
    ["GET VAR ups1"],
    ["LISTVARS ups1"],
    ["REQ ups1 ups.status"],
    ["LOGIN ups1"],
    ["LOGIN"],
    ["GET"],
    ["USERNAME"],
    ["list ups"],
    ["LIST UPS extra words"],
    ["USERNAME u", "LOGIN ups1"],
    ["USERNAME a", "USERNAME b"],
    ["USERNAME monuser", "PASSWORD secret", "LOGIN ups1"],
    ["LOGOUT"],
]


def test_fake_answers_like_real_upsd(upsd_sim, fake_nut):
    fake = fake_nut({name: {} for name in SIM_DESCRIPTIONS}, SIM_DESCRIPTIONS)
    fake.set_var("ups3", "device.location", UPS3_LOCATION)
    fake.set_var("ups1", "ups.status", "OL")
    for cmds in PARITY_COMMANDS:
        # NETVER last marks the end of the answers (LOGOUT closes instead).
        real = nut_exchange(upsd_sim.port, cmds + ["NETVER"], until="1.3", timeout=3)
        ours = nut_exchange(fake.port, cmds + ["NETVER"], until="1.3", timeout=3)
        assert ours == real, cmds


def test_fake_list_var_and_escaping(fake_nut):
    fake = fake_nut({"ups1": {"battery.charge": "100", "ups.mfr": 'Quote "Tester" 3000',
                              "device.location": "C:\\racks\\#1"}},
                    {"ups1": 'Desc with "quotes"'})
    lines = nut_exchange(fake.port, ["LIST UPS", "LIST VAR ups1"], until="END LIST VAR")
    assert lines == [
        "BEGIN LIST UPS",
        'UPS ups1 "Desc with \\"quotes\\""',
        "END LIST UPS",
        "BEGIN LIST VAR ups1",
        'VAR ups1 battery.charge "100"',
        'VAR ups1 device.location "C:\\\\racks\\\\\\#1"',
        'VAR ups1 ups.mfr "Quote \\"Tester\\" 3000"',
        "END LIST VAR ups1",
    ]
    assert fake.received == ["LIST UPS", "LIST VAR ups1"]


def test_quote_and_split_round_trip():
    for value in ["plain", 'a "b" c', "back\\slash", "#hash", "", 'mix \\" of #all']:
        assert nut_split("X " + nut_quote(value)) == ["X", value]


class TestFakeMisbehaviour:
    def test_stall_forever_keeps_the_connection_silent(self, fake_nut):
        fake = fake_nut()
        fake.on("LIST VAR", Stall())
        assert nut_exchange(fake.port, ["LIST VAR ups1", "VER"], timeout=0.5) == []
        # Recorded all the same, and other connections are served.
        fake.wait_for_received("VER")
        assert fake.received == ["LIST VAR ups1", "VER"]
        assert nut_exchange(fake.port, ["NETVER"], until="1.3", timeout=10) == ["1.3"]

    def test_stall_with_delay_answers_late(self, fake_nut):
        fake = fake_nut()
        fake.on("VER", Stall(0.5))
        t0 = time.monotonic()
        assert nut_exchange(fake.port, ["VER"], until="Network", timeout=3) == [
            "Network UPS Tools upsd 2.8.0 - http://www.networkupstools.org/"]
        assert time.monotonic() - t0 >= 0.45

    def test_ignore_drops_one_command(self, fake_nut):
        fake = fake_nut()
        fake.on("VER", Ignore())
        assert nut_exchange(fake.port, ["VER", "NETVER"], until="1.3", timeout=10) == ["1.3"]

    def test_close_after_n_commands(self, fake_nut):
        fake = fake_nut(close_after=2)
        # The connection closes after two answers: the third gets nothing.
        assert nut_exchange(fake.port, ["NETVER", "NETVER", "NETVER"], timeout=2) == ["1.3", "1.3"]

    def test_close_rule_once_then_normal(self, fake_nut):
        fake = fake_nut()
        fake.on("LIST UPS", Close(), times=1)
        assert nut_exchange(fake.port, ["LIST UPS"], timeout=2) == []
        assert nut_exchange(fake.port, ["LIST UPS"], until="END", timeout=2)[-1] == "END LIST UPS"

    def test_idle_connection_is_closed(self, fake_nut):
        fake = fake_nut(idle_timeout=0.3)
        with socket.create_connection(("127.0.0.1", fake.port), timeout=3) as s:
            t0 = time.monotonic()
            assert s.recv(1) == b""  # end of stream, not a time-out
            assert time.monotonic() - t0 < 2

    @pytest.mark.parametrize("action, expected", [
        (Err("ACCESS-DENIED"), ["ERR ACCESS-DENIED"]),
        (Reply(["BEGIN LIST UPS", "END LIST UPS"]), ["BEGIN LIST UPS", "END LIST UPS"]),
        (Raw(b"no newline at all"), ["no newline at all"]),
        (Raw(b"\xff\xfe bad utf-8\n"), ["\ufffd\ufffd bad utf-8"]),
    ])
    def test_scripted_replies(self, fake_nut, action, expected):
        fake = fake_nut()
        fake.on(re.compile(r"^USERNAME "), action)
        # A line of its own ends the answer; the one without a line feed
        # shows only once the wait is over.
        assert nut_exchange(fake.port, ["USERNAME bob"], until=expected[-1], timeout=3) == expected

    def test_endless_line(self, fake_nut):
        fake = fake_nut()
        fake.on("LIST UPS", Endless(limit=4 * 1024 * 1024))
        got = 0
        with socket.create_connection(("127.0.0.1", fake.port), timeout=3) as s:
            s.sendall(b"LIST UPS\n")
            while got < 1024 * 1024:
                data = s.recv(65536)
                assert data and b"\n" not in data
                got += len(data)
        assert got >= 1024 * 1024

    def test_leftover_line_follows_the_next_answer(self, fake_nut):
        fake = fake_nut()
        fake.inject_leftover("END LIST VAR ups1")
        # VER's answer marks the end of what is waited for.
        assert nut_exchange(fake.port, ["NETVER", "NETVER", "VER"], until="Network", timeout=10) == [
            "1.3", "END LIST VAR ups1", "1.3",
            "Network UPS Tools upsd 2.8.0 - http://www.networkupstools.org/"]

    def test_users_refuse_a_wrong_password(self, fake_nut):
        fake = fake_nut(users={"monuser": "secret"})
        assert nut_exchange(fake.port, ["USERNAME monuser", "PASSWORD nope"], until="ERR",
                            timeout=10) == ["OK", "ERR ACCESS-DENIED"]
        assert nut_exchange(fake.port, ["USERNAME monuser", "PASSWORD secret", "NETVER"],
                            until="1.3", timeout=10) == ["OK", "OK", "1.3"]

    def test_wait_for_received_and_clean_stop(self):
        fake = FakeNutServer().start()
        port = fake.port
        s = socket.create_connection(("127.0.0.1", port), timeout=3)
        try:
            s.sendall(b"LIST UPS\r\n")
            assert fake.wait_for_received("LIST UPS", timeout=3) == ["LIST UPS"]
            fake.stop(timeout=3)
            s.settimeout(3)
            # The open connection is cut and the port refuses new ones.
            while s.recv(65536):
                pass
            assert not any(t.is_alive() for t in fake._threads)
            assert not port_is_open(port)
        finally:
            s.close()


def test_to_toml_writes_tables_and_arrays_of_tables():
    import tomllib
    config = {
        "server": {"port": 8080, "mode": "active", "api_secret": 'q"uote\\'},
        "nut_servers": [{"host": "127.0.0.1", "port": 3493, "tags": ["a", "b"]},
                        {"host": "::1", "port": 1}],
        "emulator": {"virtual_ups": [{"name": "v", "tag": "a", "strict": True}]},
        "logging": {},
        "skipped": None,
    }
    expected = dict(config)
    del expected["skipped"]
    assert tomllib.loads(to_toml(config)) == expected


def test_free_port_gives_distinct_unbound_ports():
    ports = {free_port() for _ in range(20)}
    assert len(ports) == 20
    for p in ports:
        with socket.socket() as s:
            s.bind(("127.0.0.1", p))


def test_free_port_is_not_handed_to_another_test_process():
    """Suites run side by side: a port this process was given is refused to
    another process until this one ends."""
    mine = [free_port() for _ in range(5)]
    probe = ("import sys, harness; "
             "print([harness._reserve(int(p)) for p in sys.argv[1:]])")
    other = subprocess.run([sys.executable, "-c", probe, *map(str, mine)], cwd=Path(__file__).parent,
                           capture_output=True, text=True, timeout=30)
    assert other.stdout.strip() == str([False] * 5), other
