#!/usr/bin/env python3
"""Notification figures.

1. Delivery latency: a scripted NUT server (tests/e2e/harness.py) switches
   one unit between OL and OB; the service polls it every second and notifies
   one receiver on 127.0.0.1. Per change, the time from the status change at
   the NUT server to the POST's arrival, and from the event's recorded time
   to the POST's arrival (the notifier's own share: commit, feed, send).
2. Throughput with 100 targets: a state directory holds 200 recorded events
   and a notification position before them, so the service turns them into
   200 x 100 deliveries at start; the time until the receiver (one Python
   ThreadingHTTPServer for all 100 target URLs) has all of them.
3. A dead receiver for an hour of events: the state directory holds an
   hour of seq1's power-cut loop (a cut every 15 s: outage start, low
   battery, outage end, and two more status changes, 1200 events); the one
   target's URL is a port nobody listens on. Resident memory and database
   size once all are queued, and after 60 s more of retries, against the
   same start with no target.

    bench/notify.py --bin build/volthaven
"""
import argparse
import calendar
import http.server
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
import bench  # noqa: E402
import history as history_bench  # noqa: E402  (SCHEMA: the history's tables)
from harness import FakeNutServer, to_toml  # noqa: E402

NOTIFY_SCHEMA = """
CREATE TABLE notify_deliveries(id INTEGER PRIMARY KEY, target TEXT NOT NULL,
  event_id INTEGER NOT NULL, priority INTEGER NOT NULL, body TEXT NOT NULL,
  created INTEGER NOT NULL, not_before INTEGER NOT NULL, held INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT NOT NULL DEFAULT '');
CREATE INDEX notify_deliveries_target ON notify_deliveries(target, state, id);
CREATE TABLE notify_cursor(one INTEGER PRIMARY KEY CHECK(one = 1), event_id INTEGER NOT NULL);
INSERT INTO notify_cursor VALUES(1, 0);
INSERT INTO schema_versions VALUES('notify', 1);
"""


class Receiver:
    def __init__(self):
        self.arrivals = []  # (monotonic time, path, body)
        self.cond = threading.Condition()
        rx = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                # Noted before answering: the target's next POST may be on
                # another thread as soon as the answer is out.
                with rx.cond:
                    rx.arrivals.append((time.time(), self.path, body))
                    rx.cond.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 1024  # the listen backlog: 100 targets connect at once

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_count(self, n, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.arrivals) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self.arrivals)} of {n} deliveries")
                self.cond.wait(left)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def config(port, nut_port, targets, **notify):
    return {
        "server": {"port": port, "mode": "active", "poll_interval": 1, "poll_interval_alert": 1},
        "nut_servers": [{"host": "127.0.0.1", "port": nut_port}],
        "notify": {"debounce_s": 0, **notify, "targets": targets},
    }


def start(binary, workdir, cfg):
    (workdir / "config.toml").write_text(to_toml(cfg))
    log = open(workdir / "out.log", "w")
    proc = subprocess.Popen([str(binary), "-c", "config.toml"], cwd=workdir, stdout=log,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    bench.wait_until(lambda: bench.port_open(cfg["server"]["port"]), 20, "HTTP port")
    return proc


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def notify_status(port):
    return json.loads(bench.http_get(port, "/api/notify"))["targets"]


def latency(binary, changes):
    srv = FakeNutServer().start()
    rx = Receiver()
    work = Path(tempfile.mkdtemp(prefix="vh-notify-lat."))
    port = bench.free_port()
    proc = start(binary, work, config(port, srv.port, [
        {"name": "one", "url": f"http://127.0.0.1:{rx.port}/", "units": ["ups1"]}]))
    from_change, from_event = [], []
    try:
        time.sleep(3)  # the unit is known and on line
        status = "OL"
        for i in range(changes):
            status = "OB" if status == "OL" else "OL"
            seen = len(rx.arrivals)
            t0 = time.time()
            srv.set_var("ups1", "ups.status", status)
            rx.wait_count(seen + 1, 30)
            arrived, _, body = rx.arrivals[seen]
            event_ms = json.loads(body)["time"]
            t_event = calendar.timegm(time.strptime(event_ms[:19], "%Y-%m-%dT%H:%M:%S"))
            t_event += int(event_ms[20:23]) / 1000
            from_change.append((arrived - t0) * 1000)
            from_event.append((arrived - t_event) * 1000)
    finally:
        stop(proc)
        rx.stop()
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)
    return from_change, from_event


def prefilled(work, events):
    """A state directory whose history holds `events` (t, kind, gained) for
    seq1, with the notification position before the first."""
    (work / "state").mkdir(parents=True)
    db = sqlite3.connect(work / "state" / "volthaven.db")
    db.executescript(history_bench.SCHEMA + NOTIFY_SCHEMA)
    db.executemany(
        "INSERT INTO events(t, source_type, source, kind, status_before, status_after, gained, "
        "lost, charge, runtime, load, duration_ms, outage_start_id, detail) "
        "VALUES(?, 'unit', 'seq1', ?, 'OL', 'OB DISCHRG', ?, '', 71, 1040, 30, NULL, NULL, '')",
        events)
    db.commit()
    db.close()


