// talvek-gateway web console: the gateway's figures, links with their state and counters,
// stations up or down since when, every tag with value, unit, quality and age, live from /api/events; with writes
// enabled a write form per writable tag (POST /api/write, the path MQTT writes take). The
// endpoints are in docs/web.md. Text from the gateway goes into the page as text only.
"use strict";

const state = { writes: false, tags: new Map() };

// ---- The gateway ----

// The figures of /api/gateway; those of an output that is off are null and not shown.
function showGateway(g) {
  const parts = [`tags ${g.tags.good} good, ${g.tags.stale} stale, ${g.tags.bad} bad`];
  if (g.mqttConnected !== null) {
    parts.push(`MQTT ${g.mqttConnected ? "connected" : "not connected"}, outbox ${g.outboxDepth}, ` +
      `${g.outboxDropped} dropped`);
  }
  if (g.storeDepth) parts.push(`store ${g.storeDepth}`);
  if (g.modbusClients !== null) parts.push(`Modbus clients ${g.modbusClients}`);
  if (g.logDropped) parts.push(`log lines dropped ${g.logDropped}`);
  parts.push(`up ${duration(g.uptimeSeconds * 1000)}`);
  const p = $("gateway");
  p.textContent = parts.join(" · ");
  p.dataset.tagsGood = String(g.tags.good);
}

// ---- Links ----

function showLinks(msg) {
  serverSaid(msg.now);
  const body = $("links").tBodies[0];
  const rows = new Map([...body.rows].map((r) => [r.dataset.link, r]));
  for (const l of msg.links) {
    let row = rows.get(l.name);
    if (!row) {
      row = el("tr");
      row.dataset.link = l.name;
      for (let i = 0; i < 10; i++) row.append(el("td"));
      row.cells[1].className = "left";
      row.cells[9].className = "left";
      body.append(row);
    }
    rows.delete(l.name);
    const c = row.cells;
    c[0].textContent = l.name;
    c[1].textContent = l.peer;
    c[2].className = l.online ? "q-good" : "q-bad";
    c[2].textContent = `${l.online ? "online" : "offline"} since ${clock(l.sinceMs)}`;
    c[3].textContent = String(l.requestsPerSecond);
    c[4].textContent = String(l.requests);
    c[5].textContent = String(l.good);
    c[6].textContent = String(l.retries);
    c[7].textContent = String(l.abandoned);
    c[8].textContent = `${l.writesAcknowledged} / ${l.writesFailed}`;
    c[9].replaceChildren(...l.stations.map((s) => {
      const chip = el("span", {
        className: "chip " + (s.up ? "up" : "down"),
        textContent: `station ${s.station} ${s.up ? "up" : "down"} since ${clock(s.sinceMs)}`,
      });
      chip.dataset.station = String(s.station);
      return chip;
    }));
  }
  for (const r of rows.values()) r.remove();
}

// ---- Tags ----

function key(t) {
  return `${t.link}/${t.name}`;
}

function valueText(v) {
  return v === null ? "" : Array.isArray(v) ? v.join(", ") : String(v);
}

function makeTagRow(t) {
  const row = el("tr");
  row.dataset.tag = key(t);
  row.append(el("td", { textContent: t.link }), el("td", { textContent: t.name }),
    el("td", { className: "left", textContent: `${t.type} ${t.address}${t.station === null ? "" : " #" + t.station} ×${t.count}` }),
    el("td", { className: "value" }), el("td", { className: "left", textContent: t.unit ?? "" }),
    el("td"), el("td"));
  const form = el("td", { className: "writes-only" });
  const outcome = el("td", { className: "writes-only left outcome" });
  if (state.writes && t.writable) {
    const input = el("input", { type: "text", placeholder: t.count > 1 ? "1, 2, …" : "value", name: "value" });
    input.setAttribute("aria-label", `value to write to ${key(t)}`);
    const go = el("button", { type: "submit", textContent: "Write" });
    const f = el("form", { className: "write-form" }, input, go);
    f.addEventListener("submit", (ev) => {
      ev.preventDefault();
      write(t, input.value, outcome);
    });
    form.append(f);
  } else if (state.writes) {
    form.append(el("span", { className: "note", textContent: "read-only" }));
  }
  row.append(form, outcome);
  return row;
}

