"""The NUT server emulator against real NUT clients.

volthaven runs against Debian's upsd (the simulated units of scripts/sim) and
a scripted NUT server, with an emulator and virtual UPS entries. upsc, PyNUT,
node-nut and upsmon then talk to the emulator, and what they show is compared
with what upsc shows for the same device straight from upsd.
"""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import harness
from harness import FakeNutServer, VolthavenProcess, nut_exchange, nut_quote

STATIC_UNITS = ("ups1", "ups2", "ups3")  # seq1 changes every 5 s

# Devices of the scripted server, tagged "lab": fb is the weaker one and on
# battery; its model holds the characters that need escaping.
LAB = {
    "fa": {"ups.status": "OL", "battery.charge": "90", "battery.runtime": "3000",
           "device.model": "Fa 1000", "ups.load": "12"},
    "fb": {"ups.status": "OB DISCHRG", "battery.charge": "35", "battery.runtime": "700",
           "device.model": 'Model "X" \\ #1', "ups.firmware": "1.2.3"},
}

VIRTUAL = [
    {"name": "rack", "tag": "ups2", "description": "Rack 1 (virtual)"},
    {"name": "site", "tag": "site"},
    {"name": "lab", "tag": "lab"},
    {"name": "lab_strict", "tag": "lab", "strict": True},
    {"name": "labseq", "tag": "seq1"},
]

_DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def json_number_form(text: str) -> str:
    """What a virtual UPS makes of an upstream value: numbers in the JSON
    number form (shortest round trip, integral values with ".0")."""
    if _DECIMAL.fullmatch(text):
        f = float(text)
        if math.isfinite(f):
            return repr(f)
    return text


def run_upsc(*argv: str, timeout: float = 10.0) -> subprocess.CompletedProcess:
    return subprocess.run(["upsc", *argv], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)


def upsc_vars(target: str) -> dict[str, str]:
    res = run_upsc(target)
    assert res.returncode == 0, f"upsc {target}: {res.stderr}"
    out = {}
    for line in res.stdout.splitlines():
        key, _, value = line.partition(": ")
        out[key] = value
    return out


def start_service(workdir: Path, upsd, fake, emulator: dict) -> tuple[VolthavenProcess, int]:
    http_port = harness.free_port()
    emu_port = harness.free_port()
    p = VolthavenProcess(workdir)
    p.start({
        # A short poll interval keeps the cache time to live at 3 s, so the
        # emulator follows seq1's power cut closely.
        "server": {"port": http_port, "poll_interval": 1},
        "nut_servers": [upsd.server_config(tags=["site"]),
                        {"host": fake.host, "port": fake.port, "tags": ["lab"]}],
        "emulator": {"port": emu_port, **emulator},
    })
    try:
        p.wait_for_line(rf"Starting NUT Emulator on 0\.0\.0\.0:{emu_port}", timeout=20)
        p.wait_port(emu_port)
    except BaseException:
        p.stop()
        raise
    return p, emu_port


@pytest.fixture(scope="module")
def lab_server():
    srv = FakeNutServer(LAB, descriptions={"fa": "Lab A", "fb": "Lab B"}).start()
    yield srv
    srv.stop()


@pytest.fixture(scope="module")
def emu(volthaven_bin, upsd_sim, lab_server, tmp_path_factory):
    """volthaven with an open emulator (no credentials); yields its port."""
    p, port = start_service(tmp_path_factory.mktemp("emu"), upsd_sim, lab_server,
                            {"virtual_ups": VIRTUAL})
    yield port
    p.stop()


@pytest.fixture(scope="module")
def emu_auth(volthaven_bin, upsd_sim, lab_server, tmp_path_factory):
    """volthaven whose emulator wants monuser / secret; yields its port."""
    p, port = start_service(tmp_path_factory.mktemp("emu_auth"), upsd_sim, lab_server,
                            {"virtual_ups": VIRTUAL, "username": "monuser",
                             "password": "secret"})
    yield port
    p.stop()


def addr(port: int) -> str:
    return f"127.0.0.1:{port}"


# --------------------------------------------------------------------------
# upsc


