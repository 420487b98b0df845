"""The command line, configuration sources, start-up lines, file logging and
stopping, seen from outside the process."""

from __future__ import annotations

import collections
import concurrent.futures
import datetime
import http.client
import json
import os
import re
import signal
import socket
import time
from pathlib import Path

import pytest

import harness
from harness import VERSION, Stall, free_port, http_get, to_toml

ABOUT = "A NUT (Network UPS Tools) proxy and health checker."
GREETING = "Bramblebot: Shell we get this party started? Lettuce begin!"
BROKEN_TOML = "this is [not toml\n"
# A log line: timestamp, level, target, message (in that order).
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d\S*\s+(trace|debug|info|warn|error)\s+(volthaven\S*?):?\s(.*)$")


def minimal(port: int, **server) -> dict:
    return {"server": {"port": port, **server}, "nut_servers": []}


def utc_date() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")


def log_messages(text: str) -> list[tuple[str, str, str]]:
    """(level, target, message) of every log line in the text."""
    return [m.groups() for m in map(LOG_LINE.match, text.splitlines()) if m]


# --------------------------------------------------------------------------
# Command line

@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version_prints_name_and_version_without_reading_configuration(run_volthaven, tmp_path, flag):
    (tmp_path / "config.toml").write_text(BROKEN_TOML)
    r = run_volthaven(flag)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"volthaven {VERSION}\n", "")


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_shows_about_text_and_config_option(run_volthaven, tmp_path, flag):
    (tmp_path / "config.toml").write_text(BROKEN_TOML)
    r = run_volthaven(flag)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0] == ABOUT
    assert re.search(r"^\s*-c,\s*--config\s+CONFIG\s+Path to configuration file\s*$", r.stdout, re.M), r.stdout
    assert re.search(r"-h,\s*--help", r.stdout)
    assert re.search(r"-V,\s*--version", r.stdout)


@pytest.mark.parametrize("args", [
    ["--bogus"],
    ["-x"],
    ["-c"],
    ["--config"],
    ["-c", "a.toml", "-c", "b.toml"],
    ["--config=a.toml", "--config", "b.toml"],
    ["positional"],
], ids=["unknown-long", "unknown-short", "c-without-value", "config-without-value",
        "repeated-c", "repeated-config", "positional"])
def test_command_line_errors_exit_2_before_any_configuration(run_volthaven, tmp_path, args):
    # A broken default file and two valid named ones: status 2 (not 1, not a
    # run) shows that the command line was refused before any of them was read.
    (tmp_path / "config.toml").write_text(BROKEN_TOML)
    for name in ("a.toml", "b.toml"):
        (tmp_path / name).write_text(to_toml(minimal(free_port())))
    r = run_volthaven(*args)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    # The parser's message, the one-line usage, the hint.
    assert len(lines) == 3, r.stderr
    assert lines[1] == "Usage: volthaven [OPTIONS]"
    assert "--help" in lines[2]
    assert "Config error" not in r.stderr


# --------------------------------------------------------------------------
# Configuration errors: one line on stderr, nothing on stdout, status 1

