// zumeter serve's page: one block per meter, fed by the readings stream; tables and statistics
// from the JSON API. Plain script, no build step: it is served as it stands.
"use strict";

const API = "/api/v1";
const LINK_TEXT = { found: "found", lost: "lost", searching: "searching" };
const KEEP_SECONDS = 60 * 60; // the longest chart window
const KEEP_POINTS = 20000; // bound on the readings kept per meter, whatever the tick rate
const STATISTICS_MS = 2000;

const meters = new Map(); // serial -> block state
let allowSet = false;

const $ = (root, sel) => root.querySelector(sel);
const dash = "–";

function fixed(v, digits) {
  return v === null || v === undefined || Number.isNaN(v) ? dash : Number(v).toFixed(digits);
}

// A stored value as the tables show it: levels with two decimals, wavelengths as the meter gives them.
function cellText(key, v) {
  if (v === null || v === undefined) return dash;
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (typeof v === "number") {
    if (/_(dbm|db)$/.test(key)) return v.toFixed(2);
    return String(v);
  }
  return String(v);
}

function unitOf(key) {
  if (/_dbm$/.test(key)) return "dBm";
  if (/_db$/.test(key)) return "dB";
  if (/_nm$/.test(key)) return "nm";
  return "";
}

async function api(path, options) {
  const response = await fetch(API + path, Object.assign({ credentials: "same-origin" }, options || {}));
  let body = null;
  const text = await response.text();
  if (text) {
    try {
      body = JSON.parse(text);
    } catch (e) {
      body = null;
    }
  }
  if (!response.ok) {
    const error = body && body.error ? body.error : { kind: "http", message: response.status + " " + response.statusText };
    const failure = new Error(error.message);
    failure.kind = error.kind;
    failure.status = response.status;
    throw failure;
  }
  return body;
}

function showPageMessage(text) {
  const p = document.getElementById("page-message");
  p.textContent = text || "";
  p.hidden = !text;
}

// --- login --------------------------------------------------------------------------------------

function askForToken(message) {
  const form = document.getElementById("login");
  form.hidden = false;
  document.getElementById("login-message").textContent = message || "";
  form.onsubmit = async (event) => {
    event.preventDefault();
    try {
      await api("/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ token: document.getElementById("token").value }),
      });
      form.hidden = true;
      start();
    } catch (e) {
      document.getElementById("login-message").textContent = e.message;
    }
  };
}

// --- one block per meter ------------------------------------------------------------------------

function setLink(m, state) {
  m.state = LINK_TEXT[state] ? state : "searching";
  const p = $(m.el, ".link");
  p.dataset.state = m.state;
  $(p, ".link-text").textContent = LINK_TEXT[m.state];
  m.el.dataset.link = m.state;
  if (m.state !== "found") {
    $(m.el, ".power .value").textContent = dash;
  }
}

// The chart's width is its block's, never its own: a chart drawn wider than its box would hide
// its newest readings, and would hold its box wide when the window narrows.
function chartSize(m) {
  const style = getComputedStyle(m.el);
  const inner = m.el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const width = Math.max(200, Math.floor(inner));
  return { width: width, height: window.innerWidth < 600 ? 180 : 240 };
}

function makeChart(m) {
  const size = chartSize(m);
  const options = {
    width: size.width,
    height: size.height,
    series: [{}, { label: "Power", stroke: "#1f6fb2", width: 2, spanGaps: false, value: (u, v) => fixed(v, 2) + " dBm" }],
    axes: [{}, { label: "dBm", size: 60 }],
    scales: { x: { time: true } },
    legend: { show: false },
  };
  m.chart = new uPlot(options, [m.times, m.values], $(m.el, ".chart"));
  // Each block resizes with the page and with the blocks beside it: its chart follows it.
  new ResizeObserver(() => {
    const next = chartSize(m);
    if (next.width !== m.chart.width || next.height !== m.chart.height) m.chart.setSize(next);
  }).observe(m.el);
}

