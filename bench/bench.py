#!/usr/bin/env python3
"""VoltHaven benchmark suite; bench/run.sh installs, builds and calls this.

    bench.py --bin BUILD/volthaven --tools DIR [--runs N] [--wrk-duration S]
             [--nut-duration S] [--only 1,2,...] [--out FILE]

Five workloads, each measuring the gateway and a reference in the same run
with the same load tool (wrk for HTTP, bench/nutload for NUT), interleaved
run by run; every figure is the median over --runs runs:

1. HTTP with cached answers, against nginx serving a static file of the same
   size as each gateway answer.
2. The NUT emulator (GET VAR cache hit, LIST VAR of a real and a virtual UPS),
   against Debian's upsd answering the same request.
3. Live lookups and a refresh cycle against the real upsd, against a plain
   client doing the same NUT exchanges.
4. Scale of the refresh cycle and of discovery over 10, 25 and 50 fast
   scripted upstream servers (bench/fakenut) with 20 devices each.
5. Resident memory (VmRSS from /proc) idle, with 1,000 cached devices and
   holding 2,000 idle connections, against upsd and nginx.
6. System calls per request (strace -c on every thread) for the emulator's
   GET VAR and a cached HTTP answer on one connection, against upsd and nginx.

Every process listens on 127.0.0.1 (the gateway binds its ports on all IPv4
interfaces; it is only ever reached through 127.0.0.1) and everything started
here is stopped on exit, also on Ctrl-C or SIGTERM.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import platform
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path
from typing import Callable, Optional

ROOT = Path(__file__).resolve().parents[1]
LOOPBACK = "127.0.0.1"


# --------------------------------------------------------------------------
# Processes and ports

class Stopper:
    """Everything started here, stopped in reverse order by stop_all()."""

    def __init__(self) -> None:
        self.procs: list[subprocess.Popen] = []
        self.sims: list[Path] = []

    def popen(self, args, **kw) -> subprocess.Popen:
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def stop(self, p: subprocess.Popen, timeout: float = 5.0) -> None:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self) -> None:
        for p in reversed(list(self.procs)):
            try:
                self.stop(p)
            except Exception as e:  # keep stopping the others
                print(f"bench: could not stop pid {p.pid}: {e}", file=sys.stderr)
        for d in reversed(list(self.sims)):
            subprocess.run(["bash", str(ROOT / "scripts/upsd-sim.sh"), "stop", "--dir", str(d)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            shutil.rmtree(d, ignore_errors=True)
        self.sims.clear()


STOPPER = Stopper()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def wait_until(pred: Callable[[], bool], timeout: float, what: str, step: float = 0.05) -> None:
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


def port_open(port: int) -> bool:
    try:
        with socket.create_connection((LOOPBACK, port), timeout=0.5):
            return True
    except OSError:
        return False


def http_get(port: int, path: str, timeout: float = 10.0) -> bytes:
    with urllib.request.urlopen(f"http://{LOOPBACK}:{port}{path}", timeout=timeout) as r:
        return r.read()


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for pid {pid}")


def children_of(pid: int) -> list[int]:
    out = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append(int(d.name))
    return out


# --------------------------------------------------------------------------
# Log lines of the service

LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z\s+(\w+)\s+(\S+): (.*)$")


def log_events(path: Path) -> list[tuple[float, str]]:
    """(UTC seconds, message) for every log line in the file."""
    out = []
    for line in path.read_text(errors="replace").splitlines():
        m = LOG_LINE.match(line)
        if m:
            t = dt.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f")
            out.append((t.replace(tzinfo=dt.timezone.utc).timestamp(), m.group(4)))
    return out


def refresh_cycles(path: Path) -> list[float]:
    """Durations (s) of the completed refresh cycles in the log, in order."""
    out, start = [], None
    for t, msg in log_events(path):
        if msg == "Starting cache refresh cycle...":
            start = t
        elif msg == "Cache refresh complete." and start is not None:
            out.append(t - start)
            start = None
    return out


# --------------------------------------------------------------------------
# The gateway

def toml_str(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Gateway:
    def __init__(self, exe: Path, workdir: Path, name: str, *, servers: list[dict],
                 mode: str = "active", poll: int = 3600, poll_alert: int = 3600,
                 emulator: Optional[list[tuple[str, str]]] = None,
                 spdlog_level: str = "info", tls: Optional["TestCert"] = None) -> None:
        self.dir = workdir / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.http_port = free_port()
        self.emu_port = free_port() if emulator is not None else None
        lines = ["[server]", f"port = {self.http_port}", f"mode = {toml_str(mode)}",
                 f"poll_interval = {poll}", f"poll_interval_alert = {poll_alert}", ""]
        # With a certificate: HTTPS on http_port, plain HTTP on loopback at plain_port.
        self.plain_port = free_port() if tls else None
        if tls:
            lines += ["[server.tls]", f"cert_file = {toml_str(str(tls.chain))}",
                      f"key_file = {toml_str(str(tls.key))}", f"plain_loopback_port = {self.plain_port}",
                      ""]
        for s in servers:
            lines += ["[[nut_servers]]", f'host = "{LOOPBACK}"', f"port = {s['port']}"]
            if s.get("user"):
                lines += [f"username = {toml_str(s['user'])}",
                          f"password = {toml_str(s['password'])}"]
            if s.get("tags"):
                lines.append("tags = [" + ", ".join(toml_str(t) for t in s["tags"]) + "]")
            lines.append("")
        if emulator is not None:
            lines += ["[emulator]", f"port = {self.emu_port}", ""]
            if tls:
                lines += ["[emulator.tls]", f"cert_file = {toml_str(str(tls.chain))}",
                          f"key_file = {toml_str(str(tls.key))}", ""]
            for vname, tag in emulator:
                lines += ["[[emulator.virtual_ups]]", f"name = {toml_str(vname)}",
                          f"tag = {toml_str(tag)}", ""]
        self.config = self.dir / "config.toml"
        self.config.write_text("\n".join(lines))
        self.log = self.dir / "volthaven.log"
        env = {k: v for k, v in os.environ.items()
               if not k.upper().startswith("VHN") and k not in ("RUN_MODE", "SPDLOG_LEVEL")}
        env.update(NO_COLOR="1", SPDLOG_LEVEL=spdlog_level)
        self.started_at = time.time()
        with open(self.log, "wb") as out:
            self.proc = STOPPER.popen([str(exe), "-c", str(self.config)], cwd=self.dir, env=env,
                                      stdout=out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL)

    @property
    def pid(self) -> int:
        return self.proc.pid

    def wait_http(self, timeout: float = 60) -> "Gateway":
        def up() -> bool:
            if self.proc.poll() is not None:
                raise RuntimeError(f"volthaven exited ({self.proc.returncode}); see {self.log}")
            return port_open(self.http_port) and (self.plain_port is None or port_open(self.plain_port))
        wait_until(up, timeout, f"the gateway's HTTP port ({self.log})")
        return self

    def wait_log(self, message_prefix: str, count: int = 1, timeout: float = 60) -> None:
        def seen() -> bool:
            if self.proc.poll() is not None:
                raise RuntimeError(f"volthaven exited ({self.proc.returncode}); see {self.log}")
            return sum(1 for _, m in log_events(self.log) if m.startswith(message_prefix)) >= count
        wait_until(seen, timeout, f"'{message_prefix}' x{count} in {self.log}", step=0.02)

    def warm(self, names: list[str]) -> None:
        """Makes sure every named device has a fresh cache entry."""
        port = self.plain_port or self.http_port
        for n in names:
            http_get(port, f"/api/ups/{n}")
        body = http_get(port, f"/api/ups/{names[0]}")
        if b'"_cached":true' not in body.replace(b" ", b""):
            raise RuntimeError(f"{names[0]} is not served from the cache: {body[:200]!r}")

    def stop(self) -> None:
        STOPPER.stop(self.proc)


# --------------------------------------------------------------------------
# Reference servers and simulators


class TestCert:
    """A throw-away CA and a server certificate for 127.0.0.1 (openssl)."""

    def __init__(self, workdir: Path) -> None:
        workdir.mkdir(parents=True, exist_ok=True)
        self.ca, ca_key = workdir / "ca.pem", workdir / "ca.key"
        cert, self.key, csr = workdir / "server.pem", workdir / "server.key", workdir / "server.csr"
        self.chain = workdir / "chain.pem"
        ext = workdir / "server.ext"
        ext.write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        for args in (["req", "-x509", *ec, "-days", "2", "-subj", "/CN=Bench CA", "-keyout", ca_key,
                      "-out", self.ca, "-addext", "basicConstraints=critical,CA:TRUE"],
                     ["req", *ec, "-subj", "/CN=bench", "-keyout", self.key, "-out", csr],
                     ["x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
                      "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert]):
            subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True,
                           timeout=60)
        self.chain.write_text(cert.read_text() + self.ca.read_text())

    def client_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=str(self.ca))


def handshake_times(port: int, ctx: Optional[ssl.SSLContext], count: int) -> list[float]:
    """Milliseconds from connect to a finished handshake (ctx None: TCP connect
    alone), one fresh connection each."""
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        raw = socket.create_connection((LOOPBACK, port), timeout=10)
        sock = ctx.wrap_socket(raw, server_hostname=LOOPBACK) if ctx else raw
        times.append((time.perf_counter() - t0) * 1000)
        sock.close()
    return times


def open_idle_tls(port: int, count: int, ctx: ssl.SSLContext, held: list) -> int:
    """Opens `count` TLS connections, each with one request answered, and keeps them."""
    req = f"GET /ping HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode()
    for i in range(count):
        try:
            s = ctx.wrap_socket(socket.create_connection((LOOPBACK, port), timeout=10),
                                server_hostname=LOOPBACK)
            s.sendall(req)
            if not s.recv(4096).startswith(b"HTTP/1.1 200"):
                raise RuntimeError("no answer on a TLS connection")
        except OSError:
            return i
        held.append(s)
    time.sleep(0.5)
    return count

def start_upsd_sim(workdir: Path) -> tuple[int, int]:
    """Debian's upsd with ups1 ups2 ups3 seq1; returns (port, upsd pid)."""
    # The drivers' unix sockets live in this directory: keep the path short.
    d = Path(tempfile.mkdtemp(prefix="vhb-sim.", dir="/tmp"))
    STOPPER.sims.append(d)
    port = free_port()
    r = subprocess.run(["bash", str(ROOT / "scripts/upsd-sim.sh"), "start", "--port", str(port),
                        "--dir", str(d)], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"upsd-sim failed: {r.stderr}")
    pid = int((d / "upsd.pid").read_text().strip())
    return port, pid