CONFIG_ERRORS = [
    # id, files in the working directory, arguments, environment, text the message names
    ("no-configuration", {}, [], {}, None),
    ("nut-host-is-applied-too-late", {}, [], {"VHN_NUT_HOST": "127.0.0.1"}, None),
    ("missing-named-file", {"config.toml": to_toml(minimal(8080))}, ["-c", "other.yaml"], {}, "other.yaml"),
    ("unsupported-extension", {"conf.txt": to_toml(minimal(8080))}, ["-c", "conf.txt"], {}, "conf.txt"),
    ("unparsable-default-file", {"config.toml": BROKEN_TOML}, [], {}, None),
    ("unparsable-run-mode-file", {"config.toml": to_toml(minimal(8080)),
                                  "config.development.json": "{not json"}, [], {}, None),
    ("port-out-of-range", {"config.toml": "nut_servers = []\n[server]\nport = 70000\n"}, [], {}, "port"),
    ("port-not-a-number", {"config.toml": "nut_servers = []\n"}, [], {"VHN__SERVER__PORT": "eighty"}, "port"),
    ("server-without-port", {"config.toml": '[[nut_servers]]\nhost = "127.0.0.1"\n'}, [], {}, "port"),
    ("logging-without-enabled", {"config.toml": 'nut_servers = []\n[logging]\ndir = "x"\n'}, [], {}, "enabled"),
    # Only the first document used to be read, the rest silently ignored.
    ("yaml-several-documents", {"config.yaml": "nut_servers: []\n---\nserver:\n  port: 9000\n"}, [], {},
     "config.yaml at line 3, column 1: holds 2 YAML documents"),
    # Two listeners on one port: the second used to fail once half started.
    ("plain-http-on-the-https-port",
     {"config.toml": 'nut_servers = []\n[server]\nport = 18443\n[server.tls]\ncert_file = "c.pem"\n'
                     'key_file = "k.pem"\nplain_loopback_port = 18443\n'}, [], {},
     "`server.tls.plain_loopback_port` from config.toml: 18443 is already the port of `server.port`"),
    ("emulator-on-the-http-port", {"config.toml": "nut_servers = []\n[server]\nport = 18444\n"},
     [], {"VHN__EMULATOR__PORT": "18444"}, "`emulator.port`"),
]


# Whatever start-up refuses, --check-config refuses with the same line.
@pytest.mark.parametrize("check", [False, True], ids=["start", "check-config"])
@pytest.mark.parametrize("files, args, env, names", [c[1:] for c in CONFIG_ERRORS],
                         ids=[c[0] for c in CONFIG_ERRORS])
def test_configuration_errors_print_one_line_and_exit_1(run_volthaven, tmp_path, files, args, env, names,
                                                        check):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    r = run_volthaven(*args, *(["--check-config"] if check else []), env=env)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("Config error: "), r.stderr
    assert r.stderr.endswith("\n")
    if names:
        assert names in lines[0]


# Durations outside their range. Intervals are moved into 1 s .. 1 year with a
# warning (0 made the poller spin; near 2^63 ns the clock overflowed and it
# spun too); upstream time limits of 0 are refused, and above a day lowered to
# a day (from 9223372036854 ms every exchange failed at once).
DURATIONS = [
    # id, server keys in the file, environment, then either the refusal's text
    # or the poller's start line and the warning
    ("interval-overflow", {"poll_interval": 9223372037}, {},
     None, "normal: 31536000s, alert: 2s", "`server.poll_interval` = 9223372037"),
    ("interval-zero", {"poll_interval": 0}, {},
     None, "normal: 1s, alert: 2s", "`server.poll_interval` = 0"),
    ("alert-interval-u64-max-env", {}, {"VHN__SERVER__POLL_INTERVAL_ALERT": "18446744073709551615"},
     None, "normal: 10s, alert: 31536000s", "`server.poll_interval_alert` = 18446744073709551615"),
    ("read-limit-overflow", {"upstream_read_timeout_ms": 9223372036854}, {},
     None, "normal: 10s, alert: 2s", "`server.upstream_read_timeout_ms` = 9223372036854"),
    ("connect-limit-u64-max-env", {}, {"VHN__SERVER__UPSTREAM_CONNECT_TIMEOUT_MS": "18446744073709551615"},
     None, "normal: 10s, alert: 2s", "`server.upstream_connect_timeout_ms` = 18446744073709551615"),
    ("read-limit-zero", {"upstream_read_timeout_ms": 0}, {},
     "`server.upstream_read_timeout_ms`", None, None),
    ("connect-limit-zero-env", {}, {"VHN__SERVER__UPSTREAM_CONNECT_TIMEOUT_MS": "0"},
     "`server.upstream_connect_timeout_ms`", None, None),
]


@pytest.mark.parametrize("server, env, refused, poller, warning", [c[1:] for c in DURATIONS],
                         ids=[c[0] for c in DURATIONS])
