// Helpers every console page shares (loaded before the page's own script): elements, the
// console's JSON endpoints, its event stream with the live badge, and times as the pages show
// them.
"use strict";

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const e = document.createElement(tag);
  Object.assign(e, props);
  for (const c of children) e.append(c);
  return e;
};

// ---- The JSON endpoints ----

// A request that got no answer has status 0; otherwise status is the answer's.
class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// GET path, or POST body to it as JSON. Resolves to the answer's JSON (a 2xx status) and
// throws an ApiError otherwise, with the server's own "error" text when it sent one. A request
// not answered within timeoutMs is given up. A 401 means this browser's session is over
// (logged out, forgotten, or the console started again): the page goes to the login.
async function api(path, body, { timeoutMs = 10000 } = {}) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  const init = { signal: abort.signal, headers: { Accept: "application/json" } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  try {
    let res, json;
    try {
      res = await fetch(path, init);
      json = await res.json().catch(() => null);
    } catch (e) {
      throw new ApiError(abort.signal.aborted ? `no answer within ${duration(timeoutMs)}`
        : "the console cannot be reached", 0);
    }
    if (res.status === 401) location.assign("/login");
    if (!res.ok) throw new ApiError(json?.error || `${res.status} ${res.statusText}`, res.status);
    return json;
  } finally {
    clearTimeout(timer);
  }
}

// ---- The event stream ----

// Opens the server-sent events at path; handlers maps an event's name to a function of its
// JSON data. The badge #live says whether the stream is open. The browser reconnects by itself
// after a dropped connection; a stream the server refused (401, or 503 with too many open) is
// opened again here, after a wait that grows to 15 s, and a refusal for want of a session
// takes the page to the login (through api()). close() ends it for good.
function stream(path, handlers) {
  const live = $("live");
  let src = null, retry = null, waitMs = 1000, closed = false;
  const badge = (on) => {
    live.textContent = on ? "live" : "disconnected";
    live.className = on ? "badge on" : "badge off";
    live.title = on ? "" : "showing the last values received; reconnecting";
  };
  const open = () => {
    retry = null;
    src = new EventSource(path);
    src.onopen = () => { waitMs = 1000; badge(true); };
    src.onerror = () => {
      badge(false);
      if (closed || src.readyState !== EventSource.CLOSED) return;
      api("/api/info").catch(() => {});
      retry = setTimeout(open, waitMs);
      waitMs = Math.min(2 * waitMs, 15000);
    };
    for (const [name, fn] of Object.entries(handlers))
      src.addEventListener(name, (e) => fn(JSON.parse(e.data)));
  };
  open();
  return {
    close() {
      closed = true;
      clearTimeout(retry);
      src.close();
    },
  };
}

// ---- Times ----

// The server's clock, from the "now" of its answers: ages come out right in a browser whose
// clock is not the server's.
let serverOffsetMs = 0;
function serverSaid(nowMs) {
  serverOffsetMs = nowMs - Date.now();
}
function serverNow() {
  return Date.now() + serverOffsetMs;
}

// A time of day, 24-hour, in the browser's locale.
function clock(ms) {
  return new Date(ms).toLocaleTimeString([], { hour12: false });
}

// "300 ms", "42 s", "17 min", "3 h 5 min".
function duration(ms) {
  if (ms < 1000) return `${Math.max(0, Math.round(ms / 100) * 100)} ms`;
  const s = Math.round(ms / 1000);
  if (s < 120) return `${s} s`;
  const m = Math.floor(s / 60);
  return m < 120 ? `${m} min` : `${Math.floor(m / 60)} h ${m % 60} min`;
}

// How long ago: "now" below a second, "5 s ago", "3 min ago"; "" for null (never).
function ago(ms) {
  if (ms === null) return "";
  return ms < 1000 ? "now" : `${duration(ms)} ago`;
}
