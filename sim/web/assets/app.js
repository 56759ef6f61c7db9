// talvek-sim web console: the page keeps one event stream open (/api/events) for the memory
// window it shows, the counters, the stations and the fault settings; edits and switches go
// to the JSON endpoints (docs/web.md). Text from the device goes into the page as text only.
"use strict";

const PAGE = 256;      // words in the grid
const COLUMNS = 16;

const state = {
  info: null,
  writes: false,
  station: 1,
  area: "h",
  from: 0,
  words: [],       // values of the window, from the stream
  faults: null,
  stream: null,    // the event stream of the window shown
};

function note(text, error = false) {
  const n = $("grid-note");
  n.textContent = text;
  n.classList.toggle("error", error);
}

function areaWords() {
  const a = state.info.areas.find((x) => x.code === state.area);
  return a ? a.words : 0;
}

function formatWord(v) {
  return $("radix").value === "16" ? v.toString(16).toUpperCase().padStart(4, "0") : String(v);
}

// Decimal, 0x hex or negative (-32768..65535), as the device's words take it.
function parseWord(text) {
  const t = text.trim();
  const v = /^0x[0-9a-f]{1,4}$/i.test(t) ? parseInt(t, 16) : /^-?\d+$/.test(t) ? Number(t) : NaN;
  if (!Number.isInteger(v) || v < -32768 || v > 65535) return null;
  return v;
}

// ---- Memory grid ----

function buildGrid() {
  const grid = $("grid");
  grid.replaceChildren();
  const head = el("tr", {}, el("th", { textContent: "word" }));
  for (let c = 0; c < COLUMNS; c++) head.append(el("th", { textContent: "+" + c }));
  grid.append(el("thead", {}, head));
  const body = el("tbody");
  const count = Math.min(PAGE, areaWords() - state.from);
  for (let r = 0; r < count; r += COLUMNS) {
    const row = el("tr", {}, el("th", { textContent: `${state.area}:${state.from + r}` }));
    for (let c = 0; c < COLUMNS && r + c < count; c++) {
      const word = state.from + r + c;
      const td = el("td", { className: "w zero", textContent: "" });
      td.dataset.word = String(word);
      row.append(td);
    }
    body.append(row);
  }
  grid.append(body);
}

function cell(word) {
  return $("grid").querySelector(`td.w[data-word="${word}"]`);
}

function showWords(msg) {
  if (msg.station !== state.station || msg.area !== state.area || msg.from !== state.from) return;
  const first = state.words.length === 0;
  msg.words.forEach((v, i) => {
    const td = cell(msg.from + i);
    if (!td || td.querySelector("input")) return;
    const old = state.words[i];
    td.dataset.value = String(v);
    td.textContent = formatWord(v);
    td.classList.toggle("zero", v === 0);
    if (!first && old !== v) flash(td);
  });
  state.words = msg.words.slice();
  applyFilter();
}

function flash(td) {
  td.classList.remove("faded");
  td.classList.add("changed");
  requestAnimationFrame(() => requestAnimationFrame(() => {
    td.classList.add("faded");
    td.classList.remove("changed");
  }));
}

function redrawValues() {
  for (const td of $("grid").querySelectorAll("td.w")) {
    if (td.dataset.value !== undefined && !td.querySelector("input"))
      td.textContent = formatWord(Number(td.dataset.value));
  }
}

// A term matches a word by its address, "area:address" prefix, decimal or hex value;
// "nonzero" matches every word that is not 0. Several terms: any of them.
function applyFilter() {
  const terms = $("filter").value.toLowerCase().split(/[\s,]+/).filter(Boolean);
  let shown = 0;
  for (const row of $("grid").querySelectorAll("tbody tr")) {
    let any = false;
    for (const td of row.querySelectorAll("td.w")) {
      const word = Number(td.dataset.word);
      const v = td.dataset.value === undefined ? null : Number(td.dataset.value);
      const match = terms.length === 0 || terms.some((t) =>
        (t === "nonzero" && v !== null && v !== 0) ||
        t === String(word) ||
        `${state.area}:${word}`.startsWith(t) ||
        (v !== null && (t === String(v) || t === "0x" + v.toString(16))));
      td.classList.toggle("nomatch", !match);
      if (match) { any = true; shown++; }
    }
    row.classList.toggle("nomatch", !any);
  }
  if (terms.length) note(`${shown} of ${state.words.length} words match`);
  else if (!$("grid-note").classList.contains("error")) note("");
}

