"""The dashboard in headless Chromium at phone, tablet and desktop widths,
after a 20-minute hole in a unit's samples and a restart of the service: the
charts and the sparkline break the line where the samples stop and shade the
span, and the page is no wider than the screen. Checked on the page's SVG and
layout, not on pixels; the screenshots are kept for a look (set
VOLTHAVEN_SCREENSHOTS=<dir> to have them written there)."""
import base64
import json
import math
import os
import shutil
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from harness import LOOPBACK, VolthavenProcess, free_port, http_get
from test_history import MINUTE, config, headless_chromium, made_state, page_problems, seed, table_rows, wait_for

UNIT = "ups1"
WIDTHS = (390, 768, 1280)
PHONE_LAYOUT_MAX = 768  # the page's single-column breakpoint (48rem)


@contextmanager
def chromium(tmp_path):
    """A headless Chromium and a DevTools client on its first page."""
    with headless_chromium(tmp_path / "chromium", "--hide-scrollbars") as dt:
        yield dt


# What the page drew, as plain data: each chart's and the unit's sparkline's
# line as runs of x coordinates (one per `M` in the path), its "no data"
# spans, and the layout facts the widths are judged by.
PAGE_STATE = """(() => {
  const drawn = svg => {
    if (!svg) return null;
    const path = svg.querySelector('path.line');
    const runs = path ? path.getAttribute('d').split('M').filter(Boolean)
        .map(r => r.split('L').map(p => Number(p.split(',')[0].replace(/h.*$/, '')))) : [];
    const gaps = [...svg.querySelectorAll('rect.gap')].map(r => ({
        from: Number(r.dataset.from), to: Number(r.dataset.to), x: Number(r.getAttribute('x')),
        width: Number(r.getAttribute('width')), title: r.querySelector('title').textContent}));
    const band = svg.querySelector('path.band');
    return {runs, gaps, bandRuns: band ? band.getAttribute('d').split('M').length - 1 : 0};
  };
  const row = [...document.querySelectorAll('#units tr')].find(tr => tr.querySelector('th').textContent === %(unit)s);
  const figs = [...document.querySelectorAll('.charts figure')].map(f => Math.round(f.getBoundingClientRect().left));
  return {
    caption: (document.querySelector('#chart-charge figcaption') || {textContent: ''}).textContent,
    chart: drawn(document.querySelector('#chart-charge svg')),
    spark: drawn(row && row.querySelector('.spark svg')),
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
    figureLefts: figs,
    rowDisplay: row ? getComputedStyle(row).display : null,
  };
})()""" % {"unit": json.dumps(UNIT)}


def breaks_at(drawn, gap, eps=0.15):
    """Whether the line stops at the start of `gap` and starts again at its
    end, with no point drawn inside it (`eps`: in px, the drawing's rounding,
    and for buckets the width of one: a bucket is drawn at its start)."""
    left, right = gap["x"], gap["x"] + gap["width"]
    inside = [x for run in drawn["runs"] for x in run if left + eps < x < right - eps]
    ends = [(a[-1], b[0]) for a, b in zip(drawn["runs"], drawn["runs"][1:])]
    return not inside and any(abs(a - left) <= eps and abs(b - right) <= eps for a, b in ends)


