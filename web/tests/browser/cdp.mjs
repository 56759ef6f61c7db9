// A small driver for headless Chromium over the DevTools protocol on a pipe
// (--remote-debugging-pipe: JSON messages ending in a NUL byte, we write on fd 3 and read on
// fd 4). No browser download and no npm package: it runs the Chromium it is given.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Browser {
  static async launch(executable, { width = 1400, height = 1000 } = {}) {
    const profile = mkdtempSync(join(tmpdir(), "talvek-chromium-"));
    const args = [
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-dev-shm-usage", "--no-default-browser-check", "--hide-scrollbars",
      `--user-data-dir=${profile}`, `--window-size=${width},${height}`,
      "--remote-debugging-pipe", "about:blank",
    ];
    // Chromium's sandbox refuses to run as root.
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    const proc = spawn(executable, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
    const b = new Browser(proc, profile);
    proc.stderr.on("data", (d) => { b.log += d; });
    const { targetInfos } = await b.send("Target.getTargets");
    const page = targetInfos.find((t) => t.type === "page");
    const { sessionId } = await b.send("Target.attachToTarget", { targetId: page.targetId, flatten: true });
    b.session = sessionId;
    await b.page("Page.enable");
    await b.page("Runtime.enable");
    await b.page("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
    return b;
  }

  constructor(proc, profile) {
    this.proc = proc;
    this.profile = profile;
    this.log = "";
    this.nextId = 1;
    this.pending = new Map();
    this.errors = [];   // exceptions thrown in the page
    this.console = [];  // the page's console messages
    let buffer = Buffer.alloc(0);
    proc.stdio[4].on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      let end;
      while ((end = buffer.indexOf(0)) >= 0) {
        const msg = JSON.parse(buffer.subarray(0, end).toString("utf8"));
        buffer = buffer.subarray(end + 1);
        this.dispatch(msg);
      }
    });
    proc.on("exit", (code) => {
      for (const { reject } of this.pending.values())
        reject(new Error(`chromium ended (${code}): ${this.log.slice(-2000)}`));
      this.pending.clear();
    });
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`));
      else p.resolve(msg.result);
    } else if (msg.method === "Runtime.exceptionThrown") {
      this.errors.push(msg.params.exceptionDetails.exception?.description ?? msg.params.exceptionDetails.text);
    } else if (msg.method === "Runtime.consoleAPICalled") {
      this.console.push(msg.params.args.map((a) => a.value ?? a.description).join(" "));
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.proc.stdio[3].write(JSON.stringify(msg) + "\0");
    });
  }

  page(method, params = {}) {
    return this.send(method, params, this.session);
  }

  // Evaluates an expression in the page (awaiting a promise) and returns its value.
  async eval(expression) {
    const r = await this.page("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  // Waits until the expression is truthy and returns its value; the message says what for.
  async waitFor(expression, what, timeoutMs = 20000) {
    const until = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await this.eval(expression).catch((e) => e.message);
      if (last && !(typeof last === "string" && last.includes("Error"))) return last;
      if (Date.now() > until) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
      await sleep(50);
    }
  }

  // Runs action (a navigation, a form's submission) and waits for the document that follows
  // it: the old one is marked, so that it cannot pass for the new one.
  async loading(action, what) {
    await this.eval("window.__talvekOld = true");
    await action();
    return this.waitFor(`!window.__talvekOld && document.readyState === "complete" && location.href`, what);
  }

  async goto(url) {
    return this.loading(() => this.page("Page.navigate", { url }), `${url} to load`);
  }

  // Sets the text of an input as typing would (focus, select all, insert) and checks it.
  async fill(selector, text) {
    await this.click(selector);
    await this.eval(`document.querySelector(${JSON.stringify(selector)}).select()`);
    await this.type(text);
    await this.waitFor(`document.querySelector(${JSON.stringify(selector)}).value === ${JSON.stringify(text)}`, `${selector} to hold the text`);
  }

  // A real mouse click at the middle of the element the selector finds.
  async click(selector) {
    const box = await this.waitFor(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
      if (!e) return null; e.scrollIntoView({ block: "center" }); const r = e.getBoundingClientRect();
      return r.width > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null; })()`, selector);
    for (const type of ["mouseMoved", "mousePressed", "mouseReleased"])
      await this.page("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
  }

  // Types text into the focused element, as a keyboard would.
  async type(text) {
    await this.page("Input.insertText", { text });
  }

  async key(key) {
    const codes = { Enter: 13, Escape: 27, Backspace: 8 };
    const base = { key, code: key, windowsVirtualKeyCode: codes[key], nativeVirtualKeyCode: codes[key] };
    await this.page("Input.dispatchKeyEvent", { type: "keyDown", ...base, ...(key === "Enter" ? { text: "\r" } : {}) });
    await this.page("Input.dispatchKeyEvent", { type: "keyUp", ...base });
  }

  async screenshot(path) {
    const { data } = await this.page("Page.captureScreenshot", { format: "png" });
    writeFileSync(path, Buffer.from(data, "base64"));
  }

  async close() {
    try {
      await Promise.race([this.send("Browser.close"), sleep(3000)]);
    } catch { /* it is going anyway */ }
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      const gone = new Promise((r) => this.proc.once("exit", r));
      await Promise.race([gone, sleep(3000)]);
      if (this.proc.exitCode === null && this.proc.signalCode === null) {
        this.proc.kill("SIGKILL");
        await gone;
      }
    }
    rmSync(this.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

// Starts a program and collects its output; lines() waits for stdout lines that match.
export class Program {
  constructor(file, args, env = {}) {
    this.out = "";
    this.err = "";
    this.proc = spawn(file, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
    this.proc.stdout.on("data", (d) => { this.out += d; });
    this.proc.stderr.on("data", (d) => { this.err += d; });
    this.exited = new Promise((r) => this.proc.on("exit", (code, signal) => r({ code, signal })));
  }

  async waitOut(regex, what, timeoutMs = 20000) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const m = this.out.match(regex);
      if (m) return m;
      if (this.proc.exitCode !== null || Date.now() > until)
        throw new Error(`no ${what} from ${this.proc.spawnfile}: ${this.out}${this.err}`);
      await sleep(20);
    }
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill("SIGTERM");
    return Promise.race([this.exited, sleep(10000).then(() => { this.proc.kill("SIGKILL"); return { code: null, signal: "SIGKILL" }; })]);
  }
}

export function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  return out;
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Runs a browser test: body(ctx) with ctx.programs (started programs, stopped at the end) and
// ctx.browser (closed at the end); on a failure prints what each program and the page said.
// Ends the process with 0 or 1.
export async function runTest(body) {
  const ctx = { programs: [], browser: null };
  let failed = false;
  try {
    await body(ctx);
  } catch (e) {
    failed = true;
    console.error(`FAILED: ${e.stack || e}`);
    for (const p of ctx.programs) console.error(`--- ${p.proc.spawnfile}\n${p.out.slice(-2000)}${p.err.slice(-3000)}`);
    if (ctx.browser) console.error(`--- page console\n${ctx.browser.console.join("\n")}\n--- page errors\n${ctx.browser.errors.join("\n")}`);
  } finally {
    if (ctx.browser) await ctx.browser.close();
    for (const p of ctx.programs.reverse()) await p.stop();
  }
  process.exit(failed ? 1 : 0);
}