function addBlock(info) {
  const el = document.getElementById("meter-template").content.firstElementChild.cloneNode(true);
  const serial = String(info.key);
  const m = {
    serial: serial,
    el: el,
    mode: "absolute",
    minutes: 5,
    times: [],
    values: [],
    relative: [],
    last: null,
    chart: null,
  };
  el.dataset.serial = serial;
  const label = info.label_text || (typeof info.label === "string" ? info.label : "") || "Meter";
  $(el, ".label").textContent = label;
  // The key names the meter in paths; the serial number is shown once the meter has given it.
  $(el, ".serial").textContent = info.serial && !label.includes(info.serial) ? "serial " + info.serial : "";
  $(el, ".identity").textContent = describeIdentity(info.identity);

  const base = API + "/meters/" + encodeURIComponent(serial);
  const links = [
    [".memory-csv", base + "/memory.csv", "memory.csv"],
    [".memory-json", base + "/memory", "memory.json"],
    [".autotest-csv", base + "/autotest.csv", "autotest.csv"],
    [".autotest-json", base + "/autotest", "autotest.json"],
  ];
  for (const [sel, href, name] of links) {
    const a = $(el, sel);
    a.href = href;
    a.download = "zumeter-" + serial + "-" + name;
  }

  for (const button of el.querySelectorAll(".mode")) {
    button.addEventListener("click", () => {
      m.mode = button.dataset.mode;
      for (const b of el.querySelectorAll(".mode")) b.setAttribute("aria-pressed", String(b === button));
      showReading(m);
      redraw(m);
    });
  }
  $(el, ".minutes").addEventListener("change", (event) => {
    m.minutes = Number(event.target.value);
    redraw(m);
  });
  $(el, ".read-memory").addEventListener("click", () => readMemory(m));
  $(el, ".read-autotest").addEventListener("click", () => readAutotest(m));
  setupWavelength(m);

  document.getElementById("meters").appendChild(el);
  meters.set(serial, m);
  setLink(m, info.link || info.state || "searching");
  makeChart(m);
  return m;
}

// What zumeter find says of the meter, in a line: where it was found, firmware, return loss.
function describeIdentity(identity) {
  if (!identity) return "";
  if (typeof identity === "string") return identity;
  const parts = [];
  if (identity.firmware_version) parts.push("firmware " + identity.firmware_version);
  if (identity.return_loss_supported !== undefined) parts.push(identity.return_loss_supported ? "return loss" : "no return loss");
  if (identity.found_at) parts.push("on " + identity.found_at);
  return parts.join(", ");
}

// The meter's own wavelengths come with its reading; these stand in until it has answered.
const WAVELENGTHS_NM = [850, 1300, 1310, 1550];

function fillWavelengths(select, list, current) {
  select.textContent = "";
  for (const nm of list) {
    const option = document.createElement("option");
    option.value = String(nm);
    option.textContent = nm + " nm";
    option.selected = nm === current;
    select.appendChild(option);
  }
}

function setupWavelength(m) {
  const form = $(m.el, ".set-wavelength");
  if (!allowSet) {
    form.remove();
    return;
  }
  const select = $(form, ".wavelength-choice");
  fillWavelengths(select, WAVELENGTHS_NM, null);
  api("/meters/" + encodeURIComponent(m.serial) + "/reading")
    .then((r) => {
      if (r && Array.isArray(r.wavelengths_nm) && r.wavelengths_nm.length) fillWavelengths(select, r.wavelengths_nm, r.wavelength_nm);
    })
    .catch(() => {});
  const put = async (body) => {
    const message = $(form, ".message");
    try {
      const r = await api("/meters/" + encodeURIComponent(m.serial) + "/wavelength", {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      // After a step the choice names where the meter is now.
      if (r && typeof r.wavelength_nm === "number") select.value = String(r.wavelength_nm);
      message.textContent = "";
    } catch (e) {
      message.textContent = e.message;
    }
  };
  form.hidden = false;
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    put({ nm: Number(select.value) });
  });
  for (const button of form.querySelectorAll(".step")) button.addEventListener("click", () => put({ step: button.dataset.step }));
}

// --- live values ---------------------------------------------------------------------------------

