"""The HTTP interface over real HTTP against the running binary.

One service (module fixture) runs against two scripted NUT servers and one
port where nothing listens: server A carries ups1, ups2 and a device whose
name and status hold markup and quotes, tagged "rack"; server B carries a
device whose every LIST VAR is refused; server C is down. Polling is set to
an hour so that after the first refresh the cache is fresh and stays put.
"""

from __future__ import annotations

import concurrent.futures
import json
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import zlib
from dataclasses import dataclass
from html.parser import HTMLParser
from pathlib import Path
from typing import Optional

import pytest

import harness
from harness import LOOPBACK, FakeNutServer, VolthavenProcess, http_request

SECRET = "s3cret"
KEY = {"X-API-Key": SECRET}
ODD = "<b>x&y"  # a device name with markup characters
ODD_STATUS = 'OB <i>LB</i> "q" \\ z'

SERVER_A = {
    "ups1": dict(harness.DEFAULT_UPS["ups1"]),
    "ups2": {"ups.status": "OB DISCHRG", "battery.charge": "40", "battery.runtime": "600",
             "ups.load": "50", "input.voltage": "0230", "device.serial": "0230"},
    ODD: {"ups.status": ODD_STATUS, "battery.charge": "n/a", "battery.runtime": "3725"},
}
SERVER_B = {"zz-broken": {"ups.status": "OL"}}

ARTIFACTS = Path(__file__).resolve().parent / "artifacts"


# --------------------------------------------------------------------------
# Raw HTTP over one socket, for what http.client hides (keep-alive, HEAD
# bodies, pipelining, limits, byte-exact headers).

@dataclass
class RawResponse:
    status: int
    reason: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class RawConn:
    def __init__(self, port: int, timeout: float = 5.0):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=timeout)
        self.buf = b""

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "RawConn":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def read_response(self, head: bool = False) -> RawResponse:
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                raise EOFError(f"connection closed; got {self.buf!r}")
        raw_head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = raw_head.decode("latin-1").split("\r\n")
        _, status, reason = lines[0].split(" ", 2)
        headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
        resp = RawResponse(int(status), reason, headers, b"")
        length = 0 if head or resp.status == 100 else int(resp.header("Content-Length") or 0)
        while len(self.buf) < length:
            if not self._fill():
                raise EOFError("connection closed inside a body")
        resp.body, self.buf = self.buf[:length], self.buf[length:]
        return resp

    def at_eof(self, timeout: float = 5.0) -> bool:
        """True when the server closes the connection with nothing more sent."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b"" and self.buf == b""
        except ConnectionResetError:
            return self.buf == b""
        except socket.timeout:
            return False


def get(path: str, key: Optional[str] = None, method: str = "GET") -> bytes:
    hdr = f"X-API-Key: {key}\r\n" if key is not None else ""
    return f"{method} {path} HTTP/1.1\r\nHost: t\r\n{hdr}\r\n".encode()


# --------------------------------------------------------------------------
# The shared service

@dataclass
class Service:
    port: int
    proc: VolthavenProcess
    a: FakeNutServer
    b: FakeNutServer
    dead_port: int

    def log_line(self, message: str, timeout: float = 5.0) -> str:
        """The handlers' log line carrying exactly this message."""
        m = self.proc.wait_for_line(re.escape("volthaven::handlers: " + message) + "$",
                                    timeout=timeout)
        return m.string


