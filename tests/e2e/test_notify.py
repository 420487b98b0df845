"""Notifications, end to end: the gateway POSTs history events to receivers
written here (plain HTTP, and HTTPS with a test CA). The power-cut loop of
the real upsd arrives in order and signed; a receiver that is down, slow,
failing and then well gets every event; deliveries pending at a kill -9 are
made after the restart; a flapping unit gives one outage and one recovery;
a receiver that never answers holds up neither the API, the emulator nor
another target; the test button answers with the receiver's verdict; a
target that is the gateway itself is refused."""
import hashlib
import hmac
import http.server
import json
import signal
import socket
import ssl
import threading
import time

import pytest

from harness import LOOPBACK, free_port, http_get, http_request, to_toml, wait_port
from tls_pki import TestPki, make_server_cert

BOUND = 90.0  # seconds: one loop of seq1 is 15 s; generous on a busy machine
SECRET = "s3cret-for-tests"
HOOK = "/hook/T0123/abc"


class Post:
    def __init__(self, headers, body, answered):
        self.headers = headers
        self.body = body
        self.json = json.loads(body) if headers.get("content-type", "").startswith(
            "application/json") else None
        self.answered = answered  # the status sent back; None: none sent

    @property
    def event_id(self):
        return int(self.headers["x-volthaven-event-id"])


