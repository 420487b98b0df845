"""Running as a system service: the configuration check (--check-config)
and the start-up notification for systemd (READY=1 on $NOTIFY_SOCKET once
both listeners accept)."""

from __future__ import annotations

import re
import shutil
import socket
import tempfile
from pathlib import Path

import pytest

from harness import to_toml

SECRETS = {
    "api": "api-secret-from-file",
    "upstream": "upstream-password",
    "emulator": "emulator-password",
    "env": "api-secret-from-env",
}


# --------------------------------------------------------------------------
# --check-config

def full_config() -> dict:
    return {
        "server": {"port": 8081, "mode": "active", "api_secret": SECRETS["api"]},
        "nut_servers": [{"host": "127.0.0.1", "port": 3493, "username": "monuser",
                         "password": SECRETS["upstream"], "tags": ["rack1"]}],
        "emulator": {"port": 3494, "username": "upsmon", "password": SECRETS["emulator"],
                     "virtual_ups": [{"name": "rack1", "tag": "rack1"}]},
    }


def test_check_config_prints_every_layer_with_secrets_masked_and_starts_nothing(run_volthaven, tmp_path):
    path = tmp_path / "gateway.toml"
    path.write_text(to_toml(full_config()))
    r = run_volthaven("--check-config", "-c", str(path),
                      env={"VHN__SERVER__PORT": "9200", "VHN__SERVER__POLL_INTERVAL": "30",
                           "VHN__SERVER__POLL_INTERVAL_ALERT": "0", "VHN_API_SECRET": SECRETS["env"]})
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert out.startswith(f"# Configuration OK. Files read: {path}\n"), out
    # A value start-up moves into its range is named, as start-up logs it.
    assert re.search(r"^# Notice: `server.poll_interval_alert` = 0 .*; using 1$", out, re.M), out
    # File, environment source and individual variables all applied.
    for line in ['port = 9200', 'mode = "active"', 'poll_interval = 30',
                 'host = "127.0.0.1"', 'poll_interval_alert = 1', 'username = "monuser"', 'tags = ["rack1"]', 'port = 3494',
                 'username = "upsmon"', 'name = "rack1"', 'api_secret = "********"']:
        assert line in out.splitlines(), f"{line!r} missing from\n{out}"
    assert out.count('password = "********"') == 2, out
    for secret in SECRETS.values():
        assert secret not in out + r.stderr, f"{secret} shown"
    # Only the report: no banner, no log lines, no listener.
    assert "V O L T" not in out and r.stderr == "", (out, r.stderr)


def test_check_config_lists_the_files_of_the_default_lookup(run_volthaven, tmp_path):
    (tmp_path / "config.toml").write_text(to_toml({"server": {"port": 8082}, "nut_servers": []}))
    (tmp_path / "config.production.json").write_text('{"server": {"mode": "active"}}')
    r = run_volthaven("--check-config", env={"RUN_MODE": "production"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0] == "# Configuration OK. Files read: config.toml config.production.json"
    assert {"port = 8082", 'mode = "active"', "nut_servers = []"} <= set(r.stdout.splitlines())


@pytest.mark.parametrize("name,text,message", [
    ("broken.toml", "this is [not toml\n", "broken.toml"),
    ("port.toml", '[server]\nport = 70000\nmode = "active"\n[[nut_servers]]\nhost = "h"\nport = 1\n',
     "invalid value for `server.port`"),
    ("missing.toml", None, "not found"),
])
def test_check_config_rejects_a_bad_configuration_with_the_startup_error(run_volthaven, tmp_path,
                                                                        name, text, message):
    path = tmp_path / name
    if text is not None:
        path.write_text(text)
    checked = run_volthaven("--check-config", "-c", str(path))
    assert checked.returncode == 1
    assert checked.stdout == ""
    lines = checked.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("Config error: ") and message in lines[0], checked.stderr
    # The same line that start-up prints.
    started = run_volthaven("-c", str(path))
    assert (started.returncode, started.stderr) == (1, checked.stderr)


# --------------------------------------------------------------------------
# Start-up notification

@pytest.fixture
def notify_socket():
    """A datagram socket standing in for systemd's notification socket (a
    short path: unix socket names are limited to 107 bytes)."""
    d = tempfile.mkdtemp(prefix="vh-notify-")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = str(Path(d) / "notify")
    sock.bind(path)
    yield sock, path
    sock.close()
    shutil.rmtree(d, ignore_errors=True)


def receive(sock: socket.socket, timeout: float) -> str:
    sock.settimeout(timeout)
    return sock.recv(4096).decode()


def accepts(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("with_emulator", [True, False], ids=["http-and-emulator", "http-only"])
def test_ready_is_sent_once_every_listener_accepts(volthaven, free_tcp_port, notify_socket, with_emulator):
    sock, path = notify_socket
    http_port, emulator_port = free_tcp_port(), free_tcp_port()
    config = {"server": {"port": http_port}, "nut_servers": []}
    if with_emulator:
        config["emulator"] = {"port": emulator_port}
    p = volthaven(config, env={"NOTIFY_SOCKET": path})
    try:
        message = receive(sock, timeout=30)
    except socket.timeout:
        pytest.fail(f"no notification within 30 s\n{p.describe()}")
    # Checked right after the datagram: both ports already accept.
    assert accepts(http_port), p.describe()
    if with_emulator:
        assert accepts(emulator_port), p.describe()
    assert "READY=1" in message.split("\n"), message
    # One notification only.
    sock.setblocking(False)
    with pytest.raises(BlockingIOError):
        sock.recv(4096)


def test_no_ready_while_the_emulator_cannot_listen(volthaven, free_tcp_port, notify_socket):
    sock, path = notify_socket
    http_port = free_tcp_port()
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        emulator_port = taken.getsockname()[1]
        p = volthaven({"server": {"port": http_port}, "nut_servers": [],
                       "emulator": {"port": emulator_port}}, env={"NOTIFY_SOCKET": path})
        p.wait_for_line(rf"Failed to bind to 0\.0\.0\.0:{emulator_port}")
        # An answer means start-up went past the point where it reports the
        # HTTP listener: a notification would already be queued.
        assert p.wait_http(http_port).status == 200
        sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            sock.recv(4096)
        assert p.running