def test_durations_outside_their_range_are_refused_or_clamped(volthaven, fake_nut, server, env,
                                                              refused, poller, warning):
    srv = fake_nut()
    port = free_port()
    p = volthaven({"server": {"port": port, "mode": "active", **server},
                   "nut_servers": [{"host": "127.0.0.1", "port": srv.port}]}, env=env)
    if refused:
        assert p.wait(timeout=15) == 1, p.describe()
        lines = p.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("Config error: "), p.stderr
        assert refused in lines[0] and "(1 to 86400000 ms" in lines[0], lines[0]
        assert p.stdout == ""
        return
    m = p.wait_for_line(r"\bwarn\b.*volthaven: (.*)$")
    assert m.group(1).startswith(warning) and "accepted range" in m.group(1), m.group(0)
    # Upstream exchanges work, and the poller runs with the intervals in range.
    p.wait_for_line(r"Discovery complete\. Found 1 devices\.")
    p.wait_for_line(rf"Active mode poller started \({re.escape(poller)}\)")


@pytest.mark.parametrize("named", [True, False], ids=["named-on-command-line", "optional-config-toml"])
def test_fifo_as_configuration_file_is_refused(run_volthaven, tmp_path, named):
    # Nobody ever writes to it: reading it used to wait for ever.
    os.mkfifo(tmp_path / ("f.toml" if named else "config.toml"))
    r = run_volthaven(*(["-c", "f.toml"] if named else []))
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stdout == ""
    assert r.stderr.splitlines() == [
        f'Config error: configuration file "{"f.toml" if named else "config.toml"}" '
        "is not a regular file (it is a FIFO)"], r.stderr


# --------------------------------------------------------------------------
# Where the settings come from

@pytest.mark.parametrize("case", ["default-file", "run-mode-file", "env-over-files"])
def test_run_mode_file_and_environment_precedence(volthaven, tmp_path, case):
    base, production, env_port = free_port(), free_port(), free_port()
    wd = tmp_path / "wd"
    wd.mkdir()
    (wd / "config.toml").write_text(to_toml(minimal(base)))
    (wd / "config.production.json").write_text(json.dumps({"server": {"port": production}}))
    env, expected = {
        "default-file": ({}, base),  # RUN_MODE unset: config.development.* is looked for
        "run-mode-file": ({"RUN_MODE": "production"}, production),
        "env-over-files": ({"RUN_MODE": "production", "VHN__SERVER__PORT": str(env_port)}, env_port),
    }[case]
    p = volthaven(workdir=wd, env=env)
    m = p.wait_for_line(r"Listening on port: (\d+)\s*$")
    assert int(m.group(1)) == expected


def test_vhn_nut_host_replaces_every_configured_server(volthaven, fake_nut):
    target = fake_nut({"envups": {"ups.status": "OL", "battery.charge": "100"}})
    in_file = [fake_nut({f"fileups{i}": {"ups.status": "OL"}}) for i in range(3)]
    port = free_port()
    config = {
        "server": {"port": port},
        "nut_servers": [{"host": "127.0.0.1", "port": s.port, "username": "u", "password": "p",
                         "tags": ["rack"]} for s in in_file],
    }
    p = volthaven(config, env={"VHN_NUT_HOST": "127.0.0.1", "VHN_NUT_PORT": str(target.port),
                               "SPDLOG_LEVEL": "debug"})
    p.wait_for_line(r"Discovery complete\. Found 1 devices\.")
    discovering = [msg for _, _, msg in log_messages(p.stdout) if msg.startswith("Discovering devices on ")]
    assert discovering == [f"Discovering devices on 127.0.0.1:{target.port}"]
    # The replacement entry carries no credentials; the file's servers are untouched.
    assert "LIST UPS" in target.received
    assert not any(line.startswith(("USERNAME", "PASSWORD")) for line in target.received)
    for s in in_file:
        assert s.connections == []