def db_bytes(work):
    return sum(p.stat().st_size for p in (work / "state").glob("volthaven.db*"))


def throughput(binary, targets, events):
    srv = FakeNutServer({}).start()
    rx = Receiver()
    work = Path(tempfile.mkdtemp(prefix="vh-notify-tp."))
    now = int(time.time() * 1000)
    prefilled(work, [(now + i, "outage_start" if i % 2 == 0 else "outage_end", "")
                     for i in range(events)])
    port = bench.free_port()
    t0 = time.monotonic()
    proc = start(binary, work, config(port, srv.port, [
        {"name": f"t{i}", "url": f"http://127.0.0.1:{rx.port}/t{i}"} for i in range(targets)]))
    try:
        rx.wait_count(targets * events, 600)
        elapsed = time.monotonic() - t0
        per_target = {}
        for _, path, body in rx.arrivals:
            per_target.setdefault(path, []).append(json.loads(body)["event_id"])
        # As a receiver sees them, deduplicated by event id: an attempt the
        # gateway gave up on may still be read by the receiver later.
        duplicates = sum(len(ids) - len(set(ids)) for ids in per_target.values())
        firsts = [list(dict.fromkeys(ids)) for ids in per_target.values()]
        in_order = all(ids == sorted(ids) and len(ids) == events for ids in firsts)
    finally:
        stop(proc)
        rx.stop()
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)
    return elapsed, in_order, duplicates


def dead_receiver(binary, with_target):
    srv = FakeNutServer({}).start()
    work = Path(tempfile.mkdtemp(prefix="vh-notify-dead."))
    now = int(time.time() * 1000) - 3600 * 1000
    events = []
    for cut in range(240):  # one cut every 15 s for an hour
        t = now + cut * 15000
        events += [(t + 5000, "status_change", "OB DISCHRG"), (t + 5000, "outage_start", ""),
                   (t + 10000, "status_change", "LB"), (t + 15000, "status_change", "OL"),
                   (t + 15000, "outage_end", "")]
    prefilled(work, events)
    dead = bench.free_port()
    port = bench.free_port()
    targets = [{"name": "dead", "url": f"http://127.0.0.1:{dead}/"}] if with_target else []
    proc = start(binary, work, config(port, srv.port, targets))
    try:
        if with_target:
            bench.wait_until(lambda: notify_status(port)[0]["queued"] == 720, 120, "720 queued")
        else:
            time.sleep(5)
        rss0, db0 = bench.rss_kib(proc.pid), db_bytes(work)
        time.sleep(60)
        rss1, db1 = bench.rss_kib(proc.pid), db_bytes(work)
        attempts = notify_status(port)[0]["retried"] if with_target else 0
    finally:
        stop(proc)
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)
    return rss0, db0, rss1, db1, attempts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/volthaven")
    ap.add_argument("--changes", type=int, default=20)
    ap.add_argument("--parts", default="123", help="which figures: 1 latency, 2 throughput, 3 dead receiver")
    args = ap.parse_args()
    binary = Path(args.bin).resolve()

    if "1" in args.parts:
        print_latency(binary, args.changes)
    if "2" in args.parts:
        print_throughput(binary)
    if "3" in args.parts:
        print_dead(binary)
    return 0


def print_latency(binary, changes):
    from_change, from_event = latency(binary, changes)
    q = lambda xs, p: sorted(xs)[min(len(xs) - 1, int(len(xs) * p))]  # noqa: E731
    print(f"latency, status change at the NUT server -> POST: median {statistics.median(from_change):.0f} ms, "
          f"p90 {q(from_change, 0.9):.0f} ms, max {max(from_change):.0f} ms ({len(from_change)} changes, poll 1 s)")
    print(f"latency, event recorded -> POST: median {statistics.median(from_event):.0f} ms, "
          f"p90 {q(from_event, 0.9):.0f} ms, max {max(from_event):.0f} ms")



def print_throughput(binary):
    elapsed, in_order, duplicates = throughput(binary, 100, 200)
    print(f"throughput, 100 targets x 200 events = 20000 deliveries: {elapsed:.1f} s from start, "
          f"{20000 / elapsed:.0f} deliveries/s, every target complete and in order: {in_order}, "
          f"{duplicates} repeated")



def print_dead(binary):
    base = dead_receiver(binary, False)
    dead = dead_receiver(binary, True)
    print(f"dead receiver, an hour of events (1200, 720 wanted): RSS {dead[0] / 1024:.1f} MiB queued, "
          f"{dead[2] / 1024:.1f} MiB 60 s later ({dead[4]} failed attempts so far); without a target "
          f"{base[0] / 1024:.1f} / {base[2] / 1024:.1f} MiB")
    print(f"dead receiver, database: {dead[1] / 1024:.0f} KiB queued, {dead[3] / 1024:.0f} KiB 60 s later; "
          f"without a target {base[1] / 1024:.0f} / {base[3] / 1024:.0f} KiB")


if __name__ == "__main__":
    sys.exit(main())