def start_fakenut(tools: Path, workdir: Path, servers: int, devices: str,
                  prefix: str) -> tuple[subprocess.Popen, list[int]]:
    pf = workdir / f"fakenut-{prefix}.ports"
    p = STOPPER.popen([str(tools / "fakenut"), "--servers", str(servers), "--devices", devices,
                       "--prefix", prefix, "--port-file", str(pf)], stdin=subprocess.DEVNULL)
    wait_until(lambda: pf.exists() or p.poll() is not None, 20, "fakenut ports")
    if p.poll() is not None:
        raise RuntimeError("fakenut exited")
    return p, [int(x) for x in pf.read_text().split()]


class Nginx:
    def __init__(self, workdir: Path, workers: int) -> None:
        self.dir = workdir / "nginx"
        self.www = self.dir / "www"
        self.www.mkdir(parents=True, exist_ok=True)
        # The workers may run as another user: they must be able to read the files.
        for d in (workdir, self.dir, self.www):
            os.chmod(d, 0o755)
        self.port = free_port()
        conf = self.dir / "nginx.conf"
        temp = self.dir / "temp"
        temp.mkdir(exist_ok=True)
        os.chmod(temp, 0o777)
        conf.write_text(f"""
worker_processes {workers};
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 120s;
    keepalive_requests 100000000;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen {LOOPBACK}:{self.port};
        root {self.www};
    }}
}}
""")
        self.proc = STOPPER.popen(["/usr/sbin/nginx", "-p", str(self.dir), "-c", str(conf)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(self.dir / "stderr.log", "wb"))
        wait_until(lambda: port_open(self.port) or self.proc.poll() is not None, 20, "nginx")
        if self.proc.poll() is not None:
            raise RuntimeError(f"nginx exited; see {self.dir}/stderr.log")

    def put(self, name: str, body: bytes) -> str:
        f = self.www / name
        f.write_bytes(body)
        os.chmod(f, 0o644)
        got = http_get(self.port, "/" + name)
        if len(got) != len(body):
            raise RuntimeError(f"nginx served {len(got)} bytes for {name}, not {len(body)}")
        return "/" + name

    def rss_kib(self) -> int:
        return rss_kib(self.proc.pid) + sum(rss_kib(c) for c in children_of(self.proc.pid))


# --------------------------------------------------------------------------
# Load tools

def parse_wrk_time(s: str) -> float:
    """wrk's '245.00us' / '1.20ms' / '2.00s' in milliseconds."""
    m = re.match(r"([\d.]+)(us|ms|s|m)$", s)
    if not m:
        raise ValueError(s)
    v = float(m.group(1))
    return v * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}[m.group(2)]