FORMATS = {
    "toml": '[server]\nmode = "mode_toml"\nport = PORT\n',
    "json": '{"server": {"mode": "mode_json", "port": PORT}}\n',
    "yaml": "server:\n  mode: mode_yaml\n  port: PORT\n",
    "yml": "# YAML again, other extension\nserver:\n  mode: mode_yml\n  port: PORT\n",
    "ini": "; INI\n[server]\nmode = mode_ini\nport = PORT\n",
    "ron": '// RON\n(\n    server: (mode: "mode_ron", port: PORT),\n)\n',
    "json5": "// JSON5\n{server: {mode: 'mode_json5', port: PORT,},}\n",
}


@pytest.mark.parametrize("ext", list(FORMATS))
def test_each_file_format_is_found_and_read(volthaven, tmp_path, ext):
    # config.<ext> is found by its base name; the upstream list comes from the
    # run-mode file, so every format only has to carry a table.
    port = free_port()
    wd = tmp_path / ext
    wd.mkdir()
    (wd / f"config.{ext}").write_text(FORMATS[ext].replace("PORT", str(port)))
    (wd / "config.development.toml").write_text("nut_servers = []\n")
    p = volthaven(workdir=wd)
    p.wait_for_line(rf"Mode: mode_{ext}\s*$")
    p.wait_for_line(rf"Listening on port: {port}\s*$")


# --------------------------------------------------------------------------
# Start-up

def test_start_up_lines_come_in_order(volthaven):
    port = free_port()
    p = volthaven(minimal(port))
    p.wait_for_line(r"Discovery complete\. Found 0 devices\.")
    lines = p.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.endswith("Starting VoltHaven..."))
    assert re.match(r"^\d{4}-\d\d-\d\d.*\binfo\b.*\bvolthaven\b.*Starting VoltHaven\.\.\.$", lines[start])
    # The banner is written straight to stdout between two log lines, with an
    # empty line before and after the name.
    assert lines[start + 1:start + 4] == ["", "V O L T   H A V E N", ""], lines
    assert "\nV O L T   H A V E N\n\n" in p.stdout
    following = [LOG_LINE.match(line) for line in lines[start + 4:start + 7]]
    assert all(following), lines
    assert [m.group(3) for m in following] == [GREETING, "Mode: passive", f"Listening on port: {port}"]
    assert {m.group(1) for m in following} == {"info"}
    later = [msg for _, _, msg in log_messages("\n".join(lines[start + 7:]))]
    assert "Discovery complete. Found 0 devices." in later


def test_http_port_in_use_stops_after_discovery(volthaven):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        p = volthaven(minimal(port))
        rc = p.wait(timeout=20)
    assert rc > 0, p.describe()
    messages = [msg for _, _, msg in log_messages(p.stdout)]
    assert f"Listening on port: {port}" in messages
    assert "Discovery complete. Found 0 devices." in messages
    assert str(port) in p.stderr, p.stderr


# --------------------------------------------------------------------------
# Logging to a file, and stopping

def _log_files(directory) -> dict[str, str]:
    return {f.name: f.read_text(errors="replace") for f in sorted(directory.iterdir())}


def test_file_mode_logs_every_level_without_colour(volthaven, fake_nut):
    srv = fake_nut()
    port = free_port()
    dates = {utc_date()}
    # SPDLOG_LEVEL=error must not matter in file mode; colours stay allowed on
    # the console (NO_COLOR unset) but never reach the file.
    p = volthaven({"server": {"port": port},
                   "nut_servers": [{"host": "127.0.0.1", "port": srv.port}],
                   "logging": {"enabled": True, "dir": "logs"}},
                  env={"SPDLOG_LEVEL": "error"}, no_color=False)
    p.wait_for_line(r"Discovery complete\. Found 1 devices\.")
    p.stop()
    dates.add(utc_date())
    files = _log_files(p.workdir / "logs")
    assert files and set(files) <= {f"volthaven.log.{d}" for d in dates}, files.keys()
    text = "".join(files.values())
    assert "\x1b[" not in text
    messages = log_messages(text)
    assert ("info", "volthaven", "Starting VoltHaven...") in messages
    assert ("debug", "volthaven::state", f"Discovering devices on 127.0.0.1:{srv.port}") in messages
    assert ("debug", "volthaven::state", f"Found UPS 'ups1' on server 127.0.0.1:{srv.port}") in messages
    # The console gets every level too.
    assert re.search(rf"Discovering devices on 127\.0\.0\.1:{srv.port}", p.stdout)


