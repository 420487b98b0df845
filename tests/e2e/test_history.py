"""Power history against the real upsd of scripts/upsd-sim.sh: seq1 loops
through a power cut (OL, OB DISCHRG, OB DISCHRG LB, 5 s each). One loop's
events arrive in order through /api/events and /api/events/stream (with
Last-Event-ID resume), the outage comes paired with its duration, the
history survives a restart and a kill -9, retention by age and by size
prunes in the background, and a state directory that cannot be written is
logged while the service keeps serving."""
import http.client
from contextlib import contextmanager
import json
import os
import shutil
import signal
import socket
import ssl
import sqlite3
import stat
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import LOOPBACK, VolthavenProcess, free_port, http_get, volthaven_bin
from tls_pki import TestPki

LOOP_BOUND = 90.0  # seconds: a whole loop is 15 s; generous on a busy machine


def config(sim, port, mode="active", **history):
    server = {"port": port, "poll_interval": 1, "poll_interval_alert": 1}
    if mode == "active":
        server["mode"] = "active"  # passive is the default: a new user writes nothing
    cfg = {
        "server": server,
        "nut_servers": [sim.server_config(tags=["rack1"])],
        "emulator": {"port": free_port(), "virtual_ups": [
            {"name": "lab", "tag": "seq1", "strict": True},
            {"name": "rack1", "tag": "rack1"},
        ]},
    }
    if history:
        cfg["history"] = history
    return cfg


def events(port, **params):
    query = "&".join(f"{k}={v}" for k, v in params.items())
    r = http_get(port, "/api/events?" + query)
    assert r.status == 200, r.text
    return r.json()


def wait_for(what, probe, timeout=LOOP_BOUND, every=0.3):
    """Calls probe() until it returns something true; that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not seen within {timeout}s: {what}")
        time.sleep(every)


def one_outage(port, after=0):
    """The seq1 events of the first complete outage opened by a status change
    newer than event `after`, from that change to the outage's end, oldest
    first, once the API has them. An outage the gateway found already under
    way (the unit on battery when first seen, on a slow start) or one opened
    before a reader subscribed is passed over."""
    evs = list(reversed(events(port, unit="seq1", limit=1000)["events"]))
    for s, e in enumerate(evs):
        if e["kind"] != "outage_start" or s == 0:
            continue
        opened_by = evs[s - 1]
        if opened_by["kind"] != "status_change" or opened_by["id"] <= after:
            continue
        for j in range(s + 1, len(evs)):
            if evs[j]["kind"] == "outage_end":
                return evs[s - 1:j + 1]
        return None
    return None


class SseReader:
    """A client of /api/events/stream on its own connection."""

    def __init__(self, port, last_event_id=None, timeout=LOOP_BOUND, tls=None):
        if tls is None:
            self.conn = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
        else:
            self.conn = http.client.HTTPSConnection("localhost", port, timeout=timeout, context=tls)
        headers = {} if last_event_id is None else {"Last-Event-ID": str(last_event_id)}
        self.conn.request("GET", "/api/events/stream", headers=headers)
        self.resp = self.conn.getresponse()
        assert self.resp.status == 200, self.resp.read()
        assert self.resp.getheader("Content-Type") == "text/event-stream"

    def next_event(self):
        """The next event's (id, kind, data); comments are skipped."""
        fields = {}
        while True:
            line = self.resp.fp.readline()
            if not line:
                raise EOFError("stream ended")
            line = line.decode().rstrip("\n")
            if line == "":
                if "data" in fields:
                    return int(fields["id"]), fields["event"], json.loads(fields["data"])
                fields = {}
                continue
            if line.startswith(":"):
                continue
            key, _, value = line.partition(": ")
            fields[key] = value

    def until(self, event_id):
        """Events up to and including `event_id`, in the order received."""
        got = []
        while True:
            ev = self.next_event()
            got.append(ev)
            if ev[0] >= event_id:
                return got

    def close(self):
        self.conn.close()


# The default configuration (passive mode, nobody scraping /metrics) and
# active mode: the history sees every change in both.
@pytest.fixture(params=["passive", "active"])
def gateway(volthaven, upsd_sim, request):
    port = free_port()
    p = volthaven(config(upsd_sim, port, mode=request.param))
    p.wait_http(port)
    return p, port