function showReading(m) {
  const row = m.last;
  const value = $(m.el, ".power .value");
  const unit = $(m.el, ".power .unit");
  if (!row) return;
  if (m.mode === "relative") {
    value.textContent = fixed(row.relative_db, 2);
    unit.textContent = "dB";
  } else if (m.mode === "microwatt") {
    const uw = row.power_dbm === null || row.power_dbm === undefined ? null : Math.pow(10, row.power_dbm / 10) * 1000;
    value.textContent = uw === null ? dash : uw.toPrecision(4);
    unit.textContent = "µW";
  } else {
    value.textContent = fixed(row.power_dbm, 2);
    unit.textContent = "dBm";
  }
  $(m.el, ".wavelength").textContent = (row.wavelength_nm === null || row.wavelength_nm === undefined ? dash : row.wavelength_nm) + " nm";
  $(m.el, ".reference").textContent = "ref " + fixed(row.reference_dbm, 2) + " dBm";
  $(m.el, ".other").textContent = row.error ? row.error.message || String(row.error) : "";
}

function onReading(row) {
  const m = meters.get(String(row.key));
  if (!m) {
    refreshMeters();
    return;
  }
  m.last = row;
  const t = row.time ? Date.parse(row.time) / 1000 : Date.now() / 1000;
  const num = (v) => (typeof v === "number" ? v : null);
  m.times.push(t);
  m.values.push(num(row.power_dbm));
  m.relative.push(num(row.relative_db));
  // Only the longest window is kept, and never more than KEEP_POINTS: a page left open stays small.
  let drop = 0;
  while (drop < m.times.length && (m.times[drop] < t - KEEP_SECONDS || m.times.length - drop > KEEP_POINTS)) drop++;
  if (drop > 0) {
    m.times.splice(0, drop);
    m.values.splice(0, drop);
    m.relative.splice(0, drop);
  }
  if (m.state !== "found" && row.power_dbm !== null && row.power_dbm !== undefined) setLink(m, "found");
  showReading(m);
  redraw(m);
}

function redraw(m) {
  if (!m.chart || m.times.length === 0) return;
  const end = m.times[m.times.length - 1];
  let from = 0;
  while (from < m.times.length && m.times[from] < end - m.minutes * 60) from++;
  const times = m.times.slice(from);
  const dbm = (m.mode === "relative" ? m.relative : m.values).slice(from);
  // The chart in the unit the digits show.
  const values = m.mode === "microwatt" ? dbm.map((v) => (v === null ? null : Math.pow(10, v / 10) * 1000)) : dbm;
  m.chart.axes[1].label = m.mode === "relative" ? "dB" : m.mode === "microwatt" ? "µW" : "dBm";
  m.chart.setData([times, values]);
  // The chart fills its width from the first reading on, and scrolls once it spans the window.
  m.chart.setScale("x", { min: Math.min(times[0], end - 10), max: end });
  m.el.dataset.chartUnit = m.chart.axes[1].label;
  $(m.el, ".points").textContent = times.length + (times.length === 1 ? " reading" : " readings");
  m.el.dataset.points = String(times.length);
}

async function refreshStatistics() {
  for (const m of meters.values()) {
    if (m.state !== "found") continue;
    try {
      const s = await api("/meters/" + encodeURIComponent(m.serial) + "/statistics");
      showStatistics(m, s);
    } catch (e) {
      // The link state shows why; the last statistics stay as they were.
    }
  }
}

// The statistics as zumeter log sums them up: levels in their unit, spreads in dB.
const STATISTICS = [
  ["count", "Readings", ""],
  ["failed", "Failed", ""],
  ["last", "Last", "level"],
  ["min", "Minimum", "level"],
  ["mean", "Mean", "level"],
  ["max", "Maximum", "level"],
  ["stddev", "Std. deviation", "spread"],
  ["peak_to_peak", "Peak to peak", "spread"],
  ["drift_per_hour", "Drift", "drift"],
];

