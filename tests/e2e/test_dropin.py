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
