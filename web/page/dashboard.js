// The status page: fetches what the service published (/data.json) and draws it. Everything
// taken from the data is put in as text (textContent, SVG attributes), never as markup, so a rule
// name from the daemon's log cannot become part of the page.
"use strict";

const REFRESH_MS = 15000;
const SVG = "http://www.w3.org/2000/svg";
const PROBLEMS = {
  service_down: "the service is not running",
  service_stopping: "the service is stopping",
  state_unreadable: "the service's state cannot be read",
  daemon_down: "the SpamAssassin daemon is not running",
  daemon_not_answering: "the SpamAssassin daemon does not answer PING",
  service_starting: "the service is starting",
  local_tests_only: "the daemon uses local tests only (no internet connection)",
  rules_update_overdue: "no successful rules update for two update intervals",
  restart_put_off: "a due restart of the daemon is being put off",
};
const RESULTS = {
  running: "running now", new_rules: "new rules installed", no_new_rules: "no new rules available",
  channel_failed: "failed for at least one channel", failed: "failed", tool_missing: "update tool missing",
};
const CAUSES = {
  first_start: "first start", died: "the daemon had ended", hung: "the daemon hung",
  stopped: "every process of the daemon was stopped", schedule: "scheduled restart", new_rules: "new rules",
};

let data = null;
let range = "24h";

function el(tag, attributes, text) {
  const node = tag.startsWith("svg:") ? document.createElementNS(SVG, tag.slice(4)) : document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function when(value) {
  if (value === null || value === undefined || value === 0 || value === "") return "—";
  const date = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  return isNaN(date) ? String(value) : date.toLocaleString();
}

function seconds(value) {
  return value === null || value === undefined ? "—" : (value < 10 ? value.toFixed(1) : Math.round(value)) + " s";
}

function bytes(value) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return (unit === 0 ? value : value.toFixed(1)) + " " + units[unit];
}

function fill(id, rows) {
  const list = document.getElementById(id);
  list.replaceChildren();
  for (const [term, description, name] of rows) {
    list.append(el("dt", {}, term));
    list.append(el("dd", name ? { "data-field": name } : {}, description));
  }
}

function showState() {
  const status = data.status || {};
  const overall = document.getElementById("overall");
  const code = status.status || "unknown";
  overall.className = "badge " + code;
  overall.textContent = code.toUpperCase();
  const problems = (status.problems || []).map((id) => PROBLEMS[id] || id);
  const problemLine = document.getElementById("problems");
  problemLine.hidden = problems.length === 0;
  problemLine.textContent = problems.join("; ");

  fill("service", [
    ["State", status.phase || (status.service_running ? "running" : "not running")],
    ["Process ID", status.service_pid ?? "—"],
    ["Since", when(status.service_since)],
  ]);
  const answers = status.daemon_answers;
  fill("daemon", [
    ["Process ID", status.daemon_pid ?? "not started"],
    ["Since", when(status.daemon_since)],
    ["Answers PING", answers === true ? "yes" : answers === false ? "no" : "—"],
    ["Next restart", when(status.next_restart) + (status.restart_put_off ? " (put off while busy)" : "")],
    ["Tests", status.local_tests_only ? "local tests only" : "local and network tests"],
  ].concat(data.supervision.redis_reachable === null ? [] :
      [["Shared Bayes store", data.supervision.redis_reachable ? "reachable" : "not reachable"]]));
  fill("rules", status.rules_updates === false ? [["Updates", "off"]] : [
    ["Last update", when(status.last_rules_update)],
    ["Result", RESULTS[status.last_rules_update_result] || status.last_rules_update_result || "none yet"],
    ["Last success", when(status.last_successful_rules_update)],
  ]);
  const hour = data.last_hour;
  fill("hour", [
    ["Messages", hour.messages, "hour-messages"],
    ["Spam", hour.messages ? Math.round(hour.spam_share * 100) + " %" : "—", "hour-spam-share"],
    ["Scan time (95 %)", seconds(hour.p95_scan_seconds), "hour-p95"],
    ["Daemon starts", hour.restarts, "hour-restarts"],
  ]);
  const mail = data.mail;
  fill("totals", [
    ["Messages", mail.messages, "total-messages"],
    ["Spam", mail.spam, "total-spam"],
    ["Ham", mail.ham, "total-ham"],
    ["Size", bytes(mail.bytes), "total-bytes"],
    ["Learning requests", mail.learning_requests, "total-learning"],
    ["Unreadable log lines", mail.unparsed_lines, "total-unparsed"],
  ]);
  for (const [id, rules] of [["spam-rules", data.top_rules.spam], ["ham-rules", data.top_rules.ham]]) {
    const body = document.querySelector("#" + id + " tbody");
    body.replaceChildren();
    for (const [name, count] of rules) {
      const row = el("tr");
      row.append(el("td", {}, name), el("td", {}, count));
      body.append(row);
    }
    if (rules.length === 0) {
      const row = el("tr");
      row.append(el("td", { colspan: 2, class: "muted" }, "none yet"));
      body.append(row);
    }
  }
  document.getElementById("updated").textContent = "as of " + when(data.generated);
}

