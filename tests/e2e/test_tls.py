"""TLS on every hop: HTTPS on the HTTP port (curl with the test CA, plain
HTTP beside it on loopback, bounded handshakes, certificate reload on
SIGHUP) and STARTTLS towards upstream servers (a real upsd with an NSS
certificate database, and scripted servers without TLS)."""
from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

import harness
from harness import FakeNutServer, http_get
from tls_pki import TestPki, make_server_cert, nss_tools_available

LOOPBACK = "127.0.0.1"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl not installed")
    return TestPki(tmp_path_factory.mktemp("pki"))


def curl(url: str, *args: str, timeout: float = 20.0) -> subprocess.CompletedProcess:
    if shutil.which("curl") is None:
        pytest.skip("curl not installed")
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args, url],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def https_config(port: int, cert: Path, key: Path, **tls) -> dict:
    return {"server": {"port": port, "tls": {"cert_file": str(cert), "key_file": str(key), **tls}},
            "nut_servers": []}


def tls_client(port: int, cafile: Path) -> ssl.SSLSocket:
    ctx = ssl.create_default_context(cafile=str(cafile))
    raw = socket.create_connection((LOOPBACK, port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def request_on(sock: ssl.SSLSocket, path: str = "/ping") -> bytes:
    """One keep-alive GET on an open connection; the whole response."""
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, f"connection closed after {data!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        body += sock.recv(4096)
    return head + b"\r\n\r\n" + body


# --- HTTPS -----------------------------------------------------------------


def test_https_with_test_ca_and_plain_http_on_loopback_beside(volthaven, free_tcp_port, pki,
                                                              tmp_path):
    port, plain = free_tcp_port(), free_tcp_port()
    # A key every local user can read is served, with a warning.
    key = tmp_path / "open.key"
    shutil.copy(pki.server.key, key)
    os.chmod(key, 0o644)
    svc = volthaven(https_config(port, pki.server.chain, key, plain_loopback_port=plain))
    svc.wait_port(port)
    svc.wait_http(plain)
    svc.wait_for_line(rf"{key} holds a secret and every local user can read it")

    r = curl(f"https://127.0.0.1:{port}/ping", "--cacert", str(pki.ca.cert))
    assert r.returncode == 0 and r.stdout == "pong", r.stderr
    r = curl(f"https://localhost:{port}/api/list", "--cacert", str(pki.ca.cert))
    assert r.returncode == 0 and r.stdout.startswith("{\"devices\""), r.stderr
    # Without the CA the certificate is not trusted.
    r = curl(f"https://127.0.0.1:{port}/ping", "--capath", "/nonexistent", "--cacert",
             str(pki.other_ca("Unrelated CA").cert))
    assert r.returncode != 0 and "certificate" in r.stderr.lower(), r
    # TLS below 1.2 is refused.
    r = curl(f"https://127.0.0.1:{port}/ping", "--cacert", str(pki.ca.cert), "--tlsv1.1",
             "--tls-max", "1.1")
    assert r.returncode != 0, r.stdout
    # Plain HTTP on the HTTPS port gets nothing back; the loopback port serves it.
    with pytest.raises(Exception):
        http_get(port, "/ping", timeout=5)
    assert http_get(plain, "/ping").text == "pong"
    svc.wait_for_line(r"TLS handshake with 127\.0\.0\.1:\d+ failed")


def test_plain_http_only_without_tls_settings(volthaven, free_tcp_port, pki):
    port = free_tcp_port()
    svc = volthaven({"server": {"port": port}, "nut_servers": []})
    assert svc.wait_http(port).text == "pong"
    r = curl(f"https://127.0.0.1:{port}/ping", "--cacert", str(pki.ca.cert))
    assert r.returncode != 0


def test_stalled_and_garbage_handshakes_are_bounded(volthaven, free_tcp_port, pki):
    """Clients that open a connection and never finish the handshake (silent,
    half a ClientHello, or bytes that are no TLS at all) are dropped within
    the handshake limit; the descriptors go back to what they were, and a
    real client is served meanwhile."""
    port = free_tcp_port()
    # A limit long enough that every stalled client is still held when the
    # last one has been accepted, on a slow (sanitized, busy) machine too.
    svc = volthaven(https_config(port, pki.server.chain, pki.server.key,
                                 handshake_timeout_ms=10000))
    svc.wait_port(port)
    # Settled: one request served, so lazily made resources exist.
    assert curl(f"https://127.0.0.1:{port}/ping", "--cacert", str(pki.ca.cert)).stdout == "pong"

    def settled_fds(timeout: float = 20.0, at_most: int | None = None) -> int:
        deadline = time.monotonic() + timeout
        while True:
            n = len(harness.fd_targets(svc.pid))
            if at_most is None or n <= at_most or time.monotonic() > deadline:
                return n
            time.sleep(0.1)

    # The port probe at start-up counts as one failed handshake already:
    # wait until it is logged, and until curl's connection is closed, so that
    # neither moves after it is counted.
    svc.wait_for_line(r"TLS handshake with")
    harness.wait_until("curl's connection closed", lambda: not [
        s for s in harness.tcp_sockets(svc.pid) if s[0] == port and s[2] != "LISTEN"], 20, svc)
    baseline = settled_fds()
    offset = len(svc.stdout)
    clients = []
    try:
        for _ in range(10):  # silent
            clients.append(socket.create_connection((LOOPBACK, port), timeout=10))
        for _ in range(5):  # the first bytes of a ClientHello, then nothing
            s = socket.create_connection((LOOPBACK, port), timeout=10)
            s.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00]))
            clients.append(s)
        for _ in range(5):  # not TLS at all
            s = socket.create_connection((LOOPBACK, port), timeout=10)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + os.urandom(64))
            clients.append(s)
        # Each stalled one holds a descriptor until its limit (the garbage
        # ones fail at once).
        deadline = time.monotonic() + 30
        peak = 0
        while peak < baseline + 15 and time.monotonic() < deadline:
            peak = max(peak, len(harness.fd_targets(svc.pid)))
            time.sleep(0.02)
        assert peak >= baseline + 15
        # A real client is not held up by them.
        with tls_client(port, pki.ca.cert) as s:
            assert request_on(s).endswith(b"pong")
        # Garbage fails at once, the stalled ones at their limit, and every
        # descriptor is given back (after its failure is counted).
        assert settled_fds(timeout=60, at_most=baseline) <= baseline
        # The server closed them: every silent client sees its stream end.
        for s in clients[:10]:
            s.settimeout(5)
            try:
                assert s.recv(4096) == b""
            except ConnectionResetError:
                pass
    finally:
        for s in clients:
            s.close()
    assert curl(f"https://127.0.0.1:{port}/ping", "--cacert", str(pki.ca.cert)).stdout == "pong"

    # Logged as the connection-cap warnings are: the first failure at once,
    # then at most a line per 10 s with the number not logged meanwhile; a
    # handshake that succeeds 10 s after the last line reports what is left.
    def accounted() -> int:
        n = 0
        for line in svc.stdout[offset:].splitlines():
            if "TLS handshake with" in line:
                more = re.search(r"\((\d+) more failed since the last report\)", line)
                n += 1 + (int(more.group(1)) if more else 0)
            elif left := re.search(r"(\d+) more TLS handshakes failed since the last report", line):
                n += int(left.group(1))
        return n

    deadline = time.monotonic() + 60
    while accounted() < 20 and time.monotonic() < deadline:
        with tls_client(port, pki.ca.cert) as s:
            assert request_on(s).endswith(b"pong")
        time.sleep(0.5)
    assert accounted() == 20, svc.stdout[offset:]
    lines = [l for l in svc.stdout[offset:].splitlines() if "TLS handshake with" in l]
    assert len(lines) <= 4, lines