function edit(td) {
  if (!state.writes || td.querySelector("input")) return;
  const word = Number(td.dataset.word);
  const input = el("input", { value: td.textContent, title: "Enter to write, Esc to cancel" });
  input.setAttribute("aria-label", `${state.area}:${word}`);
  td.replaceChildren(input);
  input.focus();
  input.select();
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    const v = Number(td.dataset.value || 0);
    td.textContent = formatWord(v);
  };
  input.addEventListener("keydown", async (ev) => {
    if (ev.key === "Escape") return finish();
    if (ev.key !== "Enter") return;
    let text = input.value;
    if ($("radix").value === "16" && /^[0-9a-f]{1,4}$/i.test(text.trim())) text = "0x" + text.trim();
    const value = parseWord(text);
    if (value === null) return note("A word is -32768..65535, decimal or 0x hex", true);
    try {
      const back = await api("/api/words", { station: state.station, area: state.area, word, value });
      td.dataset.value = String(back.words[0]);
      note(`${state.area}:${word} of station ${state.station} is now ${back.words[0]}`);
    } catch (e) {
      note(`Not written: ${e.message}`, true);
    }
    finish();
  });
  input.addEventListener("blur", finish);
}

// ---- Stations, faults, counters ----

// Rows are kept and updated in place, so that a click on a switch is never lost to a redraw.
function showStations(msg) {
  const body = $("stations").tBodies[0];
  const list = $("known-stations");
  const rows = new Map([...body.rows].map((r) => [r.dataset.station, r]));
  for (const s of msg.stations) {
    const key = String(s.station);
    let row = rows.get(key);
    if (!row) {
      row = el("tr");
      row.dataset.station = key;
      for (let i = 0; i < 6; i++) row.append(el("td"));
      let sw;
      if (state.writes) {
        sw = el("input", { type: "checkbox", className: "offline-switch", title: "station silent while checked" });
        sw.dataset.station = key;
        sw.addEventListener("change", () => setOffline(s.station, sw.checked));
      } else {
        sw = el("span");
      }
      row.append(el("td", {}, sw));
      const after = [...body.rows].find((r) => Number(r.dataset.station) > s.station);
      body.insertBefore(row, after || null);
      list.append(el("option", { value: key }));
    }
    rows.delete(key);
    const c = row.cells;
    c[0].textContent = key;
    c[1].textContent = String(s.requests);
    c[2].textContent = String(s.answered);
    c[3].textContent = String(s.offline);
    c[4].textContent = String(s.rejected);
    c[5].className = s.last === null ? "state-none"
      : "state-" + (s.last === "answered" || s.last === "offline" ? s.last : "rejected");
    c[5].textContent = s.last === null ? "none yet" : `${s.last} ${ago(s.lastAgeMs)}`;
    const sw = c[6].firstChild;
    if (state.writes) sw.checked = s.offlineSwitch;
    else {
      sw.className = s.offlineSwitch ? "switch-on" : "";
      sw.textContent = s.offlineSwitch ? "offline" : "";
    }
  }
  for (const r of rows.values()) r.remove();
}

async function setOffline(station, offline) {
  try {
    showFaults(await api("/api/stations/offline", { station, offline }));
  } catch (e) {
    note(`Offline switch: ${e.message}`, true);
  }
}

const FAULTS = [
  ["drop", "drop"], ["delay", "delay"], ["corrupt", "corrupt"],
  ["truncate", "truncate"], ["stray", "stray bytes"], ["garbage", "garbage"],
];

function buildFaults() {
  const box = $("faults");
  box.replaceChildren();
  if (!state.writes) {
    box.append(el("p", { id: "faults-text" }));
    return;
  }
  for (const [name, label] of FAULTS) {
    const on = el("input", { type: "checkbox", id: "fault-" + name });
    const p = el("input", { type: "number", id: "fault-" + name + "-p", min: "0", max: "1", step: "0.05", value: "1" });
    p.title = "probability per answer";
    const row = el("div", { className: "fault-row" + (name === "drop" ? " first" : "") },
      el("label", {}, on, " " + label), p);
    if (name === "delay") {
      const ms = el("input", { type: "number", id: "fault-delay-ms", min: "1", step: "50", value: "200" });
      ms.title = "milliseconds";
      ms.addEventListener("change", () => changeFaults({ delayMs: Number(ms.value) }));
      row.append(el("label", {}, ms, " ms"));
    } else {
      row.append(el("span"));
    }
    const send = () => changeFaults({ [name]: on.checked ? Number(p.value) : 0 });
    on.addEventListener("change", send);
    p.addEventListener("change", () => { if (on.checked) send(); });
    box.append(row);
  }
  const st = el("input", { type: "number", id: "offline-station", min: "0", max: "255", placeholder: "station" });
  const go = el("button", { type: "button", textContent: "Switch offline" });
  go.addEventListener("click", () => {
    const n = Number(st.value);
    if (st.value !== "" && Number.isInteger(n) && n >= 0 && n <= 255) setOffline(n, true);
  });
  box.append(el("div", { className: "fault-row" }, el("span", { textContent: "offline" }), st, go));
}

