"""The emulator as a drop-in upsd: the requests of upsrw, upscmd, upsc -c,
PyNUT and node-nut beyond what upsc asks, answered for real units exactly as
a real upsd answers them for the same units (Debian's upsd with dummy-ups,
which makes every variable writable and offers load.off)."""

from __future__ import annotations

import json
import socket
import subprocess
from pathlib import Path

import pytest

import harness
from harness import VolthavenProcess

UNITS = ("ups1", "ups2", "ups3")  # seq1 changes as it runs


@pytest.fixture(scope="module")
def gateway(volthaven_bin, upsd_sim, tmp_path_factory):
    """volthaven in front of upsd_sim with one virtual entry; yields the
    emulator's port."""
    http_port = harness.free_port()
    emu_port = harness.free_port()
    p = VolthavenProcess(tmp_path_factory.mktemp("dropin"))
    p.start({
        "server": {"port": http_port},
        "nut_servers": [upsd_sim.server_config(tags=["site"])],
        "emulator": {"port": emu_port, "virtual_ups": [
            {"name": "rack", "tag": "site", "description": 'Rack "one"'}]},
    })
    try:
        p.wait_for_line(rf"Starting NUT Emulator on 0\.0\.0\.0:{emu_port}", timeout=20)
        p.wait_port(emu_port)
    except BaseException:
        p.stop()
        raise
    yield emu_port
    p.stop()


def ask(s: socket.socket, request: bytes) -> bytes:
    """Sends one request line and reads its whole reply: one line, or a LIST
    block up to its END line."""
    s.sendall(request + b"\n")
    buf = b""
    while True:
        data = s.recv(65536)
        if not data:
            return buf + b"<end of stream>"
        buf += data
        if buf.endswith(b"\n"):
            lines = buf.split(b"\n")[:-1]
            if not lines[0].startswith(b"BEGIN LIST ") or lines[-1].startswith(b"END LIST "):
                return buf


# Requests whose replies must equal upsd's byte for byte, on one connection.
SAME_AS_UPSD = [
    b"GET TYPE ups1 battery.charge", b"GET TYPE ups1 device.mfr", b"get type ups1 nosuch",
    b"GET TYPE nosuch x", b"GET TYPE ups1 ups.status extra", b"GET TYPE ups1",
    b"GET DESC ups1 battery.charge", b"GET DESC ups1 nosuch", b'GET DESC "ups1" ups.status',
    b'GET DESC ups1 "a b"', b"GET DESC nosuch x",
    b"GET CMDDESC ups1 load.off", b"GET CMDDESC ups1 nosuch",
    b"GET UPSDESC ups1", b"GET UPSDESC ups3", b"GET UPSDESC nosuch", b"GET UPSDESC",
    b"LIST RW ups3", b"LIST CMD ups1", b"LIST CMD nosuch", b"LIST CMD",
    b"LIST ENUM ups1 battery.type", b"LIST RANGE ups1 battery.charge", b"LIST ENUM ups1 nosuch",
    b"LIST ENUM ups1", b"LIST CLIENT ups1", b"LIST CLIENT nosuch",
    b"NETVER", b"PROTVER", b"HELP", b"NETVER x", b"STARTTLS", b"", b"   ", b"# comment",
    b"FOO", b"ver x", b"LOGOUT x",
    b'GET VAR "ups2" ups.status', b"get var ups1 ups.status", b"Get Var ups1 battery.charge",
    b"GET VAR ups1 ups.status # comment", b"GET VAR ups\\1 battery.charge",
    b'GET VAR "ups3" "device.location"', b"GET VAR ups1 nosuch", b"GET VAR nosuch x",
    b"LIST VAR ups3", b"list var ups2 extra",
    b"GET", b"GET FOO ups1 x", b"LIST", b"LIST FOO",
    b"GET VAR \xc3\xbc x",
]


def test_replies_equal_upsd_byte_for_byte(gateway, upsd_sim):
    with socket.create_connection((harness.LOOPBACK, upsd_sim.port), timeout=10) as direct, \
         socket.create_connection((harness.LOOPBACK, gateway), timeout=10) as through:
        differ = []
        for request in SAME_AS_UPSD:
            want, got = ask(direct, request), ask(through, request)
            if want != got:
                differ.append((request, want, got))
    assert differ == []


