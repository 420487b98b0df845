"""Fixtures for the end-to-end tests (building blocks in harness.py).

    def test_something(volthaven, fake_nut, free_tcp_port):
        srv = fake_nut({"ups1": {"ups.status": "OL", "battery.charge": "90"}})
        port = free_tcp_port()
        p = volthaven({"server": {"port": port},
                       "nut_servers": [{"host": "127.0.0.1", "port": srv.port}]})
        p.wait_for_line("Discovery complete. Found 1 devices.")
        assert p.wait_http(port, "/api/list").status == 200

Every process, thread and simulator made through these fixtures is stopped
at the end of the test (module: upsd_sim).
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

import harness
from harness import FakeNutServer, UpsdSim, VolthavenProcess


@pytest.fixture(scope="session")
def volthaven_bin() -> Path:
    """The binary under test. Skips when it was not given and is not built;
    fails when $VOLTHAVEN_BIN names a file that does not exist."""
    path = harness.volthaven_bin()
    if not path.exists():
        if os.environ.get("VOLTHAVEN_BIN"):
            pytest.fail(f"VOLTHAVEN_BIN={path} does not exist")
        pytest.skip(f"volthaven is not built ({path}); set VOLTHAVEN_BIN")
    return path


@pytest.fixture
def free_tcp_port():
    """free_tcp_port() -> a port nobody listens on (distinct on every call)."""
    return harness.free_port


@pytest.fixture
def volthaven(volthaven_bin, tmp_path):
    """Factory: volthaven(config=None, **kw) -> a started VolthavenProcess.

    Keyword arguments are those of VolthavenProcess.start (config_name,
    use_config_arg, args, env, no_color) plus `workdir` (default: a fresh
    directory under tmp_path, one per call) and `start` (False: return the
    process unstarted, e.g. to write more files first).
    """
    made: list[VolthavenProcess] = []

    def make(config=None, *, workdir=None, start=True, **kw) -> VolthavenProcess:
        wd = Path(workdir) if workdir is not None else tmp_path / f"run{len(made)}"
        p = VolthavenProcess(wd, binary=volthaven_bin)
        made.append(p)
        if start:
            p.start(config, **kw)
        return p

    yield make
    for p in made:
        p.stop()


@pytest.fixture
def run_volthaven(volthaven_bin, tmp_path):
    """run_volthaven(*args, cwd=tmp_path, env=None, no_color=True, timeout=15)
    -> subprocess.CompletedProcess (text) of a run that ends by itself."""

    def run(*args, cwd=None, **kw):
        return harness.run_volthaven(args, cwd=cwd or tmp_path, binary=volthaven_bin, **kw)

    return run


@pytest.fixture
def fake_nut():
    """Factory: fake_nut(ups=None, descriptions=None, **kw) -> a started
    FakeNutServer (arguments as FakeNutServer's); all stopped at the end."""
    made: list[FakeNutServer] = []

    def make(*args, **kw) -> FakeNutServer:
        srv = FakeNutServer(*args, **kw).start()
        made.append(srv)
        return srv

    yield make
    for srv in made:
        srv.stop()


def _require_upsd():
    if not harness.upsd_available():
        pytest.skip(f"{harness.NUT_LIB}/upsd or dummy-ups not installed (package nut-server)")
    if shutil.which("upsc") is None:
        pytest.skip("upsc not installed (package nut-client)")


@pytest.fixture(scope="module")
def upsd_sim():
    """A real upsd with ups1, ups2, ups3 and seq1 (see harness.UpsdSim),
    shared by the tests of one module. Skips when NUT is not installed."""
    _require_upsd()
    sim = UpsdSim().start()
    yield sim
    sim.stop()


@pytest.fixture
def fresh_upsd_sim():
    """Like upsd_sim, but started for this test alone (seq1 at its start)."""
    _require_upsd()
    sim = UpsdSim().start()
    yield sim
    sim.stop()


@pytest.fixture
def node_nut():
    """harness.run_node, after skipping the test (with the reason) when node
    or the npm package node-nut is missing."""
    reason = harness.node_nut_missing()
    if reason:
        pytest.skip(reason)
    return harness.run_node