class Receiver:
    """A webhook receiver on 127.0.0.1. `mode` decides each answer:
    "ok" (200), "fail" (500), "redirect" (307), "slow" (200 after `delay`
    seconds) or "hang" (no answer until stopped). Every request is recorded before answering."""

    def __init__(self, port=0, tls=None, mode="ok", delay=3.0):
        self.mode = mode
        self.delay = delay
        self.posts = []
        self._cond = threading.Condition()
        self._release = threading.Event()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                headers = {k.lower(): v for k, v in self.headers.items()}
                mode = receiver.mode
                post = Post(headers, body, None)
                receiver._record(post)
                if mode == "hang":
                    receiver._release.wait(120)
                    return
                if mode == "slow":
                    receiver._release.wait(receiver.delay)
                status = {"fail": 500, "redirect": 307}.get(mode, 200)
                try:
                    self.send_response(status)
                    if mode == "redirect":  # to this receiver again: following would show
                        self.send_header("Location", f"http://localhost:{receiver.port}/moved")
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"ok")
                    # A slow answer may reach a gateway that stopped waiting.
                    post.answered = "late" if mode == "slow" else status
                except OSError:
                    pass  # the gateway gave up waiting
                receiver._notify()

        self.server = http.server.ThreadingHTTPServer((LOOPBACK, port), Handler)
        self.server.daemon_threads = True
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(str(tls.cert), str(tls.key))
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _record(self, post):
        with self._cond:
            self.posts.append(post)
            self._cond.notify_all()

    def _notify(self):
        with self._cond:
            self._cond.notify_all()

    def wait(self, what, probe, timeout=BOUND):
        """Waits until probe(posts) is true; returns its value."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = probe(list(self.posts))
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"receiver: not seen within {timeout}s: {what}; got "
                                         f"{[(p.event_id, p.answered) for p in self.posts]}")
                self._cond.wait(min(left, 0.5))

    def delivered(self):
        """Posts answered 200, first per event id, in arrival order."""
        seen, out = set(), []
        for p in list(self.posts):
            if p.answered == 200 and p.event_id not in seen:
                seen.add(p.event_id)
                out.append(p)
        return out

    def stop(self):
        self._release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receivers():
    made = []

    def make(*args, **kw):
        r = Receiver(*args, **kw)
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()


def target(name, url, **kw):
    return {"name": name, "url": url, **kw}


def gateway_config(port, nut_entry, targets, api_secret=None, emulator_port=None,
                   mode="active", **notify):
    server = {"port": port, "poll_interval": 1, "poll_interval_alert": 1}
    if mode == "active":
        server["mode"] = "active"  # passive is the default: a new user writes nothing
    cfg = {
        "server": server,
        "nut_servers": [nut_entry],
        "notify": {"debounce_s": 0, "retry_initial_ms": 200, "retry_max_ms": 1000,
                   "max_attempts": 1000, **notify, "targets": targets},
    }
    if api_secret:
        cfg["server"]["api_secret"] = api_secret
    if emulator_port:
        cfg["emulator"] = {"port": emulator_port, "virtual_ups": [{"name": "all", "tag": "rack"}]}
    return cfg


def fake_entry(srv):
    return {"host": LOOPBACK, "port": srv.port, "tags": ["rack"]}


def poll(what, probe, timeout=BOUND, every=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not seen within {timeout}s: {what}")
        time.sleep(every)


def status_of(port, name, headers=None):
    r = http_get(port, "/api/notify", headers=headers)
    assert r.status == 200, r.text
    return next(t for t in r.json()["targets"] if t["name"] == name)


def events_of(port, unit, kind):
    r = http_get(port, f"/api/events?unit={unit}&kind={kind}&limit=1000")
    if r.status == 404:  # not discovered yet: nothing recorded
        return []
    assert r.status == 200, r.text
    return sorted(e["id"] for e in r.json()["events"])


def set_status_and_wait(srv, port, status, kind, known):
    """Sets ups1's status, then waits for the gateway to record the event of
    `kind` it makes; returns its id."""
    srv.set_var("ups1", "ups.status", status)
    ids = poll(f"{kind} of ups1 recorded",
               lambda: [i for i in events_of(port, "ups1", kind) if i not in known])
    known.update(ids)
    return ids[-1]


def check_signature(post, now=None):
    ts = post.headers["x-volthaven-timestamp"]
    mac = hmac.new(SECRET.encode(), ts.encode() + b"." + post.body, hashlib.sha256).hexdigest()
    assert hmac.compare_digest("sha256=" + mac, post.headers["x-volthaven-signature"]), post.body
    assert abs((now or time.time()) - int(ts)) < 300


# In the default configuration (passive mode, nobody scraping) as in active mode.
@pytest.mark.parametrize("mode", ["passive", "active"])
def test_power_cut_loop_arrives_in_order_signed_over_tls(volthaven, upsd_sim, receivers,
                                                          tmp_path, mode):
    pki = TestPki(tmp_path / "pki")
    rx = receivers(tls=pki.server)
    port = free_port()
    p = volthaven(gateway_config(port, upsd_sim.server_config(), [
        target("pager", f"https://localhost:{rx.port}{HOOK}", units=["seq1"], secret=SECRET,
               ca_file=str(pki.ca.cert))], mode=mode))
    p.wait_http(port)

    def one_cycle(posts):
        kinds = [(p.json["kind"], p.json["kinds"]) for p in posts if p.answered == 200]
        for i in range(len(kinds) - 2):
            if (kinds[i][0] == "outage_start" and "low_battery" in kinds[i + 1][1]
                    and kinds[i + 2][0] == "outage_end"):
                return True
        return False

    rx.wait("a whole power cut: on battery, low battery, back on line", one_cycle)
    posts = rx.delivered()
    ids = [p.event_id for p in posts]
    assert ids == sorted(ids), "delivered out of order"
    for post in posts:
        check_signature(post)
        body = post.json
        assert body["schema"] == 1 and body["event_id"] == post.event_id
        assert body["source"] == {"type": "unit", "name": "seq1"}
        assert body["target"] == "pager" and body["test"] is False
        assert body["message"].startswith("UPS seq1 ")
    # The bodies are the recorded events.
    recorded = {e["id"]: e for e in http_get(port, "/api/events?unit=seq1&limit=1000").json()["events"]}
    for post in posts:
        event = recorded[post.event_id]
        assert post.json["kind"] == event["kind"]
        assert post.json["status_after"] == event["after"]
    end = next(p.json for p in posts if p.json["kind"] == "outage_end")
    assert end["status_after"].split()[0] == "OL" and end["duration_ms"] > 0
    assert status_of(port, "pager")["health"] == "ok"
    assert "/hook" not in status_of(port, "pager")["url"]  # the path may be a credential


def test_down_slow_failing_then_well_receiver_gets_every_event(volthaven, fake_nut, receivers):
    srv = fake_nut()
    rx_port = free_port()  # nobody listens yet: the receiver is down
    port = free_port()
    p = volthaven(gateway_config(port, fake_entry(srv), [
        target("ops", f"http://{LOOPBACK}:{rx_port}/in", timeout_ms=2000)]))
    p.wait_http(port)
    known = set()
    poll("ups1 listed", lambda: events_of(port, "ups1", "unit_joined"))
    expected = [set_status_and_wait(srv, port, "OB DISCHRG", "outage_start", known),
                set_status_and_wait(srv, port, "OL", "outage_end", known),
                set_status_and_wait(srv, port, "OB", "outage_start", known)]
    poll("retries while down", lambda: status_of(port, "ops")["retried"] >= 2)
    assert status_of(port, "ops")["health"] == "retrying"

    rx = receivers(port=rx_port, mode="slow", delay=6.0)
    rx.wait("a slow attempt", lambda posts: len(posts) >= 1)
    before = status_of(port, "ops")["retried"]
    poll("the slow attempt given up", lambda: status_of(port, "ops")["retried"] > before)
    rx.mode = "fail"
    rx.wait("a 500", lambda posts: any(p.answered == 500 for p in posts))
    rx.mode = "ok"
    rx.wait("every event", lambda posts: {p.event_id for p in posts if p.answered == 200}
            >= set(expected))
    expected.append(set_status_and_wait(srv, port, "OL", "outage_end", known))
    rx.wait("the event after recovery", lambda posts: any(
        p.event_id == expected[-1] and p.answered == 200 for p in posts))
    poll("queue empty", lambda: status_of(port, "ops")["queued"] == 0)

    delivered = rx.delivered()
    # Deduplicated by event id, as a receiver does: each once, in order.
    assert [p.event_id for p in delivered] == expected
    assert [p.json["kind"] for p in delivered] == [
        "outage_start", "outage_end", "outage_start", "outage_end"]
    st = status_of(port, "ops")
    assert st["health"] == "ok" and st["delivered"] == 4 and st["failed"] == 0
    metrics = http_get(port, "/metrics").text
    assert 'volthaven_notifications_total{target="ops",outcome="delivered"} 4' in metrics
    assert 'volthaven_notification_queue_length{target="ops"} 0' in metrics
    assert 'volthaven_notification_last_success_timestamp_seconds{target="ops"}' in metrics
    retried = [l for l in metrics.splitlines()
               if l.startswith('volthaven_notifications_total{target="ops",outcome="retried"}')]
    assert retried and int(retried[0].split()[-1]) >= 3


def test_pending_deliveries_survive_kill_9(volthaven, fake_nut, receivers, tmp_path):
    srv = fake_nut()
    rx_port = free_port()
    port = free_port()
    workdir = tmp_path / "gw"
    cfg = gateway_config(port, fake_entry(srv), [target("ops", f"http://{LOOPBACK}:{rx_port}/")])
    p = volthaven(cfg, workdir=workdir)
    p.wait_http(port)
    known = set()
    poll("ups1 listed", lambda: events_of(port, "ups1", "unit_joined"))
    expected = [set_status_and_wait(srv, port, "OB", "outage_start", known),
                set_status_and_wait(srv, port, "OL", "outage_end", known),
                set_status_and_wait(srv, port, "OB", "outage_start", known)]
    # Queued means committed: the rows and the cursor are written together
    # before a delivery enters its queue.
    poll("three queued", lambda: status_of(port, "ops")["queued"] == 3)
    p.signal(signal.SIGKILL)
    p.wait(10)

    rx = receivers(port=rx_port)
    p2 = volthaven(cfg, workdir=workdir)
    p2.wait_http(port)
    rx.wait("every pending delivery", lambda posts: {p.event_id for p in posts
                                                     if p.answered == 200} >= set(expected))
    poll("queue empty", lambda: status_of(port, "ops")["queued"] == 0)
    assert [p.event_id for p in rx.delivered()] == expected


def test_flapping_unit_gives_one_outage_and_one_recovery(volthaven, fake_nut, receivers):
    srv = fake_nut()
    rx = receivers()
    port = free_port()
    # A window far longer than the gateway needs to see each change.
    p = volthaven(gateway_config(port, fake_entry(srv), [
        target("ops", f"http://{LOOPBACK}:{rx.port}/")], debounce_s=30))
    p.wait_http(port)
    known = set()
    poll("ups1 listed", lambda: events_of(port, "ups1", "unit_joined"))
    first = set_status_and_wait(srv, port, "OB", "outage_start", known)
    rx.wait("the first outage, at once", lambda posts: any(p.event_id == first for p in posts))
    for _ in range(2):
        set_status_and_wait(srv, port, "OL", "outage_end", known)
        set_status_and_wait(srv, port, "OB", "outage_start", known)
    last = set_status_and_wait(srv, port, "OL", "outage_end", known)
    # Answered as the receiver records it: the gateway may read the 200
    # before the receiver's thread has noted that it sent it.
    rx.wait("the recovery", lambda posts: any(p.event_id == last and p.answered == 200
                                              for p in posts), timeout=BOUND)
    poll("queue empty", lambda: status_of(port, "ops")["queued"] == 0)
    bodies = [p.json for p in rx.delivered()]
    assert [(b["kind"], b["flaps"]) for b in bodies] == [("outage_start", 0), ("outage_end", 2)]
    assert "2 more times" in bodies[1]["message"]


def test_receiver_that_never_answers_holds_up_nothing(volthaven, fake_nut, receivers):
    srv = fake_nut()
    stuck = receivers(mode="hang")
    well = receivers()
    port, emu_port = free_port(), free_port()
    p = volthaven(gateway_config(port, fake_entry(srv), [
        target("stuck", f"http://{LOOPBACK}:{stuck.port}/", timeout_ms=600000, units=["ups1"]),
        target("well", f"http://{LOOPBACK}:{well.port}/", units=["ups1"])],
        emulator_port=emu_port))
    p.wait_http(port)
    wait_port(emu_port)
    known = set()
    poll("ups1 listed", lambda: events_of(port, "ups1", "unit_joined"))
    first = set_status_and_wait(srv, port, "OB", "outage_start", known)
    stuck.wait("the stuck receiver holding a request", lambda posts: len(posts) == 1)
    second = set_status_and_wait(srv, port, "OL", "outage_end", known)
    well.wait("the other target served", lambda posts: [p.event_id for p in posts
                                                         if p.answered == 200] == [first, second])
    # Still hanging: the API and the emulator answer meanwhile.
    assert stuck.posts[0].answered is None
    health = http_get(port, "/api/health?name=ups1", timeout=10)
    assert health.status in (200, 503), health.text
    with socket.create_connection((LOOPBACK, emu_port), timeout=10) as s:
        s.sendall(b"LIST UPS\n")
        data = b""
        while b"END LIST UPS" not in data:
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    assert b"UPS all " in data
    assert status_of(port, "stuck")["queued"] == 2  # in order: the second waits


def test_test_button_reports_the_receivers_answer(volthaven, fake_nut, receivers, tmp_path):
    pki = TestPki(tmp_path / "pki")
    wrong = TestPki(tmp_path / "other")  # a server certificate the gateway does not trust
    srv = fake_nut()
    rx = receivers()
    failing = receivers(mode="fail")
    untrusted = receivers(tls=wrong.server)
    # Signed by the trusted CA, for another name.
    misnamed = receivers(tls=make_server_cert(tmp_path / "pki", pki.ca, "elsewhere",
                                              names=("DNS:elsewhere.example",)))
    expired = receivers(tls=make_server_cert(tmp_path / "pki", pki.ca, "expired", days=-1))
    moved = receivers(mode="redirect")
    port = free_port()
    key = {"X-API-Key": "k3y"}
    p = volthaven(gateway_config(port, fake_entry(srv), [
        target("chat", f"http://{LOOPBACK}:{rx.port}/chat", secret=SECRET,
               content_type="application/json",
               template='{"text": "{{message}}", "unit": "{{source}}"}'),
        target("failing", f"http://{LOOPBACK}:{failing.port}/"),
        target("untrusted", f"https://localhost:{untrusted.port}/", ca_file=str(pki.ca.cert)),
        target("misnamed", f"https://localhost:{misnamed.port}/", ca_file=str(pki.ca.cert)),
        target("expired", f"https://localhost:{expired.port}/", ca_file=str(pki.ca.cert)),
        target("moved", f"http://{LOOPBACK}:{moved.port}/"),
    ], api_secret="k3y"))
    p.wait_http(port)

    assert http_request(port, "/api/notify/test?target=chat", "POST").status == 401
    assert http_get(port, "/api/notify").status == 401
    r = http_request(port, "/api/notify/test?target=chat", "GET", headers=key)
    assert r.status == 405 and r.headers.get("allow") == "POST"
    assert http_request(port, "/api/notify/test?target=nope", "POST", headers=key).status == 404
    assert http_request(port, "/api/notify/test", "POST", headers=key).status == 400

    r = http_request(port, "/api/notify/test?target=chat", "POST", headers=key)
    assert r.status == 200, r.text
    answer = r.json()
    assert answer["delivered"] is True and answer["status"] == 200 and answer["answer"] == "ok"
    post = rx.posts[-1]
    check_signature(post)
    assert post.json == {"text": "Test notification from VoltHaven to target chat.",
                         "unit": "volthaven"}

    answer = http_request(port, "/api/notify/test?target=failing", "POST", headers=key).json()
    assert answer["delivered"] is False and answer["status"] == 500

    # The error names the cause an operator acts on.
    for name, receiver, cause in (("untrusted", untrusted, "untrusted"),
                                  ("misnamed", misnamed, "host-name mismatch"),
                                  ("expired", expired, "expired")):
        answer = http_request(port, f"/api/notify/test?target={name}", "POST", headers=key).json()
        assert answer["delivered"] is False and answer["status"] is None
        assert f"certificate refused: {cause}" in answer["error"], answer
        assert receiver.posts == []

    answer = http_request(port, "/api/notify/test?target=moved", "POST", headers=key).json()
    assert answer["delivered"] is False and answer["status"] == 307
    assert "not followed" in answer["error"], answer
    assert [p.headers.get("host") for p in moved.posts] == [f"{LOOPBACK}:{moved.port}"]


def test_configuration_mistakes_are_config_errors(run_volthaven, tmp_path):
    (tmp_path / "config.toml").write_text(
        'nut_servers = []\n[server]\nport = 1\nmode = "active"\n'
        '[[notify.targets]]\nname = "a"\nurl = "http://example.invalid/T/secret-token"\n'
        'secret = "hunter22"\n')
    ok = run_volthaven("--check-config", cwd=tmp_path)
    assert ok.returncode == 0, ok.stderr
    assert "hunter22" not in ok.stdout and "secret-token" not in ok.stdout
    assert 'url = "http://example.invalid/********"' in ok.stdout

    (tmp_path / "config.toml").write_text(
        'nut_servers = []\n[server]\nport = 1\nmode = "active"\n'
        '[[notify.targets]]\nname = "a"\nurl = "http://example.invalid/"\nkinds = ["power"]\n')
    bad = run_volthaven("--check-config", cwd=tmp_path)
    assert bad.returncode == 1
    assert bad.stderr.startswith("Config error: invalid value for `notify.targets[0].kinds`: "
                                 "\"power\" is not one of"), bad.stderr


class Relay:
    """Forwards each TCP connection on its own port to `port` (the gateway's):
    a URL that no check at start can tell from any other receiver."""

    def __init__(self, port):
        self.target = port
        self.connections = 0
        self._stop = threading.Event()
        self.sock = socket.socket()
        self.sock.bind((LOOPBACK, free_port()))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            upstream = socket.create_connection((LOOPBACK, self.target), timeout=30)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self._stop.set()
        self.sock.close()
        self.thread.join(5)


def test_a_target_that_is_the_gateway_itself_is_refused(volthaven, fake_nut, receivers,
                                                        run_volthaven, tmp_path):
    """The loop of a target whose URL is the gateway's own test button: refused
    at start and by --check-config, and, behind an address the check cannot
    see through, stopped at the first hop by the header every delivery
    carries. A test press is no event, goes to no other target, and a second
    press while one is on its way is answered 409 at once."""
    srv = fake_nut()
    port = free_port()
    for host in (LOOPBACK, "localhost"):
        url = f"http://{host}:{port}/api/notify/test?target=self"
        (tmp_path / "config.toml").write_text(
            to_toml(gateway_config(port, fake_entry(srv), [target("self", url)])))
        for args in (["--check-config"], []):
            out = run_volthaven(*args, cwd=tmp_path)
            assert out.returncode == 1, (args, out.stdout, out.stderr)
            assert out.stderr.startswith(
                "Config error: invalid value for `notify.targets[0].url`: "), out.stderr
            assert "this gateway itself" in out.stderr, out.stderr

    relay = Relay(port)
    try:
        rx = receivers()
        hang = receivers(mode="hang")
        p = volthaven(gateway_config(port, fake_entry(srv), [
            target("self", f"http://{LOOPBACK}:{relay.port}/api/notify/test?target=self"),
            target("rx", f"http://{LOOPBACK}:{rx.port}/"),
            target("slow", f"http://{LOOPBACK}:{hang.port}/", timeout_ms=60000),
        ]))
        p.wait_http(port)
        events_before = http_get(port, "/api/events?limit=1000").json()["events"]

        r = http_request(port, "/api/notify/test?target=self", "POST")
        assert r.status == 200, r.text
        answer = r.json()
        assert answer["delivered"] is False and answer["status"] == 403, answer
        assert "notification" in answer["answer"], answer
        assert relay.connections == 1
        assert http_get(port, "/ping").text == "pong"

        r = http_request(port, "/api/notify/test?target=rx", "POST")
        assert r.status == 200 and r.json()["delivered"] is True, r.text
        assert len(rx.posts) == 1, [p.body for p in rx.posts]
        assert rx.posts[0].headers["x-volthaven-notification"] == "1"
        assert rx.posts[0].event_id == 0
        assert http_get(port, "/api/events?limit=1000").json()["events"] == events_before

        # One test at a time per target.
        first = {}
        pressing = threading.Thread(target=lambda: first.update(
            r=http_request(port, "/api/notify/test?target=slow", "POST", timeout=90)))
        pressing.start()
        hang.wait("the first test arrives", lambda posts: posts)
        second = http_request(port, "/api/notify/test?target=slow", "POST")
        assert second.status == 409, second.text
        assert second.json() == {"target": "slow",
                                 "error": "a test notification to this target is still on its way"}
        hang._release.set()
        pressing.join(90)
        assert first["r"].status == 200 and first["r"].json()["delivered"] is False
        third = http_request(port, "/api/notify/test?target=slow", "POST")
        assert third.status == 200, third.text
        assert len(hang.posts) == 2
    finally:
        relay.stop()