def test_one_loop_in_order_through_the_api_and_the_stream(gateway):
    p, port = gateway
    stream = SseReader(port)
    # Every event newer than this one reaches the stream, which is subscribed.
    subscribed_after = max((e["id"] for e in events(port, limit=1)["events"]), default=0)
    try:
        loop = wait_for("a whole outage of seq1", lambda: one_outage(port, subscribed_after))
        kinds = [e["kind"] for e in loop]
        # OL -> OB DISCHRG (the outage starts) -> + LB -> OL (it ends).
        assert kinds == ["status_change", "outage_start", "status_change", "status_change",
                         "outage_end"], loop
        cut, start, low, back, end = loop
        assert cut["before"] == "OL" and cut["after"] == "OB DISCHRG"
        assert cut["gained"] == ["OB", "DISCHRG"] and cut["lost"] == ["OL"]
        assert start["readings"]["charge"] == 71 and start["readings"]["runtime"] == 1040
        assert low["gained"] == ["LB"] and low["readings"]["charge"] == 12
        assert back["after"] == "OL" and back["lost"] == ["OB", "DISCHRG", "LB"]
        assert end["outage_start_id"] == start["id"]
        # On battery for two 5 s steps of the loop, seen through 1 s polls.
        assert 7_000 <= end["duration_ms"] <= 14_000, end
        assert [e["id"] for e in loop] == sorted(e["id"] for e in loop)
        assert all(e["time"].endswith("Z") for e in loop)

        # The strict virtual UPS of seq1 went critical and came back.
        verdicts = events(port, virtual_ups="lab", kind="verdict_change", limit=50)["events"]
        assert {("warning", "critical"), ("critical", "ok")} <= {(v["before"], v["after"]) for v in verdicts}

        # The stream delivered the same events, in the same order.
        received = stream.until(end["id"])
        seq1 = [(i, k) for i, k, d in received if d["source"] == "seq1" and i >= loop[0]["id"]]
        assert seq1 == [(e["id"], e["kind"]) for e in loop]
        ids = [i for i, _, _ in received]
        assert ids == sorted(ids)
    finally:
        stream.close()

    # Resuming after the outage's start replays what followed, from the store.
    resumed = SseReader(port, last_event_id=start["id"])
    try:
        replay = resumed.until(end["id"])
    finally:
        resumed.close()
    all_after = list(reversed(events(port, limit=1000)["events"]))
    want = [(e["id"], e["kind"]) for e in all_after if start["id"] < e["id"] <= end["id"]]
    assert [(i, k) for i, k, _ in replay] == want

    # A cursor pages further back without overlap.
    page1 = events(port, limit=3)
    page2 = events(port, limit=3, cursor=page1["next_cursor"])
    assert page1["next_cursor"] == page1["events"][-1]["id"]
    assert max(e["id"] for e in page2["events"]) < page1["next_cursor"]

    # Samples of the loop: charge down to 12 and back at 100.
    series = http_get(port, f"/api/history?unit=seq1&var=battery.charge&since={start['time_ms'] - 60_000}").json()
    values = {pt["avg"] for pt in series["points"]}
    assert {12, 71, 100} <= values, series

    metrics = http_get(port, "/metrics").text
    assert 'volthaven_events_total{kind="outage_end"}' in metrics
    count = [line for line in metrics.splitlines() if line.startswith('volthaven_events_total{kind="outage_end"}')]
    assert int(count[0].split()[-1]) >= 1
    assert "volthaven_store_up 1" in metrics
    assert "volthaven_store_last_write_timestamp_seconds" in metrics


def test_api_errors(gateway):
    _, port = gateway
    for path, status, text in [
        ("/api/events?kind=nope", 400, "unknown kind"),
        ("/api/events?limit=0", 400, "limit"),
        ("/api/events?since=yesterday", 400, "since"),
        ("/api/events?limit=5&limit=6", 400, "duplicate field"),
        ("/api/history?var=ups.load", 400, "missing field `unit`"),
        ("/api/history?unit=seq1&since=2000&until=1000", 400, "before until"),
        ("/api/events?since=2000&until=1000", 400, "since: must be before until"),
        ("/api/history?unit=seq1&var=nosuch", 400, "var: `nosuch` is not sampled"),
        ("/api/history?unit=seq1&step=0", 400, "step"),
    ]:
        r = http_get(port, path)
        assert (r.status, r.headers["content-type"]) == (status, "text/plain; charset=utf-8"), path
        assert text in r.text, (path, r.text)
    # Unknown names are refused, not answered with an empty list.
    for path in ("/api/history?unit=nosuch", "/api/events?unit=nosuch"):
        r = http_get(port, path)
        assert (r.status, r.text) == (404, "UPS 'nosuch' not found"), path
    r = http_get(port, "/api/events?virtual_ups=nosuch")
    assert (r.status, r.text) == (404, "Virtual UPS 'nosuch' not found")
    # A known one with nothing recorded for it (a virtual UPS has no series).
    assert http_get(port, "/api/history?unit=lab").json()["points"] == []