def can_raise_priority() -> bool:
    """Whether this user may start a process at a higher priority (nice -10)."""
    r = subprocess.run(["nice", "-n", "-10", "nice"], capture_output=True, text=True)
    return r.stdout.strip() == str(os.getpriority(os.PRIO_PROCESS, 0) - 10)


def wrk(port: int, path: str, conns: int, duration: float, raised: bool = False,
        scheme: str = "http") -> dict:
    threads = min(2, conns)
    prefix = ["nice", "-n", "-10"] if raised else []
    r = subprocess.run(prefix + ["wrk", f"-t{threads}", f"-c{conns}", f"-d{max(1, round(duration))}s", "--latency",
                        f"{scheme}://{LOOPBACK}:{port}{path}"],
                       capture_output=True, text=True, timeout=duration + 60)
    out = r.stdout
    if r.returncode != 0:
        raise RuntimeError(f"wrk failed: {r.stderr}{out}")
    res = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    for pct in ("50", "99"):
        res[f"p{pct}_ms"] = parse_wrk_time(re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errs = re.search(r"Socket errors: (.*)", out)
    if bad or errs:
        print(f"bench: wrk {path}: {bad.group(0) if bad else ''} {errs.group(0) if errs else ''}",
              file=sys.stderr)
    return res


def nutload(tools: Path, port: int, cmds: list[str], conns: int, duration: float,
            quickack: bool = False, reconnect: bool = False, warmup: float = 0.3) -> dict:
    args = [str(tools / "nutload"), "--port", str(port), "--connections", str(conns),
            "--duration", str(duration), "--warmup", str(warmup)]
    if quickack:
        args.append("--quickack")
    if reconnect:
        args.append("--reconnect")
    for c in cmds:
        args += ["--cmd", c]
    r = subprocess.run(args, capture_output=True, text=True, timeout=duration + 30)
    if r.returncode != 0:
        raise RuntimeError(f"nutload failed: {r.stderr}{r.stdout}")
    res = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", r.stdout)}
    if res.get("errors"):
        raise RuntimeError(f"nutload got ERR replies: {r.stdout}")
    res["p50_ms"] = res["p50_us"] / 1000
    res["p99_ms"] = res["p99_us"] / 1000
    return res


def med(runs: list[dict], key: str) -> float:
    return statistics.median(r[key] for r in runs)


# --------------------------------------------------------------------------
# Report

class Table:
    def __init__(self, title: str, note: str = "") -> None:
        self.title, self.note = title, note
        self.rows: list[list[str]] = []

    def add(self, what: str, gw: str, ref: str, ratio: str, target: str = "", verdict: str = ""):
        self.rows.append([what, gw, ref, ratio, target, verdict])

    def render(self) -> str:
        head = ["Measure", "Gateway", "Reference", "Ratio", "Target", "Met"]
        lines = [f"#### {self.title}", ""]
        if self.note:
            lines += [self.note, ""]
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "|".join("---" for _ in head) + "|")
        for r in self.rows:
            lines.append("| " + " | ".join(r) + " |")
        return "\n".join(lines) + "\n"


def fmt_rps(v: float) -> str:
    return f"{v:,.0f}/s"


def fmt_ms(v: float) -> str:
    return f"{v * 1000:.0f} µs" if v < 1 else f"{v:.2f} ms"


def fmt_mib(kib: float) -> str:
    return f"{kib / 1024:.1f} MiB"


def ok(b: bool) -> str:
    return "yes" if b else "**no**"


# --------------------------------------------------------------------------
# Workloads