@pytest.fixture(scope="module")
def svc(volthaven_bin, tmp_path_factory):
    a = FakeNutServer(SERVER_A).start()
    b = FakeNutServer(SERVER_B).start()
    b.on("LIST VAR zz-broken", harness.Err("DRIVER-NOT-CONNECTED"))
    port, dead = harness.free_port(), harness.free_port()
    proc = VolthavenProcess(tmp_path_factory.mktemp("http"), binary=volthaven_bin)
    try:
        proc.start({
            "server": {"port": port, "mode": "active", "api_secret": SECRET,
                       "poll_interval": 3600, "poll_interval_alert": 3600},
            "nut_servers": [{"host": LOOPBACK, "port": a.port, "tags": ["rack"]},
                            {"host": LOOPBACK, "port": b.port},
                            {"host": LOOPBACK, "port": dead}],
        }, env={"SPDLOG_LEVEL": "info,volthaven::handlers=debug,volthaven::state=debug"})
        proc.wait_for_line(r"Discovery complete\. Found 4 devices\.")
        proc.wait_http(port)
        # The poller's first cycle fills the cache with server A's devices.
        # Waiting for its end first: a scrape of the empty cache would run a
        # refresh of its own, and a lookup the poller makes late would upset
        # the tests that count the upstream's requests.
        proc.wait_for_line(re.escape("Cache refresh complete."), timeout=20)
        deadline = time.monotonic() + 10
        while 'device="ups2"' not in http_request(port, "/metrics").text:
            assert time.monotonic() < deadline, proc.describe()
            time.sleep(0.1)
        yield Service(port, proc, a, b, dead)
    finally:
        proc.stop()
        a.stop()
        b.stop()


def req(svc: Service, path: str, method: str = "GET", key: Optional[str] = SECRET, **kw):
    headers = {"X-API-Key": key} if key is not None else {}
    return http_request(svc.port, path, method, headers=headers, **kw)


# --------------------------------------------------------------------------
# Guard, methods and fallbacks

@pytest.mark.parametrize("method,path,key,status", [
    ("GET", "/ping", None, 200),
    ("GET", "/status", None, 200),
    ("GET", "/metrics", None, 200),
    ("GET", "/", None, 401),
    ("GET", "/", SECRET, 200),
    ("GET", "/api/list", None, 401),
    ("GET", "/api/list", "S3CRET", 401),
    ("GET", "/api/list", "s3cre", 401),
    ("GET", "/api/list", "s3crett", 401),
    ("GET", "/api/list", "", 401),
    ("GET", "/api/list", SECRET, 200),
    ("GET", "/api/ups/ups1", None, 401),
    ("GET", "/api/health?vs=ups1", None, 401),
    ("GET", "/nowhere", None, 401),
    ("GET", "/nowhere", SECRET, 404),
    ("GET", "/api/list/", SECRET, 404),
    ("GET", "/api/ups/", SECRET, 404),
    ("POST", "/api/list", SECRET, 405),
    ("POST", "/api/list", None, 401),
    ("PUT", "/ping", None, 405),
    ("POST", "/ping", SECRET, 405),
    ("DELETE", "/metrics", None, 405),
])
def test_guard_methods_and_fallback(svc, method, path, key, status):
    r = req(svc, path, method, key=key)
    assert r.status == status, r.text
    if status == 401:
        assert r.body == b"Unauthorized"
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
    if status == 404:
        assert r.body == b""
    if status == 405:
        assert r.headers["allow"] == "GET, HEAD"
        assert r.body == b""


def test_guard_header_details(svc):
    with RawConn(svc.port) as c:
        # Header names match in any case; with two headers only the first counts.
        c.send(b"GET /api/list HTTP/1.1\r\nHost: t\r\nx-api-KEY: s3cret\r\n\r\n")
        assert c.read_response().status == 200
        c.send(b"GET /api/list HTTP/1.1\r\nHost: t\r\nX-API-Key: s3cret\r\nX-API-Key: no\r\n\r\n")
        assert c.read_response().status == 200
        c.send(b"GET /api/list HTTP/1.1\r\nHost: t\r\nX-API-Key: no\r\nX-API-Key: s3cret\r\n\r\n")
        assert c.read_response().status == 401
        # Beyond 0x7E the key is refused before any comparison.
        c.send(b"GET /api/list HTTP/1.1\r\nHost: t\r\nX-API-Key: s3cret\xc3\xa9\r\n\r\n")
        r = c.read_response()
        assert (r.status, r.body) == (401, b"Unauthorized")


