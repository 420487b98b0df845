#!/usr/bin/env python3
"""Power history figures.

1. Queries with a year of history for 50 units: a state directory is filled
   with what a year of polling at 10 s leaves behind after retention (raw
   samples for the last day, one-minute buckets for 30 days, one-hour buckets
   for the rest of the year, five variables a unit, and six events a unit a
   day), then the service answers `GET /api/events?limit=100` (the newest
   page, a page deep in the year, one unit's page) and
   `GET /api/history?unit=…&var=…` (one day, raw; 7 days and a year,
   downsampled). Each time is the median of 200 requests on one keep-alive
   connection, measured at the client.
2. The poll cycle's cost with the store on and off: the service polls
   bench/fakenut's 50 units every second; the median refresh cycle (from the
   debug log) and the process's CPU time per cycle, history enabled vs not.
3. Disk per unit per day, from 1: the database's size over units and days.

    bench/history.py --bin build-release/volthaven --tools build-release/bench
"""
import argparse
import http.client
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402  (free_port, wait_until, start_fakenut, refresh_cycles)

SCHEMA = """
CREATE TABLE schema_versions(owner TEXT PRIMARY KEY, version INTEGER NOT NULL);
CREATE TABLE events(id INTEGER PRIMARY KEY, t INTEGER NOT NULL,
  source_type TEXT NOT NULL, source TEXT NOT NULL, kind TEXT NOT NULL,
  status_before TEXT NOT NULL, status_after TEXT NOT NULL, gained TEXT NOT NULL,
  lost TEXT NOT NULL, charge REAL, runtime REAL, load REAL, duration_ms INTEGER,
  outage_start_id INTEGER, detail TEXT NOT NULL);
CREATE INDEX events_t ON events(t);
CREATE INDEX events_source ON events(source_type, source, id);
CREATE INDEX events_kind ON events(kind, id);
CREATE TABLE series(id INTEGER PRIMARY KEY, unit TEXT NOT NULL, var TEXT NOT NULL, UNIQUE(unit, var));
CREATE TABLE samples(series INTEGER NOT NULL, t INTEGER NOT NULL, v REAL NOT NULL,
  PRIMARY KEY(series, t)) WITHOUT ROWID;
CREATE TABLE samples_1m(series INTEGER NOT NULL, t INTEGER NOT NULL, avg REAL NOT NULL,
  min REAL NOT NULL, max REAL NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(series, t)) WITHOUT ROWID;
CREATE TABLE samples_1h(series INTEGER NOT NULL, t INTEGER NOT NULL, avg REAL NOT NULL,
  min REAL NOT NULL, max REAL NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(series, t)) WITHOUT ROWID;
CREATE TABLE history_sources(type TEXT NOT NULL, name TEXT NOT NULL, status TEXT NOT NULL,
  PRIMARY KEY(type, name)) WITHOUT ROWID;
CREATE TABLE history_units(name TEXT PRIMARY KEY, server TEXT NOT NULL) WITHOUT ROWID;
INSERT INTO schema_versions VALUES('history', 1);
"""

VARS = ["battery.charge", "battery.runtime", "ups.load", "input.voltage", "output.voltage"]
DAY = 86_400_000
MINUTE = 60_000
HOUR = 3_600_000


