"""The whole chain of central monitoring, with the shipped configuration.

Two sites, each a real upsd (harness.UpsdSim) behind its own gateway with
`server.site` set; ups1 exists at both. One Prometheus scrapes both gateways
with contrib/prometheus/prometheus.yml and evaluates the shipped rules; one
Alertmanager (contrib/prometheus/alertmanager.yml) delivers to a webhook
receiver of this test; a second Prometheus federates the first with
contrib/prometheus/federate.yml. Every query of the Grafana dashboard
(contrib/grafana/volthaven-sites.json) runs against the first and must get
data.

What is changed in the shipped files, into temporary copies: addresses,
paths, the intervals (1 s scrapes and evaluations, 1 s group waits) and, in
the rules, only the `for:` values of the three alerts under test (FOR below):
the simulated power cut at site a (seq1: OL, OB DISCHRG, OB DISCHRG LB, 5 s
each, in a loop) is far shorter than the shipped minute.

Site b's gateway serves only the first three units of its upsd
(max_units = 3): its own seq1 would cut the power there too, and site b is
the site where nothing may fire.
"""

from __future__ import annotations

import http.server
import json
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path
from typing import Callable, Optional

import pytest

import harness
from harness import LOOPBACK, SOURCE_DIR, UpsdSim, free_port, http_get, wait_until

yaml = pytest.importorskip("yaml", reason="PyYAML not installed (python3-yaml)")

CONTRIB = SOURCE_DIR / "contrib" / "prometheus"
DASHBOARD = SOURCE_DIR / "contrib" / "grafana" / "volthaven-sites.json"
PROMETHEUS = shutil.which("prometheus")
ALERTMANAGER = shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")

pytestmark = [
    pytest.mark.skipif(PROMETHEUS is None, reason="prometheus not installed"),
    pytest.mark.skipif(ALERTMANAGER is None,
                       reason="alertmanager not installed (prometheus-alertmanager)"),
]

SCRAPE_S = 1.0
EVAL_S = 1.0
GROUP_WAIT_S = 1.0
# The shipped rules' `for:` (1m, 30s, 2m) against what this test uses.
FOR = {"VoltHavenUpsOnBattery": 4, "VoltHavenUpsLowBattery": 2, "VoltHavenGatewayDown": 3}
# Time for an alert to reach the webhook beyond its `for:`: the change is
# seen by the next scrape, the next evaluation starts the wait and the one
# after `for:` fires it, then Alertmanager's group wait. Plus room for a
# busy machine.
PIPELINE_S = 2 * SCRAPE_S + EVAL_S + GROUP_WAIT_S
SLACK_S = 4.0
WAIT_S = 90.0


# --------------------------------------------------------------------------
# The pieces the test runs


class Daemon:
    """A process with its output in files, stopped (TERM, then KILL) by stop()."""

    def __init__(self, name: str, argv: list[str], workdir: Path):
        self.name = name
        self.out = workdir / f"{name}.log"
        self._file = open(self.out, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._file,
                                     stderr=subprocess.STDOUT, cwd=workdir)

    def tail(self) -> str:
        return f"--- {self.name} ---\n" + self.out.read_text(errors="replace")[-3000:]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._file.close()


def wait_ready(d: Daemon, port: int, timeout: float = 30.0) -> None:
    def ready() -> bool:
        assert d.proc.poll() is None, f"{d.name} ended\n{d.tail()}"
        try:
            return http_get(port, "/-/ready", timeout=2.0).status == 200
        except OSError:
            return False
    wait_until(f"{d.name} ready", ready, timeout)