def test_upsc_lists_virtual_entries_then_devices(emu):
    res = run_upsc("-l", addr(emu))
    assert res.returncode == 0, res.stderr
    names = res.stdout.split()
    virtual = [v["name"] for v in VIRTUAL]
    assert names[:len(virtual)] == virtual
    assert sorted(names[len(virtual):]) == sorted(["ups1", "ups2", "ups3", "seq1", "fa", "fb"])


@pytest.mark.parametrize("unit", STATIC_UNITS)
def test_upsc_real_device_matches_upsd(emu, upsd_sim, unit):
    direct = run_upsc(f"{unit}@{upsd_sim.address}")
    through = run_upsc(f"{unit}@{addr(emu)}")
    assert through.returncode == 0, through.stderr
    assert through.stdout == direct.stdout
    # One variable, and the awkward characters of ups3's location.
    for var in ("battery.charge", "ups.status", "device.location"):
        d = run_upsc(f"{unit}@{upsd_sim.address}", var)
        t = run_upsc(f"{unit}@{addr(emu)}", var)
        assert (t.returncode, t.stdout, t.stderr) == (d.returncode, d.stdout, d.stderr), var
    if unit == "ups3":
        assert upsc_vars(f"ups3@{addr(emu)}")["device.location"] == 'Rack "B" \\ shelf #2'


def test_upsc_errors_match_upsd(emu, upsd_sim):
    for target in (["nosuch"], ["ups1", "no.such.var"]):
        d = run_upsc(f"{target[0]}@{upsd_sim.address}", *target[1:])
        t = run_upsc(f"{target[0]}@{addr(emu)}", *target[1:])
        assert t.returncode == d.returncode != 0
        assert t.stderr == d.stderr


def test_upsc_virtual_single_device(emu, upsd_sim):
    """A virtual UPS over one device: that device's variables in the JSON
    number form, plus its name under ups.id."""
    direct = upsc_vars(f"ups2@{upsd_sim.address}")
    expected = {k: json_number_form(v) for k, v in direct.items()}
    expected["ups.id"] = "ups2"
    assert upsc_vars(f"rack@{addr(emu)}") == expected
    assert run_upsc(f"rack@{addr(emu)}", "battery.charge").stdout == "98.0\n"


def test_upsc_virtual_over_tag(emu):
    """Two devices of one tag: the weaker one's variables, the chassis
    status (OL when one is online, the bad status under strict)."""
    fb = {k: json_number_form(v) for k, v in LAB["fb"].items()}
    lab = upsc_vars(f"lab@{addr(emu)}")
    assert lab == {**fb, "ups.id": "fb", "ups.status": "OL"}
    assert lab["device.model"] == 'Model "X" \\ #1'
    assert lab["ups.firmware"] == "1.2.3"
    strict = upsc_vars(f"lab_strict@{addr(emu)}")
    assert strict == {**fb, "ups.id": "fb", "ups.status": "OB DISCHRG"}


def test_upsc_virtual_over_server_tag(emu):
    # All units of upsd; ups1 and ups2 stay on line, so the chassis is ok.
    # The weakest is ups3 (64) unless seq1 is in its low-battery phase (12).
    site = upsc_vars(f"site@{addr(emu)}")
    assert site["ups.status"] == "OL"
    assert (site["ups.id"], site["battery.charge"]) in {("ups3", "64.0"), ("seq1", "12.0")}


# --------------------------------------------------------------------------
# PyNUT (Debian's python3-nut)


def _pynut():
    return pytest.importorskip("PyNUT", reason="python3-nut (PyNUT) not installed")


def test_pynut_list_and_vars(emu, upsd_sim):
    PyNUT = _pynut()
    client = PyNUT.PyNUTClient(host="127.0.0.1", port=emu, timeout=5)
    ups = client.GetUPSList()
    assert ups[b"rack"] == b"Rack 1 (virtual)"
    assert ups[b"site"] == b"Virtual UPS"
    for name in ("ups1", "ups2", "ups3", "seq1", "fa", "fb"):
        assert ups[name.encode()] == b"Real Device"

    direct = PyNUT.PyNUTClient(host="127.0.0.1", port=upsd_sim.port, timeout=5)
    for unit in STATIC_UNITS:
        # PyNUT does not unescape; both servers escape alike, so even ups3's
        # location (cut by PyNUT at the first escaped quote) reads the same.
        assert client.GetUPSVars(unit) == direct.GetUPSVars(unit), unit
    lab = client.GetUPSVars("lab")
    assert lab[b"ups.status"] == b"OL" and lab[b"battery.charge"] == b"35.0"