@pytest.mark.parametrize("secret,header,status", [
    ("k\u00e9y", b"k\xc3\xa9y", 401),  # the same bytes as the secret, but not visible ASCII
    ("", b"", 200),                     # an empty secret accepts an empty key...
    ("", None, 401),                    # ...but not a missing one
    ("tab\there", b"tab\there", 200),
])
def test_guard_configured_secrets(volthaven, free_tcp_port, secret, header, status):
    port = free_tcp_port()
    p = volthaven({"server": {"port": port, "api_secret": secret}, "nut_servers": []})
    p.wait_http(port)
    with RawConn(port) as c:
        hdr = b"X-API-Key: " + header + b"\r\n" if header is not None else b""
        c.send(b"GET /api/list HTTP/1.1\r\nHost: t\r\n" + hdr + b"\r\n")
        assert c.read_response().status == status


def test_no_secret_opens_guarded_routes(volthaven, free_tcp_port):
    port = free_tcp_port()
    p = volthaven({"server": {"port": port}, "nut_servers": []})
    p.wait_http(port)
    assert http_request(port, "/api/list").json() == {"devices": [], "servers_polled": 0}
    assert http_request(port, "/api/list", headers={"X-API-Key": "whatever"}).status == 200
    assert http_request(port, "/").status == 200
    r = http_request(port, "/nowhere")
    assert (r.status, r.body) == (404, b"")


def test_head_answers_like_get_without_body(svc):
    with RawConn(svc.port) as c:
        c.send(get("/api/list", SECRET))
        g = c.read_response()
        # HEAD and then GET on the same connection: if HEAD sent any body, the
        # next response would not start where its headers end.
        c.send(get("/api/list", SECRET, "HEAD") + get("/ping"))
        h = c.read_response(head=True)
        assert h.status == 200
        assert h.header("Content-Length") == g.header("Content-Length") == str(len(g.body))
        assert h.header("Content-Type") == g.header("Content-Type") == "application/json"
        p = c.read_response()
        assert (p.status, p.body) == (200, b"pong")
        c.send(get("/nowhere", None, "HEAD"))
        assert c.read_response(head=True).status == 401


# --------------------------------------------------------------------------
# Connection handling

