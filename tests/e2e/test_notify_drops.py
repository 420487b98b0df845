"""Deliveries dropped past a target's queue bound, under a flood of events
towards a receiver that never answers, are logged as the connection caps'
refusals are: the first drop at once, then at most one line per 10 s that
carries the number dropped in between, never a line per drop."""
import re
import time

from harness import LOOPBACK, free_port
from test_notify import (BOUND, events_of, fake_entry, gateway_config, poll, receivers,  # noqa: F401
                         set_status_and_wait, status_of, target)

STUCK = "Notifications to \"stuck\": "


def test_drops_are_logged_first_then_counted_per_interval(volthaven, fake_nut, receivers):  # noqa: F811
    srv = fake_nut()
    stuck = receivers(mode="hang")
    port = free_port()
    p = volthaven(gateway_config(port, fake_entry(srv), [
        target("stuck", f"http://{LOOPBACK}:{stuck.port}/", timeout_ms=600000, units=["ups1"])],
        queue_limit=1))
    p.wait_http(port)
    known = set()
    poll("ups1 listed", lambda: events_of(port, "ups1", "unit_joined"))
    set_status_and_wait(srv, port, "OB", "outage_start", known)
    stuck.wait("the receiver holding the first delivery", lambda posts: len(posts) == 1)
    # Every event after it is dropped (the one in flight never is): flip the
    # status until a line with the count comes, at most one per 10 s.
    deadline = time.monotonic() + BOUND
    status = "OL"
    while "more dropped since the last report" not in p.stdout:
        assert time.monotonic() < deadline, p.stdout[-2000:]
        set_status_and_wait(srv, port, status, "outage_end" if status == "OL" else "outage_start", known)
        status = "OB" if status == "OL" else "OL"
    lines = [line for line in p.stdout.splitlines() if STUCK in line]
    assert len(lines) >= 2, lines
    first, second = lines[0], lines[1]
    assert re.search(r"queue full \(1 deliveries\), dropped the delivery of event \d+ \(1 dropped so far\)$",
                     first), first
    m = re.search(r"\((\d+) dropped so far\) \((\d+) more dropped since the last report\)$", second)
    assert m, second
    # The line counts the drops it did not log: the first, those, and its own.
    so_far, unlogged = int(m.group(1)), int(m.group(2))
    assert unlogged >= 1 and so_far == unlogged + 2, second
    assert status_of(port, "stuck")["dropped"] >= so_far