async function changeFaults(change) {
  try {
    showFaults(await api("/api/faults", change));
  } catch (e) {
    note(`Faults: ${e.message}`, true);
  }
}

function showFaults(f) {
  state.faults = f;
  if (!state.writes) {
    const on = FAULTS.filter(([n]) => f[n] > 0).map(([n, label]) => `${label} ${f[n]}`);
    if (f.offlineStations.length) on.push(`offline stations ${f.offlineStations.join(", ")}`);
    $("faults-text").textContent = on.length ? on.join("; ") : "none switched on";
    return;
  }
  for (const [name] of FAULTS) {
    const on = $("fault-" + name), p = $("fault-" + name + "-p");
    on.checked = f[name] > 0;
    if (f[name] > 0 && document.activeElement !== p) p.value = String(f[name]);
  }
  const ms = $("fault-delay-ms");
  if (document.activeElement !== ms) ms.value = String(f.delayMs);
}

function plural(n, word) {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

function showStats(s) {
  const rows = [
    ["requests", s.requests], ["requests/s", s.requestsPerSecond], ["answers", s.answers],
    ["ascii read / bit set / bit reset / word write",
      `${s.kinds.asciiRead} / ${s.kinds.asciiBitSet} / ${s.kinds.asciiBitReset} / ${s.kinds.asciiWordWrite}`],
    ["binary read / write", `${s.kinds.binaryRead} / ${s.kinds.binaryWrite}`],
    ["rejected: checksum", s.rejected.checksum], ["rejected: command", s.rejected.command],
    ["rejected: device code", s.rejected.deviceCode], ["rejected: address", s.rejected.address],
    ["rejected: malformed", s.rejected.malformed],
    ["faults: drop / delay / corrupt", `${s.faults.drop} / ${s.faults.delay} / ${s.faults.corrupt}`],
    ["faults: truncate / stray / garbage", `${s.faults.truncate} / ${s.faults.stray} / ${s.faults.garbage}`],
    ["silent (offline)", `${plural(s.faults.offline, "request")} in ${plural(s.offlinePeriods, "period")}`],
    ["bytes received / skipped", `${s.bytesReceived} / ${s.bytesSkipped}`],
  ];
  const t = $("counters");
  t.replaceChildren(...rows.map(([k, v]) => {
    const td = el("td", { textContent: String(v) });
    td.dataset.counter = k;
    return el("tr", {}, el("td", { textContent: k }), td);
  }));
}

// ---- The stream ----

function connect() {
  if (state.stream) state.stream.close();
  state.words = [];
  buildGrid();
  const q = new URLSearchParams({ station: state.station, area: state.area, from: state.from, count: PAGE });
  state.stream = stream("/api/events?" + q, {
    words: showWords, stats: showStats, stations: showStations, faults: showFaults,
  });
}

function setWindow(station, area, from) {
  const words = state.info.areas.find((x) => x.code === area).words;
  from = Math.max(0, Math.min(from, words - 1));
  from -= from % COLUMNS;
  state.station = station;
  state.area = area;
  state.from = from;
  $("station").value = String(station);
  $("area").value = area;
  $("from").value = String(from);
  note("");
  connect();
}

async function main() {
  state.info = await api("/api/info");
  state.writes = state.info.writes;
  document.body.classList.toggle("writes", state.writes);
  $("version").textContent = state.info.version;
  $("mode").textContent = state.writes ? "writes enabled" : "read only";
  for (const a of state.info.areas)
    $("area").append(el("option", { value: a.code, textContent: `${a.code} (${a.words} words)` }));
  buildFaults();
  const station = () => {
    const n = Number($("station").value);
    return Number.isInteger(n) && n >= 0 && n <= 255 ? n : state.station;
  };
  $("station").addEventListener("change", () => setWindow(station(), state.area, state.from));
  $("area").addEventListener("change", () => setWindow(state.station, $("area").value, 0));
  $("from").addEventListener("change", () => setWindow(state.station, state.area, Number($("from").value) || 0));
  $("prev").addEventListener("click", () => setWindow(state.station, state.area, state.from - PAGE));
  $("next").addEventListener("click", () => setWindow(state.station, state.area, state.from + PAGE));
  $("radix").addEventListener("change", redrawValues);
  $("filter").addEventListener("input", applyFilter);
  $("grid").addEventListener("click", (ev) => {
    const td = ev.target.closest("td.w");
    if (td) edit(td);
  });
  setWindow(state.info.defaultStation, "h", 0);
}

main().catch((e) => note(`Cannot start: ${e.message}`, true));