def test_keep_alive_and_pipelining(svc):
    with RawConn(svc.port) as c:
        c.send(get("/ping") + get("/api/list", SECRET) + get("/ping"))
        rs = [c.read_response() for _ in range(3)]
        assert [r.status for r in rs] == [200, 200, 200]
        assert rs[0].body == rs[2].body == b"pong"
        assert rs[1].body.startswith(b'{"devices":[')
        assert all(r.header("Connection") is None for r in rs)
        c.send(b"GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        r = c.read_response()
        assert (r.status, r.header("Connection")) == (200, "close")
        assert c.at_eof()


def test_http10(svc):
    with RawConn(svc.port) as c:
        c.send(b"GET /ping HTTP/1.0\r\n\r\n")
        r = c.read_response()
        assert (r.status, r.body, r.header("Connection")) == (200, b"pong", "close")
        assert c.at_eof()
    with RawConn(svc.port) as c:
        c.send(b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        assert c.read_response().header("Connection") == "keep-alive"
        c.send(b"GET /ping HTTP/1.0\r\n\r\n")
        assert c.read_response().body == b"pong"


def test_request_limits_and_bad_requests(svc):
    with RawConn(svc.port) as c:
        c.send(b"GET /ping HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        assert c.read_response().status == 431
        assert c.at_eof()
    with RawConn(svc.port) as c:
        c.send(b"POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n")
        assert c.read_response().status == 413
        assert c.at_eof()
    with RawConn(svc.port) as c:
        c.send(b"GARBAGE\r\n\r\n")
        assert c.read_response().status == 400
        assert c.at_eof()
    with RawConn(svc.port) as c:
        # A body within the limit is read and the connection stays usable.
        c.send(b"POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + get("/ping"))
        assert c.read_response().status == 405
        assert c.read_response().body == b"pong"
        # Expect: 100-continue gets its interim answer before the body is sent.
        c.send(b"POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n")
        assert c.read_response().status == 100
        c.send(b"abc")
        assert c.read_response().status == 405


# --------------------------------------------------------------------------
# Device API

def test_list_devices(svc):
    r = req(svc, "/api/list")
    assert r.headers["content-type"] == "application/json"
    assert r.body.startswith(b'{"devices":[') and b'],"servers_polled":3}' in r.body
    data = r.json()
    assert sorted(data["devices"]) == sorted([*SERVER_A, *SERVER_B])
    assert data["servers_polled"] == 3


def test_get_ups_cached_and_live(svc):
    r = req(svc, "/api/ups/ups2")
    assert r.status == 200 and r.headers["content-type"] == "application/json"
    pairs = json.loads(r.body, object_pairs_hook=lambda kv: kv)
    assert pairs[-1] == ("_cached", True)
    assert dict(pairs) == {**SERVER_A["ups2"], "_cached": True}  # every value a string
    assert "_source_server" not in r.text
    assert svc.log_line("GET /api/ups/ups2: refresh=None")

    before = svc.a.count("LIST VAR ups2")
    live = json.loads(req(svc, "/api/ups/ups2?refresh=true").body, object_pairs_hook=lambda kv: kv)
    assert live[-2:] == [("_source_server", LOOPBACK), ("_cached", False)]
    assert dict(live[:-2]) == SERVER_A["ups2"]
    assert svc.a.count("LIST VAR ups2") == before + 1
    assert svc.log_line("GET /api/ups/ups2: refresh=Some(true)")

    # Percent-escapes in the segment are decoded; unknown query keys ignored.
    r = req(svc, "/api/ups/%3Cb%3Ex%26y?refresh=false&x=1")
    assert r.status == 200 and r.json()["ups.status"] == ODD_STATUS
    assert svc.log_line(f"GET /api/ups/{ODD}: refresh=Some(false)")


@pytest.mark.parametrize("path,status,body", [
    ("/api/ups/nope", 404, "UPS 'nope' not found"),
    ("/api/ups/zz-broken", 500, None),
    ("/api/ups/ups1?refresh=1", 400,
     "Failed to deserialize query string: refresh: provided string was not `true` or `false`"),
    ("/api/ups/ups1?refresh=TRUE", 400, None),
    ("/api/ups/ups1?refresh=", 400, None),
    ("/api/ups/ups1?refresh=true&refresh=false", 400,
     "Failed to deserialize query string: duplicate field `refresh`"),
    ("/api/ups/%FF?refresh=1", 400, None),
])
def test_get_ups_errors(svc, path, status, body):
    lookups = svc.a.count("LIST VAR")
    r = req(svc, path)
    assert r.status == status, r.text
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    if body is not None:
        assert r.text == body
    if status == 400:
        assert svc.a.count("LIST VAR") == lookups
        if "refresh" in path and "%FF" not in path:
            assert r.text.startswith("Failed to deserialize query string")
        if "%FF" in path:
            assert "Failed to deserialize query string" not in r.text  # the path fails first
    if status == 500:
        assert "DRIVER-NOT-CONNECTED" in r.text
        assert svc.log_line(f"GET /api/ups/zz-broken: Failed: {r.text}")
    if status == 404:
        assert svc.log_line("GET /api/ups/nope: Failed: UPS 'nope' not found")


# --------------------------------------------------------------------------
# Health endpoint

def test_health_report_layout(svc):
    r = req(svc, "/api/health?vs=ups1,+ups2+,")
    assert r.status == 200 and r.headers["content-type"] == "application/json"
    pairs = json.loads(r.body, object_pairs_hook=lambda kv: kv)
    assert [k for k, _ in pairs] == ["status", "virtual_chassis_id", "aggregate_metrics",
                                     "lowest_device", "devices", "warnings", "cached",
                                     "forced_shutdown"]
    rep = r.json()
    assert rep["status"] == "ok"
    assert rep["virtual_chassis_id"] == "ups1,ups2"
    assert rep["lowest_device"] == "ups2"
    assert rep["warnings"] == ["Device 'ups2' is not Online (Status: OB DISCHRG)"]
    assert rep["cached"] is True
    assert rep["forced_shutdown"] is False
    agg = rep["aggregate_metrics"]
    assert agg["battery.charge"] == 40.0 and agg["battery.runtime"] == 600.0
    assert agg["ups.status"] == "OL" and agg["ups.id"] == "ups2"
    assert [d["ups.id"] for d in rep["devices"]] == ["ups1", "ups2"]
    # Numbers in the JSON number form: integral values keep ".0".
    assert '"battery.charge":40.0' in r.text and '"device.serial":230.0' in r.text
    assert '"input.voltage":230.4' in r.text
    # Compact, in field order, numbers as Python writes them (shortest round trip).
    assert r.text == json.dumps(json.loads(r.text), separators=(",", ":"), ensure_ascii=False)
    assert svc.log_line('GET /api/health: vs=Some("ups1, ups2 ,"), tag=None, name=None, '
                        'require=None')


@pytest.mark.parametrize("query,status,expect", [
    ("vs=ups1,ups2&require=all", 200, {"status": "warning", "ups.status": "OB DISCHRG"}),
    ("vs=ups1,ups2&require=ALL", 200, {"status": "ok", "ups.status": "OL"}),
    # Critical by its "LB", which is no status word: the word is added for upsmon.
    (f"vs={ODD.replace('&', '%26')}", 200, {"status": "critical", "ups.status": ODD_STATUS + " LB"}),
    ("vs=ups1,ups1", 200, {"virtual_chassis_id": "ups1,ups1"}),
    ("vs=ups1&tag=nope", 200, {"virtual_chassis_id": "ups1"}),
    ("name=ups1", 200, {"virtual_chassis_id": "ups1"}),
    ("tag=ups2", 200, {"virtual_chassis_id": "ups2", "status": "warning"}),
    ("", 400, "Must provide 'vs', 'tag', or 'name' parameter"),
    ("refresh=true", 400, "Must provide 'vs', 'tag', or 'name' parameter"),
    ("vs=", 400, "No UPS names resolved"),
    ("vs=,%20,", 400, "No UPS names resolved"),
    ("tag=nope", 404, "Tag 'nope' not found"),
    ("name=nope", 404, "UPS 'nope' not found"),
    ("vs=nope,ups1", 404, "UPS 'nope' not found"),  # a name that is no unit
    ("vs=%ff", 404, "UPS '\ufffd' not found"),
    ("vs=ups1&refresh=yes", 400, None),
    ("vs=a&vs=b", 400, "Failed to deserialize query string: duplicate field `vs`"),
])
def test_health_resolution_and_errors(svc, query, status, expect):
    r = req(svc, "/api/health?" + query)
    assert r.status == status, r.text
    if status == 200:
        rep = r.json()
        for k, v in expect.items():
            got = rep["aggregate_metrics"][k] if k == "ups.status" else rep[k]
            assert got == v, (k, rep)
    else:
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
        if expect is not None:
            assert r.text == expect
        else:
            assert r.text.startswith("Failed to deserialize query string")


def test_health_by_tag_name_and_logs(svc):
    members = set(SERVER_A)
    by_tag = req(svc, "/api/health?tag=rack").json()
    assert set(by_tag["virtual_chassis_id"].split(",")) == members
    by_name = req(svc, "/api/health?name=rack").json()
    assert by_name["virtual_chassis_id"] == by_tag["virtual_chassis_id"]
    assert svc.log_line("Lookup by name 'rack' failed, but found matching tag. Using tag.")

    assert req(svc, "/api/health?tag=nope&name=ups1").status == 404
    line = svc.proc.wait_for_line(
        r"volthaven::handlers: Tag 'nope' not found\. Available tags: \[(.*)\]$").group(1)
    tags = re.findall(r'"((?:[^"\\]|\\.)*)"', line)
    assert set(tags) == {"rack", "ups1", "ups2", ODD, "zz-broken"}
    assert ", ".join(f'"{t}"' for t in tags) == line
    assert req(svc, "/api/health?name=nope").status == 404
    assert svc.log_line("UPS 'nope' not found in devices or tags.")

    # A tag containing a device whose lookup fails: 500 with that error.
    r = req(svc, "/api/health?vs=ups1,zz-broken,ups2")
    assert r.status == 500 and "DRIVER-NOT-CONNECTED" in r.text


def test_health_refresh_fetches_live(svc):
    before = svc.a.count("LIST VAR ups1")
    rep = req(svc, "/api/health?vs=ups1&refresh=true").json()
    assert rep["cached"] is False
    assert svc.a.count("LIST VAR ups1") == before + 1


# --------------------------------------------------------------------------
# Pages and metrics

def test_ping_and_landing_page(svc):
    r = req(svc, "/ping", key=None)
    assert (r.status, r.body, r.headers["content-type"]) == (200, b"pong",
                                                             "text/plain; charset=utf-8")
    r = req(svc, "/")
    assert r.headers["content-type"] == "text/html; charset=utf-8"
    assert r.text.startswith("<!DOCTYPE html>")
    assert '<a href="/status">View Status Page</a>' in r.text
    assert req(svc, "/").body == r.body  # static


METRIC_ORDER = ["battery_charge", "battery_runtime", "battery_voltage", "input_voltage",
                "output_voltage", "ups_load", "ups_realpower", "ups_status_info"]


def test_metrics_lines(svc):
    lists = svc.a.count("LIST UPS")
    r = req(svc, "/metrics", key=None)
    assert r.status == 200 and r.headers["content-type"] == "text/plain; charset=utf-8"
    assert svc.a.count("LIST UPS") == lists  # active mode with a filled cache: no refresh
    lines = r.text.splitlines()
    assert r.text.endswith("\n") and "\r" not in r.text
    srv = f'server="{svc.a.address}"'
    ups1 = [line for line in lines if 'device="ups1"' in line]
    assert ups1 == [
        f'volthaven_battery_charge{{device="ups1",{srv}}} 100',
        f'volthaven_battery_runtime{{device="ups1",{srv}}} 2400',
        f'volthaven_battery_voltage{{device="ups1",{srv}}} 27.1',
        f'volthaven_input_voltage{{device="ups1",{srv}}} 230.4',
        f'volthaven_output_voltage{{device="ups1",{srv}}} 230',
        f'volthaven_ups_load{{device="ups1",{srv}}} 23',
        f'volthaven_ups_realpower{{device="ups1",{srv}}} 310',
        f'volthaven_ups_status_info{{device="ups1",{srv},status="OL"}} 1',
    ]
    assert f'volthaven_input_voltage{{device="ups2",{srv}}} 230' in lines
    # The quote and backslash of the odd status are escaped in the label;
    # the non-numeric charge is left out.
    odd = [line for line in lines if f'device="{ODD}"' in line]
    assert odd == [
        f'volthaven_battery_runtime{{device="{ODD}",{srv}}} 3725',
        f'volthaven_ups_status_info{{device="{ODD}",{srv},'
        f'status="OB <i>LB</i> \\"q\\" \\\\ z"}} 1',
    ]
    assert "zz-broken" not in r.text  # never fetched, never cached


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool not installed (prometheus)")
def test_metrics_pass_promtool(svc):
    page = req(svc, "/metrics", key=None).body
    assert b'\\"q\\"' in page
    res = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True,
                         timeout=30)
    out = (res.stdout + res.stderr).decode()
    # 0: clean; 3: lint notices only (we write no HELP/TYPE lines); 1: parse error.
    assert res.returncode in (0, 3), out
    assert "error" not in out.lower(), out
    for line in out.splitlines():
        assert line.endswith("no help text"), out


def test_metrics_passive_mode_refreshes_per_scrape(volthaven, fake_nut, free_tcp_port):
    srv = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "13.60"}})
    port = free_tcp_port()
    # Nothing watches the units over time (no history): no poller runs
    # beside the scrapes, which alone refresh.
    p = volthaven({"server": {"port": port, "mode": "passive"},
                   "nut_servers": [{"host": LOOPBACK, "port": srv.port}],
                   "history": {"enabled": False}})
    p.wait_for_line(r"Discovery complete\. Found 1 devices\.")
    p.wait_http(port)
    base = srv.count("LIST UPS")
    first = http_request(port, "/metrics").text
    assert srv.count("LIST UPS") == base + 1
    assert f'volthaven_battery_charge{{device="ups1",server="{srv.address}"}} 13.6\n' in first
    srv.set_var("ups1", "battery.charge", "12")
    second = http_request(port, "/metrics").text
    assert srv.count("LIST UPS") == base + 2
    assert f'volthaven_battery_charge{{device="ups1",server="{srv.address}"}} 12\n' in second