function showStatistics(m, s) {
  const dl = $(m.el, ".statistics");
  dl.textContent = "";
  if (!s) return;
  const level = s.unit || "dBm";
  const spread = level === "dBm" ? "dB" : level;
  const units = { "": "", level: level, spread: spread, drift: spread + "/h" };
  for (const [key, title, kind] of STATISTICS) {
    if (!(key in s)) continue;
    const v = s[key];
    const dt = document.createElement("dt");
    dt.textContent = title;
    const dd = document.createElement("dd");
    dd.dataset.key = key;
    dd.textContent = kind === "" ? cellText(key, v) : fixed(v, level === "dBm" ? 2 : 3) + (v === null ? "" : " " + units[kind]);
    const pair = document.createElement("div");
    pair.append(dt, dd);
    dl.appendChild(pair);
  }
}

// --- tables --------------------------------------------------------------------------------------

// The power comes right after the wavelength it was read at: with two meters side by side the
// table scrolls in its box, and what is read most is seen without scrolling. Index and label stay
// in place while it scrolls (style.css).
const MEMORY_COLUMNS = [
  ["index", "Index"],
  ["label", "Label"],
  ["type", "Type"],
  ["wavelength", "#"],
  ["wavelength_nm", "nm"],
  ["power_dbm", "Power dBm"],
  ["reference_dbm", "Ref dBm"],
  ["source_dbm", "Source dBm"],
  ["modulated", "Mod"],
  ["return_loss_db", "RL dB"],
  ["rl_offset_db", "RL offs dB"],
  ["remote_serial", "Far SN"],
  ["remote_power_dbm", "Far power dBm"],
  ["remote_reference_dbm", "Far ref dBm"],
  ["remote_return_loss_db", "Far RL dB"],
  ["remote_rl_offset_db", "Far RL offs dB"],
  ["error", "Error"],
];

function fillTable(table, columns, rows) {
  table.textContent = "";
  const head = table.createTHead().insertRow();
  for (const [key, title] of columns) {
    const th = document.createElement("th");
    th.dataset.key = key;
    th.textContent = title;
    head.appendChild(th);
  }
  const body = table.createTBody();
  for (const row of rows) {
    const tr = body.insertRow();
    for (const [key] of columns) {
      const td = tr.insertCell();
      td.dataset.key = key;
      td.textContent = cellText(key, row[key]);
    }
  }
}

// One row per wavelength of a cell, as the CSV has it; a cell that failed keeps one row with its error.
function memoryRows(memory) {
  const rows = [];
  for (const cell of memory.cells || []) {
    const own = {
      index: cell.index,
      label: cell.label,
      type: cell.type,
      remote_serial: cell.remote_serial,
      error: cell.error ? cell.error.message || cell.error.kind || String(cell.error) : null,
    };
    const wavelengths = cell.wavelengths && cell.wavelengths.length ? cell.wavelengths : [{}];
    for (const w of wavelengths) rows.push(Object.assign({}, w, own));
  }
  return rows;
}

async function readMemory(m) {
  const message = $(m.el, ".memory-message");
  const button = $(m.el, ".read-memory");
  button.disabled = true;
  message.textContent = "reading…";
  try {
    const memory = await api("/meters/" + encodeURIComponent(m.serial) + "/memory");
    fillTable($(m.el, ".memory"), MEMORY_COLUMNS, memoryRows(memory));
    message.textContent = memory.used + " of " + memory.count + " cells in use" + (memory.complete === false ? " (incomplete)" : "");
    m.el.dataset.memory = "shown";
  } catch (e) {
    message.textContent = e.message;
  } finally {
    button.disabled = false;
  }
}

function flatten(prefix, value, out) {
  if (value !== null && typeof value === "object" && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) flatten(prefix ? prefix + "." + k : k, v, out);
  } else if (Array.isArray(value)) {
    value.forEach((v, i) => flatten(prefix + "." + (i + 1), v, out));
  } else {
    out.push({ key: prefix, value: value });
  }
  return out;
}

// An auto-test quantity by its name: whose it is (the key's head) and what (its tail, whose
// suffix is the unit). Names the page does not know yet are spelt out from the key, never dropped.
const AUTOTEST_WHOSE = [
  ["one_way_", "One-way"],
  ["two_way_", "Two-way"],
  ["local_", "Local"],
  ["remote_", "Far unit"],
];
const AUTOTEST_WHAT = {
  wavelength_nm: "wavelength",
  wavelength_number: "wavelength number",
  source_dbm: "source power",
  reference_dbm: "reference",
  power_dbm: "power",
  rl_offset_db: "return loss offset",
  return_loss_db: "return loss",
  remote_serial: "far unit serial",
};