def test_pynut_login(emu_auth):
    PyNUT = _pynut()
    anonymous = PyNUT.PyNUTClient(host="127.0.0.1", port=emu_auth, timeout=5)
    with pytest.raises(PyNUT.PyNUTError, match="ACCESS-DENIED"):
        anonymous.GetUPSList()
    with pytest.raises(PyNUT.PyNUTError):
        PyNUT.PyNUTClient(host="127.0.0.1", port=emu_auth, login="monuser", password="wrong",
                          timeout=5).GetUPSList()
    client = PyNUT.PyNUTClient(host="127.0.0.1", port=emu_auth, login="monuser",
                               password="secret", timeout=5)
    assert client.GetUPSVars("lab_strict")[b"ups.status"] == b"OB DISCHRG"


def test_upsc_without_login_is_denied(emu_auth):
    res = run_upsc("-l", addr(emu_auth))
    assert res.returncode != 0
    assert "Access denied" in res.stderr


# --------------------------------------------------------------------------
# node-nut (npm), which parses a reply only when its buffer ends in a line feed

NODE_DIR = harness.SOURCE_DIR / "tests" / "e2e" / "node"

NODE_SCRIPT = r"""
const Nut = require(process.argv[2]);
const port = Number(process.argv[3]);
const units = process.argv.slice(4);
const nut = new Nut(port, '127.0.0.1');
const out = {};
const fail = (e) => { console.error(String(e)); process.exit(1); };
nut.on('error', fail);
setTimeout(() => fail('timed out'), 10000).unref();
nut.on('ready', () => {
  nut.GetUPSList((list, err) => {
    if (err) fail(err);
    out.list = Object.assign({}, list);
    const next = (i) => {
      if (i === units.length) {
        console.log(JSON.stringify(out));
        nut.close();
        return;
      }
      nut.GetUPSVars(units[i], (vars, err) => {
        if (err) fail(err);
        out[units[i]] = Object.assign({}, vars);
        next(i + 1);
      });
    };
    next(0);
  });
});
nut.start();
"""


