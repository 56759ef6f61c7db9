// The gateway's web console in headless Chromium, against talvek-gateway polling a real
// talvek-sim over TCP: a live value moves on the page and the gateway's figures count every
// tag good, a write from the page's form is acknowledged and is in the device, a word edited
// on the simulator's page shows through the gateway, and a tag turns bad (its station down)
// while the station is switched offline and good again after; a write to the silent station
// is abandoned, and the page then shows the device's values, not the abandoned write's.
//   node gateway_console.mjs --gateway FILE --sim FILE --driver FILE --tags FILE --chromium FILE --out DIR
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Browser, Program, args, check, runTest } from "../../../../web/tests/browser/cdp.mjs";

const opt = args(process.argv.slice(2));
for (const k of ["gateway", "sim", "driver", "tags", "chromium", "out"])
  check(opt[k], `usage: --${k} is missing`);
const t0 = Date.now();
const mark = (what) => console.log(`${((Date.now() - t0) / 1000).toFixed(2)} s  ${what}`);

const post = async (url, body) => (await fetch(url, {
  method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
})).json();

await runTest(async (ctx) => {
  const programs = ctx.programs;
  const sim = new Program(opt.sim, ["--tcp", "0", "--web", "127.0.0.1:0", "--web-writes", "--live", "counter:h:100"]);
  programs.push(sim);
  const [, tcp] = await sim.waitOut(/listening on (\S+)/, "TCP address");
  const [, simUrl] = await sim.waitOut(/web (http:\/\/\S+)/, "web address");
  await post(simUrl + "api/words", { area: "i", word: 0, values: [215, 218, 220, 219, 221, 217, 216, 214] });

  const conf = join(opt.out, "gateway-console.conf");
  // The write from the form is acknowledged at the first or second try: the answer timeout
  // leaves room for a loaded machine.
  writeFileSync(conf, [
    "[gateway]", "name = browser-test", `driver = ${opt.driver}`,
    "[web]", "listen = 127.0.0.1:0", "writes = yes",
    "[link plant]", `tcp = ${tcp}`, `tags = ${opt.tags}`, "cycle = 50ms", "timeout = 500ms", "retries = 1",
    "unit.line_speed = m/min", "unit.oven_temps = °C", "writable.alarms = no", "",
  ].join("\n"));
  const gw = new Program(opt.gateway, ["--config", conf]);
  programs.push(gw);
  const url = await (async () => {
    const until = Date.now() + 20000;
    for (;;) {
      const m = gw.err.match(/web: console on (http:\/\/\S+)/);
      if (m) return m[1];
      check(gw.proc.exitCode === null && Date.now() < until, `no web console from talvek-gateway: ${gw.err}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  })();

  const browser = ctx.browser = await Browser.launch(opt.chromium, { width: 1400, height: 900 });
  mark("chromium started");
  await browser.goto(url);
  await browser.waitFor(`document.getElementById("live").textContent === "live"`, "the event stream");
  const row = (tag) => `document.querySelector('#tags tr[data-tag="plant/${tag}"]')`;
  const quality = (tag) => `${row(tag)}?.dataset.quality`;
  const value = (tag) => `${row(tag)}?.cells[3].textContent`;

  // A live value moves without a reload.
  await browser.waitFor(`${quality("line_speed")} === "good"`, "line_speed good");
  const first = await browser.eval(`parseInt(${value("line_speed")})`);
  await browser.waitFor(`parseInt(${value("line_speed")}) > ${first}`, "line_speed to move");
  await browser.waitFor(`document.querySelector('#links tr[data-link="plant"] .chip.up[data-station="1"]')`, "station 1 up");
  // The gateway's figures, as /api/gateway (and /metrics) has them: every tag of plant.csv good.
  await browser.waitFor(`document.getElementById("gateway").dataset.tagsGood === "12"`, "12 tags good in the gateway's figures");
  mark("a live value moves");

  // A write from the form, acknowledged, is in the device.
  await browser.fill(`#tags tr[data-tag="plant/setpoints"] input[name="value"]`, "110, 220, 330, 440");
  await browser.click(`#tags tr[data-tag="plant/setpoints"] button`);
  await browser.waitFor(`${row("setpoints")}.querySelector(".outcome").dataset.result`, "the write's outcome");
  const outcome = await browser.eval(`${row("setpoints")}.querySelector(".outcome").textContent`);
  check(outcome.startsWith("acknowledged"), `the write: ${outcome}`);
  const device = await (await fetch(simUrl + "api/words?area=b&from=40&count=4")).json();
  check(JSON.stringify(device.words) === "[110,220,330,440]", `b:40 in the device: ${device.words}`);
  await browser.waitFor(`${value("setpoints")} === "110, 220, 330, 440"`, "setpoints read back");
  // A read-only tag has no form.
  check(await browser.eval(`!${row("alarms")}.querySelector("input")`), "alarms has no write form");
  mark("a write from the page is in the device");
  await browser.fill("#filter", "");
  await browser.screenshot(join(opt.out, "gateway-console.png"));

  // The filter box.
  await browser.fill("#filter", "oven");
  await browser.waitFor(`[...document.querySelectorAll("#tags tbody tr")].filter((r) => !r.hidden).length === 1`, "one tag left by the filter");
  await browser.eval(`(() => { const f = document.getElementById("filter"); f.value = ""; f.dispatchEvent(new Event("input")); })()`);

  // A word edited on the simulator's page shows through the gateway.
  await browser.goto(simUrl);
  await browser.waitFor(`document.getElementById("live").textContent === "live"`, "the simulator's page");
  await browser.eval(`(() => { const a = document.getElementById("area"); a.value = "o"; a.dispatchEvent(new Event("change")); })()`);
  await browser.click('#grid td.w[data-word="10"]');
  await browser.waitFor(`document.activeElement?.closest("td")?.dataset.word === "10"`, "the editor of o:10");
  await browser.type("777");
  await browser.key("Enter");
  await browser.waitFor(`document.querySelector('#grid td.w[data-word="10"]').dataset.value === "777"`, "o:10 = 777 on the simulator's page");
  await browser.goto(url);
  await browser.waitFor(`${value("status_word")} === "777" && ${quality("status_word")} === "good"`, "status_word 777 through the gateway");
  mark("a word edited on the simulator shows through the gateway");

  // Station 1 offline: its tags turn bad, the station goes down; back: good again.
  await post(simUrl + "api/stations/offline", { station: 1, offline: true });
  await browser.waitFor(`${quality("status_word")} === "bad" && ${value("status_word")} === ""`, "status_word bad");
  await browser.waitFor(`document.querySelector('#links tr[data-link="plant"] .chip.down[data-station="1"]')`, "station 1 down", 30000);
  // A write to the silent station is abandoned, with its code.
  await browser.fill(`#tags tr[data-tag="plant/setpoints"] input[name="value"]`, "1, 2, 3, 4");
  await browser.eval(`delete ${row("setpoints")}.querySelector(".outcome").dataset.result`);
  await browser.click(`#tags tr[data-tag="plant/setpoints"] button`);
  await browser.waitFor(`${row("setpoints")}.querySelector(".outcome").dataset.result`, "the abandoned write's outcome");
  const abandoned = await browser.eval(`${row("setpoints")}.querySelector(".outcome").textContent`);
  // The library's text of the code, sent by the console: a silent station gives no answer.
  check(/^abandoned: no answer \(code \d+\)$/.test(abandoned), `the write to a silent station: ${abandoned}`);
  mark("station offline: bad, a write abandoned");
  await post(simUrl + "api/stations/offline", { station: 1, offline: false });
  await browser.waitFor(`${quality("status_word")} === "good" && ${value("status_word")} === "777"`, "status_word good again", 30000);
  // The abandoned write's values were never the device's: the page shows what the device holds.
  await browser.waitFor(`${quality("setpoints")} === "good"`, "setpoints good again", 30000);
  const back = await browser.eval(value("setpoints"));
  check(back === "110, 220, 330, 440", `setpoints after the abandoned write: ${back}`);
  await browser.waitFor(`document.querySelector('#links tr[data-link="plant"] .chip.up[data-station="1"]')`, "station 1 up again", 30000);
  mark("station back: good");
  check(browser.errors.length === 0, `errors in the page: ${browser.errors.join("; ")}`);

  const [gwEnd, simEnd] = await Promise.all([gw.stop(), sim.stop()]);
  check(gwEnd.code === 0, `talvek-gateway ended with ${JSON.stringify(gwEnd)}: ${gw.err.slice(-2000)}`);
  check(simEnd.code === 0, `talvek-sim ended with ${JSON.stringify(simEnd)}`);
  console.log(`gateway console: live value, write (${outcome}), simulator edit, offline and back: ok; screenshot ${join(opt.out, "gateway-console.png")}`);
});