class Bench:
    def __init__(self, args) -> None:
        self.exe = Path(args.bin).resolve()
        self.tools = Path(args.tools).resolve()
        self.runs = args.runs
        self.wrk_d = args.wrk_duration
        self.nut_d = args.nut_duration
        self.work = Path(tempfile.mkdtemp(prefix="vh-bench."))
        os.chmod(self.work, 0o755)  # nginx workers may run as another user
        self.tables: list[Table] = []
        self.cores = os.cpu_count() or 1
        self._upsd: Optional[tuple[int, int]] = None

    def upsd(self) -> tuple[int, int]:
        if self._upsd is None:
            self._upsd = start_upsd_sim(self.work)
        return self._upsd

    def say(self, msg: str) -> None:
        print(f"bench: {msg}", file=sys.stderr, flush=True)

    # 1 ---------------------------------------------------------------
    def http(self) -> None:
        self.say("workload 1: HTTP, cached answers vs nginx")
        fake, ports = start_fakenut(self.tools, self.work, 2, "10,90", "h")
        gw = Gateway(self.exe, self.work, "w1", servers=[
            {"port": ports[0], "tags": ["rack10"]}, {"port": ports[1]}]).wait_http()
        names = [f"h0u{j}" for j in range(10)] + [f"h1u{j}" for j in range(90)]
        gw.warm(names)
        nginx = Nginx(self.work, self.cores)
        endpoints = [("/ping", "ping"), ("/api/ups/h0u0", "ups"),
                     ("/api/health?tag=rack10", "health"), ("/metrics", "metrics")]
        t = Table("1. HTTP, cached answers (wrk, 2 threads)",
                  f"Reference: nginx-light, {self.cores} workers, serving a static file of the "
                  "same size as each answer. Ratio: gateway ÷ nginx (req/s: higher is better; "
                  "p99: lower is better).")
        for path, fname in endpoints:
            body = http_get(gw.http_port, path)
            if path == "/metrics" and body.count(b"volthaven_ups_status_info") != 100:
                raise RuntimeError("/metrics does not show 100 cached devices")
            ref_path = nginx.put(fname, body)
            for conns in (16, 64):
                g, r = [], []
                for _ in range(self.runs):
                    g.append(wrk(gw.http_port, path, conns, self.wrk_d))
                    r.append(wrk(nginx.port, ref_path, conns, self.wrk_d))
                label = f"`{path}` ({len(body)} B), {conns} conn"
                grps, rrps = med(g, "rps"), med(r, "rps")
                target, verdict = "", ""
                if fname == "ups":
                    target, verdict = "≥ 1x", ok(grps >= rrps)
                elif fname in ("health", "metrics"):
                    target, verdict = "≥ 0.8x", ok(grps >= 0.8 * rrps)
                t.add(label + ", req/s", fmt_rps(grps), fmt_rps(rrps), f"{grps / rrps:.2f}x",
                      target, verdict)
                g99, r99 = med(g, "p99_ms"), med(r, "p99_ms")
                target, verdict = "", ""
                if fname == "ups" and conns == 64:
                    target, verdict = "≤ nginx", ok(g99 <= r99)
                t.add(label + ", p99", fmt_ms(g99), fmt_ms(r99), f"{g99 / r99:.2f}x",
                      target, verdict)
                self.say(f"  {path} c{conns}: {grps:.0f} vs {rrps:.0f} req/s, "
                         f"p99 {g99:.2f} vs {r99:.2f} ms")
                # On 2 cores wrk shares the CPUs with the server: the faster
                # the server, the more wrk itself waits for a CPU, and its
                # waits show as the server's slowest answers. The same
                # measure with wrk ahead of both servers for the CPU:
                if fname == "ups" and can_raise_priority():
                    g, r = [], []
                    for _ in range(self.runs):
                        g.append(wrk(gw.http_port, path, conns, self.wrk_d, raised=True))
                        r.append(wrk(nginx.port, ref_path, conns, self.wrk_d, raised=True))
                    g99, r99 = med(g, "p99_ms"), med(r, "p99_ms")
                    t.add(label + ", p99, wrk at raised priority (nice -10, both sides)",
                          f"{fmt_ms(g99)} ({fmt_rps(med(g, 'rps'))})",
                          f"{fmt_ms(r99)} ({fmt_rps(med(r, 'rps'))})", f"{g99 / r99:.2f}x",
                          "(information)", "")
                    self.say(f"  {path} c{conns} wrk raised: p99 {g99:.2f} vs {r99:.2f} ms")
        self.tables.append(t)
        gw.stop()
        STOPPER.stop(nginx.proc)
        STOPPER.stop(fake)

    # 2 ---------------------------------------------------------------
    def emulator_gateway(self, name: str, **kw) -> Gateway:
        port, _ = self.upsd()
        return Gateway(self.exe, self.work, name, servers=[
            {"port": port, "user": "monuser", "password": "secret", "tags": ["rack1"]}],
            emulator=[("rack", "rack1")], **kw)

    def emulator(self) -> None:
        self.say("workload 2: NUT emulator vs upsd")
        upsd_port, _ = self.upsd()
        gw = self.emulator_gateway("w2").wait_http()
        gw.warm(["ups1", "ups2", "ups3", "seq1"])
        t = Table("2. NUT emulator (nutload: one connection per thread, closed loop)",
                  "Reference: Debian's upsd 2.8.0 answering the same request for the same device "
                  "(for the virtual UPS: `LIST VAR ups1`). nutload sends a line, reads the whole "
                  "reply, repeats; it does not re-arm TCP_QUICKACK unless the row says so. "
                  "Ratio: gateway ÷ upsd round trips per second (higher is better). "
                  f"`GET VAR` rows: medians of {max(self.runs, 5)} runs, gateway and "
                  "reference alternating.")
        cases = [
            ("`GET VAR ups1 battery.charge` (cache hit)", "GET VAR ups1 battery.charge",
             "GET VAR ups1 battery.charge", {1: 1.0, 16: 1.0}),
            ("`LIST VAR ups1`", "LIST VAR ups1", "LIST VAR ups1", {1: 10.0, 16: 10.0}),
            ("`LIST VAR rack` (virtual, 4 devices)", "LIST VAR rack", "LIST VAR ups1",
             {1: 10.0, 16: 10.0}),
        ]
        # One GET VAR round trip is short enough that the host's drift moves a
        # run by ±15%: those rows take more runs for their medians.
        get_runs = max(self.runs, 5)
        for label, gcmd, rcmd, targets in cases:
            for conns in (1, 16):
                g, r = [], []
                for _ in range(get_runs if gcmd.startswith("GET") else self.runs):
                    g.append(nutload(self.tools, gw.emu_port, [gcmd], conns, self.nut_d))
                    r.append(nutload(self.tools, upsd_port, [rcmd], conns, self.nut_d))
                grps, rrps = med(g, "rps"), med(r, "rps")
                tgt = targets[conns]
                t.add(f"{label}, {conns} conn", f"{fmt_rps(grps)} (p50 {fmt_ms(med(g, 'p50_ms'))})",
                      f"{fmt_rps(rrps)} (p50 {fmt_ms(med(r, 'p50_ms'))})", f"{grps / rrps:.2f}x",
                      f"≥ {tgt:g}x", ok(grps >= tgt * rrps))
                self.say(f"  {gcmd} c{conns}: {grps:.0f} vs {rrps:.0f}/s")
        # For a fair picture, upsd's LIST VAR also with a client that avoids the stall.
        for conns in (1, 16):
            g = [nutload(self.tools, gw.emu_port, ["LIST VAR ups1"], conns, self.nut_d)
                 for _ in range(self.runs)]
            r = [nutload(self.tools, upsd_port, ["LIST VAR ups1"], conns, self.nut_d, quickack=True)
                 for _ in range(self.runs)]
            grps, rrps = med(g, "rps"), med(r, "rps")
            t.add(f"`LIST VAR ups1`, {conns} conn, both with TCP_QUICKACK",
                  f"{fmt_rps(grps)} (p50 {fmt_ms(med(g, 'p50_ms'))})",
                  f"{fmt_rps(rrps)} (p50 {fmt_ms(med(r, 'p50_ms'))})", f"{grps / rrps:.2f}x",
                  "(information)", "")
        # The ceiling of this harness on this machine: bench/fakenut, one thread
        # answering from precomputed replies, does the least work a server can.
        fake, fports = start_fakenut(self.tools, self.work, 1, "1", "c")
        for conns in (1, 16):
            g, r = [], []
            for _ in range(get_runs):
                g.append(nutload(self.tools, gw.emu_port, ["GET VAR ups1 battery.charge"], conns,
                                 self.nut_d))
                r.append(nutload(self.tools, fports[0], ["GET VAR c0u0 battery.charge"], conns,
                                 self.nut_d))
            grps, rrps = med(g, "rps"), med(r, "rps")
            t.add(f"`GET VAR`, {conns} conn, against a minimal server (bench/fakenut: one "
                  "thread, precomputed replies)",
                  f"{fmt_rps(grps)} (p50 {fmt_ms(med(g, 'p50_ms'))})",
                  f"{fmt_rps(rrps)} (p50 {fmt_ms(med(r, 'p50_ms'))})", f"{grps / rrps:.2f}x",
                  "(information)", "")
        STOPPER.stop(fake)
        self.tables.append(t)
        self._w2 = gw  # workload 3 reuses it

    # 3 ---------------------------------------------------------------
    def live(self) -> None:
        self.say("workload 3: live lookups against upsd")
        upsd_port, _ = self.upsd()
        gw = getattr(self, "_w2", None)
        if gw is None or gw.proc.poll() is not None:
            gw = self.emulator_gateway("w3").wait_http()
            gw.warm(["ups1", "ups2", "ups3", "seq1"])
        t = Table("3. Live lookups against the real upsd (1 connection)",
                  "Gateway: `wrk -t1 -c1` on HTTP (the figure includes HTTP). Reference: nutload "
                  "doing the same NUT exchange on one connection. Ratio: gateway ÷ reference "
                  "median time (lower is better).")
        g, g_cached, plain, qa = [], [], [], []
        for _ in range(self.runs):
            g.append(wrk(gw.http_port, "/api/ups/ups1?refresh=true", 1, self.nut_d))
            g_cached.append(wrk(gw.http_port, "/api/ups/ups1", 1, self.nut_d))
            plain.append(nutload(self.tools, upsd_port, ["LIST VAR ups1"], 1, self.nut_d))
            qa.append(nutload(self.tools, upsd_port, ["LIST VAR ups1"], 1, self.nut_d,
                              quickack=True))
        live = med(g, "p50_ms")
        t.add("live lookup `/api/ups/ups1?refresh=true`, median vs plain `LIST VAR ups1`",
              fmt_ms(live), fmt_ms(med(plain, "p50_ms")), f"{live / med(plain, 'p50_ms'):.3f}x",
              "< 1 ms", ok(live < 1.0))
        t.add("live lookup, median vs `LIST VAR ups1` with TCP_QUICKACK",
              fmt_ms(live), fmt_ms(med(qa, "p50_ms")), f"{live / med(qa, 'p50_ms'):.2f}x", "", "")
        t.add("live lookups per second (1 conn)", fmt_rps(med(g, "rps")),
              fmt_rps(med(plain, "rps")), f"{med(g, 'rps') / med(plain, 'rps'):.1f}x (higher is better)",
              "", "")
        cached = med(g_cached, "p50_ms")
        t.add("cached lookup `/api/ups/ups1`, median vs `LIST VAR ups1` with TCP_QUICKACK",
              fmt_ms(cached), fmt_ms(med(qa, "p50_ms")), f"{cached / med(qa, 'p50_ms'):.2f}x", "", "")
        self.say(f"  live p50 {live:.3f} ms, cached p50 {cached:.3f} ms, upsd plain "
                 f"{med(plain, 'p50_ms'):.2f} ms, quickack {med(qa, 'p50_ms'):.3f} ms")
        gw.stop()

        # Refresh cycles: the poller at its shortest interval, one a second.
        cyc_gw = self.emulator_gateway("w3-cycle", poll=1, poll_alert=1,
                                       spdlog_level="info,volthaven::state=debug").wait_http()
        cyc_gw.wait_log("Cache refresh complete.", count=4 + max(0, round(self.nut_d) - 3),
                        timeout=60)
        cycles = refresh_cycles(cyc_gw.log)[1:]
        cyc_gw.stop()
        if not cycles:
            raise RuntimeError(f"no refresh cycle in {cyc_gw.log}")
        cmds = ["LIST UPS"] + [f"LIST VAR {u}" for u in ("ups1", "ups2", "ups3", "seq1")]
        refp = [nutload(self.tools, upsd_port, cmds, 1, self.nut_d) for _ in range(self.runs)]
        refq = [nutload(self.tools, upsd_port, cmds, 1, self.nut_d, quickack=True)
                for _ in range(self.runs)]
        c = statistics.median(cycles) * 1000
        t.add(f"refresh cycle over upsd's 4 devices (median of {len(cycles)} cycles) vs "
              "plain client, same exchanges", fmt_ms(c), fmt_ms(med(refp, "p50_ms")),
              f"{c / med(refp, 'p50_ms'):.3f}x", "", "")
        t.add("refresh cycle vs the same exchanges with TCP_QUICKACK", fmt_ms(c),
              fmt_ms(med(refq, "p50_ms")), f"{c / med(refq, 'p50_ms'):.2f}x", "", "")
        self.say(f"  cycle {c:.3f} ms vs {med(refp, 'p50_ms'):.2f} / {med(refq, 'p50_ms'):.3f} ms")
        self.tables.append(t)

    # 4 ---------------------------------------------------------------
    def scale(self) -> None:
        self.say("workload 4: refresh cycle and discovery at scale")
        per = 20
        fake, ports = start_fakenut(self.tools, self.work, 50, str(per), "s")
        t = Table(f"4. Scale: refresh cycle and discovery over fast scripted servers ({per} devices each)",
                  "Gateway: refresh cycle from the debug log (poller every second; per run the "
                  "median of the cycles after the first, then the median over the runs); discovery from the start banner to \"Discovery "
                  "complete\". Reference: nutload on loopback doing the same exchanges "
                  "(per server: LIST UPS and one LIST VAR per device on one connection; for "
                  "discovery a fresh connection and LIST UPS), times the number of servers. "
                  "Ratio: gateway ÷ reference (lower is better).")
        raw = [nutload(self.tools, ports[0], ["LIST VAR s0u0"], 1, self.nut_d)
               for _ in range(self.runs)]
        ver = [nutload(self.tools, ports[0], ["VER"], 1, self.nut_d) for _ in range(self.runs)]
        per_server = [nutload(self.tools, ports[0],
                              ["LIST UPS"] + [f"LIST VAR s0u{j}" for j in range(per)], 1,
                              self.nut_d) for _ in range(self.runs)]
        disc_server = [nutload(self.tools, ports[0], ["LIST UPS"], 1, min(self.nut_d, 2),
                               reconnect=True) for _ in range(self.runs)]
        raw_ms = med(raw, "p50_ms")
        scales = (10, 25, 50)
        discs: dict[int, list[float]] = {n: [] for n in scales}
        cycle_runs: dict[int, list[float]] = {n: [] for n in scales}
        counts: dict[int, int] = {n: 0 for n in scales}
        # Run by run, every scale in turn, each with a fresh gateway: one noisy
        # moment then spoils one sample, not a whole scale.
        for i in range(self.runs):
            for n in scales:
                servers = [{"port": p} for p in ports[:n]]
                gw = Gateway(self.exe, self.work, f"w4-disc-{n}-{i}", servers=servers,
                             mode="passive")
                gw.wait_log("Discovery complete", timeout=60)
                ev = log_events(gw.log)
                gw.stop()
                t0 = next(t for t, m in ev if m == "Starting VoltHaven...")
                t1, done = next((t, m) for t, m in ev if m.startswith("Discovery complete"))
                if f"Found {n * per} devices" not in done:
                    raise RuntimeError(f"discovery at {n} servers did not find {n * per} devices")
                discs[n].append(t1 - t0)

                gw = Gateway(self.exe, self.work, f"w4-cycle-{n}-{i}", servers=servers, poll=1,
                             poll_alert=1, spdlog_level="info,volthaven::state=debug")
                # A cycle a second (the shortest interval): the first and
                # then at least three more.
                gw.wait_log("Cache refresh complete.", count=4 + max(0, round(self.nut_d) - 3),
                            timeout=60)
                cycles = refresh_cycles(gw.log)[1:]
                gw.stop()
                if not cycles:
                    raise RuntimeError(f"no refresh cycle in {gw.log}")
                cycle_runs[n].append(statistics.median(cycles))
                counts[n] += len(cycles)
                self.say(f"  run {i + 1}, {n} servers: cycle {cycle_runs[n][-1] * 1000:.2f} ms "
                         f"({len(cycles)} cycles), discovery {discs[n][-1] * 1000:.2f} ms")
        results = {n: (statistics.median(cycle_runs[n]) * 1000, statistics.median(discs[n]) * 1000,
                       counts[n]) for n in scales}
        STOPPER.stop(fake)
        ref_cycle_server = med(per_server, "p50_ms")
        ref_disc_server = med(disc_server, "p50_ms")
        for n, (cyc, disc, count) in results.items():
            t.add(f"refresh cycle, {n} servers × {per} = {n * per} devices ({count} cycles "
                  f"in {self.runs} runs)",
                  fmt_ms(cyc), fmt_ms(n * ref_cycle_server), f"{cyc / (n * ref_cycle_server):.2f}x",
                  "", "")
        for n, (cyc, disc, count) in results.items():
            t.add(f"discovery, {n} servers", fmt_ms(disc), fmt_ms(n * ref_disc_server),
                  f"{disc / (n * ref_disc_server):.2f}x", "", "")
        for n, (cyc, disc, count) in results.items():
            dev = cyc / (n * per)
            t.add(f"per-device cost in the cycle, {n} servers, vs one raw `LIST VAR` round trip",
                  fmt_ms(dev), fmt_ms(raw_ms), f"{dev / raw_ms:.2f}x", "≤ 1.5x",
                  ok(dev <= 1.5 * raw_ms))
        growth = results[50][0] / results[10][0]
        t.add("growth of the cycle from 10 to 50 servers (linear: 5.0)", f"{growth:.2f}x",
              "5.00x", f"{growth / 5:.2f}", "linear", ok(3.75 <= growth <= 6.25))
        dgrowth = results[50][1] / results[10][1]
        t.add("growth of discovery from 10 to 50 servers (linear: 5.0)", f"{dgrowth:.2f}x",
              "5.00x", f"{dgrowth / 5:.2f}", "linear", ok(dgrowth <= 6.25))
        t.note += (f" One raw loopback `VER` round trip: {fmt_ms(med(ver, 'p50_ms'))}; "
                   f"one `LIST VAR` (27 variables): {fmt_ms(raw_ms)}.")
        self.tables.append(t)

    # 5 ---------------------------------------------------------------
    def memory(self) -> None:
        self.say("workload 5: memory")
        upsd_port, upsd_pid = self.upsd()
        t = Table("5. Memory (VmRSS from /proc)",
                  "Reference: upsd (without its drivers) and nginx (master and workers) "
                  "holding the same connections. Ratio: gateway ÷ reference (lower is better).")
        gw = self.emulator_gateway("w5-idle").wait_http()
        gw.warm(["ups1", "ups2", "ups3", "seq1"])
        time.sleep(1.0)
        idle = rss_kib(gw.pid)
        upsd_idle = rss_kib(upsd_pid)
        t.add("idle after start, 4 devices cached, emulator on", fmt_mib(idle), fmt_mib(upsd_idle),
              f"{idle / upsd_idle:.1f}x", "≤ 6 MiB", ok(idle <= 6 * 1024))

        nginx = Nginx(self.work / "w5", self.cores)
        nginx.put("ping", b"pong")
        nginx_idle = nginx.rss_kib()
        held: list[socket.socket] = []
        try:
            emu = open_idle(gw.emu_port, 1000, b"GET VAR ups1 battery.charge\n", held)
            after_emu = rss_kib(gw.pid)
            ref_emu = open_idle(upsd_port, 1000, b"GET VAR ups1 battery.charge\n", held)
            upsd_after = rss_kib(upsd_pid)
            req = f"GET /ping HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode()
            web = open_idle(gw.http_port, 1000, req, held)
            after_all = rss_kib(gw.pid)
            ref_req = f"GET /ping HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode()
            ref_web = open_idle(nginx.port, 1000, ref_req, held)
            nginx_after = nginx.rss_kib()
            if min(emu, ref_emu, web, ref_web) < 1000:
                raise RuntimeError(f"could not hold 1000 connections each: {emu} {ref_emu} "
                                   f"{web} {ref_web}")
            # The connections held are still served: a sample of each kind answers.
            for sock in held[0:1000:100]:
                sock.sendall(b"GET VAR ups1 battery.charge\n")
                if not sock.recv(4096).startswith(b"VAR ups1 battery.charge"):
                    raise RuntimeError("an idle emulator connection no longer answers")
            for sock in held[2000:3000:100]:
                sock.sendall(req)
                if not sock.recv(4096).startswith(b"HTTP/1.1 200"):
                    raise RuntimeError("an idle HTTP connection no longer answers")
        finally:
            for s in held:
                s.close()
        t.add("added by 1,000 idle emulator connections", fmt_mib(after_emu - idle),
              fmt_mib(upsd_after - upsd_idle), f"{(after_emu - idle) / max(1, upsd_after - upsd_idle):.1f}x",
              "", "")
        t.add("added by 1,000 idle HTTP keep-alive connections", fmt_mib(after_all - after_emu),
              fmt_mib(nginx_after - nginx_idle),
              f"{(after_all - after_emu) / max(1, nginx_after - nginx_idle):.1f}x", "", "")
        added = after_all - idle
        t.add("added by both (2,000 connections)", fmt_mib(added),
              fmt_mib(upsd_after - upsd_idle + nginx_after - nginx_idle),
              f"{added / max(1, upsd_after - upsd_idle + nginx_after - nginx_idle):.1f}x",
              "≤ 8 MiB", ok(added <= 8 * 1024))
        t.add("total with 1,000 emulator connections", fmt_mib(after_emu), fmt_mib(upsd_after),
              f"{after_emu / upsd_after:.1f}x", "", "")
        gw.stop()
        STOPPER.stop(nginx.proc)

        fake, ports = start_fakenut(self.tools, self.work, 50, "20", "m")
        big = Gateway(self.exe, self.work, "w5-1000", servers=[{"port": p} for p in ports],
                      spdlog_level="info,volthaven::state=debug")
        big.wait_log("Cache refresh complete.", timeout=60)
        time.sleep(1.0)
        body = http_get(big.wait_http().http_port, "/metrics", timeout=30)
        if body.count(b"volthaven_ups_status_info") != 1000:
            raise RuntimeError("the cache does not hold 1,000 devices")
        cached = rss_kib(big.pid)
        t.add("1,000 devices cached (50 servers × 20, active mode)", fmt_mib(cached), "—", "—", "", "")
        big.stop()
        STOPPER.stop(fake)
        self.tables.append(t)

    # 6 ---------------------------------------------------------------
    def syscalls(self) -> None:
        self.say("workload 6: system calls per request")
        upsd_port, upsd_pid = self.upsd()
        gw = self.emulator_gateway("w6").wait_http()
        gw.warm(["ups1", "ups2", "ups3", "seq1"])
        t = Table("6. System calls per request (strace -c, every thread, one connection)",
                  "Counted over one load run with no warm-up (connection set-up included, "
                  "spread over the run); the calls making up at least 0.05 per request are "
                  "named. Reference: upsd for NUT, nginx (its workers) for HTTP. Ratio: gateway "
                  "÷ reference (lower is better).")
        d = max(1.0, self.nut_d)
        rows = []
        for label, port, pid, cmd in (("gateway", gw.emu_port, gw.pid, "GET VAR ups1 battery.charge"),
                                      ("upsd", upsd_port, upsd_pid, "GET VAR ups1 battery.charge")):
            st = Strace(self.work, [pid])
            r = nutload(self.tools, port, [cmd], 1, d, warmup=0)
            calls = st.stop()
            rows.append((calls, r["rounds"]))
        (gc, gn), (rc, rn) = rows
        t.add("`GET VAR ups1 battery.charge`, 1 conn, calls per request",
              per_request(gc, gn), per_request(rc, rn),
              f"{(sum(gc.values()) / gn) / (sum(rc.values()) / rn):.2f}x", "", "")
        nginx = Nginx(self.work / "w6", self.cores)
        body = http_get(gw.http_port, "/api/ups/ups1")
        ref_path = nginx.put("ups", body)
        rows = []
        for port, pids, path in ((gw.http_port, [gw.pid], "/api/ups/ups1"),
                                 (nginx.port, children_of(nginx.proc.pid), ref_path)):
            st = Strace(self.work, pids)
            n = wrk_requests(port, path, d)
            rows.append((st.stop(), n))
        (gc, gn), (rc, rn) = rows
        t.add(f"cached `/api/ups/ups1` ({len(body)} B), 1 conn, calls per request",
              per_request(gc, gn), per_request(rc, rn),
              f"{(sum(gc.values()) / gn) / (sum(rc.values()) / rn):.2f}x", "", "")
        gw.stop()
        STOPPER.stop(nginx.proc)
        self.tables.append(t)


