"""Names that never move: a unit keeps the name it was first given across
restarts, outages and listing changes; pinned names; a state directory whose
database cannot be read.

Real upsd (two simulators with the same unit names and different values) and
scripted servers. Runs that share a state directory share a working
directory (the state directory is relative to it)."""

from __future__ import annotations

import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

import harness
from harness import LOOPBACK, FakeNutServer, UpsdSim, http_get, wait_until

from test_inventory import _start_sim_with_charge, config, devices


def charge(http: int, name: str):
    resp = http_get(http, f"/api/ups/{name}?refresh=true")
    assert resp.status == 200, (name, resp.status, resp.text)
    return resp.json()["battery.charge"]


def test_restart_with_server_one_down_keeps_its_unit_name(volthaven, free_tcp_port, tmp_path):
    if not harness.upsd_available() or shutil.which("upsc") is None:
        pytest.skip("upsd, dummy-ups or upsc not installed")
    a = _start_sim_with_charge(None, "11")
    b = _start_sim_with_charge(None, "22")
    workdir = tmp_path / "gateway"
    try:
        http = free_tcp_port()
        cfg = config(http, [a.server_config(), b.server_config()], poll=1)
        qualified = f"ups1-127.0.0.1-{b.port}"
        # First start ever (a fresh state directory): configuration order.
        p = volthaven(cfg, workdir=workdir, env={"SPDLOG_LEVEL": "info"})
        p.wait_for_line(r"Discovery complete\. Found 8 devices\.", timeout=30)
        p.wait_http(http)
        p.wait_for_line(re.escape(f"UPS 'ups1' on {a.address} joins as 'ups1' (a new name)"))
        assert charge(http, "ups1") == "11" and charge(http, qualified) == "22"
        assert p.stop() == 0

        # Server a is down while the gateway starts: b's unit keeps its
        # qualified name and nobody takes "ups1".
        a_port = a.port
        a.stop()
        p = volthaven(cfg, workdir=workdir, env={"SPDLOG_LEVEL": "info"})
        p.wait_for_line(r"8 unit names kept from earlier runs")
        p.wait_for_line(r"Discovery complete\. Found 4 devices\.", timeout=30)
        p.wait_http(http)
        assert "ups1" not in devices(http) and qualified in devices(http)
        assert charge(http, qualified) == "22"

        # a comes back: its unit is "ups1" again, b's is not renamed.
        a = _start_sim_with_charge(a_port, "11")
        wait_until("a's units back", lambda: len(devices(http)) == 8, 90, p)
        assert charge(http, "ups1") == "11" and charge(http, qualified) == "22"
        metrics = wait_until("both in the metrics", lambda: (
            lambda t: t if 'device="ups1"' in t and qualified in t else None)(
                http_get(http, "/metrics").text), 15, p)
        assert f'volthaven_battery_charge{{device="ups1",server="{LOOPBACK}:{a_port}"}} 11' in metrics
        assert (f'volthaven_battery_charge{{device="{qualified}",server="{b.address}"}} 22'
                in metrics), metrics
        assert "(a new name)" not in p.stdout, p.stdout
        assert " is named " not in p.stdout, p.stdout
    finally:
        a.stop()
        b.stop()