def test_sigterm_exits_0_with_every_line_in_the_log_file(volthaven, fake_nut):
    srv = fake_nut({f"ups{i}": {"ups.status": "OL", "battery.charge": "100"} for i in range(1, 4)})
    port = free_port()
    p = volthaven({"server": {"port": port, "mode": "active", "poll_interval": 1},
                   "nut_servers": [{"host": "127.0.0.1", "port": srv.port}],
                   "logging": {"enabled": True, "dir": "var/log", "file": "vh.log"}})
    p.wait_for_line(r"Discovery complete\. Found 3 devices\.")
    # Let the poller produce a stream of lines, then stop in the middle of it.
    srv.wait_for_received("LIST VAR", count=6, timeout=15)
    rc = p.stop(timeout=10)
    assert rc == 0, p.describe()
    files = _log_files(p.workdir / "var" / "log")
    assert all(name.startswith("vh.log.") for name in files), files.keys()
    console = [line for line in p.stdout.splitlines() if LOG_LINE.match(line)]
    in_file = [line for line in "".join(files.values()).splitlines() if line]
    assert len(console) > 10
    assert collections.Counter(in_file) == collections.Counter(console)


def test_sigterm_lets_answers_in_flight_finish(volthaven, fake_nut):
    """On SIGTERM both listeners close at once, but an HTTP answer and an
    emulator reply that wait on a slow upstream server are still sent; then
    the process exits 0."""
    srv = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "100"},
                    "ups2": {"ups.status": "OB", "battery.charge": "50"}})
    http_port, emu_port = free_port(), free_port()
    # No history: passive mode then runs no poller, whose requests would
    # queue beside the two below on the server's one connection.
    p = volthaven({"server": {"port": http_port, "mode": "passive"},
                   "nut_servers": [{"host": "127.0.0.1", "port": srv.port}],
                   "emulator": {"port": emu_port}, "history": {"enabled": False}})
    p.wait_for_line(r"Discovery complete\. Found 2 devices\.")
    p.wait_port(http_port)
    p.wait_port(emu_port)
    # Both requests reach the upstream server (one after the other, over its
    # one connection), which answers each after 1.5 s.
    srv.on("LIST VAR", Stall(seconds=1.5))
    listed = srv.count("LIST VAR")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        http_answer = pool.submit(http_get, http_port, "/api/ups/ups1?refresh=true")
        emu = socket.create_connection(("127.0.0.1", emu_port), timeout=10)
        emu.sendall(b"GET VAR ups2 ups.status\n")
        srv.wait_for_received("LIST VAR", count=listed + 2, timeout=20)
        sent = time.monotonic()
        p.signal(signal.SIGTERM)
        with pytest.raises(ConnectionRefusedError):
            # The listeners close at once (wait until they have).
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                socket.create_connection(("127.0.0.1", http_port), timeout=1).close()
                time.sleep(0.05)
        res = http_answer.result(timeout=10)
        reply = emu.makefile("rb").readline()
        emu.close()
    rc = p.wait(timeout=10)
    elapsed = time.monotonic() - sent
    assert res.status == 200 and res.json()["ups.status"] == "OL", res
    assert reply == b'VAR ups2 ups.status "OB"\n'
    assert rc == 0, p.describe()
    print(f"SIGTERM to exit with answers in flight: {elapsed:.2f} s")


def test_unusable_log_directory_stops_before_start_up(volthaven):
    p = volthaven(start=False)
    (p.workdir / "blocker").write_text("a regular file where the log directory should be\n")
    p.start({"server": {"port": free_port()}, "nut_servers": [],
             "logging": {"enabled": True, "dir": "blocker"}})
    rc = p.wait(timeout=10)
    assert rc > 0, p.describe()
    assert p.stderr.strip()
    assert "Starting VoltHaven..." not in p.stdout
    assert "V O L T" not in p.stdout