def open_idle(port: int, n: int, hello: bytes, held: list[socket.socket]) -> int:
    """Opens n connections, does one exchange on each, keeps them open."""
    count = 0
    for _ in range(n):
        s = socket.create_connection((LOOPBACK, port), timeout=5)
        held.append(s)
        s.sendall(hello)
        data = s.recv(4096)
        if not data:
            raise RuntimeError(f"connection to {port} closed after one exchange")
        count += 1
    time.sleep(0.5)
    return count


def tls_workload(b: "Bench") -> None:
    """7. TLS against plain text, in one gateway: HTTPS on its HTTP port and
    plain HTTP on loopback beside it, the same router and cache behind both."""
    b.say("workload 7: TLS against plain")
    cert = TestCert(b.work / "w7-pki")
    fake, ports = start_fakenut(b.tools, b.work, 1, "10", "t")
    gw = Gateway(b.exe, b.work, "w7", servers=[{"port": ports[0]}], tls=cert,
                 emulator=[]).wait_http()
    gw.warm([f"t0u{j}" for j in range(10)])
    t = Table("7. TLS against plain text (one gateway: HTTPS port and plain loopback port, "
              "emulator with and without STARTTLS)",
              "TLS 1.3, ECDSA P-256 certificate. Gateway column: over TLS; reference column: "
              "plain text, same process, same run. Ratio: TLS ÷ plain.")
    ctx = cert.client_context()
    for _ in range(20):  # warm both paths
        handshake_times(gw.http_port, ctx, 1)
    hs = [statistics.median(handshake_times(gw.http_port, ctx, 200)) for _ in range(b.runs)]
    tcp = [statistics.median(handshake_times(gw.plain_port, None, 200)) for _ in range(b.runs)]
    t.add("connect + handshake, median of 200 (Python client)", fmt_ms(statistics.median(hs)),
          fmt_ms(statistics.median(tcp)), f"{statistics.median(hs) / statistics.median(tcp):.1f}x")
    for conns in (1, 16):
        g, r = [], []
        for _ in range(b.runs):
            g.append(wrk(gw.http_port, "/api/ups/t0u0", conns, b.wrk_d, scheme="https"))
            r.append(wrk(gw.plain_port, "/api/ups/t0u0", conns, b.wrk_d))
        t.add(f"cached /api/ups, c{conns}, requests/s", fmt_rps(med(g, "rps")),
              fmt_rps(med(r, "rps")), f"{med(g, 'rps') / med(r, 'rps'):.2f}x")
        t.add(f"cached /api/ups, c{conns}, p99", fmt_ms(med(g, "p99_ms")), fmt_ms(med(r, "p99_ms")),
              f"{med(g, 'p99_ms') / med(r, 'p99_ms'):.2f}x")
    # GET VAR on one emulator connection, closed loop (Python client).
    def get_var_rate(tls: bool, count: int = 5000) -> float:
        raw = socket.create_connection((LOOPBACK, gw.emu_port), timeout=10)
        sock = raw
        if tls:
            raw.sendall(b"STARTTLS\n")
            if not raw.recv(64).startswith(b"OK STARTTLS"):
                raise RuntimeError("the emulator did not start TLS")
            sock = ctx.wrap_socket(raw, server_hostname=LOOPBACK)
        req = b"GET VAR t0u0 ups.status\n"
        t0 = time.perf_counter()
        for _ in range(count):
            sock.sendall(req)
            if not sock.recv(256).startswith(b"VAR "):
                raise RuntimeError("GET VAR failed")
        rate = count / (time.perf_counter() - t0)
        sock.close()
        return rate
    gv_tls = statistics.median(get_var_rate(True) for _ in range(max(1, b.runs)))
    gv_plain = statistics.median(get_var_rate(False) for _ in range(max(1, b.runs)))
    t.add("emulator GET VAR, 1 connection, requests/s (Python client)", fmt_rps(gv_tls),
          fmt_rps(gv_plain), f"{gv_tls / gv_plain:.2f}x")
    held: list = []
    try:
        time.sleep(1.0)
        before = rss_kib(gw.pid)
        n = open_idle_tls(gw.http_port, 1000, ctx, held)
        after_tls = rss_kib(gw.pid)
        req = f"GET /ping HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode()
        m = open_idle(gw.plain_port, 1000, req, held)
        after_plain = rss_kib(gw.pid)
        if min(n, m) < 1000:
            raise RuntimeError(f"could not hold 1000 connections each: {n} {m}")
    finally:
        for s in held:
            s.close()
    tls_each, plain_each = (after_tls - before) / 1000, (after_plain - after_tls) / 1000
    t.add("memory per idle keep-alive connection (1,000 held)", f"{tls_each:.1f} KiB",
          f"{plain_each:.1f} KiB", f"{tls_each / max(0.1, plain_each):.1f}x")
    b.tables.append(t)
    gw.stop()
    STOPPER.stop(fake)