def test_a_unit_that_leaves_and_returns_keeps_its_name(volthaven, fake_nut, free_tcp_port):
    one = fake_nut({"u1": {"ups.status": "OL", "battery.charge": "11"}})
    two = fake_nut({"u1": {"ups.status": "OL", "battery.charge": "22"}})
    http = free_tcp_port()
    p = volthaven(config(http, [{"host": LOOPBACK, "port": one.port},
                                {"host": LOOPBACK, "port": two.port}]),
                  env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 2 devices\.")
    p.wait_http(http)
    qualified = f"u1-127.0.0.1-{two.port}"
    assert devices(http) == sorted(["u1", qualified])

    one.remove_ups("u1")
    p.wait_for_line(re.escape(f"UPS 'u1' on {LOOPBACK}:{one.port} left; 'u1' stays its name"),
                    timeout=15)
    assert devices(http) == [qualified]
    assert charge(http, qualified) == "22"

    one.set_ups("u1", {"ups.status": "OL", "battery.charge": "11"})
    p.wait_for_line(re.escape(f"UPS 'u1' on {LOOPBACK}:{one.port} joins as 'u1'") + "$",
                    timeout=15)
    assert devices(http) == sorted(["u1", qualified])
    assert charge(http, "u1") == "11" and charge(http, qualified) == "22"
    # Each join and leave once, at info.
    assert len(re.findall(rf"UPS 'u1' on {LOOPBACK}:{one.port} left", p.stdout)) == 1


def test_pinned_names(volthaven, fake_nut, free_tcp_port, tmp_path, run_volthaven):
    one = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "11"}})
    two = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "22"},
                    "ups2": {"ups.status": "OL", "battery.charge": "33"}})
    http = free_tcp_port()
    workdir = tmp_path / "gateway"
    servers = [{"host": LOOPBACK, "port": one.port}, {"host": LOOPBACK, "port": two.port}]
    p = volthaven(config(http, servers), workdir=workdir, env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 3 devices\.")
    p.wait_http(http)
    assert charge(http, "ups1") == "11"
    assert p.stop() == 0

    # Server two's ups1 pinned to "ups1", its ups2 to "site-b": pins win
    # over the names kept, and one's unit is named again.
    servers[1]["names"] = {"ups1": "ups1", "ups2": "site-b"}
    p = volthaven(config(http, servers), workdir=workdir, env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 3 devices\.")
    p.wait_http(http)
    p.wait_for_line(re.escape(f"UPS 'ups1' on {LOOPBACK}:{one.port} loses its name 'ups1'"))
    assert devices(http) == sorted(["ups1", "site-b", f"ups1-127.0.0.1-{one.port}"])
    assert charge(http, "ups1") == "22" and charge(http, "site-b") == "33"
    assert charge(http, f"ups1-127.0.0.1-{one.port}") == "11"

    # Pins that clash, or are no valid name, stop the start with the key.
    for names in ({"ups1": "ups1"}, {"ups2": "-x"}):
        bad = [dict(servers[0], names=names), servers[1]]
        cfg_dir = tmp_path / f"bad{len(names)}{list(names)[0]}"
        cfg_dir.mkdir()
        (cfg_dir / "config.toml").write_text(harness.to_toml(config(http, bad)))
        out = run_volthaven("-c", str(cfg_dir / "config.toml"), "--check-config", cwd=cfg_dir)
        assert out.returncode == 1, out
        assert out.stderr.startswith("Config error:") and "nut_servers[0].names" in out.stderr, \
            out.stderr


def test_an_unreadable_store_is_rebuilt(volthaven, fake_nut, free_tcp_port, tmp_path):
    two = fake_nut({"u": {"ups.status": "OL", "battery.charge": "22"}})
    one_port, http = free_tcp_port(), free_tcp_port()
    workdir = tmp_path / "gateway"
    cfg = config(http, [{"host": LOOPBACK, "port": one_port}, {"host": LOOPBACK, "port": two.port}])
    # Server one down at the first start: two's unit is the first "u" seen.
    p = volthaven(cfg, workdir=workdir, env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 1 devices\.")
    p.wait_http(http)
    assert devices(http) == ["u"]
    assert p.stop() == 0

    db = workdir / "state" / "volthaven.db"
    assert db.exists()
    db.write_bytes(b"not a database " * 1000)
    for suffix in ("-wal", "-shm"):
        Path(str(db) + suffix).unlink(missing_ok=True)
    one = FakeNutServer({"u": {"ups.status": "OL", "battery.charge": "11"}}).start(port=one_port)
    try:
        p = volthaven(cfg, workdir=workdir, env={"SPDLOG_LEVEL": "info"})
        p.wait_for_line(r"could not be read; it was moved to")
        p.wait_for_line(r"names given to units were lost")
        p.wait_for_line(r"Discovery complete\. Found 2 devices\.")
        p.wait_http(http)
        # Named afresh, in configuration order.
        assert charge(http, "u") == "11"
        assert charge(http, f"u-127.0.0.1-{two.port}") == "22"
        assert p.running
    finally:
        one.stop()


def upsc(*argv: str) -> str:
    out = subprocess.run(["upsc", *argv], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=15)
    assert out.returncode == 0, (argv, out.stdout, out.stderr)
    return out.stdout


def emulator_reply(port: int, request: bytes, end: bytes) -> bytes:
    """The emulator's raw answer to `request`, read up to the line `end`."""
    with socket.create_connection((LOOPBACK, port), timeout=10) as s:
        s.sendall(request)
        got = b""
        while not got.endswith(end):
            chunk = s.recv(65536)
            assert chunk, got
            got += chunk
        return got


# A unit named with a space. upsd 2.8.0 writes such a name bare
# (`UPS rack 2 "Rack two"`, `VAR rack 2 ...`), a server may quote it
# (`UPS "rack 2" ...`): either way the unit is `rack 2`, asked for as
# `LIST VAR "rack 2"`, and served, pinned and qualified like any other.
@pytest.mark.parametrize("quoted,pin", [(True, None), (False, None), (True, "rack-two")],
                         ids=["quoted", "bare-as-upsd-2.8", "pinned"])
def test_a_unit_named_with_a_space(volthaven, fake_nut, free_tcp_port, quoted, pin):
    if shutil.which("upsc") is None:
        pytest.skip("upsc (nut-client) is not installed")
    one = fake_nut({"rack 2": {"ups.status": "OL", "battery.charge": "87"},
                    "ups1": {"ups.status": "OL", "battery.charge": "50"}},
                   descriptions={"rack 2": "Rack two"}, quote_names=quoted)
    two = fake_nut({"rack 2": {"ups.status": "OB DISCHRG", "battery.charge": "42"}},
                   quote_names=quoted)
    http, emu = free_tcp_port(), free_tcp_port()
    first = {"host": LOOPBACK, "port": one.port}
    if pin:
        first["names"] = {"rack 2": pin}
    p = volthaven(config(http, [first, {"host": LOOPBACK, "port": two.port}], emulator=emu),
                  env={"SPDLOG_LEVEL": "info"})
    p.wait_for_line(r"Discovery complete\. Found 3 devices\.")
    p.wait_http(http)
    p.wait_port(emu)

    mine = pin or "rack 2"
    # The second server's: qualified, as its name is taken, unless the pin
    # left the bare name free.
    other = "rack 2" if pin else f"rack_202-127.0.0.1-{two.port}"
    assert devices(http) == sorted([mine, "ups1", other])
    assert charge(http, mine.replace(" ", "%20")) == "87"
    assert charge(http, other.replace(" ", "%20")) == "42"
    assert one.count('LIST VAR "rack 2"') >= 1 and one.count("LIST VAR rack 2") == 0
    health = http_get(http, f"/api/health?vs={mine.replace(' ', '%20')},ups1")
    assert health.status == 200, health.text

    # upsc reads the unit under its name, quoted where upsd's clients need it.
    listed = upsc("-l", f"{LOOPBACK}:{emu}").split("\n")
    assert mine in listed and other in listed, listed
    assert upsc(f"{mine}@{LOOPBACK}:{emu}", "battery.charge").strip() == "87"
    assert "ups.status: OB DISCHRG" in upsc(f"{other}@{LOOPBACK}:{emu}")
    # A name without a blank is written exactly as upsd writes it.
    word = '"rack 2"' if not pin else "rack-two"
    raw = emulator_reply(emu, b"LIST UPS\n", b"END LIST UPS\n").decode()
    assert f'UPS {word} "Real Device"\n' in raw and 'UPS ups1 "Real Device"\n' in raw, raw
    request = f"GET UPSDESC {word}\nLIST VAR {word}\n".encode()
    raw = emulator_reply(emu, request, f"END LIST VAR {word}\n".encode()).decode()
    assert raw.startswith(f'UPSDESC {word} "Rack two"\nBEGIN LIST VAR {word}\n'), raw
    assert f'VAR {word} battery.charge "87"\n' in raw, raw