class Webhook:
    """Alertmanager's receiver: keeps every POSTed notification with the
    (monotonic) time it arrived."""

    def __init__(self) -> None:
        self.posts: list[tuple[float, dict]] = []
        self.cond = threading.Condition()
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self) -> None:  # noqa: N802 (the base class's name)
                length = min(int(self.headers.get("Content-Length") or 0), 1 << 20)
                body = json.loads(self.rfile.read(length))
                with hook.cond:
                    hook.posts.append((time.monotonic(), body))
                    hook.cond.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args) -> None:
                pass

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer((LOOPBACK, self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)

    def alerts(self) -> list[tuple[float, dict, dict]]:
        """(arrival, notification, alert) for every alert of every post."""
        with self.cond:
            return [(t, post, a) for t, post in self.posts for a in post["alerts"]]

    def wait_for(self, what: str, pred: Callable[[float, dict, dict], bool],
                 timeout: float = WAIT_S) -> tuple[float, dict, dict]:
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, post in self.posts:
                    for a in post["alerts"]:
                        if pred(t, post, a):
                            return t, post, a
                left = deadline - time.monotonic()
                assert left > 0, f"{what} not posted within {timeout}s; posts: {self.posts}"
                self.cond.wait(left)


class StatusWatch:
    """Reads seq1's ups.status from an upsd every 0.1 s and keeps each
    change with the (monotonic) time it was first seen."""

    def __init__(self, port: int, unit: str = "seq1") -> None:
        self.changes: list[tuple[float, str]] = []
        self._stop = threading.Event()
        self._port, self._unit = port, unit
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        with socket.create_connection((LOOPBACK, self._port), timeout=5) as s:
            f = s.makefile("rwb")
            while not self._stop.is_set():
                f.write(f"GET VAR {self._unit} ups.status\n".encode())
                f.flush()
                words = harness.nut_split(f.readline(4096).decode().strip())
                if words[:3] == ["VAR", self._unit, "ups.status"]:
                    status = words[3]
                    if not self.changes or self.changes[-1][1] != status:
                        self.changes.append((time.monotonic(), status))
                self._stop.wait(0.1)
            f.write(b"LOGOUT\n")

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=10)

    def last_entry(self, flag: str, before: float) -> Optional[float]:
        """When the status last gained `flag` at or before `before`."""
        found = None
        previous = ""
        for t, status in self.changes:
            if t > before:
                break
            if flag in status.split() and flag not in previous.split():
                found = t
            previous = status
        return found


def query(port: int, promql: str) -> list[dict]:
    resp = http_get(port, "/api/v1/query?" + urllib.parse.urlencode({"query": promql}),
                    timeout=5.0)
    assert resp.status == 200, resp.text
    return resp.json()["data"]["result"]


# --------------------------------------------------------------------------
# The shipped files, changed only where this test must


def load(name: str) -> dict:
    return yaml.safe_load((CONTRIB / name).read_text())


def write(path: Path, data: dict) -> Path:
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    return path


def rules_copy(path: Path) -> Path:
    rules = load("volthaven.rules.yml")
    changed = set()
    for group in rules["groups"]:
        for rule in group["rules"]:
            if rule.get("alert") in FOR:
                assert "for" in rule, rule
                rule["for"] = f"{FOR[rule['alert']]}s"
                changed.add(rule["alert"])
    assert changed == set(FOR), changed
    return write(path, rules)


def prometheus_config(path: Path, rules: Path, alertmanager: int,
                      gateways: dict[str, int]) -> Path:
    cfg = load("prometheus.yml")
    cfg["global"].update(scrape_interval=f"{SCRAPE_S:g}s", evaluation_interval=f"{EVAL_S:g}s")
    cfg["rule_files"] = [str(rules)]
    cfg["alerting"]["alertmanagers"][0]["static_configs"][0]["targets"] = \
        [f"{LOOPBACK}:{alertmanager}"]
    (job,) = [j for j in cfg["scrape_configs"] if j["job_name"] == "volthaven"]
    assert "scrape_timeout" in job and job["honor_labels"] is True, job
    job["scrape_timeout"] = f"{SCRAPE_S:g}s"  # at most the interval
    targets = job["static_configs"]
    assert len(targets) == len(gateways) and all("site" in t["labels"] for t in targets)
    for target, (site, port) in zip(targets, gateways.items()):
        target["targets"] = [f"{LOOPBACK}:{port}"]
        target["labels"]["site"] = site
    return write(path, cfg)


def federate_config(path: Path, central: int) -> Path:
    cfg = load("federate.yml")
    cfg["global"]["scrape_interval"] = f"{SCRAPE_S:g}s"
    (job,) = cfg["scrape_configs"]
    assert job["metrics_path"] == "/federate" and job["honor_labels"] is True, job
    # One source here: the central Prometheus, which holds both sites.
    job["static_configs"] = [{"targets": [f"{LOOPBACK}:{central}"]}]
    return write(path, cfg)


