#!/usr/bin/env python3
"""Power history figures.

1. Queries with a year of history for 50 units: a state directory is filled
   with what a year of polling at 10 s leaves behind after retention (raw
   samples for the last day, one-minute buckets for 30 days, one-hour buckets
   for the rest of the year, five variables a unit, and six events a unit a
   day; the minute buckets of the last day's samples as the service keeps
   them while writing), then the service answers `GET /api/events?limit=100` (the newest
   page, a page deep in the year, one unit's page) and
   `GET /api/history?unit=…&var=…` (one day, raw; 7 days and a year,
   downsampled). Each time is the median of 200 requests on one keep-alive
   connection, measured at the client, with the service's CPU time per
   request beside it.
2. The poll cycle's cost with the store on and off: the service polls
   bench/fakenut's 50 units every second; the median refresh cycle (from the
   debug log) and the CPU time per cycle of the loops' threads and of the
   history's own threads (vh-history, which turns readings into events and
   samples, and vh-store-*), history enabled vs not, five runs each (--poll-runs),
   alternating.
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

VARS = ["battery.charge", "battery.runtime", "ups.load", "input.voltage", "output.voltage"]
DAY = 86_400_000
MINUTE = 60_000
HOUR = 3_600_000


def fill(db_path: Path, units: int, days: int) -> None:
    """Adds a year of history to the tables the service made."""
    now = int(time.time() * 1000)
    con = sqlite3.connect(db_path)
    con.execute("DELETE FROM events")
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
        # Averages with fractions, as real readings give (SQLite stores a
        # whole number in fewer bytes).
        con.executemany("INSERT INTO samples_1h VALUES(?, ?, ?, ?, ?, 360)",
                        ((sid, t, a, a - 3.1, a + 2.3)
                         for t in range(year_from // HOUR * HOUR, minute_from, HOUR)
                         for a in (base + (t // HOUR % 97) / 97,)))
        con.executemany("INSERT INTO samples_1m VALUES(?, ?, ?, ?, ?, 6)",
                        ((sid, t, a, a - 1.1, a + 0.9)
                         for t in range(minute_from // MINUTE * MINUTE, raw_from, MINUTE)
                         for a in (base + (t // MINUTE % 97) / 97,)))
        con.executemany("INSERT INTO samples VALUES(?, ?, ?)",
                        ((sid, t, base + rnd.random()) for t in range(raw_from, now, 10_000)))
        # The minute buckets the service keeps as it writes the samples.
        con.execute("INSERT INTO samples_1m_live SELECT series, (t / 60000) * 60000, sum(v), min(v), "
                    "max(v), count(*) FROM samples WHERE series = ? GROUP BY series, t / 60000", (sid,))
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


def timed(pid: int, port: int, path: str, n: int = 200) -> tuple[float, float, int]:
    """Median milliseconds of `n` GETs on one keep-alive connection, the
    service's CPU milliseconds per GET (every thread; less at the mercy of
    other load on the machine than the wall time), and the body's size."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    size = 0
    conn.request("GET", path)
    conn.getresponse().read()  # the first one opens the connection
    cpu0 = sum(cpu_ns(pid))
    for _ in range(n):
        t = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        times.append((time.perf_counter() - t) * 1000)
        assert r.status == 200, (path, r.status, body[:200])
        size = len(body)
    cpu = (sum(cpu_ns(pid)) - cpu0) / n / 1e6
    conn.close()
    return statistics.median(times), cpu, size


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
        # The service makes its own tables; the fill adds the rows.
        port = bench.free_port()
        p = start(binary, work, f'nut_servers = []\n[server]\nport = {port}\n')
        try:
            bench.wait_until(lambda: bench.port_open(port), 30, "the service's port")
        finally:
            stop(p)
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
                ("one-day series, default step (1,440 minute buckets read, 1,440 points)", f"/api/history?unit=u07&var=battery.charge&since={now - DAY}&until={now}"),
                ("one-day series, 5-minute step (1,440 minute buckets read, 288 points)", f"/api/history?unit=u07&var=battery.charge&since={now - DAY}&until={now}&step=5m"),
                ("one-day series, 30 s step asked (43.2 s used, as 2,000 points at most: 8,640 samples read)", f"/api/history?unit=u07&var=battery.charge&since={now - DAY}&until={now}&step=30s"),
                ("7-day series, 5-minute step asked (302.4 s used: 8,640 minute buckets and 8,640 samples read, 2,000 points)", f"/api/history?unit=u07&var=ups.load&since={now - 7 * DAY}&until={now}&step=5m"),
                ("one-year series, daily step (51,240 rows read, 365 points)", f"/api/history?unit=u07&var=ups.load&since={now - 365 * DAY}&until={now}&step=1d"),
            ]:
                ms, cpu, size = timed(p.pid, port, path)
                out.append((label, f"{ms:.2f} ms, CPU {cpu:.2f} ms ({size} B)"))
            with open(f"/proc/{p.pid}/status") as f:
                rss = next(line.split()[1] for line in f if line.startswith("VmRSS"))
            out.append(("service RSS after the queries", f"{int(rss) / 1024:.1f} MiB"))
        finally:
            stop(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return out


def cpu_ns(pid: int) -> tuple[int, int]:
    """CPU nanoseconds of the process's threads: (the history's and the
    store's, all the others')."""
    store = other = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            ns = int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
        if name.startswith(("vh-store", "vh-history")):
            store += ns
        else:
            other += ns
    return store, other


def poll_cost(binary: Path, tools: Path, seconds: float, runs: int) -> list[tuple[str, str]]:
    out = []
    results = {}
    for enabled in (False, True) * runs:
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
                s0, o0 = cpu_ns(p.pid)
                n0 = len(bench.refresh_cycles(work / "volthaven.log"))
                time.sleep(seconds)
                s1, o1 = cpu_ns(p.pid)
                cycles = bench.refresh_cycles(work / "volthaven.log")[n0:]
                per_cycle = 1e6 * max(1, len(cycles))
                results.setdefault(enabled, []).append(
                    (statistics.median(cycles) * 1000, (o1 - o0) / per_cycle, (s1 - s0) / per_cycle,
                     cycles))
            finally:
                stop(p)
                fake.terminate()
                fake.wait(timeout=10)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for enabled in (False, True):
        out.append((f"poll cycle, history {'on' if enabled else 'off'}: each run's median",
                    ", ".join(f"{r[0]:.2f}" for r in results[enabled]) + " ms"))
    for enabled in (False, True):
        cyc = statistics.median(r[0] for r in results[enabled])
        cpu = statistics.median(r[1] for r in results[enabled])
        store = statistics.median(r[2] for r in results[enabled])
        out.append((f"poll cycle over 50 units, history {'on' if enabled else 'off'}",
                    f"{cyc:.2f} ms (CPU a cycle: {cpu:.2f} ms in the loops"
                    + (f", {store:.2f} ms in the history's threads)" if enabled else ")")))
    off, on = (statistics.median(r[0] for r in results[e]) for e in (False, True))
    out.append(("cycle with the store on / off (median of the runs' medians)", f"{on / off:.2f}x"))
    # The cycles of all runs together: less at the mercy of one run landing
    # on a slow placement of its threads.
    pooled = {e: statistics.median(c for r in results[e] for c in r[3]) * 1000 for e in (False, True)}
    out.append(("poll cycle, every cycle of every run, off / on",
                f"{pooled[False]:.2f} / {pooled[True]:.2f} ms: {pooled[True] / pooled[False]:.2f}x"))
    cpu = {e: statistics.median(r[1] + r[2] for r in results[e]) for e in (False, True)}
    out.append(("the process's CPU a cycle, every thread, off / on",
                f"{cpu[False]:.2f} / {cpu[True]:.2f} ms"))
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, type=Path)
    ap.add_argument("--tools", type=Path)
    ap.add_argument("--units", type=int, default=50)
    ap.add_argument("--days", type=int, default=365)
    ap.add_argument("--poll-seconds", type=float, default=30)
    ap.add_argument("--poll-runs", type=int, default=5, help="runs with the history on, and off")
    ap.add_argument("--poll-only", action="store_true", help="only the poll cycle's cost")
    args = ap.parse_args()
    # The service runs in a directory of its own.
    args.bin = args.bin.resolve()
    args.tools = args.tools.resolve() if args.tools else None
    rows = [] if args.poll_only else queries(args.bin, args.units, args.days)
    if args.tools:
        rows += poll_cost(args.bin, args.tools, args.poll_seconds, args.poll_runs)
    print("| Measurement | Result |\n|---|---|")
    for k, v in rows:
        print(f"| {k} | {v} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