def _file_mode(port: int) -> dict:
    return {"server": {"port": port}, "nut_servers": [],
            "logging": {"enabled": True, "dir": "logs"}}


@pytest.mark.parametrize("file_mode", [False, True], ids=["console-only", "file-mode"])
def test_closed_console_keeps_the_service_and_its_log_file_going(volthaven, file_mode):
    port = free_port()
    p = volthaven(start=False)
    # Standard output is a pipe whose reader has gone before the first line:
    # every console line now fails with EPIPE (it used to raise SIGPIPE).
    reader, writer = os.pipe()
    p.stdout_path = f"/proc/self/fd/{writer}"
    try:
        p.start(_file_mode(port) if file_mode else minimal(port))
    finally:
        os.close(reader)
        os.close(writer)
        p.stdout_path = p.workdir / "volthaven.stdout"  # for describe(): stays empty
    assert p.wait_http(port, "/ping").status == 200
    # Each lookup of an unknown UPS logs a warning: more console lines.
    for i in range(3):
        assert http_get(port, f"/api/ups/after-close-{i}").status == 404
    assert p.running, p.describe()
    assert http_get(port, "/ping").status == 200
    if file_mode:
        log_file = p.workdir / "logs"
        deadline = time.monotonic() + 15
        while "after-close-2" not in "".join(_log_files(log_file).values()):
            assert time.monotonic() < deadline, _log_files(log_file)
            time.sleep(0.05)
        text = "".join(_log_files(log_file).values())
        assert "Starting VoltHaven..." in text
        assert all(f"after-close-{i}" in text for i in range(3))
    assert p.stop(timeout=10) == 0, p.describe()


def _sanitized() -> bool:
    return bool(os.environ.get("VOLTHAVEN_SANITIZE")) or "build-asan" in str(harness.volthaven_bin())


def _rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_stalled_log_file_bounds_memory_and_stop(volthaven):
    port = free_port()
    p = volthaven(start=False)
    # Today's log file is a FIFO that is open for reading but never read: the
    # writer thread blocks once the pipe's buffer is full.
    (p.workdir / "logs").mkdir()
    today = utc_date()
    fifo = p.workdir / "logs" / f"volthaven.log.{today}"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    p.stdout_path = Path(os.devnull)  # the console gets every line too; none of them matter here
    try:
        p.start(_file_mode(port))
        p.wait_http(port, "/ping")
        if utc_date() != today:
            pytest.skip("started across midnight UTC: the service opened the next day's file")
        query = "x" * 16000
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

        def lookups(count: int) -> None:
            # Each one logs its request with the 16 KB query text.
            for _ in range(count):
                conn.request("GET", f"/api/ups/none?{query}")
                r = conn.getresponse()
                r.read()
                assert r.status == 404

        lookups(100)  # fills the pipe and stalls the writer
        before = _rss_kib(p.pid)
        # About 100 MiB of log text, three times the queue's bound. A writer
        # stalled in the middle of it once left bytes in a stdio buffer that
        # the exit then waited to flush, for ever.
        lookups(6000)
        grown_mib = (_rss_kib(p.pid) - before) / 1024
        conn.close()
        # The queue's 32 MiB and what the allocator keeps around them; under a
        # sanitizer also its quarantine of freed blocks (up to 256 MiB).
        assert grown_mib < (64 * 4 + 256 if _sanitized() else 64), f"RSS grew by {grown_mib:.1f} MiB"

        started = time.monotonic()
        p.signal(signal.SIGTERM)
        rc = p.wait(timeout=20)
        took = time.monotonic() - started
    finally:
        p.stop()
        os.close(reader)
    print(f"stalled log: RSS grew by {grown_mib:.1f} MiB over 6000 lookups; exit {took:.2f} s after SIGTERM")
    assert rc == 0, p.describe()
    assert took < 10, f"exit took {took:.1f} s"
    assert "did not finish within 3000 ms" in p.stderr, p.stderr
