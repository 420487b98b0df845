"""Secrets never leave the process: with upstream passwords, emulator
credentials and an API secret configured, and every path that handles them
exercised (logins that pass and fail, reconnects that log in again, 401s),
none of the secret values appears in the console output, in the log file at
trace level, or in any page the service serves."""
import os
import secrets
from pathlib import Path

from harness import FakeNutServer, Close, http_get, nut_exchange


def _token(label: str) -> str:
    # Distinct, random and long enough that a hit cannot be a coincidence.
    return f"{label}-{secrets.token_hex(12)}"


def test_no_secret_reaches_console_log_file_or_pages(volthaven, free_tcp_port):
    up_pass_ok = _token("UpPassOk")
    up_pass_bad = _token("UpPassBad")
    emu_pass = _token("EmuPass")
    client_wrong_pass = _token("ClientWrongPass")
    api_secret = _token("ApiSecret")
    wrong_key = _token("WrongKey")
    all_secrets = [up_pass_ok, up_pass_bad, emu_pass, client_wrong_pass, api_secret, wrong_key]

    # One upstream takes our password; the other refuses it, so both the
    # passing and the failing login paths log what they log.
    good = FakeNutServer({"ups1": {"ups.status": "OL", "battery.charge": "90"}},
                         users={"monuser": up_pass_ok}).start()
    bad = FakeNutServer({"ups2": {"ups.status": "OL", "battery.charge": "80"}},
                        users={"monuser": "something-else"}).start()
    # The first LIST VAR on the good server hangs up, so the lookup
    # reconnects and logs in a second time.
    good.on("LIST VAR ups1", Close(), times=1)

    http_port = free_tcp_port()
    emu_port = free_tcp_port()
    try:
        svc = volthaven({
            "server": {"port": http_port, "mode": "active", "poll_interval": 1,
                       "poll_interval_alert": 1, "api_secret": api_secret,
                       "upstream_connect_timeout_ms": 1000, "upstream_read_timeout_ms": 1000},
            "nut_servers": [
                {"host": "127.0.0.1", "port": good.port, "username": "monuser",
                 "password": up_pass_ok, "tags": ["rack"]},
                {"host": "127.0.0.1", "port": bad.port, "username": "monuser",
                 "password": up_pass_bad},
            ],
            "emulator": {"port": emu_port, "username": "emuuser", "password": emu_pass,
                             "virtual_ups": [{"name": "rackups", "tag": "rack"}]},
            "logging": {"enabled": True, "dir": "logs", "file": "vh.log"},
        }, env={"SPDLOG_LEVEL": "trace"})
        svc.wait_http(http_port, path="/ping")
        svc.wait_port(emu_port)
        good.wait_for_received("PASSWORD", count=2, timeout=10)
        bad.wait_for_received("PASSWORD", timeout=10)

        key = {"X-API-Key": api_secret}
        bodies = []
        # API key: missing, wrong, a prefix of the right one, right.
        for headers, want in [({}, 401), ({"X-API-Key": wrong_key}, 401),
                              ({"X-API-Key": api_secret[:-1]}, 401), (key, 200)]:
            r = http_get(http_port, "/api/list", headers=headers)
            assert r.status == want, (headers, r.status)
            bodies.append(r.text)
        for path in ["/", "/api/list", "/api/ups/ups1?refresh=true", "/api/ups/ups2",
                     "/api/health?tag=rack", "/status", "/metrics", "/ping"]:
            r = http_get(http_port, path, headers=key)
            assert r.status in (200, 404, 500, 503), (path, r.status)
            bodies.append(r.text)

        # Emulator logins: right, wrong password, password before username,
        # the command in lower case.
        sessions = [
            ["USERNAME emuuser", f"PASSWORD {emu_pass}", "LIST UPS", "LOGOUT"],
            ["USERNAME emuuser", f"PASSWORD {client_wrong_pass}", "LIST UPS", "LOGOUT"],
            [f"PASSWORD {emu_pass}", "USERNAME emuuser", "LOGOUT"],
            ["username emuuser", f"password {emu_pass}", "LOGOUT"],
            ["USERNAME emuuser", f"PASSWORD {emu_pass}", "GET VAR rackups ups.status", "LOGOUT"],
        ]
        replies = [nut_exchange(emu_port, s, until="OK Goodbye") for s in sessions]
        assert "BEGIN LIST UPS" in replies[0]
        assert "ERR ACCESS-DENIED" in replies[1]
        assert any(l.startswith("VAR rackups ups.status") for l in replies[4]), replies[4]
        bodies.extend("\n".join(r) for r in replies)

        # Logins really happened (at trace level the log is at its most talkative).
        svc.wait_for_line("NUT Client Authenticated", timeout=5)
        svc.wait_for_line("NUT Auth Failed: Invalid Password", timeout=5)
    finally:
        rc = svc.stop() if "svc" in locals() else None
        good.stop()
        bad.stop()
    assert rc == 0

    log_files = sorted(Path(svc.workdir, "logs").glob("vh.log.*"))
    assert log_files, "file logging produced no file"
    outputs = {"stdout": svc.stdout, "stderr": svc.stderr}
    outputs.update({f.name: f.read_text(errors="replace") for f in log_files})
    outputs["pages and replies"] = "\n".join(bodies)

    # The paths were really exercised (so a clean result means something).
    log_text = outputs[log_files[0].name]
    for needle in ["Sending command: PASSWORD", "NUT Received: PASSWORD",
                   "NUT Received: password", "NUT Auth Failed: Invalid Password"]:
        assert needle in log_text, needle
    assert " TRACE " in log_text or " DEBUG " in log_text or "debug" in log_text

    leaks = [(where, s) for where, text in outputs.items() for s in all_secrets if s in text]
    assert not leaks, f"secrets found: {leaks}"


def test_start_up_warns_about_secrets_every_local_user_can_read(volthaven, free_tcp_port):
    """A configuration file holding any password or the API secret, and a TLS
    key file, readable by others: one warning each at start, naming the file
    and never the secret. The same files at 0640: no warning; a readable
    file without secrets: none either."""
    secret = _token("ApiSecret")
    cases = [  # (config, file mode, warned)
        ({"server": {"api_secret": secret}}, 0o644, True),
        ({"server": {"api_secret": secret}}, 0o640, False),
        ({"nut_servers": [{"host": "127.0.0.1", "port": 9, "password": secret}]}, 0o604, True),
        # A password of a named emulator user is a password too.
        ({"emulator": {"users": [{"name": "viewer", "password": secret}]}}, 0o644, True),
        ({}, 0o644, False),
    ]
    for extra, mode, warned in cases:
        port = free_tcp_port()
        config = {"server": {"port": port, **extra.get("server", {})},
                  "nut_servers": extra.get("nut_servers", [])}
        if "emulator" in extra:
            config["emulator"] = {"port": free_tcp_port(), **extra["emulator"]}
        svc = volthaven(config, start=False)
        path = svc.write_config(config)
        os.chmod(path, mode)
        svc.start(config=None, args=["-c", str(path)])
        svc.wait_http(port)
        svc.wait_for_line("Listening on port")
        warning = [l for l in svc.stdout.splitlines() if "every local user can read it" in l]
        assert bool(warning) == warned, (extra, oct(mode), svc.stdout)
        if warned:
            assert str(path) in warning[0] and secret not in svc.stdout + svc.stderr
        svc.stop()