def test_virtual_entry_answers_for_itself(gateway):
    with socket.create_connection((harness.LOOPBACK, gateway), timeout=10) as s:
        got = {r: ask(s, r) for r in (b"GET UPSDESC rack", b"LIST CMD rack", b"LIST RW rack",
                                        b"GET TYPE rack battery.charge",
                                        b"GET DESC rack battery.charge")}
    assert got == {
        b"GET UPSDESC rack": b'UPSDESC rack "Rack \\"one\\""\n',
        b"LIST CMD rack": b"BEGIN LIST CMD rack\nEND LIST CMD rack\n",
        b"LIST RW rack": b"BEGIN LIST RW rack\nEND LIST RW rack\n",
        # Its lowest unit's type and description, without the RW flag.
        b"GET TYPE rack battery.charge": b"TYPE rack battery.charge NUMBER\n",
        b"GET DESC rack battery.charge":
            b'DESC rack battery.charge "Battery charge (percent of full)"\n',
    }


@pytest.mark.parametrize("argv", [["upsrw"], ["upscmd", "-l"], ["upsc", "-c"]],
                         ids=["upsrw", "upscmd-l", "upsc-c"])
def test_nut_tools_print_what_they_print_for_upsd(gateway, upsd_sim, argv):
    for unit in UNITS:
        runs = [subprocess.run([*argv, f"{unit}@{address}"], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=20)
                for address in (upsd_sim.address, f"127.0.0.1:{gateway}")]
        direct, through = runs
        assert through.returncode == direct.returncode == 0, through.stderr
        assert through.stdout == direct.stdout, unit


def test_pynut_read_api(gateway, upsd_sim):
    PyNUT = pytest.importorskip("PyNUT", reason="python3-nut (PyNUT) not installed")

    def read(port: int) -> dict:
        c = PyNUT.PyNUTClient(host="127.0.0.1", port=port, timeout=10)
        return {unit: (c.GetUPSCommands(unit), c.GetRWVars(unit)) for unit in UNITS}

    direct = read(upsd_sim.port)
    assert list(direct["ups1"][0]) == [b"load.off"]
    assert read(gateway) == direct


NODE_SCRIPT = r"""
const Nut = require(process.argv[2]);
const nut = new Nut(Number(process.argv[3]), '127.0.0.1');
const out = {};
const fail = (e) => { console.error(String(e)); process.exit(1); };
nut.on('error', fail);
setTimeout(() => fail('timed out'), 15000).unref();
const calls = [
  ['commands', (k) => nut.GetUPSCommands('ups1', k)],
  ['rw', (k) => nut.GetRWVars('ups3', k)],
  ['type', (k) => nut.GetVarType('ups1', 'battery.charge', k)],
  ['desc', (k) => nut.GetVarDescription('ups1', 'battery.charge', k)],
  ['cmddesc', (k) => nut.GetCommandDescription('ups1', 'load.off', k)],
  ['enum', (k) => nut.GetEnumsForVar('ups1', 'battery.type', k)],
  ['range', (k) => nut.GetRangesForVar('ups1', 'battery.charge', k)],
  ['netver', (k) => nut.netVer(k)],
  ['help', (k) => nut.help(k)],
];
const next = (i) => {
  if (i === calls.length) { console.log(JSON.stringify(out)); nut.close(); return; }
  calls[i][1]((value, err) => { out[calls[i][0]] = [value, err || null]; next(i + 1); });
};
nut.on('ready', () => next(0));
nut.start();
"""


def test_node_nut_read_api(gateway, upsd_sim, node_nut, tmp_path):
    module = harness.NODE_DIR / "node_modules" / "node-nut"

    def read(port: int) -> dict:
        res = node_nut(NODE_SCRIPT.replace("process.argv[2]", json.dumps(str(module)))
                       .replace("process.argv[3]", str(port)))
        assert res.returncode == 0, res.stderr
        return json.loads(res.stdout)

    direct = read(upsd_sim.port)
    assert direct["commands"][0] == ["load.off"]
    assert read(gateway) == direct


# ---------------------------------------------------------------------------
# Commands and settings passed on to the unit's server