def machine() -> str:
    model = ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        kib = int(Path("/proc/meminfo").read_text().split()[1])
        mem = f", {kib / 1024 / 1024:.0f} GiB RAM"
    except (OSError, ValueError, IndexError):
        pass
    return f"{os.cpu_count()} cores ({model}){mem}, {platform.system()} {platform.release()}"


def commit_note() -> str:
    try:
        r = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%h"],
                           capture_output=True, text=True, timeout=10)
        return f" from commit {r.stdout.strip()}" if r.returncode == 0 and r.stdout.strip() else ""
    except (OSError, subprocess.SubprocessError):
        return ""


class Strace:
    """Counts the system calls of every thread of the given processes until stop()."""

    def __init__(self, workdir: Path, pids: list[int]) -> None:
        if not shutil.which("strace"):
            raise RuntimeError("strace is not installed (scripts/setup.sh --bench installs it)")
        self.out = workdir / f"strace-{pids[0]}.txt"
        self.err = workdir / f"strace-{pids[0]}.err"
        args = ["strace", "-f", "-c", "-o", str(self.out)]
        for p in pids:
            args += ["-p", str(p)]
        with open(self.err, "wb") as err:
            self.proc = STOPPER.popen(args, stdout=subprocess.DEVNULL, stderr=err,
                                      stdin=subprocess.DEVNULL)
        # "Process N attached [with T threads]", once per process.
        wait_until(lambda: self.err.read_text(errors="replace").count("attached") >= len(pids),
                   20, "strace to attach")

    def stop(self) -> dict[str, int]:
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(20)
        STOPPER.procs.remove(self.proc)
        calls: dict[str, int] = {}
        for line in self.out.read_text().splitlines():
            f = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(f) >= 5 and f[3].isdigit() and f[-1] != "total" and not f[0].startswith("-"):
                calls[f[-1]] = int(f[3])
        return calls