def test_sighup_reloads_certificate_without_dropping_connections(volthaven, free_tcp_port, pki,
                                                                 tmp_path):
    other_ca = pki.other_ca("Second CA")
    second = make_server_cert(tmp_path, other_ca, "second")
    cert, key = tmp_path / "live.pem", tmp_path / "live.key"
    shutil.copy(pki.server.chain, cert)
    shutil.copy(pki.server.key, key)
    port = free_tcp_port()
    svc = volthaven(https_config(port, cert, key))
    svc.wait_port(port)

    kept = tls_client(port, pki.ca.cert)
    try:
        assert request_on(kept).endswith(b"pong")
        # New files, then the signal.
        shutil.copy(second.chain, cert)
        shutil.copy(second.key, key)
        svc.signal(signal.SIGHUP)
        svc.wait_for_line(r"Reloaded TLS certificate .*live\.pem")
        r = curl(f"https://127.0.0.1:{port}/ping", "--cacert", str(other_ca.cert))
        assert r.returncode == 0 and r.stdout == "pong", r.stderr
        r = curl(f"https://127.0.0.1:{port}/ping", "--cacert", str(pki.ca.cert))
        assert r.returncode != 0
        # The connection made before the reload still works, on its old certificate.
        assert request_on(kept).endswith(b"pong")

        # A broken file on reload keeps the certificate in use.
        key.write_text("not a key\n")
        svc.signal(signal.SIGHUP)
        svc.wait_for_line(r"Keeping the current TLS certificate")
        r = curl(f"https://127.0.0.1:{port}/ping", "--cacert", str(other_ca.cert))
        assert r.returncode == 0 and r.stdout == "pong", r.stderr
        assert svc.running
    finally:
        kept.close()