@pytest.fixture(scope="module")
def commanding_gateway(volthaven_bin, upsd_sim, tmp_path_factory):
    """volthaven in front of upsd_sim with the server's admin credentials and
    two emulator users shaped like upsd_sim's own: `admin` may set variables
    and run every command, `monuser` neither. Yields (emulator port, process)."""
    http_port = harness.free_port()
    emu_port = harness.free_port()
    p = VolthavenProcess(tmp_path_factory.mktemp("commands"))
    upstream = upsd_sim.server_config(tags=["site"])
    upstream.update(username="admin", password="adminpass")
    p.start({
        "server": {"port": http_port},
        "nut_servers": [upstream],
        "emulator": {"port": emu_port,
                     "virtual_ups": [{"name": "rack", "tag": "site"}],
                     "users": [{"name": "admin", "password": "adminpass", "upsmon": "primary",
                                "actions": ["SET"], "instcmds": ["ALL"]},
                               {"name": "monuser", "password": "secret",
                                "upsmon": "secondary"}]},
    })
    try:
        p.wait_for_line(rf"Starting NUT Emulator on 0\.0\.0\.0:{emu_port}", timeout=20)
        p.wait_port(emu_port)
    except BaseException:
        p.stop()
        raise
    yield emu_port, p
    p.stop()


def logged_in(port: int, user: bytes, password: bytes) -> socket.socket:
    s = socket.create_connection((harness.LOOPBACK, port), timeout=10)
    assert ask(s, b"USERNAME " + user) == b"OK\n"
    assert ask(s, b"PASSWORD " + password) == b"OK\n"
    return s


# Per user: requests whose replies must equal upsd's, in order, on one
# connection. The tracking ids differ (each server makes its own), so a
# reply "OK TRACKING <id>" is compared by its form.
COMMANDS_SAME_AS_UPSD = {
    (b"admin", b"adminpass"): [
        b"INSTCMD", b"INSTCMD ups1", b"INSTCMD nosuch load.off", b"INSTCMD ups1 bogus.cmd",
        b"INSTCMD ups1 load.off", b"instcmd ups1 load.off extra",
        b"SET", b"SET FOO", b"SET VAR ups1 ups.mfr", b"SET VAR nosuch x y",
        b"SET VAR ups1 nosuch.var 1", b'SET VAR ups1 battery.charge "80"',
        b"GET TRACKING", b"GET TRACKING 123e4567-e89b-12d3-a456-426614174000",
        b"SET TRACKING", b"SET TRACKING yes", b"SET TRACKING on", b"GET TRACKING",
        b"INSTCMD ups1 load.off", b"SET VAR ups1 battery.charge 70", b"INSTCMD ups1 bogus.cmd",
        b"GET TRACKING not-an-id", b"SET TRACKING OFF", b"GET TRACKING",
    ],
    (b"monuser", b"secret"): [
        b"INSTCMD ups1 load.off", b"INSTCMD ups1 bogus.cmd", b"SET VAR ups1 battery.charge 5",
        b"SET VAR ups1 nosuch y", b"INSTCMD nosuch load.off", b"SET TRACKING ON",
        b"GET TRACKING",
    ],
}


def comparable(reply: bytes) -> bytes:
    if reply.startswith(b"OK TRACKING "):
        return b"OK TRACKING <id>\n"
    return reply


@pytest.mark.parametrize("user", list(COMMANDS_SAME_AS_UPSD), ids=lambda u: u[0].decode())
def test_commands_answer_as_upsd(commanding_gateway, upsd_sim, user):
    port, _ = commanding_gateway
    with logged_in(upsd_sim.port, *user) as direct, logged_in(port, *user) as through:
        differ = []
        for request in COMMANDS_SAME_AS_UPSD[user]:
            want, got = ask(direct, request), ask(through, request)
            if comparable(want) != comparable(got):
                differ.append((request, want, got))
    assert differ == []


def test_tracked_setting_is_followed_through_the_unit_server(commanding_gateway, upsd_sim):
    port, _ = commanding_gateway

    def outcome(server_port: int) -> bytes:
        with logged_in(server_port, b"admin", b"adminpass") as s:
            assert ask(s, b"SET TRACKING ON") == b"OK\n"
            reply = ask(s, b"SET VAR ups2 battery.charge 90")
            assert reply.startswith(b"OK TRACKING "), reply
            request = b"GET TRACKING " + reply.split()[2]
            # PENDING until the driver has applied it.
            return harness.wait_until("the setting's outcome",
                                      lambda: (r := ask(s, request)) != b"PENDING\n" and r,
                                      timeout=20)

    assert outcome(port) == outcome(upsd_sim.port) == b"SUCCESS\n"


