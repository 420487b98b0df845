"""A real upsmon watching virtual UPS entries, and the emulator's connection cap.

Two units of a scripted NUT server (tag "lab") stand behind the virtual UPS
entries "rack" (any unit on line keeps it fed) and "rack_strict" (every unit
must be). Debian's upsmon watches one of them with its own configuration in
a temporary directory; its NOTIFYCMD and SHUTDOWNCMD only append a line to a
file. The tests change what the units report and check what upsmon does.
"""

from __future__ import annotations

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Optional

import pytest

import harness
import tls_pki
from harness import LOOPBACK, http_get

UPSMON = harness.NUT_LIB / "upsmon"
USER, PASSWORD = "monuser", "secret"

UNIT = {"battery.charge": "90", "battery.runtime": "1800", "device.model": "Lab 1500"}


def units(status_a: str, status_b: str) -> dict:
    return {"a": {**UNIT, "ups.status": status_a},
            "b": {**UNIT, "ups.status": status_b, "battery.charge": "40"}}


def fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def clients_on(pid: int, port: int) -> int:
    """Client connections the process holds on its listening `port`: a count
    of descriptors would also see HTTP and upstream sockets come and go."""
    return sum(1 for local, _, state in harness.tcp_sockets(pid)
               if local == port and state != "LISTEN")


# --------------------------------------------------------------------------
# The service over the scripted units


class Chassis:
    """volthaven over a scripted NUT server with units a and b, its emulator
    logging every request it receives (that is how polls are counted)."""

    def __init__(self, volthaven, fake_nut, free_tcp_port, statuses, server=None, **emulator):
        self.srv = fake_nut(units(*statuses))
        self.http_port, self.emu_port = free_tcp_port(), free_tcp_port()
        self.proc = volthaven({
            # Passive, poll_interval 0: cached values live 2 s, so a change at
            # the units shows through within about two upsmon polls.
            "server": {"port": self.http_port, "mode": "passive", "poll_interval": 0,
                       **(server or {})},
            "nut_servers": [{"host": LOOPBACK, "port": self.srv.port, "tags": ["lab"]}],
            "emulator": {"port": self.emu_port, "username": USER, "password": PASSWORD,
                         "virtual_ups": [{"name": "rack", "tag": "lab"},
                                         {"name": "rack_strict", "tag": "lab", "strict": True}],
                         **emulator},
        }, env={"SPDLOG_LEVEL": "info,volthaven::nut_server=debug"})
        self.proc.wait_for_line(r"Discovery complete\. Found 2 devices\.", timeout=20)
        self.proc.wait_http(self.http_port)
        self.proc.wait_port(self.emu_port)

    def set_status(self, unit: str, status: str) -> None:
        self.srv.set_var(unit, "ups.status", status)

    def polls(self, ups: str) -> int:
        """How many times a client has asked the emulator for ups.status of `ups`."""
        rx = re.compile(rf"NUT Received: GET VAR {re.escape(ups)} ups\.status$")
        return sum(1 for line in self.proc.stdout.splitlines() if rx.search(line))

    def wait_polls(self, ups: str, count: int, timeout: float = 60.0) -> None:
        deadline = time.monotonic() + timeout
        while self.polls(ups) < count:
            assert time.monotonic() < deadline, \
                f"{count} polls of {ups} not seen within {timeout}s\n{self.proc.describe()}"
            time.sleep(0.1)

    def emulator_status(self, ups: str) -> str:
        lines = harness.nut_exchange(self.emu_port, [f"USERNAME {USER}", f"PASSWORD {PASSWORD}",
                                                     f"GET VAR {ups} ups.status"], until="VAR ")
        assert lines[-1].startswith(f"VAR {ups} ups.status "), lines
        return lines[-1].split(" ", 3)[3].strip('"')


@pytest.fixture
def chassis(volthaven, fake_nut, free_tcp_port):
    return lambda *statuses, **emulator: Chassis(volthaven, fake_nut, free_tcp_port, statuses,
                                                  **emulator)


# --------------------------------------------------------------------------
# upsmon