function showTags(msg) {
  serverSaid(msg.now);
  const body = $("tags").tBodies[0];
  for (const t of msg.tags) {
    const k = key(t);
    let entry = state.tags.get(k);
    if (!entry) {
      entry = { row: makeTagRow(t) };
      state.tags.set(k, entry);
      body.append(entry.row);
    }
    entry.tag = t;
    const c = entry.row.cells;
    c[3].textContent = valueText(t.value);
    c[5].className = "q-" + t.quality;
    c[5].textContent = t.quality;
    entry.row.dataset.quality = t.quality;
  }
  ages();
  applyFilter();
}

function ages() {
  const now = serverNow();
  for (const { tag, row } of state.tags.values()) {
    // A bad tag's time is when it turned bad; a good or stale one's when it was read.
    row.cells[6].textContent = tag.ts ? duration(now - tag.ts) : "";
    row.cells[6].title = tag.ts ? (tag.quality === "bad" ? "bad since " : "read at ") + clock(tag.ts) : "";
  }
}

function applyFilter() {
  const terms = $("filter").value.toLowerCase().split(/\s+/).filter(Boolean);
  let shown = 0;
  for (const { tag, row } of state.tags.values()) {
    const text = [tag.link, tag.name, `${tag.type}`, tag.address, tag.quality, tag.unit ?? "",
      key(tag)].join(" ").toLowerCase();
    const match = terms.every((t) => text.includes(t));
    row.hidden = !match;
    if (match) shown++;
  }
  $("tag-count").textContent = terms.length ? `${shown} of ${state.tags.size} tags` : `${state.tags.size} tags`;
}

// A number, true/false, a JSON array, or numbers separated by commas.
function parseValue(text) {
  const t = text.trim();
  if (t === "") return undefined;
  try {
    return JSON.parse(t);
  } catch {
    const parts = t.split(/[\s,;]+/).filter(Boolean).map(Number);
    return parts.every(Number.isFinite) ? parts : undefined;
  }
}

// The console answers a write when it is settled, or with "pending" after 30 s.
const WRITE_WAIT_MS = 40000;

async function write(tag, text, outcome) {
  const value = parseValue(text);
  if (value === undefined) {
    outcome.className = "writes-only left outcome outcome-refused";
    outcome.textContent = "not a value";
    return;
  }
  outcome.className = "writes-only left outcome outcome-waiting";
  outcome.textContent = "waiting…";
  let r;
  try {
    r = await api("/api/write", { link: tag.link, tag: tag.name, value }, { timeoutMs: WRITE_WAIT_MS });
  } catch (e) {
    // Refused by the console (a bad body, writes off), or no answer at all.
    outcome.className = "writes-only left outcome outcome-refused";
    outcome.textContent = e.status ? `refused: ${e.message}` : `no answer: ${e.message}`;
    outcome.title = "";
    if (e.status) outcome.dataset.result = "refused";
    return;
  }
  outcome.className = "writes-only left outcome outcome-" + r.result;
  outcome.textContent = r.result === "acknowledged" ? `acknowledged ${clock(serverNow())}`
    : r.result === "abandoned" ? `abandoned: ${r.codeText} (code ${r.code})`
    : `${r.result}: ${r.reason}`;
  // The whole story of an abandonment, and what to do about it, on hover.
  outcome.title = r.result === "abandoned" ? [r.reason, r.advice].filter(Boolean).join("; ") : "";
  outcome.dataset.result = r.result;
}

// ---- The stream ----

async function main() {
  const info = await api("/api/info");
  state.writes = info.writes;
  document.body.classList.toggle("writes", state.writes);
  $("name").textContent = info.name;
  $("version").textContent = info.version;
  $("mode").textContent = state.writes ? "writes enabled" : "read only";
  $("filter").addEventListener("input", applyFilter);
  stream("/api/events", { gateway: showGateway, links: showLinks, tags: showTags });
  setInterval(ages, 500);
}

main().catch((e) => { $("tag-count").textContent = `Cannot start: ${e.message}`; });