def test_changes_are_refused_for_virtual_entries_and_logged(commanding_gateway):
    port, p = commanding_gateway
    with logged_in(port, b"admin", b"adminpass") as s:
        assert ask(s, b"INSTCMD rack load.off") == b"ERR CMD-NOT-SUPPORTED\n"
        assert ask(s, b"SET VAR rack battery.charge 5") == b"ERR READONLY\n"
        assert ask(s, b"SET VAR rack nosuch 5") == b"ERR VAR-NOT-SUPPORTED\n"
        assert ask(s, b'SET VAR ups3 device.location "secret-value"') == b"OK\n"
    p.wait_for_line(r"NUT Emulator: SET VAR device\.location on ups3 by admin from "
                    r"127\.0\.0\.1:\d+: OK", timeout=10)
    p.wait_for_line(r"NUT Emulator: INSTCMD load\.off on rack by admin from .*: "
                    r"ERR CMD-NOT-SUPPORTED", timeout=10)
    assert "secret-value" not in p.stdout + p.stderr


def test_upscmd_and_upsrw_through_the_gateway(commanding_gateway, upsd_sim):
    port, _ = commanding_gateway

    def run(address: str, tool: str, user: str, password: str):
        argv = [tool, "-u", user, "-p", password]
        argv += [f"ups3@{address}", "load.off"] if tool == "upscmd" else \
            ["-s", "battery.charge=55", f"ups3@{address}"]
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=20)
        return r.returncode, r.stdout, r.stderr

    outcomes = {}
    for tool in ("upscmd", "upsrw"):
        for user, password in (("admin", "adminpass"), ("monuser", "secret")):
            through = run(f"127.0.0.1:{port}", tool, user, password)
            assert through == run(upsd_sim.address, tool, user, password), (tool, user)
            outcomes[tool, user] = through
    assert outcomes["upscmd", "admin"][0] == outcomes["upsrw", "admin"][0] == 0
    assert "ACCESS-DENIED" in outcomes["upscmd", "monuser"][2]
    assert "ACCESS-DENIED" in outcomes["upsrw", "monuser"][2]


def test_pynut_write_api(commanding_gateway):
    PyNUT = pytest.importorskip("PyNUT", reason="python3-nut (PyNUT) not installed")
    port, _ = commanding_gateway
    admin = PyNUT.PyNUTClient(host="127.0.0.1", port=port, login="admin",
                              password="adminpass", timeout=10)
    assert admin.RunUPSCommand("ups3", "load.off")
    assert admin.SetRWVar("ups3", "battery.charge", "61")
    viewer = PyNUT.PyNUTClient(host="127.0.0.1", port=port, login="monuser",
                               password="secret", timeout=10)
    with pytest.raises(PyNUT.PyNUTError):
        viewer.RunUPSCommand("ups3", "load.off")


def test_list_client_shows_the_clients_logged_in_as_upsd_does(commanding_gateway, upsd_sim):
    port, _ = commanding_gateway

    def upstream_logins(count: int) -> None:
        with logged_in(upsd_sim.port, b"admin", b"adminpass") as asker:
            want = b"NUMLOGINS ups2 %d\n" % count
            harness.wait_until(f"{count} LOGIN(s) on ups2 at upsd",
                               lambda: ask(asker, b"GET NUMLOGINS ups2") == want, timeout=20)

    def clients_while_logged_in(server_port: int, on_login=lambda: None) -> list[bytes]:
        with logged_in(server_port, b"monuser", b"secret") as watcher, \
             logged_in(server_port, b"admin", b"adminpass") as asker:
            before = ask(asker, b"LIST CLIENT ups2")
            assert ask(watcher, b"LOGIN ups2") == b"OK\n"
            on_login()
            during = ask(asker, b"LIST CLIENT ups2")
            assert ask(watcher, b"LOGOUT") == b"OK Goodbye\n"
            after = harness.wait_until("the logout", lambda: (r := ask(asker, b"LIST CLIENT ups2"))
                                       != during and r, timeout=10)
            return [before, during, after]

    # The gateway holds a LOGIN of its own at upsd while its client is logged
    # in, and lets it go after the client's LOGOUT; the gateway lists its own
    # clients.
    through = clients_while_logged_in(port, on_login=lambda: upstream_logins(1))
    assert through[1] == b"BEGIN LIST CLIENT ups2\nCLIENT ups2 127.0.0.1\nEND LIST CLIENT ups2\n"
    upstream_logins(0)
    assert through == clients_while_logged_in(upsd_sim.port)