function autotestTitle(key) {
  let whose = "";
  let rest = key;
  for (const [head, name] of AUTOTEST_WHOSE) {
    if (key.startsWith(head)) {
      whose = name;
      rest = key.slice(head.length);
      break;
    }
  }
  let what = AUTOTEST_WHAT[rest];
  if (what === undefined) what = rest.replace(/_(dbm|db|nm)$/, "").replace(/_/g, " ");
  const title = whose ? whose + ": " + what : what.charAt(0).toUpperCase() + what.slice(1);
  const unit = unitOf(key);
  return unit ? title + " (" + unit + ")" : title;
}

async function readAutotest(m) {
  const message = $(m.el, ".autotest-message");
  const button = $(m.el, ".read-autotest");
  button.disabled = true;
  message.textContent = "reading…";
  try {
    const result = await api("/meters/" + encodeURIComponent(m.serial) + "/autotest");
    const rows = flatten("", result, []).map((r) => ({ field: r.key, key: autotestTitle(r.key), value: cellText(r.key, r.value) }));
    fillTable($(m.el, ".autotest"), [["key", "Quantity"], ["value", "Value"]], rows);
    // Each row keeps the JSON name it shows, as the downloads have it.
    const trs = $(m.el, ".autotest").tBodies[0].rows;
    rows.forEach((r, i) => (trs[i].dataset.field = r.field));
    message.textContent = "";
    m.el.dataset.autotest = "shown";
  } catch (e) {
    message.textContent = e.message;
  } finally {
    button.disabled = false;
  }
}

// --- the stream ----------------------------------------------------------------------------------

let stream = null;

function openStream() {
  if (stream) stream.close();
  const badge = document.getElementById("stream");
  stream = new EventSource(API + "/stream");
  stream.addEventListener("open", () => {
    badge.dataset.state = "open";
    badge.textContent = "live";
    for (const m of meters.values()) delete m.el.dataset.stale;
    refreshMeters();
  });
  stream.addEventListener("error", () => {
    // EventSource tries again by itself; the badge says so until it is back. What the blocks show
    // is then old news: each says so rather than keep its green "found" and last number.
    badge.dataset.state = "closed";
    badge.textContent = "server unreachable, trying again";
    for (const m of meters.values()) {
      m.el.dataset.stale = "true";
      const p = $(m.el, ".link");
      p.dataset.state = "stale";
      $(p, ".link-text").textContent = "stale: no news from the server";
    }
  });
  stream.addEventListener("reading", (event) => onReading(JSON.parse(event.data)));
  stream.addEventListener("link", (event) => {
    const change = JSON.parse(event.data);
    const m = meters.get(String(change.key));
    if (m) setLink(m, change.state || change.link);
    else refreshMeters();
  });
}

// One listing at a time: readings of a meter the page does not know yet come every tick.
let listing = null;
function refreshMeters() {
  if (!listing) listing = listMeters().finally(() => (listing = null));
  return listing;
}

async function listMeters() {
  try {
    const list = await api("/meters");
    const items = Array.isArray(list) ? list : list.meters || [];
    if (!Array.isArray(list) && list.allow_set !== undefined) allowSet = Boolean(list.allow_set);
    for (const info of items) {
      const m = meters.get(String(info.key));
      if (m) setLink(m, info.link || info.state);
      else addBlock(info);
    }
    showPageMessage(items.length ? "" : "No meter yet: zumeter is searching.");
    return true;
  } catch (e) {
    if (e.status === 401) askForToken("");
    else showPageMessage(e.message);
    return false;
  }
}

let refreshing = null;
async function start() {
  if (await refreshMeters()) {
    openStream();
    if (!refreshing) refreshing = setInterval(refreshStatistics, STATISTICS_MS);
    refreshStatistics();
  }
}

window.addEventListener("resize", () => {
  for (const m of meters.values()) if (m.chart) m.chart.setSize(chartSize(m));
});

start();