def alertmanager_config(path: Path, webhook: int) -> tuple[Path, list[str]]:
    cfg = load("alertmanager.yml")
    route = cfg["route"]
    for key in ("group_wait", "group_interval", "repeat_interval"):
        assert key in route, route
    route.update(group_wait=f"{GROUP_WAIT_S:g}s", group_interval="1s", repeat_interval="1h")
    (receiver,) = [r for r in cfg["receivers"] if r["name"] == route["receiver"]]
    (hook,) = receiver["webhook_configs"]
    assert hook["send_resolved"] is True
    hook["url"] = f"http://{LOOPBACK}:{webhook}/volthaven"
    return write(path, cfg), route["group_by"]


def dashboard_queries() -> tuple[dict, list[tuple[str, str]]]:
    """The dashboard's `site` variable and (panel title, expression) of
    every query of every panel."""
    dash = json.loads(DASHBOARD.read_text())
    (site,) = [v for v in dash["templating"]["list"] if v["name"] == "site"]
    queries = [(panel["title"], target["expr"])
               for panel in dash["panels"] for target in panel.get("targets", [])]
    assert queries and all(expr for _, expr in queries), queries
    return site, queries


def check_dashboard(port: int) -> None:
    site, queries = dashboard_queries()
    # The variable's choices are the sites that report a build.
    assert site["definition"] == "label_values(volthaven_build_info, site)", site
    resp = http_get(port, "/api/v1/label/site/values?"
                    + urllib.parse.urlencode({"match[]": "volthaven_build_info"}), timeout=5.0)
    assert resp.json()["data"] == ["a", "b"], resp.text
    # Every panel gets data with all sites ("All": the variable's allValue)
    # and with one.
    for value in (site["allValue"], "b"):
        for title, expr in queries:
            result = query(port, expr.replace("$site", value))
            assert result, f"panel {title!r}: no data for {expr} with site {value!r}"


# --------------------------------------------------------------------------


@pytest.fixture
def two_sims():
    if not harness.upsd_available() or shutil.which("upsc") is None:
        pytest.skip("upsd, dummy-ups or upsc not installed (nut-server, nut-client)")
    sims = []
    try:
        for _ in range(2):
            sims.append(UpsdSim().start())
        yield sims
    finally:
        for sim in sims:
            sim.stop()