def per_request(calls: dict[str, int], requests: float) -> str:
    total = sum(calls.values()) / requests
    top = sorted(calls.items(), key=lambda kv: -kv[1])
    parts = [f"{name} {n / requests:.2f}" for name, n in top if n / requests >= 0.05]
    return f"{total:.2f} ({', '.join(parts)})"


def wrk_requests(port: int, path: str, duration: float) -> int:
    r = subprocess.run(["wrk", "-t1", "-c1", f"-d{max(1, round(duration))}s",
                        f"http://{LOOPBACK}:{port}{path}"],
                       capture_output=True, text=True, timeout=duration + 60)
    m = re.search(r"(\d+) requests in", r.stdout)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"wrk failed: {r.stderr}{r.stdout}")
    return int(m.group(1))




def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--tools", required=True, help="directory with nutload and fakenut")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--wrk-duration", type=float, default=5)
    ap.add_argument("--nut-duration", type=float, default=3)
    ap.add_argument("--only", default="1,2,3,4,5,6,7")
    ap.add_argument("--out", default=str(ROOT / "bench/results/latest.md"))
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    def on_term(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)

    b = Bench(args)
    only = {int(x) for x in args.only.split(",") if x.strip()}
    started = time.monotonic()
    load_before = Path("/proc/loadavg").read_text().split()[:3]
    try:
        if 1 in only:
            b.http()
        if 2 in only:
            b.emulator()
        if 3 in only:
            b.live()
        if 4 in only:
            b.scale()
        if 5 in only:
            b.memory()
        if 6 in only:
            b.syscalls()
        if 7 in only:
            tls_workload(b)
    finally:
        STOPPER.stop_all()
        shutil.rmtree(b.work, ignore_errors=True)

    now = dt.datetime.now(dt.timezone.utc)
    head = [f"### Results {now:%Y-%m-%d %H:%M} UTC", "",
            f"Machine: {machine()}. Load average before the run: {' '.join(load_before)} "
            "(the suite itself keeps about 2-3 runnable). "
            f"Medians of {args.runs} runs; wrk {args.wrk_duration:g} s, nutload "
            f"{args.nut_duration:g} s per run; whole suite {time.monotonic() - started:.0f} s. "
            f"Gateway: `{b.exe.name}` built Release{commit_note()}.", ""]
    text = "\n".join(head) + "\n" + "\n".join(t.render() for t in b.tables)
    print(text)
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    print(f"bench: written to {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