# TLS files start-up cannot work with: each refused before anything listens,
# by start-up and by --check-config alike, with one line naming the setting
# and the file. (id, settings made from the files, what the line names)
TLS_FILE_ERRORS = [
    ("key-of-another-certificate",
     lambda f: {"server": {"tls": {"cert_file": f["chain"], "key_file": f["stray_key"]}}},
     ["`server.tls`: Cannot use TLS key", "stray.key"]),
    ("certificate-missing",
     lambda f: {"server": {"tls": {"cert_file": f["missing"], "key_file": f["key"]}}},
     ["`server.tls`: Cannot use TLS certificate", "missing.pem"]),
    ("emulator-key-missing",
     lambda f: {"emulator": {"tls": {"cert_file": f["chain"], "key_file": f["missing"]}}},
     ["`emulator.tls`: Cannot use TLS key", "missing.pem"]),
    ("upstream-ca-file-missing",
     lambda f: {"nut_servers": [{"host": "127.0.0.1", "port": 9, "starttls": "try",
                                 "tls_ca_file": f["missing"]}]},
     ["`nut_servers[0].tls_ca_file`: Cannot read TLS CA file", "missing.pem"]),
    ("upstream-ca-file-not-pem",
     lambda f: {"nut_servers": [{"host": "127.0.0.1", "port": 9, "starttls": "require",
                                 "tls_ca_file": f["garbage"]}]},
     ["`nut_servers[0].tls_ca_file`: Cannot read TLS CA file", "garbage.pem"]),
    ("webhook-ca-file-missing",
     lambda f: {"notify": {"targets": [{"name": "hook", "url": "https://127.0.0.1:9/",
                                        "ca_file": f["missing"]}]}},
     ["`notify.targets[0].ca_file`: Cannot read TLS CA file", "missing.pem"]),
]


@pytest.mark.parametrize("settings, names", [c[1:] for c in TLS_FILE_ERRORS],
                         ids=[c[0] for c in TLS_FILE_ERRORS])
def test_unusable_tls_files_stop_start_up_and_check_config(run_volthaven, free_tcp_port, pki,
                                                           tmp_path, settings, names):
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("not a certificate\n")
    files = {"chain": str(pki.server.chain), "key": str(pki.server.key),
             "stray_key": str(make_server_cert(tmp_path, pki.ca, "stray").key),
             "missing": str(tmp_path / "missing.pem"), "garbage": str(garbage)}
    config = {"server": {"port": free_tcp_port()}, "nut_servers": []}
    for key, value in settings(files).items():
        config[key] = {**config[key], **value} if isinstance(value, dict) and key in config else value
    if "emulator" in config:
        config["emulator"]["port"] = free_tcp_port()
    path = tmp_path / "config.toml"
    path.write_text(harness.to_toml(config))
    said = []
    for check in ([], ["--check-config"]):
        r = run_volthaven("-c", str(path), *check)
        assert r.returncode == 1 and r.stdout == "", (check, r)
        lines = r.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("Config error: "), (check, r.stderr)
        for name in names:
            assert name in lines[0], (check, name, lines[0])
        said.append(lines[0])
    assert said[0] == said[1]


# --- STARTTLS towards upstream servers -------------------------------------


@pytest.fixture(scope="module")
def tls_upsd(pki, tmp_path_factory):
    """A real upsd offering STARTTLS with the test server certificate."""
    if not harness.upsd_available() or shutil.which("upsc") is None:
        pytest.skip("upsd, dummy-ups or upsc not installed (nut-server, nut-client)")
    if not nss_tools_available():
        pytest.skip("certutil/pk12util not installed (libnss3-tools)")
    from tls_pki import nss_server_db
    db = nss_server_db(tmp_path_factory.mktemp("upsd-nss"), pki.server, pki.ca)
    sim = harness.UpsdSim(tls_db=db).start()
    yield sim
    sim.stop()