// The frame of a plot: its size in pixels and the time axis of the range.
function frame(svg, series) {
  const width = Math.max(svg.clientWidth || 800, 200);
  const height = Math.max(svg.clientHeight || 220, 120);
  svg.setAttribute("viewBox", "0 0 " + width + " " + height);
  svg.replaceChildren();
  const left = 44, right = 8, top = 8, bottom = 22;
  const step = series.bucket_seconds;
  const end = (Math.floor(data.generated / step) + 1) * step;
  const span = { "1h": 3600, "24h": 86400, "7d": 604800 }[range];
  const start = end - span;
  const x = (time) => left + ((time - start) / span) * (width - left - right);
  const base = height - bottom;
  svg.append(el("svg:line", { class: "axis", x1: left, y1: base, x2: width - right, y2: base }));
  // As many time labels as fit side by side: fewer on a phone.
  const ticks = Math.max(2, Math.min(range === "7d" ? 7 : 6, Math.floor((width - left - right) / 80)));
  for (let i = 0; i <= ticks; i++) {
    const time = start + (span * i) / ticks;
    const date = new Date(time * 1000);
    const label = range === "7d" ? date.toLocaleDateString([], { weekday: "short", day: "numeric" })
                                 : date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    const text = el("svg:text", { x: x(time), y: height - 6, "text-anchor": i === 0 ? "start" : i === ticks ? "end" : "middle" }, label);
    svg.append(text);
  }
  return { width, height, left, right, top, base, start, end, step, x };
}

function yLabel(svg, f, max, text) {
  svg.append(el("svg:line", { class: "axis", x1: f.left, y1: f.top, x2: f.left, y2: f.base }));
  svg.append(el("svg:text", { x: f.left - 4, y: f.top + 10, "text-anchor": "end" }, text(max)));
  svg.append(el("svg:text", { x: f.left - 4, y: f.base, "text-anchor": "end" }, text(0)));
}

function markRestarts(svg, f) {
  for (const restart of data.restarts) {
    if (restart.time < f.start || restart.time > f.end) continue;
    const line = el("svg:line", { class: "restart", x1: f.x(restart.time), x2: f.x(restart.time), y1: f.top, y2: f.base,
                                  "data-time": restart.time, "data-cause": restart.cause });
    line.append(el("svg:title", {}, "Daemon start, " + (CAUSES[restart.cause] || restart.cause) + ": " + when(restart.time)));
    svg.append(line);
  }
}

function drawMessages(series) {
  const svg = document.getElementById("messages-plot");
  const f = frame(svg, series);
  const points = series.points.filter(([time]) => time >= f.start && time < f.end);
  const max = Math.max(1, ...points.map(([, spam, ham]) => spam + ham));
  yLabel(svg, f, max, (value) => value);
  const scale = (f.base - f.top) / max;
  const width = Math.max(1, f.x(f.step) - f.x(0) - 1);
  for (const [time, spam, ham] of points) {
    const group = el("svg:g", { class: "bucket", "data-time": time, "data-spam": spam, "data-ham": ham });
    const hamHeight = ham * scale, spamHeight = spam * scale;
    group.append(el("svg:rect", { class: "ham", x: f.x(time), width, y: f.base - hamHeight, height: hamHeight }));
    group.append(el("svg:rect", { class: "spam", x: f.x(time), width, y: f.base - hamHeight - spamHeight, height: spamHeight }));
    group.append(el("svg:title", {}, when(time) + ": " + spam + " spam, " + ham + " ham"));
    svg.append(group);
  }
  markRestarts(svg, f);
}

function drawScanTimes(series) {
  const svg = document.getElementById("scan-plot");
  const f = frame(svg, series);
  const points = series.points.filter(([time, , , p50]) => time >= f.start && time < f.end && p50 !== null);
  const max = Math.max(0.5, ...points.map(([, , , , p95]) => p95 ?? 0));
  yLabel(svg, f, max, (value) => seconds(value));
  const middle = f.x(f.step / 2) - f.x(0);
  for (const [index, name] of [[3, "p50"], [4, "p95"]]) {
    const coordinates = points.map((point) =>
        (f.x(point[0]) + middle).toFixed(1) + "," + (f.base - (point[index] / max) * (f.base - f.top)).toFixed(1));
    svg.append(el("svg:polyline", { class: name, points: coordinates.join(" "), "data-count": coordinates.length }));
  }
  markRestarts(svg, f);
}

function draw() {
  if (!data) return;
  const series = (data.series || {})[range];
  document.getElementById("bucket-label").textContent = series ? "per " + Math.round(series.bucket_seconds / 60) + " min" : "";
  if (!series) return;
  drawMessages(series);
  drawScanTimes(series);
}

async function refresh() {
  try {
    const response = await fetch("/data.json", { cache: "no-store" });
    if (!response.ok) throw new Error(response.status);
    data = await response.json();
    document.getElementById("offline").hidden = true;
    showState();
    draw();
    document.body.dataset.loaded = String(data.generated);
  } catch (error) {
    document.getElementById("offline").hidden = data === null;
    if (data === null) {
      document.getElementById("problems").hidden = false;
      document.getElementById("problems").textContent = "No figures from the service yet.";
    }
  }
}

document.addEventListener("DOMContentLoaded", () => {
  for (const button of document.querySelectorAll(".range button")) {
    button.addEventListener("click", () => {
      range = button.dataset.range;
      for (const other of document.querySelectorAll(".range button")) other.setAttribute("aria-pressed", String(other === button));
      draw();
    });
  }
  window.addEventListener("resize", draw);
  refresh();
  setInterval(refresh, REFRESH_MS);
});