def test_power_cut_at_one_site_reaches_the_webhook_and_nothing_from_the_other(
        volthaven, two_sims, tmp_path):
    sim_a, sim_b = two_sims
    http_a, http_b = free_port(), free_port()
    gw_a = volthaven({"server": {"port": http_a, "mode": "passive", "site": "a"},
                      "nut_servers": [sim_a.server_config()]})
    gw_b = volthaven({"server": {"port": http_b, "mode": "passive", "site": "b"},
                      "nut_servers": [dict(sim_b.server_config(), max_units=3)]})
    for gw, port in ((gw_a, http_a), (gw_b, http_b)):
        gw.wait_http(port)
    page_b = http_get(http_b, "/metrics").text
    assert 'device="ups1"' in page_b and 'device="seq1"' not in page_b, page_b

    daemons: list[Daemon] = []
    hook = Webhook()
    watch = StatusWatch(sim_a.port)
    stopped = False
    try:
        am_port, prom_port, fed_port = free_port(), free_port(), free_port()
        am_cfg, group_by = alertmanager_config(tmp_path / "alertmanager.yml", hook.port)
        (tmp_path / "am").mkdir()
        daemons.append(Daemon("alertmanager", [
            ALERTMANAGER, f"--config.file={am_cfg}", f"--storage.path={tmp_path / 'am'}",
            f"--web.listen-address={LOOPBACK}:{am_port}",
            "--cluster.listen-address="], tmp_path))  # no gossip port
        wait_ready(daemons[-1], am_port)

        rules = rules_copy(tmp_path / "volthaven.rules.yml")
        prom_cfg = prometheus_config(tmp_path / "prometheus.yml", rules, am_port,
                                     {"a": http_a, "b": http_b})
        daemons.append(Daemon("prometheus", [
            PROMETHEUS, f"--config.file={prom_cfg}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
            f"--web.listen-address={LOOPBACK}:{prom_port}"], tmp_path))
        wait_ready(daemons[-1], prom_port)
        fed_cfg = federate_config(tmp_path / "federate.yml", prom_port)
        daemons.append(Daemon("federation", [
            PROMETHEUS, f"--config.file={fed_cfg}", f"--storage.tsdb.path={tmp_path / 'fed'}",
            f"--web.listen-address={LOOPBACK}:{fed_port}"], tmp_path))
        wait_ready(daemons[-1], fed_port)

        def both_sites(port: int) -> Optional[list[dict]]:
            series = query(port, 'volthaven_ups_status_info{device="ups1"}')
            return series if {s["metric"].get("site") for s in series} == {"a", "b"} else None

        # ups1 of both sites, apart by their site, each with its server.
        series = wait_until("ups1 of both sites in Prometheus", lambda: both_sites(prom_port),
                            WAIT_S)
        servers = {s["metric"]["site"]: s["metric"]["server"] for s in series}
        assert servers == {"a": sim_a.address, "b": sim_b.address}, series
        seen_from = time.monotonic()
        for site in ("a", "b"):
            (build,) = query(prom_port, f'volthaven_build_info{{site="{site}"}}')
            assert build["metric"]["version"] == harness.VERSION, build
            (loaded,) = query(prom_port, f'volthaven_config_last_reload_timestamp_seconds'
                                         f'{{site="{site}"}}')
            assert abs(float(loaded["value"][1]) - time.time()) < 600, loaded

        # On battery, then low battery, at site a; counted from a change
        # that Prometheus was already scraping for.
        def firing(name: str, flag: str):
            def pred(t: float, post: dict, a: dict) -> bool:
                entered = watch.last_entry(flag, t)
                return (a["status"] == "firing" and a["labels"]["alertname"] == name
                        and a["labels"].get("site") == "a" and entered is not None
                        and entered >= seen_from)
            return pred

        latencies = {}
        for name, flag in (("VoltHavenUpsOnBattery", "OB"), ("VoltHavenUpsLowBattery", "LB")):
            t, post, alert = hook.wait_for(f"{name} firing at site a", firing(name, flag))
            labels = alert["labels"]
            assert (labels["device"], labels["server"], labels["instance"]) == \
                ("seq1", sim_a.address, f"{LOOPBACK}:{http_a}"), alert
            # Grouped by the configured labels: one notification per alert
            # and site.
            assert sorted(post["groupLabels"]) == sorted(group_by), post
            assert post["groupLabels"] == {"alertname": name, "site": "a"}, post
            latencies[name] = t - watch.last_entry(flag, t)
            # Power back: the same alert resolves.
            hook.wait_for(f"{name} resolved", lambda t2, p2, a2: (
                t2 > t and a2["status"] == "resolved" and a2["labels"] == labels))

        # The federating Prometheus gets both sites' units, still apart.
        wait_until("ups1 of both sites in the federation", lambda: both_sites(fed_port), WAIT_S)
        check_dashboard(prom_port)

        # Site a's gateway stops answering (stopped, its port still open).
        gw_a.signal(signal.SIGSTOP)
        stopped = True
        stopped_at = time.monotonic()
        t, post, alert = hook.wait_for("VoltHavenGatewayDown at site a", lambda t2, p2, a2: (
            t2 > stopped_at and a2["status"] == "firing"
            and a2["labels"]["alertname"] == "VoltHavenGatewayDown"))
        assert alert["labels"]["site"] == "a" and \
            alert["labels"]["instance"] == f"{LOOPBACK}:{http_a}", alert
        latencies["VoltHavenGatewayDown"] = t - stopped_at
        gw_a.signal(signal.SIGCONT)
        stopped = False

        # Nothing, firing or pending, for site b, and every alert has a site.
        for _, _, alert in hook.alerts():
            assert alert["labels"].get("site") == "a", alert
        assert query(prom_port, 'ALERTS{site="b"}') == []
        assert query(prom_port, 'ALERTS{site=""}') == []

        for name, took in latencies.items():
            bound = FOR[name] + PIPELINE_S
            print(f"[central monitoring] {name}: {took:.2f}s from the change to the webhook "
                  f"(for: {FOR[name]}s, bound for + 2 scrapes + 1 evaluation + group wait "
                  f"= {bound:g}s)")
            assert FOR[name] <= took <= bound + SLACK_S, (name, took)
    except AssertionError:
        for d in daemons:
            print(d.tail())
        raise
    finally:
        if stopped:
            gw_a.signal(signal.SIGCONT)
        watch.stop()
        for d in reversed(daemons):
            d.stop()
        hook.stop()