def upstream_config(http_port: int, server: dict) -> dict:
    return {"server": {"port": http_port, "upstream_connect_timeout_ms": 5000,
                       "upstream_read_timeout_ms": 5000},
            "nut_servers": [server]}


def test_upstream_starttls_verified_against_ca_and_pin(volthaven, free_tcp_port, pki, tls_upsd):
    """`require` against a upsd with a certificate: with the right CA, or the
    right pinned fingerprint alone, the units are read over TLS."""
    for extra in ({"tls_ca_file": str(pki.ca.cert)},
                  {"tls_fingerprint": pki.server.fingerprint()},
                  {"tls_ca_file": str(pki.ca.cert),
                   "tls_fingerprint": pki.server.fingerprint().lower().replace(":", "")}):
        port = free_tcp_port()
        svc = volthaven(upstream_config(port, {**tls_upsd.server_config(), "starttls": "require",
                                               **extra}))
        svc.wait_for_line(r"Discovery complete\. Found 4 devices", timeout=30)
        # A live lookup, over the session's TLS connection.
        r = http_get(port, "/api/ups/ups1?refresh=true")
        assert r.status == 200 and r.json()["ups.status"] == "OL", (extra, r.text)
        svc.stop()


def test_upstream_require_refuses_wrong_certificate(volthaven, free_tcp_port, pki, tls_upsd):
    """A certificate that does not chain to the configured CA, or is not the
    pinned one, ends the connection before any credentials or request: the
    failure is logged with the server, and no unit is found."""
    other = pki.other_ca("Upstream Wrong CA")
    wrong_pin = "AB:" * 31 + "AB"
    for extra, why in (({"tls_ca_file": str(other.cert)}, "certificate refused: untrusted"),
                       ({"tls_fingerprint": wrong_pin}, "is not the pinned one")):
        port = free_tcp_port()
        svc = volthaven(upstream_config(port, {**tls_upsd.server_config(), "starttls": "require",
                                               **extra}))
        line = svc.wait_for_line(rf"TLS with NUT server at 127\.0\.0\.1:{tls_upsd.port} failed",
                                 timeout=30)
        assert why in line.string, line.string
        svc.wait_for_line(r"Discovery complete\. Found 0 devices", timeout=30)
        svc.stop()


def test_upstream_require_refuses_server_without_tls(volthaven, free_tcp_port, fake_nut):
    """`require` against a server that answers STARTTLS with ERR: nothing
    else is sent, not even the user name. `try` goes on in plain text."""
    srv = fake_nut({"ups1": {"ups.status": "OL"}}, users={"monuser": "pw"})
    port = free_tcp_port()
    svc = volthaven(upstream_config(port, {"host": "127.0.0.1", "port": srv.port,
                                           "username": "monuser", "password": "pw",
                                           "starttls": "require"}))
    svc.wait_for_line(r"does not offer STARTTLS", timeout=30)
    svc.wait_for_line(r"Discovery complete\. Found 0 devices", timeout=30)
    assert srv.received and set(srv.received) == {"STARTTLS"}, srv.received
    svc.stop()

    srv2 = fake_nut({"ups1": {"ups.status": "OL"}}, users={"monuser": "pw"})
    port = free_tcp_port()
    svc = volthaven(upstream_config(port, {"host": "127.0.0.1", "port": srv2.port,
                                           "username": "monuser", "password": "pw",
                                           "starttls": "try"}))
    svc.wait_for_line(r"Discovery complete\. Found 1 devices", timeout=30)
    assert srv2.received[:4] == ["STARTTLS", "USERNAME monuser", "PASSWORD pw", "LIST UPS"], \
        srv2.received


def test_upstream_try_uses_tls_when_offered(volthaven, free_tcp_port, pki, tls_upsd):
    port = free_tcp_port()
    svc = volthaven(upstream_config(port, {**tls_upsd.server_config(), "starttls": "try",
                                           "tls_ca_file": str(pki.ca.cert)}),
                    env={"SPDLOG_LEVEL": "debug"})
    svc.wait_for_line(r"TLS established with NUT server at 127\.0\.0\.1", timeout=30)
    svc.wait_for_line(r"Discovery complete\. Found 4 devices", timeout=30)


# --- STARTTLS on the emulator ----------------------------------------------