def test_node_nut(emu, upsd_sim, tmp_path):
    module = NODE_DIR / "node_modules" / "node-nut"
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None or not (module / "package.json").exists():
        pytest.skip("node or the npm package node-nut is missing (scripts/setup.sh --with-node)")
    script = tmp_path / "nut_dump.js"
    script.write_text(NODE_SCRIPT)
    units = [*STATIC_UNITS, "lab", "rack"]
    res = subprocess.run([node, str(script), str(module), str(emu), *units],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert res.returncode == 0, res.stderr
    got = json.loads(res.stdout)

    assert got["list"]["rack"] == "Rack 1 (virtual)"
    assert got["list"]["ups1"] == "Real Device"
    # node-nut keeps values as sent: escaped exactly as upsd escapes them.
    for unit in STATIC_UNITS:
        direct = upsc_vars(f"{unit}@{upsd_sim.address}")
        assert got[unit] == {k: nut_quote(v)[1:-1] for k, v in direct.items()}, unit
    assert got["lab"]["device.model"] == 'Model \\"X\\" \\\\ \\#1'
    assert got["rack"]["battery.charge"] == "98.0"


# --------------------------------------------------------------------------
# Raw protocol details that the clients above do not show


def test_raw_replies(emu):
    lines = nut_exchange(emu, ["VER", "NETVER", "STARTTLS", "REQ ups.status@lab",
                               "LISTVARS nosuch", "LOGOUT"])
    assert lines == ["Network UPS Tools volthaven 0.1.0", "1.3",
                     "ERR FEATURE-NOT-CONFIGURED", 'VAR lab ups.status "OL"', "ERR UNKNOWN-UPS",
                     "OK Goodbye"]


# --------------------------------------------------------------------------
# upsmon


# The binary itself: /usr/sbin/upsmon is a wrapper that reads /etc/nut/nut.conf.
UPSMON = harness.NUT_LIB / "upsmon"


UPSMON_PIDFILE = Path("/run/nut/upsmon.pid")


def _live_pid(pidfile: Path):
    try:
        pid = int(pidfile.read_text().strip())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def _environ_has(pid: int, entry: str) -> bool:
    try:
        return entry.encode() in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return False


def _terminate(pid: int, popen=None) -> None:
    """SIGTERM, then SIGKILL after 10 s; waits until the process is gone."""
    if popen is not None:
        if popen.poll() is None:
            popen.terminate()
            try:
                popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                popen.kill()
                popen.wait(timeout=10)
        return
    for sig, wait in ((signal.SIGTERM, 10.0), (signal.SIGKILL, 5.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


def test_upsmon_follows_virtual_ups_through_power_cut(emu_auth, tmp_path):
    """upsmon (secondary) logs in (LOGIN on the virtual UPS, the configured
    pair acting as a primary user), keeps polling ups.status of a virtual
    UPS over seq1, and reports the power cut."""
    if not UPSMON.exists():
        pytest.skip("upsmon not installed (package nut-client)")
    if os.geteuid() != 0:
        pytest.skip("upsmon needs root to write /run/nut")
    with harness.upsmon_turn():
        _upsmon_power_cut(emu_auth, tmp_path)


def _upsmon_power_cut(emu_auth, tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir()
    events = tmp_path / "events"
    notify = tmp_path / "notify.sh"
    notify.write_text(f'#!/bin/sh\necho "$NOTIFYTYPE $*" >> {events}\n')
    notify.chmod(0o755)
    (conf / "upsmon.conf").write_text(
        f"MONITOR labseq@127.0.0.1:{emu_auth} 1 monuser secret secondary\n"
        "MINSUPPLIES 1\n"
        "RUN_AS_USER root\n"
        'SHUTDOWNCMD "/bin/true"\n'
        f"NOTIFYCMD {notify}\n"
        "POLLFREQ 1\nPOLLFREQALERT 1\nDEADTIME 30\n"
        f"POWERDOWNFLAG {tmp_path / 'killpower'}\n"
        "NOTIFYFLAG ONLINE EXEC\nNOTIFYFLAG ONBATT EXEC\nNOTIFYFLAG LOWBATT EXEC\n"
        "NOTIFYFLAG COMMBAD EXEC\nNOTIFYFLAG NOCOMM EXEC\n")
    (conf / "upsmon.conf").chmod(0o600)
    env = {**os.environ, "NUT_CONFPATH": str(conf), "NUT_STATEPATH": str(tmp_path),
           "NUT_ALTPIDPATH": str(tmp_path)}
    log = open(tmp_path / "upsmon.log", "w")
    # -F: stays in the foreground (its unprivileged child exits with it).
    proc = subprocess.Popen([str(UPSMON), "-F", "-D", "-u", "root"], env=env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        # seq1 is 5 s on line, 5 s on battery, 5 s low; with the 3 s cache
        # the emulator shows the battery phase well within one cycle or two.
        deadline = time.monotonic() + 40
        seen = ""
        while time.monotonic() < deadline and "ONBATT" not in seen:
            time.sleep(0.5)
            seen = events.read_text() if events.exists() else ""
            if proc.poll() is not None:
                break
        output = (tmp_path / "upsmon.log").read_text(errors="replace")
        assert "ONBATT" in seen, f"events: {seen!r}\nupsmon output:\n{output[-3000:]}"
        assert "COMMBAD" not in seen and "NOCOMM" not in seen, seen
        assert f"Logged into UPS labseq@127.0.0.1:{emu_auth}" in output, output[-3000:]
        assert "Login on UPS" not in output, output[-3000:]
    finally:
        # The monitoring loop runs in a child process, whose pid upsmon writes
        # to its pid file: end that one too, by pid, once it is known to be
        # ours (its environment names our configuration directory).
        child = _live_pid(UPSMON_PIDFILE)
        for p in (proc.pid, child):
            if p is not None and (p == proc.pid or _environ_has(p, f"NUT_CONFPATH={conf}")):
                _terminate(p, proc if p == proc.pid else None)
        if child is not None and _live_pid(UPSMON_PIDFILE) is None:
            UPSMON_PIDFILE.unlink(missing_ok=True)
        log.close()