def test_metrics_scrapes_of_an_empty_cache_share_the_cycle_in_progress(volthaven, fake_nut,
                                                                       free_tcp_port):
    # The poller's first cycle is slow; scrapes that find the cache still
    # empty wait for it instead of each running a cycle of their own.
    srv = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "13.60"}})
    srv.on("LIST VAR", harness.Stall(seconds=1.5), times=1)
    port = free_tcp_port()
    p = volthaven({"server": {"port": port, "mode": "active", "poll_interval": 3600,
                              "poll_interval_alert": 3600},
                   "nut_servers": [{"host": LOOPBACK, "port": srv.port}]},
                  env={"SPDLOG_LEVEL": "info,volthaven::state=debug"})
    p.wait_http(port)
    srv.wait_for_received("LIST VAR", timeout=20)
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        pages = list(pool.map(lambda _: http_request(port, "/metrics").text, range(3)))
    for page in pages:
        assert (f'volthaven_battery_charge{{device="ups1",server="{srv.address}"}} 13.6\n'
                in page), page
    assert srv.count("LIST VAR") == 1
    assert p.stdout.count("Starting cache refresh cycle...") == 1, p.stdout


def test_metrics_empty_when_nothing_reachable(volthaven, free_tcp_port):
    port, dead = free_tcp_port(), free_tcp_port()
    p = volthaven({"server": {"port": port, "mode": "active"},
                   "nut_servers": [{"host": LOOPBACK, "port": dead}],
                   "history": {"enabled": False}})  # no event counters either
    p.wait_http(port)
    r = http_request(port, "/metrics")
    # The gateway's own series only (its build, its configuration): no unit.
    names = {line.split("{")[0].split(" ")[0] for line in r.text.splitlines()
             if line and not line.startswith("#")}
    assert r.status == 200 and names == {
        "volthaven_build_info", "volthaven_config_last_reload_success",
        "volthaven_config_last_reload_timestamp_seconds"}, r.text