def screenshot(dt, path):
    size = dt.call("Page.getLayoutMetrics")["cssContentSize"]
    shot = dt.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                   clip={"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1})
    data = base64.b64decode(shot["data"])
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    path.write_bytes(data)


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium not installed")
def test_a_20_minute_hole_is_a_gap_at_every_width(volthaven, upsd_sim, tmp_path):
    port = free_port()
    work = tmp_path / "svc"
    db_path = made_state(volthaven, upsd_sim, port, work)
    # The unit's charge every 10 s (the poll interval below): 20 minutes of
    # it, a 20-minute hole, then samples up to a minute ago, and the stopped
    # run's own samples after them.
    now = int(time.time() * 1000)
    before = [now - 45 * MINUTE + i * 10_000 for i in range(120)]
    hole_from, hole_to = before[-1], before[-1] + 20 * MINUTE
    after = list(range(hole_to, now - MINUTE, 10_000))
    (series,) = table_rows(db_path, "SELECT id FROM series WHERE unit = ? AND var = 'battery.charge'", UNIT)[0]
    rows = [(series, t, 90.0) for t in before] + [(series, t, 40.0) for t in after]
    # The other charts and sparklines get the same hole, for the screenshots.
    for other, var in table_rows(db_path, "SELECT id, var FROM series WHERE var IN "
                                 "('battery.charge', 'ups.load', 'input.voltage') AND id != ?", series):
        base, swing = {"battery.charge": (99.0, 1), "ups.load": (30.0, 4), "input.voltage": (230.0, 3)}[var]
        rows += [(other, t, round(base + swing * math.sin(i / 15), 1)) for i, t in enumerate(before + after)]
    seed(db_path, [("INSERT OR IGNORE INTO samples(series, t, v) VALUES(?, ?, ?)", rows)])

    p = VolthavenProcess(work)
    cfg = config(upsd_sim, port)
    cfg["server"].update(poll_interval=10, poll_interval_alert=2)
    p.start(cfg)
    shots = Path(os.environ.get("VOLTHAVEN_SCREENSHOTS") or tmp_path)
    try:
        p.wait_http(port)
        with chromium(tmp_path) as dt:
            for width in WIDTHS:
                dt.call("Emulation.setDeviceMetricsOverride", width=width, height=1000,
                        deviceScaleFactor=1, mobile=width <= PHONE_LAYOUT_MAX)
                dt.call("Page.navigate", url=f"http://{LOOPBACK}:{port}/dashboard")
                # The unit's charts, once its option is there.
                wait_for("the unit in the chart's list", lambda: dt.evaluate(
                    f"[...document.querySelectorAll('#unit option')].some(o => o.value === {json.dumps(UNIT)})"))
                dt.evaluate(f"(() => {{ const s = document.getElementById('unit'); s.value = {json.dumps(UNIT)};"
                            f" s.dispatchEvent(new Event('change')); }})()")

                def hole_drawn():
                    s = dt.evaluate(PAGE_STATE)
                    ok = (s["caption"] == f"Battery charge of {UNIT}" and s["chart"] and s["spark"]
                          and any(g["from"] == hole_from and g["to"] == hole_to for g in s["chart"]["gaps"])
                          and s["spark"]["runs"])
                    return s if ok else None

                state = wait_for(f"the chart of {UNIT} with its hole at {width} px", hole_drawn, timeout=60)
                chart, spark = state["chart"], state["spark"]
                hole = next(g for g in chart["gaps"] if g["from"] == hole_from and g["to"] == hole_to)
                assert breaks_at(chart, hole), (width, hole, chart["runs"])
                assert "no data" in hole["title"] and "(20 min 0 s)" in hole["title"], hole
                # The restart between the seeded run and this one breaks it too.
                assert any("service restarted" in g["title"] for g in chart["gaps"]), chart["gaps"]
                # Raw samples: no minimum-maximum band.
                assert chart["bandRuns"] == 0
                # The sparkline (30 s buckets over the hour): the hole is a
                # gap of about a third of its 120 px, the line broken there.
                spark_hole = max(spark["gaps"], key=lambda g: g["width"])
                assert 36 <= spark_hole["width"] <= 42, spark["gaps"]
                assert breaks_at(spark, spark_hole, eps=1.2), (spark_hole, spark["runs"])

                assert state["innerWidth"] == width
                assert state["scrollWidth"] <= width, state
                if width <= PHONE_LAYOUT_MAX:
                    # One column: charts stacked, unit rows as blocks.
                    assert len(set(state["figureLefts"])) == 1, state["figureLefts"]
                    assert state["rowDisplay"] == "block"
                else:
                    assert len(set(state["figureLefts"])) == 3, state["figureLefts"]
                    assert state["rowDisplay"] == "table-row"
                run_ends = [(round(a[-1], 1), round(b[0], 1)) for a, b in zip(chart["runs"], chart["runs"][1:])]
                print(f"{width} px: page {state['scrollWidth']} px wide; charge chart: {len(chart['runs'])} runs "
                      f"(ends/starts {run_ends}), hole shaded x {hole['x']}..{hole['x'] + hole['width']:.1f}: "
                      f"{hole['title']}; sparkline hole {spark_hole['width']} px")
                screenshot(dt, shots / f"dashboard-{width}.png")

            # Seven days come as buckets (about 5 minutes wide): the hole
            # still breaks the line, from the end of the bucket before it to
            # the start of the one after, and the band breaks with it.
            dt.evaluate("(() => { const r = document.getElementById('range'); r.value = '604800000';"
                        " r.dispatchEvent(new Event('change')); })()")

            def bucket_hole():
                s = dt.evaluate(PAGE_STATE)
                chart = s["chart"]
                holes = [g for g in chart["gaps"] if hole_from < g["from"] <= hole_from + 6 * MINUTE
                         and hole_to - 6 * MINUTE < g["to"] <= hole_to] if chart and chart["bandRuns"] else []
                return (chart, holes[0]) if holes else None

            chart, hole = wait_for("the week's chart in buckets, with the hole", bucket_hole, timeout=60)
            assert breaks_at(chart, hole, eps=1.0), (hole, chart["runs"])
            assert chart["bandRuns"] == len(chart["runs"]) >= 2, chart
            dt.call("Runtime.evaluate", expression="0")  # collect the notices sent meanwhile
            assert page_problems(dt.notices) == []
    finally:
        p.stop()
