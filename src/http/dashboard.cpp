// The dashboard page: one self-contained document (no external script,
// style or font) that reads the history API and follows the event stream.
// Charts are SVG drawn in the page from the API's series; where samples are
// missing they break the line and shade the span rather than draw a ramp
// across it.
#include <fmt/format.h>

#include "http/history_api.hpp"

namespace vh::http {
namespace {

// Holds the whole dashboard as one compiled-in string and builds the response that serves it, with
// the poll interval written into it. In the browser the page first loads the overview, because
// that fills the unit list the charts read their unit from, then the timeline, charts and targets
// together. Only after that does it open the event stream, starting from the newest event's id.
// Each event schedules a full refresh 300 ms later, so a burst causes one reload, and a timer
// refreshes every 60 s. The raw string needs its HTML delimiter because the script itself contains
// a parenthesis followed by a quote.
constexpr std::string_view kDashboard = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VoltHaven dashboard</title>
<link rel="icon" href="data:,">
<style>
:root { --ok:#1b7f3b; --warn:#9a6700; --crit:#b42318; --muted:#5b6270; --line:#d0d7de; }
* { box-sizing: border-box; }
body { font-family: system-ui, sans-serif; margin: 0; padding: 1rem; color: #1f2328; background: #f6f8fa; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: .5rem 1.5rem; }
h1 { font-size: 1.4rem; margin: 0; }
h2 { font-size: 1.1rem; margin: 1.5rem 0 .5rem; }
a { color: #0550ae; }
.cards { display: flex; flex-wrap: wrap; gap: .75rem; }
.card { background: #fff; border: 1px solid var(--line); border-left-width: 6px; border-radius: 6px; padding: .75rem 1rem; min-width: 14rem; flex: 1 1 14rem; }
.card h3 { margin: 0 0 .25rem; font-size: 1rem; }
.verdict { font-weight: 700; }
.ok { border-left-color: var(--ok); } .ok .verdict { color: var(--ok); }
.warning { border-left-color: var(--warn); } .warning .verdict { color: var(--warn); }
.critical { border-left-color: var(--crit); } .critical .verdict { color: var(--crit); }
table { border-collapse: collapse; width: 100%; background: #fff; border: 1px solid var(--line); }
caption { text-align: left; color: var(--muted); padding: .25rem 0; }
th, td { text-align: left; padding: .4rem .6rem; border-bottom: 1px solid var(--line); vertical-align: middle; }
.panel { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: .75rem; }
.controls { display: flex; flex-wrap: wrap; gap: .5rem 1rem; align-items: center; margin-bottom: .5rem; }
svg text { font-size: 12px; fill: var(--muted); }
.charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(18rem, 1fr)); gap: .75rem; }
figure { margin: 0; min-width: 0; }
th, td { overflow-wrap: anywhere; }
.gap { fill: #8c959f; fill-opacity: .22; }
svg text.gap-label { font-size: 11px; fill: #57606a; }
#events { list-style: none; padding: 0; margin: .5rem 0 0; max-height: 22rem; overflow: auto; }
#events li { padding: .3rem 0; border-bottom: 1px solid var(--line); }
.kind { font-family: ui-monospace, monospace; font-size: .85rem; }
.muted { color: var(--muted); }
#keyform[hidden] { display: none; }
.sr-only { position: absolute; left: -9999px; }
/* Phones and narrow tablets: one column; table rows become stacked blocks
   whose cells carry their column's name. */
@media (max-width: 48rem) {
  body { padding: .5rem; }
  .cards { flex-direction: column; }
  .card { flex: none; min-width: 0; }
  .charts { grid-template-columns: 1fr; }
  table.stack, table.stack tbody, table.stack tr, table.stack th, table.stack td, table.stack caption { display: block; width: 100%; }
  table.stack thead { position: absolute; left: -9999px; }
  table.stack tr { border-bottom: 1px solid var(--line); padding: .35rem 0; }
  table.stack th, table.stack td { border: 0; padding: .15rem .6rem; }
  table.stack td[data-label]::before { content: attr(data-label) ": "; color: var(--muted); }
}
</style>
</head>
<body data-poll-s="@POLL_S@">
<header>
  <h1>VoltHaven dashboard</h1>
  <a href="/status">Status page</a>
  <span id="live" class="muted" role="status">Connecting to the event stream…</span>
</header>
<form id="keyform" hidden>
  <label for="key">API key</label> <input id="key" type="password" autocomplete="off">
  <button type="submit">Use</button> <span class="muted">The API answered 401: it needs the key.</span>
</form>

<h2 id="vups-h">Virtual UPS</h2>
<div id="cards" class="cards" aria-labelledby="vups-h"><p class="muted">Loading…</p></div>

<h2 id="units-h">Units</h2>
<table class="stack" aria-labelledby="units-h">
  <caption>Charge over the last hour in the sparkline column.</caption>
  <thead><tr><th scope="col">Unit</th><th scope="col">Status</th><th scope="col">Charge</th><th scope="col">Runtime</th><th scope="col">Last hour</th></tr></thead>
  <tbody id="units"></tbody>
</table>

<h2 id="nt-h">Notifications</h2>
<table class="stack" aria-labelledby="nt-h">
  <thead><tr><th scope="col">Target</th><th scope="col">Health</th><th scope="col">Queued</th><th scope="col">Delivered</th><th scope="col">Failed</th><th scope="col">Last success</th><th scope="col">Last error</th></tr></thead>
  <tbody id="targets"><tr><td colspan="7" class="muted">Loading…</td></tr></tbody>
</table>

<h2 id="tl-h">Timeline</h2>
<div class="panel">
  <div class="controls">
    <label for="tl-range">Range</label>
    <select id="tl-range"><option value="86400000">Last 24 hours</option><option value="604800000">Last 7 days</option></select>
  </div>
  <div id="timeline"></div>
  <ul id="events" aria-live="polite" aria-label="Events, newest first"></ul>
</div>

<h2 id="charts-h">Charts</h2>
<div class="panel">
  <div class="controls">
    <label for="unit">Unit</label> <select id="unit"></select>
    <label for="range">Range</label>
    <select id="range"><option value="900000">15 minutes</option><option value="3600000" selected>1 hour</option><option value="21600000">6 hours</option><option value="86400000">24 hours</option><option value="604800000">7 days</option><option value="2592000000">30 days</option></select>
  </div>
  <div class="charts">
    <figure id="chart-charge"></figure>
    <figure id="chart-load"></figure>
    <figure id="chart-voltage"></figure>
  </div>
</div>

<script>
"use strict";
const NS = "http://www.w3.org/2000/svg";
let apiKey = localStorage.getItem("volthaven.key") || "";
let lastEventId = null;
const esc = s => String(s).replace(/[&<>"']/g, c => ({"&":"&amp;","<":"&lt;",">":"&gt;",'"':"&quot;","'":"&#39;"}[c]));
function headers() { return apiKey ? {"X-API-Key": apiKey} : {}; }
async function api(path) {
  const r = await fetch(path, {headers: headers()});
  if (r.status === 401) { document.getElementById("keyform").hidden = false; throw new Error("401"); }
  if (!r.ok) throw new Error(path + ": " + r.status);
  return r.json();
}
document.getElementById("keyform").addEventListener("submit", ev => {
  ev.preventDefault();
  apiKey = document.getElementById("key").value;
  localStorage.setItem("volthaven.key", apiKey);
  document.getElementById("keyform").hidden = true;
  refreshAll(); startStream();
});
function fmtNum(v, unit) { return v === null || v === undefined ? "—" : (Math.round(v * 10) / 10) + unit; }
function fmtRuntime(s) {
  if (s === null || s === undefined) return "—";
  const m = Math.floor(s / 60), sec = Math.round(s % 60);
  return m >= 60 ? Math.floor(m / 60) + " h " + (m % 60) + " min" : m + " min " + sec + " s";
}
function fmtDuration(ms) { return fmtRuntime(ms / 1000); }
function el(tag, attrs, text) {
  const e = document.createElementNS(NS, tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
const VERDICT_MARK = {ok: "✔ OK", warning: "▲ Warning", critical: "✖ Critical"};

async function loadOverview() {
  const o = await api("/api/overview");
  const now = Date.now();
  const restarts = await restartTimes(now - SPARK_SPAN, now);
  const cards = document.getElementById("cards");
  cards.innerHTML = o.virtual_ups.length ? "" : '<p class="muted">No virtual UPS configured.</p>';
  for (const v of o.virtual_ups) {
    const verdict = v.verdict || "unknown";
    const div = document.createElement("section");
    div.className = "card " + verdict;
    div.setAttribute("aria-label", "Virtual UPS " + v.name + ": " + verdict);
    div.innerHTML = "<h3>" + esc(v.name) + "</h3><div class='verdict'>" + esc(VERDICT_MARK[verdict] || verdict) +
      "</div><div>Status: " + esc(v.status || "—") + "</div><div>Charge: " + fmtNum(v.readings.charge, " %") +
      "</div><div>Runtime left: " + fmtRuntime(v.readings.runtime) + "</div>";
    cards.appendChild(div);
  }
  const tbody = document.getElementById("units");
  const select = document.getElementById("unit");
  const chosen = select.value;
  tbody.innerHTML = ""; select.innerHTML = "";
  for (const u of o.units) {
    const tr = document.createElement("tr");
    tr.innerHTML = "<th scope='row'>" + esc(u.name) + "</th><td data-label='Status'>" + esc(u.status || "—") + (u.comm_lost ? " (no answer)" : "") +
      "</td><td data-label='Charge'>" + fmtNum(u.readings.charge, " %") + "</td><td data-label='Runtime'>" + fmtRuntime(u.readings.runtime) +
      "</td><td class='spark' data-label='Last hour'></td>";
    tbody.appendChild(tr);
    sparkline(tr.querySelector(".spark"), u.name, restarts);
    const opt = document.createElement("option");
    opt.value = opt.textContent = u.name;
    select.appendChild(opt);
  }
  if (chosen && [...select.options].some(o => o.value === chosen)) select.value = chosen;
}

// Samples come every poll interval (shorter on battery); in passive mode as
// often as clients ask, which can be slower.
const POLL_MS = Math.max(1, Number(document.body.dataset.pollS) || 10) * 1000;
const SPARK_SPAN = 3600000;

// When the service stopped or started in [since, until] (`until` is
// exclusive in the events API): no line is drawn across one, however short
// the pause. Without them the charts still break where samples are missing.
async function restartTimes(since, until) {
  const q = k => api("/api/events?kind=" + k + "&limit=1000&since=" + since + "&until=" + (until + 1));
  try {
    const [stops, starts] = await Promise.all([q("gateway_stop"), q("gateway_start")]);
    return stops.events.concat(starts.events).map(e => e.time_ms).sort((a, b) => a - b);
  } catch (err) {
    if (err.message === "401") throw err;
    return [];
  }
}

// A series as runs of points to draw as lines, and the spans between them
// with no data. A run ends where the service stopped or started, or where the
// next point comes later than twice the sample spacing allows (for buckets:
// counted from the end of the bucket). The spacing is the poll interval, or
// the series' own typical spacing when samples came slower.
function splitRuns(series, since, until, restarts) {
  const pts = series.points, step = (series.step_s || 0) * 1000;
  const spacings = step > 0 ? pts.map(p => step / Math.max(1, p.n)) : pts.slice(1).map((p, i) => p.t - pts[i].t);
  spacings.sort((a, b) => a - b);
  const limit = 2 * Math.max(POLL_MS, spacings.length ? spacings[spacings.length >> 1] : 0);
  const runs = [], gaps = [];
  let run = [], k = 0;
  for (const p of pts) {
    if (run.length) {
      const q = run[run.length - 1], end = q.t + step;
      while (k < restarts.length && restarts[k] <= q.t) k++;
      const restart = k < restarts.length && restarts[k] <= p.t;
      if (restart || p.t - end > limit) { runs.push(run); gaps.push({from: end, to: p.t, restart}); run = []; }
    }
    run.push(p);
  }
  if (run.length) runs.push(run);
  // Before the first point and after the last (a little slack for the
  // sample being written).
  if (!pts.length) gaps.push({from: since, to: until, edge: true});
  else {
    if (pts[0].t - since > limit) gaps.unshift({from: since, to: pts[0].t, edge: true});
    const end = pts[pts.length - 1].t + step;
    if (until - end > limit + 5000) gaps.push({from: end, to: until, edge: true});
  }
  return {runs, gaps};
}
function linePath(runs, x, y) {
  // A run of one point is a dot (round caps on a zero-length stroke).
  return runs.map(r => "M" + r.map(p => x(p.t).toFixed(1) + "," + y(p.avg).toFixed(1)).join("L") + (r.length === 1 ? "h0.01" : "")).join("");
}
function bandPath(runs, x, y) {
  return runs.map(r => "M" + r.map(p => x(p.t).toFixed(1) + "," + y(p.max).toFixed(1)).concat(
    r.slice().reverse().map(p => x(p.t).toFixed(1) + "," + y(p.min).toFixed(1))).join("L") + "Z").join("");
}
function gapText(g) {
  const sameDay = new Date(g.from).toDateString() === new Date(g.to).toDateString();
  const when = d => sameDay ? new Date(d).toLocaleTimeString() : new Date(d).toLocaleString();
  return "no data " + when(g.from) + " – " + when(g.to) +
    " (" + fmtDuration(g.to - g.from) + (g.restart ? ", service restarted" : "") + ")";
}
// Shades each span with no data; one narrower than a line (a restart between
// two neighbouring buckets, a short hole in a week) gets a mark as well.
function drawGaps(svg, gaps, x, top, height, since, until, label) {
  for (const g of gaps) {
    const a = x(Math.max(g.from, since)), b = x(Math.min(g.to, until));
    const rect = el("rect", {class: "gap", x: a.toFixed(1), y: top, width: Math.max(0, b - a).toFixed(1), height: height,
                             "data-from": g.from, "data-to": g.to});
    rect.appendChild(el("title", {}, gapText(g)));
    svg.appendChild(rect);
    if (b - a < 1.5) {
      const mark = el("line", {class: "gap-mark", x1: ((a + b) / 2).toFixed(1), x2: ((a + b) / 2).toFixed(1), y1: top, y2: top + height,
                               stroke: "#8c959f", "stroke-width": 1.5});
      mark.appendChild(el("title", {}, gapText(g)));
      svg.appendChild(mark);
    }
    if (label && b - a >= 44) svg.appendChild(el("text", {class: "gap-label", x: ((a + b) / 2).toFixed(1), y: top + 12, "text-anchor": "middle"}, "no data"));
  }
}

async function sparkline(cell, unit, restarts) {
  const now = Date.now();
  const span = SPARK_SPAN, since = now - span;
  const s = await api("/api/history?unit=" + encodeURIComponent(unit) + "&var=battery.charge&since=" + since + "&until=" + now + "&step=30s");
  const w = 120, h = 28;
  const svg = el("svg", {width: w, height: h, viewBox: "0 0 " + w + " " + h, role: "img"});
  const pts = s.points;
  const last = pts.length ? pts[pts.length - 1].avg : null;
  const {runs, gaps} = splitRuns(s, since, now, restarts);
  const holes = gaps.filter(g => !g.edge || pts.length).length;
  svg.appendChild(el("title", {}, "Charge of " + unit + " over the last hour" + (last !== null ? ", now " + Math.round(last) + " %" : ", no samples") +
    (pts.length && holes ? ", " + holes + (holes === 1 ? " span" : " spans") + " with no data" : "")));
  const x = t => (t - since) / span * w, y = v => h - 2 - v / 100 * (h - 4);
  drawGaps(svg, gaps, x, 0, h, since, now, false);
  if (pts.length) svg.appendChild(el("path", {class: "line", d: linePath(runs, x, y), fill: "none", stroke: "#0550ae", "stroke-width": 1.5, "stroke-linecap": "round", "stroke-linejoin": "round"}));
  cell.innerHTML = ""; cell.appendChild(svg);
}

function drawChart(fig, title, unitLabel, series, since, until, fixedMax, restarts) {
  const w = 360, h = 190, l = 44, r = 8, t = 10, b = 22;
  const pts = series.points;
  let lo = fixedMax ? 0 : Infinity, hi = fixedMax || -Infinity;
  for (const p of pts) { lo = Math.min(lo, p.min); hi = Math.max(hi, p.max); }
  if (!isFinite(lo)) { lo = 0; hi = 1; }
  if (hi === lo) { hi = lo + 1; }
  const x = v => l + (v - since) / (until - since) * (w - l - r), y = v => t + (1 - (v - lo) / (hi - lo)) * (h - t - b);
  const {runs, gaps} = splitRuns(series, since, until, restarts);
  const svg = el("svg", {viewBox: "0 0 " + w + " " + h, width: "100%", role: "img", "aria-labelledby": fig.id + "-t " + fig.id + "-d"});
  const lastP = pts.length ? pts[pts.length - 1] : null;
  svg.appendChild(el("title", {id: fig.id + "-t"}, title));
  const inner = gaps.filter(g => !g.edge);
  svg.appendChild(el("desc", {id: fig.id + "-d"}, pts.length ? pts.length + " points from " + Math.round(lo) + " to " + Math.round(hi) + unitLabel +
    ", latest " + Math.round(lastP.avg * 10) / 10 + unitLabel + (inner.length ? "; " + inner.slice(0, 3).map(gapText).join("; ") + (inner.length > 3 ? "; and " + (inner.length - 3) + " more gaps" : "") : "")
    : "No samples in this range"));
  for (const v of [lo, (lo + hi) / 2, hi]) {
    svg.appendChild(el("line", {x1: l, x2: w - r, y1: y(v), y2: y(v), stroke: "#d0d7de"}));
    svg.appendChild(el("text", {x: 2, y: y(v) + 4}, Math.round(v) + unitLabel));
  }
  const when = d => until - since > 86400000 ? new Date(d).toLocaleDateString() : new Date(d).toLocaleTimeString();
  svg.appendChild(el("text", {x: l, y: h - 4}, when(since)));
  svg.appendChild(el("text", {x: w - r, y: h - 4, "text-anchor": "end"}, when(until)));
  drawGaps(svg, gaps, x, t, h - t - b, since, until, true);
  // The minimum-maximum band where points are buckets, run by run.
  if (pts.length && series.step_s > 0)
    svg.appendChild(el("path", {class: "band", d: bandPath(runs, x, y), fill: "#0550ae", "fill-opacity": 0.15}));
  if (pts.length) svg.appendChild(el("path", {class: "line", d: linePath(runs, x, y), fill: "none", stroke: "#0550ae", "stroke-width": 2, "stroke-linecap": "round", "stroke-linejoin": "round"}));
  fig.innerHTML = "<figcaption>" + esc(title) + "</figcaption>";
  fig.appendChild(svg);
}

async function loadCharts() {
  const unit = document.getElementById("unit").value;
  if (!unit) return;
  const range = Number(document.getElementById("range").value);
  const until = Date.now(), since = until - range;
  const q = v => api("/api/history?unit=" + encodeURIComponent(unit) + "&var=" + v + "&since=" + since + "&until=" + until);
  const [c, ld, vin, restarts] = await Promise.all([q("battery.charge"), q("ups.load"), q("input.voltage"), restartTimes(since, until)]);
  drawChart(document.getElementById("chart-charge"), "Battery charge of " + unit, " %", c, since, until, 100, restarts);
  drawChart(document.getElementById("chart-load"), "Load of " + unit, " %", ld, since, until, 100, restarts);
  drawChart(document.getElementById("chart-voltage"), "Input voltage of " + unit, " V", vin, since, until, 0, restarts);
}

function describe(e) {
  switch (e.kind) {
    case "status_change": return e.source + ": " + (e.before || "—") + " → " + e.after;
    case "outage_start": return e.source + " on battery" + (e.readings.charge !== null ? " (charge " + Math.round(e.readings.charge) + " %)" : "");
    case "outage_end": return e.source + " back on line after " + fmtDuration(e.duration_ms || 0);
    case "verdict_change": return "Virtual UPS " + e.source + ": " + e.before + " → " + e.after;
    case "comm_lost": return e.source + ": no answer" + (e.detail ? " (" + e.detail + ")" : "");
    case "comm_restored": return e.source + ": answers again";
    case "unit_joined": return e.source + " joined (" + e.detail + ")";
    case "unit_left": return e.source + " left (" + e.detail + ")";
    case "gateway_start": return "Gateway started";
    case "gateway_stop": return "Gateway stopped";
    case "fsd_set": return e.source + ": forced shutdown (FSD) " + e.detail;
    case "fsd_released": return e.source + ": forced shutdown released (" + e.detail + ")";
  }
  return e.kind + " " + e.source;
}
function eventItem(e) {
  const li = document.createElement("li");
  li.dataset.id = e.id;
  li.innerHTML = "<time datetime='" + esc(e.time) + "'>" + esc(new Date(e.time_ms).toLocaleString()) + "</time> <span class='kind'>" + esc(e.kind) + "</span> " + esc(describe(e));
  return li;
}

async function loadTimeline() {
  const range = Number(document.getElementById("tl-range").value);
  const until = Date.now(), since = until - range;
  const page = await api("/api/events?limit=1000&since=" + since);
  const list = document.getElementById("events");
  list.innerHTML = "";
  for (const e of page.events) list.appendChild(eventItem(e));
  // Outages as bars: each unit a row; an end without its start began before the range.
  const rows = {}, bars = [];
  const open = {};
  for (const e of page.events.slice().reverse()) {
    if (e.source_type !== "unit") continue;
    if (e.kind === "outage_start") open[e.source] = e.time_ms;
    if (e.kind === "outage_end") { bars.push({unit: e.source, from: open[e.source] ?? Math.max(since, e.time_ms - (e.duration_ms || 0)), to: e.time_ms, done: true}); delete open[e.source]; }
    rows[e.source] = true;
  }
  for (const u in open) bars.push({unit: u, from: open[u], to: until, done: false});
  const units = Object.keys(rows).sort();
  // Drawn at the panel's own width, so that its text keeps its size on a phone.
  const tl = document.getElementById("timeline");
  const w = Math.max(320, Math.round(tl.clientWidth) || 720), rowH = 22, l = 90, h = Math.max(1, units.length) * rowH + 24;
  const x = t => l + (t - since) / (until - since) * (w - l - 8);
  const svg = el("svg", {viewBox: "0 0 " + w + " " + h, width: "100%", role: "img", "aria-labelledby": "tl-title"});
  svg.appendChild(el("title", {id: "tl-title"}, bars.length ? bars.length + " outages in the range: " + bars.map(b => b.unit + " " + (b.done ? fmtDuration(b.to - b.from) : "ongoing")).join(", ") : "No outages in the range"));
  units.forEach((u, i) => {
    svg.appendChild(el("text", {x: 2, y: i * rowH + 15}, u));
    svg.appendChild(el("line", {x1: l, x2: w - 8, y1: i * rowH + 11, y2: i * rowH + 11, stroke: "#d0d7de"}));
  });
  for (const b of bars) {
    const i = units.indexOf(b.unit);
    const rect = el("rect", {class: "outage", x: x(b.from), y: i * rowH + 4, width: Math.max(2, x(b.to) - x(b.from)), height: 14, fill: b.done ? "#b42318" : "#9a6700"});
    rect.appendChild(el("title", {}, b.unit + ": outage " + (b.done ? "of " + fmtDuration(b.to - b.from) : "still going on")));
    svg.appendChild(rect);
  }
  svg.appendChild(el("text", {x: l, y: h - 4}, new Date(since).toLocaleString()));
  svg.appendChild(el("text", {x: w - 8, y: h - 4, "text-anchor": "end"}, "now"));
  tl.innerHTML = ""; tl.appendChild(svg);
}

const HEALTH_MARK = {ok: "✔ OK", retrying: "▲ Retrying", failing: "✖ Failing"};
async function loadTargets() {
  const n = await api("/api/notify");
  const tbody = document.getElementById("targets");
  tbody.innerHTML = n.targets.length ? "" : "<tr><td colspan='7' class='muted'>No notification targets configured.</td></tr>";
  for (const t of n.targets) {
    const tr = document.createElement("tr");
    tr.innerHTML = "<th scope='row'>" + esc(t.name) + " <span class='muted'>" + esc(t.url) + "</span></th><td data-label='Health'>" +
      esc(HEALTH_MARK[t.health] || t.health) + "</td><td data-label='Queued'>" + t.queued + "</td><td data-label='Delivered'>" + t.delivered +
      "</td><td data-label='Failed'>" + (t.failed + t.dropped) + "</td><td data-label='Last success'>" +
      (t.last_success_ms ? esc(new Date(t.last_success_ms).toLocaleString()) : "—") +
      "</td><td data-label='Last error'>" + esc(t.last_error || "—") + "</td>";
    tbody.appendChild(tr);
  }
}

async function refreshAll() {
  try { await loadOverview(); await Promise.all([loadTimeline(), loadCharts(), loadTargets()]); }
  catch (err) { if (err.message !== "401") console.warn(err.message); }
}

let pending = null;
function onEvent(e) {
  lastEventId = e.id;
  const list = document.getElementById("events");
  if (!list.querySelector("li[data-id='" + e.id + "']")) list.insertBefore(eventItem(e), list.firstChild);
  document.getElementById("live").textContent = "Live: last event " + new Date(e.time_ms).toLocaleTimeString();
  clearTimeout(pending);
  pending = setTimeout(refreshAll, 300);
}

let streamAbort = null;
async function startStream() {
  if (streamAbort) streamAbort.abort();
  streamAbort = new AbortController();
  const live = document.getElementById("live");
  for (;;) {
    try {
      const h = headers();
      if (lastEventId !== null) h["Last-Event-ID"] = String(lastEventId);
      const r = await fetch("/api/events/stream", {headers: h, signal: streamAbort.signal});
      if (r.status === 401) { document.getElementById("keyform").hidden = false; return; }
      if (!r.ok) throw new Error("stream " + r.status);
      live.textContent = "Live";
      const reader = r.body.getReader(), dec = new TextDecoder();
      let buf = "";
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        buf += dec.decode(value, {stream: true});
        let cut;
        while ((cut = buf.indexOf("\n\n")) >= 0) {
          const msg = buf.slice(0, cut); buf = buf.slice(cut + 2);
          const data = msg.split("\n").filter(x => x.startsWith("data: ")).map(x => x.slice(6)).join("\n");
          if (data) onEvent(JSON.parse(data));
        }
      }
    } catch (err) {
      if (err.name === "AbortError") return;
    }
    live.textContent = "Event stream interrupted; reconnecting…";
    await new Promise(res => setTimeout(res, 3000));
  }
}

document.getElementById("unit").addEventListener("change", () => loadCharts().catch(() => {}));
document.getElementById("range").addEventListener("change", () => loadCharts().catch(() => {}));
document.getElementById("tl-range").addEventListener("change", () => loadTimeline().catch(() => {}));
let resized = null;
window.addEventListener("resize", () => { clearTimeout(resized); resized = setTimeout(() => loadTimeline().catch(() => {}), 300); });
refreshAll().then(async () => {
  try { const p = await api("/api/events?limit=1"); if (p.events.length) lastEventId = p.events[0].id; } catch (err) {}
  startStream();
});
setInterval(refreshAll, 60000);
</script>
</body>
</html>
)HTML";

}  // namespace

// Builds the page by copying the text before the mark, the interval in seconds, and the text after
// it. The script doubles the larger of this interval and the samples' median spacing to get the
// longest pause it still draws a line across. With 10 and samples about 10 s apart the limit is 20
// s: points at 0, 10 and 35 s break before the last one, since 25 s is over it. With 30 the limit
// is at least 60 s, and the same points stay one line. Passing 0 makes the script fall back to 10
// s, because it treats zero as no value.
Response dashboard_page(std::uint64_t poll_interval_s) {
    // The page judges where samples are missing against the poll interval.
    constexpr std::string_view kMark = "@POLL_S@";
    // Finds the first occurrence only, which is the data-poll-s attribute of the body tag; the
    // script reads it back as dataset.pollS. The mark must stay in the page, spelled exactly as
    // here, and must not appear earlier, for instance in the style block. Without it the search
    // gives npos: the first substr would then copy the entire page, and npos plus the mark's 8
    // characters wraps round to 7, so nearly the whole page would be appended a second time.
    // Neither step would throw, so a renamed mark shows up only in the output.
    const auto at = kDashboard.find(kMark);
    // A new response is built on each call, so calls share nothing but the constant page, and a
    // different interval takes effect with the next call. No stream is set here, so the connection
    // sends this as an ordinary response with a body and can keep the connection open afterwards,
    // unlike the event stream, which closes it.
    Response r;
    // The type has to be set by hand, as nothing here derives it from the body. The page holds
    // characters outside ASCII, such as dashes, arrows and check marks, and names its own encoding
    // in a meta tag near the top, so that tag has to agree with the encoding this source file is
    // saved in.
    r.content_type = kTextHtml;
    // Reserves room for the finished page so that the three appends below need no regrowth. The
    // largest 64-bit value, 18446744073709551615, has 20 digits, which is where the 20 comes from.
    // The 8 characters of the mark are not copied, so the result is at most 12 characters longer
    // than the template, and the reserve leaves at least 8 to spare. With an interval of 10 the
    // body ends up 6 characters shorter than the template.
    r.body.reserve(kDashboard.size() + 20);
    // The three appends must run in this order, since each one continues where the last stopped.
    // This piece ends just after the attribute's opening quote. The substr calls on the view copy
    // nothing themselves; the characters are copied once, into the body.
    r.body.append(kDashboard.substr(0, at));
    // Writes plain decimal digits, with no sign, unit or grouping, which the script's Number() can
    // read: 10 gives data-poll-s="10" and from it a spacing of 10000 ms. Digits need no HTML
    // escaping inside the quoted attribute; a value of another type, such as free text, would. The
    // number must be in seconds, as the script multiplies it by 1000. Too large a value hides real
    // holes: 60 with samples every 10 s would draw lines across pauses of up to 120 s. Too small a
    // value does less harm, because the samples' own median spacing then sets the limit.
    r.body.append(fmt::format("{}", poll_interval_s));
    // Skips the mark by its own length and resumes at the attribute's closing quote, so changing
    // the mark's text needs no change here as long as the page uses the same text. The rest of the
    // page, including the script that reads the number, comes from this piece.
    r.body.append(kDashboard.substr(at + kMark.size()));
    // The body owns its characters by now, so the response does not depend on the template view or
    // on the argument. Only the interval is filled in on the server; readings, events and targets
    // are fetched by the page from the API, which means the document holds no measurements and no
    // API key. When the API answers 401, the page shows its key form and sends the entered key in
    // the X-API-Key header.
    return r;
}

}  // namespace vh::http