def fill(db_path: Path, units: int, days: int) -> None:
    now = int(time.time() * 1000)
    con = sqlite3.connect(db_path)
    con.execute("PRAGMA auto_vacuum = INCREMENTAL")
    con.execute("PRAGMA journal_mode = WAL")
    con.executescript(SCHEMA)
    rnd = random.Random(7)
    names = [f"u{i:02d}" for i in range(units)]
    con.executemany("INSERT INTO history_units VALUES(?, '127.0.0.1:1')", [(n,) for n in names])
    sid = 0
    series = []
    for n in names:
        for v in VARS:
            sid += 1
            series.append((sid, n, v))
    con.executemany("INSERT INTO series VALUES(?, ?, ?)", series)
    raw_from = now - DAY
    minute_from = now - 30 * DAY
    year_from = now - days * DAY
    for sid, n, v in series:
        base = {"battery.charge": 95, "battery.runtime": 1500, "ups.load": 30,
                "input.voltage": 230, "output.voltage": 230}[v]
        con.executemany("INSERT INTO samples_1h VALUES(?, ?, ?, ?, ?, 360)",
                        ((sid, t, base, base - 3, base + 2)
                         for t in range(year_from // HOUR * HOUR, minute_from, HOUR)))
        con.executemany("INSERT INTO samples_1m VALUES(?, ?, ?, ?, ?, 6)",
                        ((sid, t, base, base - 1, base + 1)
                         for t in range(minute_from // MINUTE * MINUTE, raw_from, MINUTE)))
        con.executemany("INSERT INTO samples VALUES(?, ?, ?)",
                        ((sid, t, base + rnd.random()) for t in range(raw_from, now, 10_000)))
        con.commit()
    # Six events a unit a day: a power cut with its outage and low battery.
    rows = []
    for day in range(days):
        t0 = year_from + day * DAY
        for n in names:
            t = t0 + rnd.randrange(DAY - 600_000)
            rows += [
                (t, "unit", n, "status_change", "OL", "OB DISCHRG", "OB DISCHRG", "OL", 71, 1040, 30, None, None, ""),
                (t, "unit", n, "outage_start", "OL", "OB DISCHRG", "", "", 71, 1040, 30, None, None, ""),
                (t + 5000, "unit", n, "status_change", "OB DISCHRG", "OB DISCHRG LB", "LB", "", 12, 170, 30, None, None, ""),
                (t + 10000, "unit", n, "status_change", "OB DISCHRG LB", "OL", "OL", "OB DISCHRG LB", 15, 200, 30, None, None, ""),
                (t + 10000, "unit", n, "outage_end", "OB DISCHRG LB", "OL", "", "", 15, 200, 30, 10000, None, ""),
                (t + 60000, "unit", n, "status_change", "OL", "OL CHRG", "CHRG", "", 40, 600, 30, None, None, ""),
            ]
    rows.sort(key=lambda r: r[0])
    con.executemany(
        "INSERT INTO events(t, source_type, source, kind, status_before, status_after, gained, lost, "
        "charge, runtime, load, duration_ms, outage_start_id, detail) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        rows)
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


def timed(port: int, path: str, n: int = 200) -> tuple[float, int]:
    """Median milliseconds of `n` GETs on one keep-alive connection; body size."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    size = 0
    for _ in range(n):
        t = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        times.append((time.perf_counter() - t) * 1000)
        assert r.status == 200, (path, r.status, body[:200])
        size = len(body)
    conn.close()
    return statistics.median(times), size


def start(binary: Path, work: Path, cfg: str, env=None) -> subprocess.Popen:
    (work / "config.toml").write_text(cfg)
    log = open(work / "volthaven.log", "wb")
    return subprocess.Popen([str(binary), "-c", str(work / "config.toml")], cwd=work,
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env={**os.environ, "NO_COLOR": "1", **(env or {})})


def stop(p: subprocess.Popen) -> None:
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def queries(binary: Path, units: int, days: int) -> list[tuple[str, str]]:
    out = []
    work = Path(tempfile.mkdtemp(prefix="vh-hbench."))
    try:
        (work / "state").mkdir()
        t = time.monotonic()
        fill(work / "state" / "volthaven.db", units, days)
        size = sum(f.stat().st_size for f in (work / "state").iterdir())
        out.append((f"fill: {units} units, {days} days", f"{time.monotonic() - t:.0f} s, {size / 2**20:.0f} MiB"))
        out.append(("disk per unit per day (a year kept, as filled)", f"{size / units / days / 1024:.1f} KiB"))
        port = bench.free_port()
        p = start(binary, work, f'nut_servers = []\n[server]\nport = {port}\nmode = "active"\n')
        try:
            bench.wait_until(lambda: bench.port_open(port), 30, "the service's port")
            now = int(time.time() * 1000)
            for label, path in [
                ("page of 100 events, newest", "/api/events?limit=100"),
                ("page of 100 events, half a year back (cursor)", f"/api/events?limit=100&cursor={days * units * 3}"),
                ("page of 100 events of one unit", "/api/events?limit=100&unit=u07"),
                ("page of 100 outage ends", "/api/events?limit=100&kind=outage_end"),
                ("one-day series, raw (8,640 points)", f"/api/history?unit=u07&var=battery.charge&since={now - DAY}&until={now}"),
                ("one-day series, 5-minute buckets", f"/api/history?unit=u07&var=battery.charge&since={now - DAY}&until={now}&step=5m"),
                ("7-day series (one-minute buckets, 10,080 -> 2,000 points max)", f"/api/history?unit=u07&var=ups.load&since={now - 7 * DAY}&until={now}&step=5m"),
                ("one-year series, daily buckets", f"/api/history?unit=u07&var=ups.load&since={now - 365 * DAY}&until={now}&step=1d"),
            ]:
                ms, size = timed(port, path)
                out.append((label, f"{ms:.2f} ms ({size} B)"))
            with open(f"/proc/{p.pid}/status") as f:
                rss = next(line.split()[1] for line in f if line.startswith("VmRSS"))
            out.append(("service RSS after the queries", f"{int(rss) / 1024:.1f} MiB"))
        finally:
            stop(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return out


def cpu_ticks(pid: int) -> int:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def poll_cost(binary: Path, tools: Path, seconds: float) -> list[tuple[str, str]]:
    out = []
    results = {}
    for enabled in (False, True, False, True):
        work = Path(tempfile.mkdtemp(prefix="vh-hpoll."))
        try:
            fake, ports = bench.start_fakenut(tools, work, 1, "50", "h")
            fake_port = ports[0]
            port = bench.free_port()
            cfg = (f'[server]\nport = {port}\nmode = "active"\npoll_interval = 1\npoll_interval_alert = 1\n'
                   f'[[nut_servers]]\nhost = "127.0.0.1"\nport = {fake_port}\n'
                   f'[history]\nenabled = {"true" if enabled else "false"}\n')
            p = start(binary, work, cfg, {"SPDLOG_LEVEL": "volthaven::state=debug"})
            try:
                bench.wait_until(lambda: bench.port_open(port), 30, "the service's port")
                time.sleep(2)  # the first cycles fill the database's pages
                c0, t0 = cpu_ticks(p.pid), time.monotonic()
                n0 = len(bench.refresh_cycles(work / "volthaven.log"))
                time.sleep(seconds)
                c1 = cpu_ticks(p.pid)
                cycles = bench.refresh_cycles(work / "volthaven.log")[n0:]
                hz = os.sysconf("SC_CLK_TCK")
                results.setdefault(enabled, []).append(
                    (statistics.median(cycles) * 1000, (c1 - c0) / hz * 1000 / max(1, len(cycles))))
            finally:
                stop(p)
                fake.terminate()
                fake.wait(timeout=10)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for enabled in (False, True):
        cyc = statistics.median(r[0] for r in results[enabled])
        cpu = statistics.median(r[1] for r in results[enabled])
        out.append((f"poll cycle over 50 units, history {'on' if enabled else 'off'}",
                    f"{cyc:.2f} ms (CPU {cpu:.2f} ms a cycle, all threads)"))
    off, on = (statistics.median(r[0] for r in results[e]) for e in (False, True))
    out.append(("cycle with the store on / off", f"{on / off:.2f}x"))
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, type=Path)
    ap.add_argument("--tools", type=Path)
    ap.add_argument("--units", type=int, default=50)
    ap.add_argument("--days", type=int, default=365)
    ap.add_argument("--poll-seconds", type=float, default=20)
    args = ap.parse_args()
    rows = queries(args.bin, args.units, args.days)
    if args.tools:
        rows += poll_cost(args.bin, args.tools, args.poll_seconds)
    print("| Measurement | Result |\n|---|---|")
    for k, v in rows:
        print(f"| {k} | {v} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