def emulator_config(http_port: int, emu_port: int, srv_port: int, pki, **tls) -> dict:
    return {"server": {"port": http_port},
            "nut_servers": [{"host": "127.0.0.1", "port": srv_port}],
            "emulator": {"port": emu_port, "username": "monuser", "password": "pw",
                         "tls": {"cert_file": str(pki.server.chain), "key_file": str(pki.server.key),
                                 **tls}}}


def nut_lines(sock, until: str) -> list[str]:
    data = b""
    while not any(line.startswith(until) for line in data.decode(errors="replace").splitlines()):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace").splitlines()


def test_emulator_starttls_exchange(volthaven, free_tcp_port, fake_nut, pki):
    """STARTTLS answers OK and the session goes on inside TLS (verified
    against the test CA); a second STARTTLS is refused; with
    require_for_login, credentials before TLS are refused and accepted after;
    bytes sent behind STARTTLS before the handshake end the connection."""
    srv = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "90"}})
    http_port, emu_port = free_tcp_port(), free_tcp_port()
    svc = volthaven(emulator_config(http_port, emu_port, srv.port, pki, require_for_login=True))
    svc.wait_for_line(r"Discovery complete\. Found 1 devices", timeout=30)
    svc.wait_port(emu_port)

    with socket.create_connection((LOOPBACK, emu_port), timeout=10) as raw:
        raw.sendall(b"USERNAME monuser\n")
        assert nut_lines(raw, "ERR") == ["ERR ACCESS-DENIED"]
        raw.sendall(b"STARTTLS\n")
        assert nut_lines(raw, "OK") == ["OK STARTTLS"]
        ctx = ssl.create_default_context(cafile=str(pki.ca.cert))
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            tls.sendall(b"STARTTLS\n")
            assert nut_lines(tls, "ERR") == ["ERR ALREADY-SSL-MODE"]
            tls.sendall(b"USERNAME monuser\nPASSWORD pw\nGET VAR ups1 ups.status\n")
            assert nut_lines(tls, "VAR") == ["OK", "OK", 'VAR ups1 ups.status "OL"']

    with socket.create_connection((LOOPBACK, emu_port), timeout=10) as raw:
        raw.sendall(b"STARTTLS\nUSERNAME monuser\n")
        raw.settimeout(10)
        assert raw.recv(4096) == b""  # closed, nothing answered
    # ...and logged with the client's address.
    svc.wait_for_line(r"NUT Emulator: TLS handshake with 127\.0\.0\.1:\d+ failed: bytes sent "
                      r"behind STARTTLS before the handshake")

    # A stalled handshake is bounded like HTTPS's.
    failures = svc.stdout.count("TLS handshake with")
    svc2 = volthaven(emulator_config(free_tcp_port(), free_tcp_port(), srv.port, pki,
                                     handshake_timeout_ms=500))
    emu2 = int(svc2.wait_for_line(r"Starting NUT Emulator on 0\.0\.0\.0:(\d+)").group(1))
    svc2.wait_port(emu2)
    with socket.create_connection((LOOPBACK, emu2), timeout=10) as raw:
        raw.sendall(b"STARTTLS\n")
        assert nut_lines(raw, "OK") == ["OK STARTTLS"]
        svc2.wait_for_line(r"TLS handshake with 127\.0\.0\.1:\d+ failed", timeout=20)
        raw.settimeout(10)
        assert raw.recv(4096) == b""
    assert svc.stdout.count("TLS handshake with") == failures


def test_upsc_through_the_emulator_with_and_without_tls(volthaven, free_tcp_port, fake_nut, pki):
    if shutil.which("upsc") is None:
        pytest.skip("upsc not installed (nut-client)")
    srv = fake_nut({"ups1": {"ups.status": "OB DISCHRG", "battery.charge": "55"}})
    for tls in (True, False):
        http_port, emu_port = free_tcp_port(), free_tcp_port()
        config = emulator_config(http_port, emu_port, srv.port, pki)
        del config["emulator"]["username"], config["emulator"]["password"]
        if not tls:
            del config["emulator"]["tls"]
        svc = volthaven(config)
        svc.wait_for_line(r"Discovery complete\. Found 1 devices", timeout=30)
        svc.wait_port(emu_port)
        r = subprocess.run(["upsc", f"ups1@127.0.0.1:{emu_port}", "battery.charge"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        assert r.returncode == 0 and r.stdout.strip() == "55", (tls, r)
        # upsc says on standard error whether it got TLS.
        assert ("Connected to NUT server 127.0.0.1 in SSL" in r.stderr) == tls, (tls, r.stderr)
        svc.stop()