# --------------------------------------------------------------------------
# The status page, in a browser

class _Tables(HTMLParser):
    """Collects the text of every table cell, with its style attribute and
    the tags seen inside it."""

    def __init__(self):
        super().__init__()
        self.tables: list[list[list[dict]]] = []
        self.cell: Optional[dict] = None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.tables.append([])
        elif tag == "tr" and self.tables:
            self.tables[-1].append([])
        elif tag in ("td", "th") and self.tables:
            self.cell = {"text": "", "style": dict(attrs).get("style", ""), "tags": []}
            self.tables[-1][-1].append(self.cell)
        elif self.cell is not None:
            self.cell["tags"].append(tag)
            if tag == "span":
                self.cell["style"] = dict(attrs).get("style", "")

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell["text"] += data


def _chromium(*args: str, timeout: float = 90) -> subprocess.CompletedProcess:
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    with tempfile.TemporaryDirectory(prefix="vh-chromium-") as profile:
        return subprocess.run(
            [exe, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", *args],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def _png_pixels(path: Path):
    """Decodes an 8-bit, non-interlaced RGB/RGBA PNG: (width, height, rows)."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and color in (2, 6) and interlace == 0
            bpp = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, rows, bpp


@pytest.mark.skipif(shutil.which("chromium") is None and shutil.which("chromium-browser") is None,
                    reason="chromium not installed")
def test_status_page_in_chromium(svc):
    url = f"http://{LOOPBACK}:{svc.port}/status"
    res = _chromium("--dump-dom", url)
    assert res.returncode == 0, res.stderr.decode(errors="replace")[-2000:]
    dom = res.stdout.decode()
    parser = _Tables()
    parser.feed(dom)
    servers, devices = parser.tables
    assert [c["text"] for c in servers[0]] == ["ID", "Host", "Status", "Devices"]
    rows = [[c["text"] for c in row] for row in servers[1:]]
    assert rows[0] == ["1", f"{LOOPBACK}:{svc.a.port}", "Connected", "3"]
    assert rows[1][:2] == ["2", f"{LOOPBACK}:{svc.b.port}"] and rows[1][3] == "1"
    assert rows[2] == ["3", f"{LOOPBACK}:{svc.dead_port}", "Disconnected", "0"]
    assert "color:green" in servers[1][2]["style"] and "color:red" in servers[3][2]["style"]

    assert [c["text"] for c in devices[0]] == ["Server", "Device Name", "Status", "Charge", "Load",
                                               "Runtime", "Last Updated"]
    body = devices[1:]
    # Byte order; the markup in the name and status shows as text.
    assert [r[1]["text"] for r in body] == [ODD, "ups1", "ups2"]
    odd, ups1, ups2 = body
    assert [c["text"] for c in odd[:6]] == ["1", ODD, ODD_STATUS, "n/a%", "-", "01:02:05"]
    assert odd[1]["tags"] == [] and odd[2]["tags"] == ["strong"]  # no <b>/<i> elements
    assert [c["text"] for c in ups1[:6]] == ["1", "ups1", "OL", "100%", "23%", "00:40:00"]
    assert [c["text"] for c in ups2[:6]] == ["1", "ups2", "OB DISCHRG", "40%", "50%", "00:10:00"]
    assert "color:red" in odd[2]["style"] and "color:green" in ups1[2]["style"]
    assert "color:red" in ups2[2]["style"]
    for row in body:
        # Green while the reading is under a minute old (a slow machine can
        # take that long to get here: nothing polls again in this module).
        age = re.fullmatch(r"(\d+)s ago", row[6]["text"])
        assert age, row[6]
        assert ("color:green" if int(age.group(1)) < 60 else "color:orange") in row[6]["style"]
    assert "Uptime:" in dom and re.search(r"\d+d \d+h \d+m \d+s", dom)
    assert "Version:</strong> 0.1.42" in dom and "Emulator:</strong> Disabled" in dom

    ARTIFACTS.mkdir(exist_ok=True)
    shot = ARTIFACTS / "status_page.png"
    shot.unlink(missing_ok=True)
    res = _chromium(f"--screenshot={shot}", "--window-size=1000,1150", "--hide-scrollbars", url)
    assert res.returncode == 0 and shot.exists(), res.stderr.decode(errors="replace")[-2000:]
    # The status colours really render: bold red and green text pixels.
    width, height, rows, bpp = _png_pixels(shot)
    red = green = 0
    for line in rows:
        for x in range(0, width * bpp, bpp):
            r, g, b = line[x], line[x + 1], line[x + 2]
            red += r > 180 and g < 60 and b < 60
            green += g > 90 and r < 50 and b < 50
    assert red > 50 and green > 50, (red, green)