class Upsmon:
    """One upsmon run in its own directory. Its notifications and shutdown
    requests land in files, each line with the time it was written; it never
    runs a real shutdown command. `private` runs it in a mount namespace of
    its own with a private /run/nut, so that several can run at once."""

    EVENTS = ("ONLINE", "ONBATT", "LOWBATT", "FSD", "COMMOK", "COMMBAD", "SHUTDOWN", "NOCOMM")

    def __init__(self, tmp_path: Path, ups: str, port: int, role: str, time_limit: int = 120,
                 extra: str = "", *, name: str = "upsmon", user: str = USER,
                 password: str = PASSWORD, private: bool = False,
                 settings: Optional[dict] = None, single_process: bool = False):
        self.dir = tmp_path / name
        # One process (-p) runs SHUTDOWNCMD before it logs out; with the
        # privileged parent the two race (the child logs out as it exits and
        # the parent runs the command), so the command's time may come after
        # a primary has counted the logout.
        self.single_process = single_process
        self.dir.mkdir()
        self.events_path = self.dir / "events"
        self.shutdown_path = self.dir / "shutdown"
        self.output_path = self.dir / "output"
        self.private = private
        notify = self.dir / "notify.sh"
        notify.write_text(f'#!/bin/sh\necho "$NOTIFYTYPE $* @$(date +%s.%N)" >> '
                          f'{self.events_path}\n')
        shutdown = self.dir / "shutdown.sh"
        shutdown.write_text(f'#!/bin/sh\necho "SHUTDOWNCMD ran @$(date +%s.%N)" >> '
                            f'{self.shutdown_path}\n')
        for script in (notify, shutdown):
            script.chmod(0o755)
        conf_settings = {"POLLFREQ": 1, "POLLFREQALERT": 1, "DEADTIME": 15, "FINALDELAY": 0,
                         "HOSTSYNC": 2, **(settings or {})}
        conf = self.dir / "upsmon.conf"
        conf.write_text(
            f"MONITOR {ups}@127.0.0.1:{port} 1 {user} {password} {role}\n"
            "MINSUPPLIES 1\n"
            f'SHUTDOWNCMD "{shutdown}"\n'
            f"NOTIFYCMD {notify}\n"
            + "".join(f"NOTIFYFLAG {e} SYSLOG+EXEC\n" for e in self.EVENTS)
            + "".join(f"{k} {v}\n" for k, v in conf_settings.items() if v is not None)
            + "RUN_AS_USER root\n"
            f"POWERDOWNFLAG {self.dir / 'killpower'}\n" + extra)
        conf.chmod(0o600)
        self.time_limit = time_limit
        self.proc: Optional[subprocess.Popen] = None

    def env(self) -> dict:
        return {**os.environ, "NUT_CONFPATH": str(self.dir), "NUT_STATEPATH": str(self.dir),
                "NUT_ALTPIDPATH": str(self.dir)}

    def start(self) -> "Upsmon":
        argv = ["timeout", "-s", "TERM", str(self.time_limit), str(UPSMON), "-F", "-D",
                *(["-p"] if self.single_process else ["-u", "root"])]
        if self.private:
            harness.UPSMON_PIDFILE.parent.mkdir(parents=True, exist_ok=True)
            argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    'mount -t tmpfs tmpfs /run/nut && exec "$@"', "sh", *argv]
        with open(self.output_path, "w") as out:
            self.proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)
        return self

    def command(self, cmd: str) -> None:
        """`upsmon -c <cmd>` to this upsmon (in its namespace when private)."""
        argv = [str(UPSMON), "-c", cmd]
        if self.private:
            argv = ["nsenter", "-t", str(self.proc.pid), "-m", *argv]
        subprocess.run(argv, env=self.env(), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=10, check=True)

    def stop(self) -> None:
        """Ends timeout, upsmon and its monitoring child; removes the pid file."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()  # timeout passes it on to upsmon's process group
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.private:
            # Its pid file went with its namespace: end what is left of this
            # run by the configuration directory in its environment.
            deadline = time.monotonic() + 10
            while (left := _processes_with(f"NUT_CONFPATH={self.dir}", "upsmon")) and \
                    time.monotonic() < deadline:
                for pid in left:
                    try:
                        os.kill(pid, 9)
                    except OSError:
                        pass
                time.sleep(0.05)
            return
        # The monitoring child (the pid in the pid file) may still be on its
        # way out; end it if it is ours.
        deadline = time.monotonic() + 10
        while (child := harness.live_pid(harness.UPSMON_PIDFILE)) is not None and \
                time.monotonic() < deadline:
            if _environ_has(child, f"NUT_CONFPATH={self.dir}"):
                os.kill(child, 9)
            time.sleep(0.05)
        if harness.live_pid(harness.UPSMON_PIDFILE) is None:
            harness.UPSMON_PIDFILE.unlink(missing_ok=True)

    @property
    def events(self) -> list[str]:
        return _lines(self.events_path)

    def event_types(self) -> list[str]:
        return [line.split(" ", 1)[0] for line in self.events]

    def event_time(self, kind: str) -> Optional[float]:
        """When the first `kind` notification (or "SHUTDOWNCMD") was written."""
        lines = _lines(self.shutdown_path) if kind == "SHUTDOWNCMD" else \
            [e for e in self.events if e.split(" ", 1)[0] == kind]
        return float(lines[0].rsplit("@", 1)[1]) if lines else None

    @property
    def shutdowns(self) -> int:
        return len(_lines(self.shutdown_path))

    @property
    def output(self) -> str:
        return self.output_path.read_text(errors="replace") if self.output_path.exists() else ""

    def describe(self) -> str:
        return f"events: {self.events!r}\n--- upsmon output (tail) ---\n{self.output[-3000:]}"

    def wait_for(self, what, timeout: float = 60.0) -> None:
        deadline = time.monotonic() + timeout
        while not what():
            assert time.monotonic() < deadline, f"upsmon: not seen within {timeout}s\n" \
                                                f"{self.describe()}"
            time.sleep(0.1)

    def show(self, scenario: str) -> None:
        print(f"\n[{scenario}] upsmon notifications:")
        for line in self.events:
            print(f"  {line}")
        print(f"  SHUTDOWNCMD runs: {self.shutdowns}")


def _processes_with(entry: str, comm: str) -> list[int]:
    """Pids of the `comm` processes whose environment holds `entry`."""
    found = []
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                if (d / "comm").read_text().strip() == comm and _environ_has(int(d.name), entry):
                    found.append(int(d.name))
            except OSError:
                pass
    return found


def _lines(path: Path) -> list[str]:
    return path.read_text(errors="replace").splitlines() if path.exists() else []


def _environ_has(pid: int, entry: str) -> bool:
    try:
        return entry.encode() in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return False


@pytest.fixture
def upsmon(tmp_path):
    """upsmon(ups, port, role) -> a started Upsmon; one at a time on the
    machine, stopped (pid file removed) at the end."""
    if not UPSMON.exists():
        pytest.skip("upsmon not installed (package nut-client)")
    if os.geteuid() != 0:
        pytest.skip("upsmon needs root to write /run/nut")
    started: list[Upsmon] = []
    with harness.upsmon_turn():
        def make(ups: str, port: int, role: str, extra: str = "", **kw) -> Upsmon:
            m = Upsmon(tmp_path, ups, port, role, extra=extra, **kw)
            started.append(m)
            return m.start()
        try:
            yield make
        finally:
            for m in started:
                m.stop()


def test_critical_on_first_sight_shuts_down(chassis, upsmon):
    """Both units on battery, the second one low: the chassis is critical and a
    primary upsmon that sees it first in that state shuts down (it used to
    read a bare LB and raise only LOWBATT)."""
    c = chassis("OB DISCHRG", "OB DISCHRG LB")
    assert http_get(c.http_port, "/api/health?tag=lab").json()["status"] == "critical"
    assert c.emulator_status("rack") == "OB DISCHRG LB"
    m = upsmon("rack", c.emu_port, "primary")
    # NOTIFYCMD runs in a process of its own: its line may come after SHUTDOWNCMD's.
    m.wait_for(lambda: m.shutdowns >= 1 and "SHUTDOWN" in m.event_types())
    m.show("critical on first sight, primary")


def test_fsd_on_a_unit_of_a_strict_virtual_ups(chassis, upsmon):
    """A unit reporting FSD makes a secondary watching the strict virtual UPS
    shut down; before that it polls along without acting."""
    c = chassis("OL", "OL")
    m = upsmon("rack_strict", c.emu_port, "secondary")
    start = c.polls("rack_strict")
    c.wait_polls("rack_strict", start + 3)
    assert m.shutdowns == 0, m.describe()
    c.set_status("b", "FSD OL")
    m.wait_for(lambda: m.shutdowns >= 1 and "FSD" in m.event_types())
    m.show("FSD on a unit, strict, secondary")
    assert c.emulator_status("rack_strict") == "FSD OL"
    assert c.emulator_status("rack") == "OL"  # a single FSD unit does not stop "any on line"


def test_all_on_line_no_shutdown(chassis, upsmon):
    c = chassis("OL", "OL CHRG")
    m = upsmon("rack", c.emu_port, "primary")
    start = c.polls("rack")
    # Long enough for the cached values to have been fetched afresh twice.
    c.wait_polls("rack", start + 6)
    m.show("all on line, primary")
    assert m.proc.poll() is None, m.describe()
    assert m.shutdowns == 0, m.describe()
    assert not set(m.event_types()) & {"ONBATT", "LOWBATT", "FSD", "SHUTDOWN"}, m.describe()


def test_on_battery_then_back(chassis, upsmon):
    c = chassis("OL", "OL")
    m = upsmon("rack", c.emu_port, "primary")
    c.wait_polls("rack", c.polls("rack") + 2)
    c.set_status("a", "OB DISCHRG")
    c.set_status("b", "OB DISCHRG")
    m.wait_for(lambda: "ONBATT" in m.event_types())
    c.set_status("a", "OL CHRG")
    c.set_status("b", "OL CHRG")
    m.wait_for(lambda: "ONLINE" in m.event_types())
    m.show("on battery then back, primary")
    types = m.event_types()
    last_online = max(i for i, t in enumerate(types) if t == "ONLINE")
    assert types.index("ONBATT") < last_online, m.describe()
    assert m.shutdowns == 0 and "SHUTDOWN" not in types, m.describe()


# --------------------------------------------------------------------------
# Connection cap


def _connect(port: int) -> socket.socket:
    return socket.create_connection((LOOPBACK, port), timeout=10)


def _read_all(sock: socket.socket) -> bytes:
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


def _upsc(*argv: str) -> subprocess.CompletedProcess:
    return subprocess.run(["upsc", *argv], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=20)


def _served(sock: socket.socket) -> Optional[bytes]:
    """None while the server holds `sock` open without having written to it;
    otherwise everything it wrote before closing (b"" for a plain close)."""
    sock.setblocking(False)
    data = b""
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return data
            data += chunk
    except BlockingIOError:
        return None if not data else data
    except ConnectionResetError:
        return data
    finally:
        sock.settimeout(10)


def test_idle_flood_beyond_the_cap(chassis, tmp_path):
    """A flood of idle emulator clients beyond the cap (all from one address,
    whose share is the whole cap here): once the flooders have sat idle past
    the grace, each newcomer closes the one waiting longest, so a
    normal upsc is served during the flood; HTTP answers throughout, the
    emulator never holds more than the cap, a few log lines cover the lot, and
    every descriptor comes back. The service starts with a low soft descriptor
    limit and raises it to the hard one."""
    if not shutil.which("upsc"):
        pytest.skip("upsc not installed (package nut-client)")
    cap, extra = 20, 60
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    low = min(hard, 512) if hard != resource.RLIM_INFINITY else 512
    resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))
    try:
        # No credentials: upsc never logs in.
        c = chassis("OL", "OL", max_connections=cap, max_connections_per_address=cap,
                    username=None, password=None)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    pid = c.proc.pid
    limits = Path(f"/proc/{pid}/limits").read_text()
    m = re.search(r"Max open files\s+(\S+)\s+(\S+)", limits)
    assert m and m.group(1) == m.group(2), limits
    if hard != resource.RLIM_INFINITY:
        assert int(m.group(1)) == hard, limits

    target = f"rack@127.0.0.1:{c.emu_port}"
    assert _upsc(target, "ups.status").stdout == "OL\n"
    # upsc has hung up, but the emulator closes its end when it reads that:
    # the baseline counts no client connection.
    deadline = time.monotonic() + 10
    while (held_now := clients_on(pid, c.emu_port)) > 0:
        assert time.monotonic() < deadline, f"{held_now} emulator connections after upsc"
        time.sleep(0.02)
    baseline = fds(pid)
    flooders: list[socket.socket] = []
    try:
        for _ in range(cap):
            flooders.append(_connect(c.emu_port))
        deadline = time.monotonic() + 10
        while (held_now := clients_on(pid, c.emu_port)) < cap:
            assert time.monotonic() < deadline, f"{held_now} emulator connections"
            # upsc's place is given back just after its socket closes: a
            # flooder that came in between was refused. Send another.
            for i, sock in enumerate(flooders):
                if sock.fileno() >= 0 and _served(sock) is not None:
                    sock.close()
                    flooders[i] = _connect(c.emu_port)
            time.sleep(0.02)
        for sock in flooders:
            sock.setblocking(True)
            sock.settimeout(10)
        started = time.monotonic()
        # Each one beyond the cap is refused, or, once a flooder has idled past
        # the grace, admitted in place of that flooder.
        for _ in range(extra):
            flooders.append(_connect(c.emu_port))
        assert http_get(c.http_port, "/ping").text == "pong"
        assert http_get(c.http_port, "/api/health?tag=lab").json()["status"] == "ok"
        # upsc gets in as soon as some flooder has idled past the grace.
        deadline = time.monotonic() + 20
        attempts = 0
        while True:
            attempts += 1
            r = _upsc(target, "ups.status")
            if r.returncode == 0:
                break
            assert time.monotonic() < deadline, r
            time.sleep(0.1)
        assert r.stdout == "OL\n"
        served_after = time.monotonic() - started
        assert http_get(c.http_port, "/ping").text == "pong"
        # Evictions close their victims on the victims' own loops, possibly
        # after upsc has hung up: wait until upsc's place is given back too,
        # which leaves one flooder fewer than the cap.
        deadline = time.monotonic() + 10
        while (held_now := clients_on(pid, c.emu_port)) > cap - 1:
            assert time.monotonic() < deadline, f"{held_now} emulator connections"
            time.sleep(0.02)
        outcomes = [_served(s) for s in flooders]
        held = outcomes.count(None)
        refused = outcomes.count(b"ERR MAX-CONNECTIONS-REACHED\n")
        evicted = outcomes.count(b"")
        assert held + refused + evicted == cap + extra, outcomes
        assert held <= cap, outcomes
        # upsc's place came from a flooder, and so did each admitted extra.
        assert evicted >= 1 and evicted == cap + extra - refused - held, outcomes
        elapsed = time.monotonic() - started
    finally:
        for s in flooders:
            s.close()
    deadline = time.monotonic() + 10
    while fds(pid) > baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    assert fds(pid) <= baseline, f"{fds(pid)} descriptors after the flood, baseline {baseline}"
    log = c.proc.stdout
    evict_lines = [line for line in log.splitlines()
                   if f"connection limit of {cap} reached; closed the connection idle longest"
                   in line]
    refuse_lines = [line for line in log.splitlines()
                    if f"connection limit of {cap} reached; refused" in line
                    or "more connections refused" in line]
    # The first of each at once, then at most one line per 10 s.
    assert 1 <= len(evict_lines) <= 2 + int(elapsed / 10), evict_lines
    assert "to admit 127.0.0.1:" in evict_lines[0], evict_lines
    assert len(refuse_lines) <= 2 + int(elapsed / 10), refuse_lines
    if refused:  # refused upsc attempts are logged too
        assert refuse_lines, refused
    assert "Error handling connection" not in log
    print(f"\n[flood] cap {cap}, {cap + extra} idle flooders: {refused} refused, {evicted} "
          f"closed for newcomers, {held} still held; upsc served after {served_after:.2f} s "
          f"({attempts} attempt(s)); {len(evict_lines)} eviction / {len(refuse_lines)} refusal "
          f"log line(s); descriptors {baseline} before, {fds(pid)} after; "
          f"limits {m.group(1)}/{m.group(2)}")


def test_low_descriptor_limit_lowers_the_cap(volthaven_bin, fake_nut, free_tcp_port, tmp_path):
    """With only 64 descriptors (hard limit) the default cap of 1024 would let
    emulator clients take them all and starve HTTP; the emulator takes at most
    half, says so at start, and HTTP keeps answering under a flood."""
    if not shutil.which("prlimit"):
        pytest.skip("prlimit not installed (package util-linux)")
    wrapper = tmp_path / "volthaven-64fds"
    wrapper.write_text(f'#!/bin/sh\nexec prlimit --nofile=64:64 -- {volthaven_bin} "$@"\n')
    wrapper.chmod(0o755)
    srv = fake_nut(units("OL", "OL"))
    http_port, emu_port = free_tcp_port(), free_tcp_port()
    p = harness.VolthavenProcess(tmp_path / "run", binary=wrapper)
    held: list[socket.socket] = []
    try:
        p.start({"server": {"port": http_port},
                 "nut_servers": [{"host": LOOPBACK, "port": srv.port, "tags": ["lab"]}],
                 "emulator": {"port": emu_port}})
        p.wait_for_line(r"NUT Emulator: max_connections 1024 does not fit the descriptor "
                        r"limit 64; accepting at most 32 connections", timeout=20)
        p.wait_http(http_port)
        p.wait_port(emu_port)
        refused = 0
        for _ in range(60):
            s = _connect(emu_port)
            s.sendall(b"VER\n")
            data = s.recv(4096)
            if data == b"ERR MAX-CONNECTIONS-REACHED\n":
                refused += 1
                s.close()
            else:
                assert data == b"Network UPS Tools volthaven 0.1.0\n", data
                held.append(s)  # admitted, and now idle
        # On a slow machine an early client may idle past the grace and be
        # closed for a later one: count the ones the emulator still holds.
        # Such a close runs on the victim's own strand: wait for it.
        deadline = time.monotonic() + 10
        while (still_held := sum(_served(s) is None for s in held)) > 32:
            assert time.monotonic() < deadline, (still_held, refused)
            time.sleep(0.02)
        for path in ("/ping", "/api/list", "/api/health?tag=lab"):
            assert http_get(http_port, path).status == 200, path
        print(f"\n[64 descriptors] {still_held} emulator clients held, {refused} refused; "
              f"HTTP answered /ping, /api/list and /api/health")
    finally:
        for s in held:
            s.close()
        p.stop()


# --------------------------------------------------------------------------
# A full connection table does not blind upsmon


class Flood:
    """Emulator clients from a thread. `idle`: about `rate` new connections a
    second that never send anything (those the emulator closed are closed
    here too, and the oldest beyond `keep`). `busy`: `count` connections that
    each ask VER every half second and reconnect when closed or refused."""

    def __init__(self, port: int):
        self.port = port
        self.stop_event = threading.Event()
        self.thread: Optional[threading.Thread] = None
        self.opened = 0
        self.turned_away = 0  # closed or refused by the emulator

    def _open(self) -> Optional[socket.socket]:
        try:
            s = socket.create_connection((LOOPBACK, self.port), timeout=2)
        except OSError:
            return None
        self.opened += 1
        return s

    @staticmethod
    def _gone(s: socket.socket) -> bool:
        s.setblocking(False)
        try:
            data = s.recv(4096)
            return data == b"" or data.startswith(b"ERR MAX-CONNECTIONS")
        except BlockingIOError:
            return False
        except OSError:
            return True

    def idle(self, rate: int = 300, keep: int = 400) -> "Flood":
        def run():
            socks: list[socket.socket] = []
            try:
                while not self.stop_event.is_set():
                    started = time.monotonic()
                    for _ in range(rate // 10):
                        if (s := self._open()) is not None:
                            socks.append(s)
                    alive = []
                    for s in socks:
                        if self._gone(s):
                            self.turned_away += 1
                            s.close()
                        else:
                            alive.append(s)
                    while len(alive) > keep:
                        alive.pop(0).close()
                    socks = alive
                    self.stop_event.wait(max(0.0, 0.1 - (time.monotonic() - started)))
            finally:
                for s in socks:
                    s.close()
        return self._start(run)

    def busy(self, count: int) -> "Flood":
        def run():
            socks: list[Optional[socket.socket]] = [None] * count
            try:
                while not self.stop_event.is_set():
                    for i, s in enumerate(socks):
                        if s is None:
                            socks[i] = s = self._open()
                            if s is None:
                                continue
                        try:
                            s.settimeout(2)
                            s.sendall(b"VER\n")
                            if not s.recv(4096).startswith(b"Network UPS Tools"):
                                raise OSError("closed or refused")
                        except OSError:
                            self.turned_away += 1
                            s.close()
                            socks[i] = None
                    self.stop_event.wait(0.5)
            finally:
                for s in socks:
                    if s is not None:
                        s.close()
        return self._start(run)

    def _start(self, run) -> "Flood":
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        return self

    def stop(self) -> None:
        self.stop_event.set()
        if self.thread is not None:
            self.thread.join(timeout=30)


@pytest.fixture
def floods():
    made: list[Flood] = []

    def make(port: int) -> Flood:
        f = Flood(port)
        made.append(f)
        return f
    yield make
    for f in made:
        f.stop()


DEFAULT_POLLS = {"POLLFREQ": 5, "POLLFREQALERT": 5}


@pytest.mark.parametrize("kind", ["idle", "busy"])
def test_default_upsmon_keeps_polling_through_a_full_table(kind, chassis, upsmon, floods):
    """upsmon at its default poll rate (every 5 s) against a table of 64 that
    a flood from its own address keeps full (the address's share is the whole
    table here): idle newcomers at about 300 a second, or 80 clients asking
    something every half second. upsmon never loses a poll (no COMMBAD), and
    the first or second poll after a power cut that starts mid-flood shuts it
    down (the second when the first still reads the cached status; none
    when the poll in flight at the cut already reads the server again)."""
    cap = 64
    c = chassis("OL", "OL", max_connections=cap, max_connections_per_address=cap)
    m = upsmon("rack", c.emu_port, "primary", settings=DEFAULT_POLLS)
    c.wait_polls("rack", c.polls("rack") + 1)
    flood = floods(c.emu_port)
    if kind == "idle":
        flood.idle()
    else:
        flood.busy(cap + 16)
    # The table is full: the emulator has closed or refused flooders.
    deadline = time.monotonic() + 60
    while flood.turned_away < 20:
        assert time.monotonic() < deadline, f"the flood never filled the table ({flood.opened})"
        time.sleep(0.1)
    c.wait_polls("rack", c.polls("rack") + 3)  # polls on under the flood
    polls_at_cut = c.polls("rack")
    cut = time.time()
    c.set_status("a", "OB DISCHRG LB")
    c.set_status("b", "OB DISCHRG LB")
    m.wait_for(lambda: m.shutdowns >= 1, timeout=60)
    delay = m.event_time("SHUTDOWNCMD") - cut
    polls_to_shutdown = c.polls("rack") - polls_at_cut
    opened, turned_away = flood.opened, flood.turned_away
    flood.stop()
    m.show(f"{kind} flood, primary at POLLFREQ 5")
    print(f"  {opened} flood connections, {turned_away} closed or refused; "
          f"SHUTDOWNCMD {delay:.1f} s after the power cut, {polls_to_shutdown} poll(s) later")
    assert not {"COMMBAD", "NOCOMM"} & set(m.event_types()), m.describe()
    assert polls_to_shutdown <= 2, m.describe()
    if kind == "idle":
        assert "closed the connection idle longest" in c.proc.stdout
    else:
        assert f"connection limit of {cap} reached; refused" in c.proc.stdout
    assert "Error handling connection" not in c.proc.stdout


# --------------------------------------------------------------------------
# upsmon over TLS, verifying the gateway's certificate


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    if shutil.which("openssl") is None or not tls_pki.nss_tools_available():
        pytest.skip("openssl or certutil/pk12util (libnss3-tools) not installed")
    return tls_pki.TestPki(tmp_path_factory.mktemp("pki"))


def _tls_emulator(pki) -> dict:
    return {"tls": {"cert_file": str(pki.server.chain), "key_file": str(pki.server.key),
                    "require_for_login": True}}


def test_upsmon_verifies_the_gateway_over_tls(chassis, upsmon, pki, tmp_path):
    """upsmon with CERTVERIFY 1 and FORCESSL 1, trusting the test CA in its
    NSS database, logs in over TLS (credentials before TLS are refused) and
    polls."""
    c = chassis("OL", "OL", **_tls_emulator(pki))
    db = tls_pki.nss_client_db(tmp_path / "client-nss", pki.ca)
    upsmon("rack", c.emu_port, "secondary", extra=f"CERTPATH {db}\nCERTVERIFY 1\nFORCESSL 1\n")
    start = c.polls("rack")
    c.wait_polls("rack", start + 3)
    c.proc.wait_for_line("NUT Client Authenticated")
    assert "TLS handshake with" not in c.proc.stdout


def test_upsmon_refuses_a_gateway_its_ca_did_not_sign(chassis, upsmon, pki, tmp_path):
    """The same upsmon trusting another CA: the handshake fails, nothing is
    polled, and the gateway logs the failed handshake."""
    c = chassis("OL", "OL", **_tls_emulator(pki))
    db = tls_pki.nss_client_db(tmp_path / "wrong-nss", pki.other_ca("Not The Gateway's CA"))
    upsmon("rack", c.emu_port, "secondary", extra=f"CERTPATH {db}\nCERTVERIFY 1\nFORCESSL 1\n")
    # Every attempt fails the same way: once one has, none got further.
    c.proc.wait_for_line(r"TLS handshake with 127\.0\.0\.1:\d+ failed", timeout=60)
    assert c.polls("rack") == 0, c.proc.stdout
    assert "NUT Client Authenticated" not in c.proc.stdout


# --------------------------------------------------------------------------
# The primary/secondary handshake, several upsmon at once

PRIMARY_USER, PRIMARY_PASSWORD = "admin", "adminpass"  # as scripts/sim/upsd.users has them
GATEWAY_USERS = [
    {"name": PRIMARY_USER, "password": PRIMARY_PASSWORD, "upsmon": "primary"},
    {"name": USER, "password": PASSWORD, "upsmon": "secondary"},
]


@pytest.fixture
def upsmons(tmp_path):
    """upsmons(ups, port, role, name=..., **kw) -> a started Upsmon in a
    private mount namespace (its own /run/nut), so several run at once; all
    stopped at the end."""
    if not UPSMON.exists():
        pytest.skip("upsmon not installed (package nut-client)")
    if os.geteuid() != 0:
        pytest.skip("upsmon needs root to write /run/nut")
    for tool in ("unshare", "nsenter"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} not installed (package util-linux)")
    started: list[Upsmon] = []

    def make(ups: str, port: int, role: str, **kw) -> Upsmon:
        m = Upsmon(tmp_path, ups, port, role, private=True, **kw)
        started.append(m)
        return m.start()
    try:
        yield make
    finally:
        for m in started:
            m.stop()


def numlogins(port: int, ups: str) -> Optional[int]:
    lines = harness.nut_exchange(port, [f"USERNAME {PRIMARY_USER}", f"PASSWORD {PRIMARY_PASSWORD}",
                                        f"GET NUMLOGINS {ups}"], until="NUMLOGINS ")
    return int(lines[-1].split()[-1]) if lines and lines[-1].startswith("NUMLOGINS ") else None


def wait_numlogins(port: int, ups: str, count: int, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while (seen := numlogins(port, ups)) != count:
        assert time.monotonic() < deadline, f"NUMLOGINS {ups}: {seen}, not {count}"
        time.sleep(0.1)


@pytest.mark.parametrize("target", ["gateway", "upsd"])
def test_primary_fsd_reaches_secondaries_and_waits_for_them(target, request, chassis, upsmons):
    """A primary and two secondaries on one UPS; `upsmon -c fsd` on the
    primary: both secondaries see FSD and shut down, and the primary runs its
    shutdown only after they have logged out (it counts them with
    NUMLOGINS), well before its HOSTSYNC of 20 s. The same scenario against
    upsd directly gives the times to compare with."""
    if target == "upsd":
        sim = request.getfixturevalue("fresh_upsd_sim")
        port, ups = sim.port, "ups1"
    else:
        c = chassis("OL", "OL", username=None, password=None, users=GATEWAY_USERS)
        port, ups = c.emu_port, "rack"
    slow_sync = {"HOSTSYNC": 20}
    primary = upsmons(ups, port, "primary", name="primary", user=PRIMARY_USER,
                      password=PRIMARY_PASSWORD, settings=slow_sync)
    # Single-process secondaries: their SHUTDOWNCMD's time comes before their
    # logout, which is what the primary waits for.
    secondaries = [upsmons(ups, port, "secondary", name=f"secondary{i}", settings=slow_sync,
                           single_process=True) for i in (1, 2)]
    wait_numlogins(port, ups, 3)
    started = time.time()
    primary.command("fsd")
    for m in secondaries:  # FSD's notification runs apart from the shutdown
        m.wait_for(lambda m=m: m.shutdowns >= 1 and "FSD" in m.event_types(), timeout=30)
    primary.wait_for(lambda: primary.shutdowns >= 1, timeout=30)
    times = {name: m.event_time("SHUTDOWNCMD") - started
             for name, m in (("secondary1", secondaries[0]), ("secondary2", secondaries[1]),
                             ("primary", primary))}
    print(f"\n[{target}] upsmon -c fsd on the primary of {ups}: SHUTDOWNCMD at " +
          ", ".join(f"{name} +{t:.2f} s" for name, t in times.items()))
    for m in secondaries:
        assert "FSD" in m.event_types(), m.describe()
    assert times["primary"] >= max(times["secondary1"], times["secondary2"]), times
    assert times["primary"] < 10, times  # it did not sit out HOSTSYNC


FSD_HOLD = 30  # seconds every unit must be back on line before a latch lets go


def test_fsd_latch_lets_go_with_nobody_reading(chassis, upsmon):
    """A primary's FSD on the virtual UPS while every unit stays on line, and
    then nobody reads it: /api/health and the status page show the entry in
    forced shutdown (critical) while the latch holds, the latch lets go after
    the hold time by itself, a primary started afterwards does not shut
    down, and /api/events has the latch set (by whom) and released."""
    c = chassis("OL", "OL", username=None, password=None, users=GATEWAY_USERS)
    lines = harness.nut_exchange(c.emu_port, [f"USERNAME {PRIMARY_USER}",
                                              f"PASSWORD {PRIMARY_PASSWORD}", "LOGIN rack",
                                              "PRIMARY rack", "FSD rack"], until="OK FSD-SET")
    assert lines[-1] == "OK FSD-SET", lines
    set_at = time.monotonic()
    polls = c.polls("rack")

    health = http_get(c.http_port, "/api/health?tag=lab").json()
    assert health["forced_shutdown"] is True and health["status"] == "critical", health
    assert health["forced_shutdown_reason"] == \
        f"FSD set on rack by {PRIMARY_USER} from 127.0.0.1", health
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",
                        health["forced_shutdown_since"]), health
    assert health["aggregate_metrics"]["ups.status"] == "FSD OL", health
    # The units one by one are no such entry.
    assert http_get(c.http_port, "/api/health?name=a").json()["forced_shutdown"] is False
    page = http_get(c.http_port, "/status").text
    assert "Forced Shutdown" in page and f"FSD set on rack by {PRIMARY_USER}" in page, page

    c.proc.wait_for_line(r"forced shutdown \(FSD\) of rack released: every unit back on line "
                         rf"power for {FSD_HOLD} s", timeout=FSD_HOLD + 60)
    released = time.monotonic() - set_at
    print(f"\nFSD latch on rack, units on line throughout, nobody reading: released "
          f"{released:.2f} s after the FSD")
    assert c.polls("rack") == polls, "a client read the entry: the release was not by time"
    assert released >= FSD_HOLD, released
    health = http_get(c.http_port, "/api/health?tag=lab").json()
    assert health["forced_shutdown"] is False and health["status"] == "ok", health
    assert "Forced Shutdown" not in http_get(c.http_port, "/status").text

    # A machine booting now finds the latch gone.
    m = upsmon("rack", c.emu_port, "primary", user=PRIMARY_USER, password=PRIMARY_PASSWORD)
    c.wait_polls("rack", polls + 5)
    assert m.shutdowns == 0 and "FSD" not in m.event_types(), m.describe()

    def one(kind):
        found = http_get(c.http_port, f"/api/events?kind={kind}").json()["events"]
        assert len(found) == 1, found
        return found[0]
    latched, let_go = one("fsd_set"), one("fsd_released")
    assert (latched["source_type"], latched["source"]) == ("virtual_ups", "rack"), latched
    assert latched["detail"] == f"set by {PRIMARY_USER} from 127.0.0.1", latched
    assert let_go["source"] == "rack" and let_go["id"] > latched["id"], let_go
    assert let_go["detail"] == f"every unit back on line power for {FSD_HOLD} s", let_go


def _gateway_with_credentials(volthaven, free_tcp_port, sim, **server):
    """A gateway in front of `sim` that logs in to it as the secondary monuser,
    with a virtual UPS "simall" over all of its units."""
    http_port, emu_port = free_tcp_port(), free_tcp_port()
    gateway = volthaven({
        "server": {"port": http_port, **server},
        "nut_servers": [{"host": LOOPBACK, "port": sim.port, "username": USER,
                         "password": PASSWORD, "tags": ["sim"]}],
        "emulator": {"port": emu_port, "users": GATEWAY_USERS,
                     "virtual_ups": [{"name": "simall", "tag": "sim"}]},
    })
    gateway.wait_for_line(r"Discovery complete\. Found 4 devices\.", timeout=20)
    gateway.wait_port(emu_port)
    return gateway, emu_port


def _log_in(port: int, ups: str) -> socket.socket:
    sock = socket.create_connection((LOOPBACK, port), timeout=10)
    sock.sendall(f"USERNAME {USER}\nPASSWORD {PASSWORD}\nLOGIN {ups}\n".encode())
    reply = b""
    while reply.count(b"\n") < 3:
        data = sock.recv(4096)
        assert data, reply
        reply += data
    assert reply.split(b"\n")[:3] == [b"OK", b"OK", b"OK"], reply
    return sock


def test_clients_logged_in_behind_the_gateway_count_upstream(fresh_upsd_sim, volthaven,
                                                             free_tcp_port):
    """Clients logged in to a unit, or to a virtual UPS over units, make the
    gateway hold one LOGIN on each of those units at upsd (its NUMLOGINS
    counts them), released when the last of them leaves; and an FSD set at
    upsd reaches the gateway's readers within a second or so, although the
    gateway itself polls only every 30 s."""
    sim = fresh_upsd_sim
    gateway, emu_port = _gateway_with_credentials(
        volthaven, free_tcp_port, sim, mode="active", poll_interval=30, poll_interval_alert=30)
    units = ("ups1", "ups2", "ups3", "seq1")
    assert [numlogins(sim.port, u) for u in units] == [0, 0, 0, 0]
    one = _log_in(emu_port, "ups1")
    wait_numlogins(sim.port, "ups1", 1)
    gateway.wait_for_line(r"Holding a LOGIN on UPS 'ups1' at 127\.0\.0\.1:\d+", timeout=10)
    assert [numlogins(sim.port, u) for u in units[1:]] == [0, 0, 0]
    every = _log_in(emu_port, "simall")
    for u in units:
        wait_numlogins(sim.port, u, 1)  # one LOGIN per unit, however many clients
    one.close()
    every.close()
    for u in units:
        wait_numlogins(sim.port, u, 0)
    gateway.wait_for_line(r"Released the LOGIN on UPS 'seq1'", timeout=10)

    # A primary at upsd sets FSD on ups1 while a client is logged in to it here.
    watcher = _log_in(emu_port, "ups1")
    try:
        wait_numlogins(sim.port, "ups1", 1)
        assert "FSD" not in _gateway_status(emu_port, "ups1")
        lines = harness.nut_exchange(sim.port, [f"USERNAME {PRIMARY_USER}",
                                                f"PASSWORD {PRIMARY_PASSWORD}", "LOGIN ups1",
                                                "PRIMARY ups1", "FSD ups1"], until="OK FSD-SET")
        assert lines[-1] == "OK FSD-SET", lines
        set_at = time.monotonic()
        deadline = set_at + 20
        while "FSD" not in (status := _gateway_status(emu_port, "ups1")):
            assert time.monotonic() < deadline, status
            time.sleep(0.05)
        seen = time.monotonic() - set_at
        print(f"\nFSD set at upsd read through the gateway after {seen:.2f} s "
              f"(the gateway's own poll: every 30 s)")
        # The status reads of held units, not the 30 s poll, brought it.
        assert seen < 10, seen
    finally:
        watcher.close()


def _gateway_status(port: int, ups: str) -> str:
    lines = harness.nut_exchange(port, [f"USERNAME {USER}", f"PASSWORD {PASSWORD}",
                                        f"GET VAR {ups} ups.status"], until="VAR ")
    assert lines and lines[-1].startswith("VAR "), lines
    return lines[-1].split(" ", 3)[3].strip('"')


def test_primary_on_upsd_waits_for_secondaries_behind_the_gateway(fresh_upsd_sim, volthaven,
                                                                  free_tcp_port, upsmons):
    """A primary upsmon on upsd and a secondary on the gateway, both on ups1:
    `upsmon -c fsd` on the primary reaches the secondary through the gateway,
    and the primary, counting the gateway's LOGIN, runs its shutdown only
    after the secondary has logged out, well before its HOSTSYNC of 20 s."""
    sim = fresh_upsd_sim
    _, emu_port = _gateway_with_credentials(volthaven, free_tcp_port, sim)
    slow_sync = {"HOSTSYNC": 20}
    secondary = upsmons("ups1", emu_port, "secondary", name="secondary", settings=slow_sync,
                        single_process=True)  # its SHUTDOWNCMD comes before its logout
    wait_numlogins(sim.port, "ups1", 1)
    primary = upsmons("ups1", sim.port, "primary", name="primary", user=PRIMARY_USER,
                      password=PRIMARY_PASSWORD, settings=slow_sync)
    wait_numlogins(sim.port, "ups1", 2)
    started = time.time()
    primary.command("fsd")
    secondary.wait_for(lambda: secondary.shutdowns >= 1 and "FSD" in secondary.event_types(),
                       timeout=30)
    primary.wait_for(lambda: primary.shutdowns >= 1, timeout=30)
    times = {name: m.event_time("SHUTDOWNCMD") - started
             for name, m in (("secondary via the gateway", secondary), ("primary", primary))}
    print("\n[primary on upsd] upsmon -c fsd: SHUTDOWNCMD at " +
          ", ".join(f"{name} +{t:.2f} s" for name, t in times.items()))
    assert "FSD" in secondary.event_types(), secondary.describe()
    assert times["primary"] >= times["secondary via the gateway"], times
    assert times["primary"] < 10, times  # it did not sit out HOSTSYNC


def test_fsd_of_one_unit_on_battery_does_not_stop_the_chassis(chassis, upsmon):
    """Every unit on battery, FSD on the first only: the non-strict chassis
    reads OB DISCHRG (the copied status loses FSD), /api/health says no
    forced shutdown, and a secondary polls on; FSD on every unit then shuts
    it down and /api/health says so."""
    c = chassis("FSD OB DISCHRG", "OB DISCHRG")
    assert c.emulator_status("rack") == "OB DISCHRG"
    health = http_get(c.http_port, "/api/health?tag=lab").json()
    assert health["forced_shutdown"] is False and health["status"] == "warning", health
    m = upsmon("rack", c.emu_port, "secondary")
    c.wait_polls("rack", c.polls("rack") + 4)
    assert m.shutdowns == 0, m.describe()
    c.set_status("b", "FSD OB DISCHRG")
    m.wait_for(lambda: m.shutdowns >= 1 and "FSD" in m.event_types())
    m.show("FSD on every unit on battery, secondary")
    health = http_get(c.http_port, "/api/health?tag=lab").json()
    assert health["forced_shutdown"] is True and health["status"] == "critical", health
    assert health["aggregate_metrics"]["ups.status"].split()[0] == "FSD", health


@pytest.mark.parametrize("mode", ["passive", "active"])
def test_status_is_never_older_than_the_alert_interval(mode, chassis, upsmon):
    """The default intervals (values live 12 s, alert interval 2 s), passive or
    active: a primary polling every second reads a power cut within the alert
    interval, so the third poll after it at the latest shuts it down (it
    used to take up to 12 s of polls). A poll counted just before the cut
    may already carry it: the gateway logs the request, then finds its
    reading older than the alert interval and reads the server again, which
    by then has the cut. That is zero polls later, and as it should be."""
    c = chassis("OL", "OL", server={"mode": mode, "poll_interval": 10})
    m = upsmon("rack", c.emu_port, "primary")
    c.wait_polls("rack", c.polls("rack") + 3)
    polls_at_cut = c.polls("rack")
    cut = time.time()
    c.set_status("a", "OB DISCHRG LB")
    c.set_status("b", "OB DISCHRG LB")
    m.wait_for(lambda: m.shutdowns >= 1, timeout=60)
    polls = c.polls("rack") - polls_at_cut
    print(f"\n[{mode}, poll_interval 10, alert 2] SHUTDOWNCMD "
          f"{m.event_time('SHUTDOWNCMD') - cut:.1f} s after the power cut, {polls} poll(s) later")
    assert polls <= 3, m.describe()


# --------------------------------------------------------------------------
# Silence reads as silence: a driver that stops answering under a real upsd


def _stop_seq1_on_battery(sim) -> tuple[int, float]:
    """Stops seq1's driver (SIGSTOP) just as the unit goes on battery: upsd
    then serves "OB DISCHRG" until its MAXAGE (15 s) has passed, and
    ERR DATA-STALE after that. Returns the driver's pid and when it stopped."""
    driver = int((sim.dir / "dummy-ups-seq1.pid").read_text().strip())
    deadline = time.monotonic() + 60
    previous = None
    while True:
        assert time.monotonic() < deadline, "seq1 never went from OL to OB DISCHRG"
        status = sim.upsc("seq1", "ups.status").strip()
        if status == "OB DISCHRG" and previous == "OL":
            os.kill(driver, signal.SIGSTOP)
            return driver, time.time()
        previous = status
        time.sleep(0.1)