NODE_WRITE_SCRIPT = r"""
const Nut = require(process.argv[2]);
const nut = new Nut(Number(process.argv[3]), '127.0.0.1');
const out = {};
const fail = (e) => { console.error(String(e)); process.exit(1); };
nut.on('error', fail);
setTimeout(() => fail('timed out'), 15000).unref();
const calls = [
  ['user', (k) => nut.SetUsername(process.argv[4], k)],
  ['password', (k) => nut.SetPassword(process.argv[5], k)],
  ['instcmd', (k) => nut.RunUPSCommand('ups3', 'load.off', k)],
  ['setvar', (k) => nut.SetRWVar('ups3', 'battery.charge', '64', k)],
];
const next = (i) => {
  if (i === calls.length) { console.log(JSON.stringify(out)); nut.close(); return; }
  // node-nut calls back with the error text (null: OK), and after an ERR
  // once more with null: the first call is the answer.
  let answered = false;
  calls[i][1]((error) => {
    if (answered) return;
    answered = true;
    out[calls[i][0]] = error;
    setImmediate(() => next(i + 1));
  });
};
nut.on('ready', () => next(0));
nut.start();
"""


@pytest.mark.parametrize("user", list(COMMANDS_SAME_AS_UPSD), ids=lambda u: u[0].decode())
def test_node_nut_write_api(commanding_gateway, upsd_sim, node_nut, user):
    port, _ = commanding_gateway
    module = harness.NODE_DIR / "node_modules" / "node-nut"

    def write(server_port: int) -> dict:
        script = (NODE_WRITE_SCRIPT.replace("process.argv[2]", json.dumps(str(module)))
                  .replace("process.argv[3]", str(server_port))
                  .replace("process.argv[4]", json.dumps(user[0].decode()))
                  .replace("process.argv[5]", json.dumps(user[1].decode())))
        res = node_nut(script)
        assert res.returncode == 0, res.stderr
        return json.loads(res.stdout)

    through = write(port)
    assert through == write(upsd_sim.port)
    assert (through["instcmd"] is None) == (user[0] == b"admin"), through


# Login sequences, each on a new connection: the replies must be upsd's. The
# words are taken once per connection, in either order, so a connection never
# changes users (a secondary that knows the primary's password stays one).
LOGIN_SEQUENCES = [
    [b"USERNAME monuser", b"USERNAME monuser"],
    [b"USERNAME", b"USERNAME a b", b"USERNAME monuser", b"USERNAME x y", b"USERNAME admin"],
    [b"PASSWORD", b"PASSWORD x", b"PASSWORD y", b"PASSWORD", b"PASSWORD a b"],
    [b"PASSWORD secret", b"USERNAME monuser", b"LOGIN ups1"],
    [b"LOGIN ups1", b"USERNAME monuser", b"LOGIN ups1", b"PASSWORD secret", b"LOGIN ups1"],
    [b"USERNAME monuser", b"PASSWORD secret", b"LOGIN ups1", b"LOGIN ups1", b"USERNAME admin",
     b"PASSWORD adminpass", b"PRIMARY ups1", b"LOGIN ups2"],
    [b"USERNAME monuser", b"PASSWORD wrong", b"LOGIN ups1", b"PASSWORD secret", b"LOGIN ups1"],
    [b"USERNAME nosuch", b"PASSWORD x", b"LOGIN ups1", b"USERNAME monuser", b"LOGIN ups1"],
    [b"username admin", b"Username monuser", b"password adminpass", b"PASSWORD secret",
     b"login ups1", b"PRIMARY ups1", b"GET VAR ups1 ups.mfr"],
    [b"USERNAME admin", b"PASSWORD adminpass", b"LOGIN", b"LOGIN ups1 x", b"LOGIN nosuch",
     b"LOGIN ups1", b"LOGIN ups2", b"LOGIN ups1"],
]


@pytest.mark.parametrize("requests", LOGIN_SEQUENCES, ids=lambda r: " | ".join(
    x.decode() for x in r))
def test_logins_are_kept_as_upsd_keeps_them(commanding_gateway, upsd_sim, requests):
    port, _ = commanding_gateway
    with socket.create_connection((harness.LOOPBACK, upsd_sim.port), timeout=10) as direct, \
         socket.create_connection((harness.LOOPBACK, port), timeout=10) as through:
        want = [ask(direct, r) for r in requests]
        got = [ask(through, r) for r in requests]
    assert got == want