def test_api_key_guards_the_history(volthaven, upsd_sim):
    port = free_port()
    cfg = config(upsd_sim, port)
    cfg["server"]["api_secret"] = "k3y"
    p = volthaven(cfg)
    p.wait_http(port)
    for path in ("/api/events", "/api/history?unit=seq1", "/api/events/stream", "/api/overview"):
        assert http_get(port, path).status == 401, path
    assert http_get(port, "/api/events", headers={"X-API-Key": "k3y"}).status == 200
    assert http_get(port, "/dashboard").status == 200


def test_event_stream_over_https(volthaven, upsd_sim, tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("openssl not installed")
    pki = TestPki(tmp_path / "pki")
    port = free_port()
    cfg = config(upsd_sim, port)
    cfg["server"]["tls"] = {"cert_file": str(pki.server.chain), "key_file": str(pki.server.key)}
    p = volthaven(cfg)
    p.wait_port(port)
    tls = ssl.create_default_context(cafile=str(pki.ca.cert))
    # From the first event on: the store's backlog, then live events, all
    # through the TLS stream.
    stream = SseReader(port, last_event_id=0, tls=tls)
    try:
        received = [stream.next_event()]
        assert received[0][1] == "gateway_start", received
        while not any(k == "outage_end" and d["source"] == "seq1" for _, k, d in received):
            received.append(stream.next_event())
        ids = [i for i, _, _ in received]
        conn = http.client.HTTPSConnection("localhost", port, timeout=30, context=tls)
        try:
            conn.request("GET", "/api/events?limit=1000")
            r = conn.getresponse()
            assert r.status == 200
            stored = [e["id"] for e in json.loads(r.read())["events"]]
        finally:
            conn.close()
        # Nothing skipped, nothing twice, in order.
        assert ids == sorted(i for i in stored if i <= ids[-1])
        # A stop with the stream open ends in order (SIGKILL comes after 10 s,
        # before the stream's 15 s keep-alive), and ends the stream.
        assert p.stop(timeout=10) == 0
        with pytest.raises((EOFError, OSError)):
            while True:
                stream.next_event()
    finally:
        stream.close()


def test_history_survives_kill_9_and_restart(volthaven, upsd_sim, tmp_path):
    port = free_port()
    work = tmp_path / "svc"
    p = volthaven(config(upsd_sim, port), workdir=work)
    p.wait_http(port)
    # Writes go on all the time (samples every second, events every 5 s).
    wait_for("a few status changes", lambda: len(events(port, unit="seq1", kind="status_change")["events"]) >= 3)
    before = events(port, limit=1000)["events"]  # what a reader saw: committed
    samples_before = http_get(port, "/api/history?unit=ups1&var=ups.load").json()["points"]
    assert samples_before
    os.kill(p.pid, signal.SIGKILL)
    p.wait(timeout=10)

    again = VolthavenProcess(work)
    again.start(config(upsd_sim, port))
    try:
        again.wait_http(port)
        after = {e["id"]: e for e in events(port, limit=1000)["events"]}
        lost = [e for e in before if after.get(e["id"]) != e]
        assert lost == [], f"{len(lost)} committed events missing or changed after kill -9"
        kept = http_get(port, "/api/history?unit=ups1&var=ups.load").json()["points"]
        assert {pt["t"] for pt in samples_before} <= {pt["t"] for pt in kept}
        assert "unreadable" not in again.stdout
        # The new run's own start, after everything of the first one.
        starts = wait_for("the second start", lambda: (lambda s: s if len(s) >= 2 else None)(
            events(port, kind="gateway_start")["events"]))
        assert len(starts) == 2 and starts[0]["id"] > max(e["id"] for e in before)
        # No stop was recorded for the killed run.
        assert events(port, kind="gateway_stop")["events"] == []
        # A unit seen before the kill does not join again.
        assert len(events(port, unit="ups1", kind="unit_joined")["events"]) == 1
    finally:
        again.stop()


def test_unwritable_state_directory_is_logged_and_the_service_serves(volthaven, upsd_sim, tmp_path):
    port = free_port()
    cfg = config(upsd_sim, port)
    if os.geteuid() == 0:
        # Root writes anywhere: run the service as nobody, in a directory
        # nobody may read but not write.
        top = Path(tempfile.mkdtemp(prefix="vh-ro."))
        try:
            os.chmod(top, 0o755)
            state = top / "state"
            state.mkdir(mode=0o555)
            shutil.copy(volthaven_bin(), top / "volthaven")
            wrapper = top / "run-as-nobody"
            wrapper.write_text("#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups "
                               f"{top / 'volthaven'} \"$@\"\n")
            wrapper.chmod(0o755)
            cfg["server"]["state_dir"] = str(state)
            work = top / "work"
            work.mkdir(mode=0o777)
            p = VolthavenProcess(work, binary=wrapper)
            (work / "config.toml").touch(mode=0o644)
            p.start(cfg)
            try:
                check_unwritable(p, port)
            finally:
                p.stop()
        finally:
            shutil.rmtree(top, ignore_errors=True)
    else:
        state = tmp_path / "state"
        state.mkdir(mode=0o555)
        cfg["server"]["state_dir"] = str(state)
        p = volthaven(cfg)
        check_unwritable(p, port)


def check_unwritable(p, port):
    p.wait_http(port)
    p.wait_for_line(r"History and state are not kept: .*state", timeout=30)
    # Serving goes on: the units, the status page, the NUT side's data.
    wait_for("units listed", lambda: "seq1" in http_get(port, "/api/list").text)
    assert http_get(port, "/status").status == 200
    r = http_get(port, "/api/events")
    assert r.status == 503 and "History unavailable" in r.text
    metrics = http_get(port, "/metrics").text
    assert "volthaven_store_up 0" in metrics
    # Polls keep trying to write: dropped and counted, logged once.
    wait_for("dropped writes counted", lambda: any(
        line.startswith("volthaven_store_dropped_writes_total") and int(line.split()[-1]) > 2
        for line in http_get(port, "/metrics").text.splitlines()))
    assert p.stdout.count("History and state are not kept") == 1


# --------------------------------------------------------------------------
# Retention: a store that has run for a while (old rows written into the
# service's own tables while it is stopped), then the background pass with a
# short interval.

MINUTE, HOUR, DAY = 60_000, 3_600_000, 86_400_000


def made_state(volthaven, upsd_sim, port, work):
    """A state directory whose tables the service made (one run, stopped)."""
    p = volthaven(config(upsd_sim, port), workdir=work)
    p.wait_http(port)
    assert p.stop() == 0
    return work / "state" / "volthaven.db"


def seed(db_path, rows_by_table):
    con = sqlite3.connect(db_path)
    try:
        for sql, rows in rows_by_table:
            con.executemany(sql, rows)
        con.commit()
    finally:
        con.close()


SEED_EVENT = ("INSERT INTO events(t, source_type, source, kind, status_before, status_after, "
              "gained, lost, detail) VALUES(?, 'unit', ?, 'status_change', 'OL', 'OB', 'OB', 'OL', ?)")


def table_rows(db_path, sql, *args):
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def test_retention_by_age_rolls_up_and_prunes_in_the_background(volthaven, upsd_sim, tmp_path):
    port = free_port()
    work = tmp_path / "svc"
    db_path = made_state(volthaven, upsd_sim, port, work)
    now = int(time.time() * 1000)
    raw_at = (now - 3 * HOUR) // MINUTE * MINUTE     # kept raw 1 h: into minutes
    minute_at = (now - 36 * HOUR) // HOUR * HOUR     # minutes kept 1 day: into an hour
    gone_at = now - 3 * DAY                          # beyond the 2 days kept
    seed(db_path, [
        ("INSERT INTO series(id, unit, var) VALUES(?, ?, ?)", [(900, "old1", "ups.load")]),
        # Ten minutes of 10 s samples, 0..59.
        ("INSERT INTO samples(series, t, v) VALUES(900, ?, ?)",
         [(raw_at + i * 10_000, float(i)) for i in range(60)]),
        # An hour of minute buckets, averages 0..59 of 6 samples each.
        ("INSERT INTO samples_1m(series, t, avg, min, max, n) VALUES(900, ?, ?, ?, ?, 6)",
         [(minute_at + i * MINUTE, float(i), i - 1.0, i + 1.0) for i in range(60)]),
        ("INSERT INTO samples_1h(series, t, avg, min, max, n) VALUES(900, ?, 1, 1, 1, 360)",
         [(gone_at,)]),
        (SEED_EVENT, [(gone_at + i * MINUTE, "gone", "") for i in range(50)]
         + [(now - 36 * HOUR + i * MINUTE, "kept", "") for i in range(5)]),
    ])

    p = VolthavenProcess(work)
    p.start(config(upsd_sim, port, raw_hours=1, minute_days=1, retention_days=2,
                   maintenance_interval=1))
    try:
        p.wait_http(port)
        # Served as they are until the first pass, gone after it: a unit no
        # server offers and with no history left is then an unknown name.
        wait_for("events beyond 2 days pruned",
                 lambda: http_get(port, "/api/events?unit=gone").status == 404)
        assert len(events(port, unit="kept")["events"]) == 5
        assert events(port, until=now - 2 * DAY)["events"] == []
        # The rolled-up rows, as the API serves them.
        minutes = http_get(port, f"/api/history?unit=old1&var=ups.load&since={raw_at}"
                                 f"&until={raw_at + 10 * MINUTE}").json()
        assert minutes["step_s"] == 60
        assert [(pt["t"] - raw_at, pt["avg"], pt["min"], pt["max"], pt["n"]) for pt in minutes["points"]] \
            == [(i * MINUTE, 6 * i + 2.5, 6 * i, 6 * i + 5, 6) for i in range(10)]
        hour = http_get(port, f"/api/history?unit=old1&var=ups.load&since={minute_at - HOUR}"
                              f"&until={minute_at + 2 * HOUR}").json()
        assert [(pt["t"], pt["avg"], pt["min"], pt["max"], pt["n"]) for pt in hour["points"]] \
            == [(minute_at, 29.5, -1, 60, 360)]
        # Only the buckets are left in the tables; the service records on.
        assert table_rows(db_path, "SELECT count(*) FROM samples WHERE series = 900") == [(0,)]
        assert table_rows(db_path, "SELECT count(*) FROM samples_1m WHERE series = 900") == [(10,)]
        assert table_rows(db_path, "SELECT t FROM samples_1h WHERE series = 900") == [(minute_at,)]
        wait_for("a new event after the pruning", lambda: events(port, unit="seq1", kind="status_change")["events"])
        assert "History retention failed" not in p.stdout
    finally:
        p.stop()


def test_retention_by_size_drops_the_oldest_first(volthaven, upsd_sim, tmp_path):
    port = free_port()
    work = tmp_path / "svc"
    db_path = made_state(volthaven, upsd_sim, port, work)
    now = int(time.time() * 1000)
    # About 4 MiB of events over the last 10 hours, oldest first.
    filler = "x" * 300
    n = 12_000
    seed(db_path, [(SEED_EVENT, [(now - 10 * HOUR + i * 3000, "filler", filler) for i in range(n)])])
    ids = [r[0] for r in table_rows(db_path, "SELECT id FROM events WHERE source = 'filler' ORDER BY id")]
    assert len(ids) == n
    pages, page_size = table_rows(db_path, "PRAGMA page_count")[0][0], table_rows(db_path, "PRAGMA page_size")[0][0]
    assert pages * page_size > 3 * 2**20

    p = VolthavenProcess(work)
    p.start(config(upsd_sim, port, max_size_mb=1, maintenance_interval=1))
    try:
        p.wait_http(port)
        p.wait_for_line(r"History above history\.max_size_mb \(1 MiB\): deleted what is older than",
                        timeout=LOOP_BOUND)

        def used_bytes():
            pages, free, size = (table_rows(db_path, f"PRAGMA {x}")[0][0]
                                 for x in ("page_count", "freelist_count", "page_size"))
            return (pages - free) * size

        wait_for("the store within 1 MiB", lambda: used_bytes() <= 2**20)
        kept = {e["id"] for e in events(port, unit="filler", limit=1000)["events"]}
        left = table_rows(db_path, "SELECT min(id), max(id), count(*) FROM events WHERE source = 'filler'")[0]
        # What goes is the oldest: what is left is the newest run of ids.
        assert 0 < left[2] < n and left[1] == ids[-1] and left[0] == ids[-1] - left[2] + 1, left
        assert max(kept) == ids[-1]
        # The service's own recent events stay; it records on.
        assert events(port, kind="gateway_start", limit=1)["events"]
        wait_for("a new event after the pruning", lambda: events(port, unit="seq1", kind="status_change")["events"])
        assert "History retention failed" not in p.stdout
    finally:
        p.stop()


# --------------------------------------------------------------------------
# The dashboard in headless Chromium, driven over the DevTools protocol


class DevTools:
    """A minimal DevTools protocol client over one WebSocket (text frames)."""

    def __init__(self, ws_url, timeout=30.0):
        import base64
        host_port, path = ws_url[len("ws://"):].split("/", 1)
        host, port = host_port.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {host_port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            assert chunk, "DevTools closed the handshake"
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert b" 101 " in head.split(b"\r\n")[0], head
        self.next_id = 0
        self.notices = []

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("DevTools connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _message(self):
        data = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            data += self._read(n)
            if b0 & 0x80:  # the last fragment
                return b0 & 0x0F, data

    def call(self, method, **params):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        while True:
            op, data = self._message()
            if op != 1:
                continue
            msg = json.loads(data)
            if msg.get("id") == self.next_id:
                assert "error" not in msg, msg
                return msg.get("result", {})
            self.notices.append(msg)

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        assert "exceptionDetails" not in r, r
        return r["result"].get("value")

    def close(self):
        self.sock.close()


def page_problems(notices):
    """Console errors and uncaught exceptions among the DevTools notices."""
    out = []
    for m in notices:
        method, params = m.get("method"), m.get("params", {})
        if method == "Runtime.exceptionThrown":
            out.append(params["exceptionDetails"].get("text"))
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            out.append(params.get("args"))
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            out.append(params["entry"].get("text"))
    return out


@contextmanager
def headless_chromium(profile, *args):
    """A headless Chromium on a blank page, driven over its DevTools
    protocol (Runtime, Log and Page enabled); stopped on leaving."""
    chrome = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", "--remote-debugging-port=0", *args, "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        ws = None
        deadline = time.monotonic() + 60
        while ws is None:
            line = chrome.stderr.readline().decode(errors="replace")
            assert line or time.monotonic() < deadline, "Chromium printed no DevTools address"
            if "DevTools listening on ws://" in line:
                ws = line.split("listening on ", 1)[1].strip()
        debug_port = int(ws.split("/")[2].rsplit(":", 1)[1])
        pages = json.loads(http_get(debug_port, "/json/list").body)
        dt = DevTools(next(t for t in pages if t["type"] == "page")["webSocketDebuggerUrl"])
        try:
            for domain in ("Runtime", "Log", "Page"):
                dt.call(domain + ".enable")
            yield dt
        finally:
            dt.close()
    finally:
        chrome.terminate()
        try:
            chrome.wait(timeout=20)
        except subprocess.TimeoutExpired:
            chrome.kill()
            chrome.wait(timeout=10)


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium not installed")
def test_dashboard_in_chromium_follows_events_live(gateway, tmp_path):
    p, port = gateway
    # Some history first: a status change of seq1 in the store.
    wait_for("a status change", lambda: events(port, unit="seq1", kind="status_change")["events"])
    with headless_chromium(tmp_path / "chromium", "--window-size=1100,1700") as dt:
        dt.call("Page.navigate", url=f"http://{LOOPBACK}:{port}/dashboard")

        def drawn():
            return dt.evaluate("""(() => {
                const cards = [...document.querySelectorAll('#cards .card')].map(c => c.getAttribute('aria-label'));
                const lines = [...document.querySelectorAll('path.line')].filter(l => l.getAttribute('d').length > 0).length;
                const timeline = document.querySelector('#timeline svg title');
                const items = [...document.querySelectorAll('#events li')].map(li => Number(li.dataset.id));
                return {cards, lines, timeline: timeline && timeline.textContent, items,
                        live: (document.getElementById('live') || {textContent: ''}).textContent,
                        unitRows: document.querySelectorAll('#units tr').length};
            })()""")

        state = wait_for("cards, a timeline and a drawn chart", lambda: (lambda s: s if (
            s["cards"] and s["lines"] >= 1 and s["timeline"] and s["items"] and s["live"].startswith("Live")) else None)(drawn()))
        assert "Virtual UPS lab: " in " ".join(state["cards"]) and any(c.startswith("Virtual UPS rack1: ") for c in state["cards"])
        assert state["unitRows"] == 4
        newest = max(state["items"])

        # A new event arrives through the stream and shows without a reload.
        live = wait_for("an event shown live", lambda: (lambda s: s if (
            s["live"].startswith("Live: last event") and max(s["items"]) > newest) else None)(drawn()))
        assert max(live["items"]) > newest
        dt.call("Runtime.evaluate", expression="0")  # collect the notices sent meanwhile
        assert page_problems(dt.notices) == []