@pytest.mark.parametrize("target", ["gateway-unit", "gateway-virtual", "upsd"])
def test_stopped_driver_reads_as_data_stale(target, fresh_upsd_sim, volthaven, free_tcp_port,
                                            upsmon):
    """seq1's driver stops while the unit is on battery. A primary upsmon on
    the unit, through the gateway or on upsd directly, reads "Data stale" once
    upsd does, and shuts down after its DEADTIME (15 s), the unit having been
    last seen on battery; the unit stays listed. On a virtual UPS over that
    unit the gateway itself applies the rule: critical, and upsmon shuts down
    at its next poll."""
    sim = fresh_upsd_sim
    gateway = None
    if target == "upsd":
        port, ups = sim.port, "seq1"
    else:
        http_port, port = free_tcp_port(), free_tcp_port()
        gateway = volthaven({
            "server": {"port": http_port, "mode": "passive", "poll_interval": 1},
            "nut_servers": [{"host": LOOPBACK, "port": sim.port}],
            "emulator": {"port": port, "users": GATEWAY_USERS,
                         "virtual_ups": [{"name": "labseq", "tag": "seq1"}]},
        })
        gateway.wait_for_line(r"Discovery complete\. Found 4 devices\.", timeout=20)
        gateway.wait_port(port)
        ups = "seq1" if target == "gateway-unit" else "labseq"
    driver, stopped = _stop_seq1_on_battery(sim)
    try:
        m = upsmon(ups, port, "primary", user=PRIMARY_USER, password=PRIMARY_PASSWORD)
        m.wait_for(lambda: m.shutdowns >= 1, timeout=90)
        times = {kind: m.event_time(kind) for kind in ("ONBATT", "COMMBAD", "SHUTDOWNCMD")}
        m.show(f"{target}: seq1's driver stopped on battery, primary")
        print("  after SIGSTOP: " + ", ".join(
            f"{k} +{t - stopped:.1f} s" for k, t in times.items() if t is not None))
        assert times["ONBATT"] is not None, m.describe()
        assert "does not exist on server" not in m.output, m.describe()
        if target == "gateway-virtual":
            lines = harness.nut_exchange(port, [f"USERNAME {PRIMARY_USER}",
                                                f"PASSWORD {PRIMARY_PASSWORD}",
                                                "GET VAR labseq ups.status"], until="VAR ")
            status = lines[-1].split(" ", 3)[3].strip('"').split()
            assert {"OB", "LB"} <= set(status), lines
            # Critical as soon as the unit reads stale, well before upsmon's
            # own DEADTIME would have run out.
            assert "COMMBAD" not in m.event_types(), m.describe()
        else:
            assert "Data stale" in m.output, m.describe()
            assert times["COMMBAD"] is not None, m.describe()
            # upsmon's dead time, counted from the first stale poll, plus a poll.
            assert times["SHUTDOWNCMD"] - times["COMMBAD"] <= 15 + 5, times
        if gateway is not None:
            lines = harness.nut_exchange(port, [f"USERNAME {PRIMARY_USER}",
                                                f"PASSWORD {PRIMARY_PASSWORD}", "LIST UPS"],
                                         until="END LIST UPS")
            assert any(line.startswith("UPS seq1 ") for line in lines), lines
            assert "Error handling connection" not in gateway.stdout
    finally:
        os.kill(driver, signal.SIGCONT)
