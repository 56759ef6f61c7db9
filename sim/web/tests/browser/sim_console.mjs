// The simulator's web console in headless Chromium, against the real talvek-sim with
// talvek-host polling it: a live value moves on the page, a word edited on the page is in the
// device (read back by talvek-host over TCP), the filter box narrows the grid, and a station
// switched offline goes silent and shows so in the counters and the station table; then a
// console with a token asks for it on its login page, and one without writes has no controls;
// started again, it sends the page back to its login.
//   node sim_console.mjs --sim talvek-sim --host talvek-host --chromium chromium --out DIR
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Browser, Program, args, check, runTest, sleep } from "../../../../web/tests/browser/cdp.mjs";

const opt = args(process.argv.slice(2));
check(opt.sim && opt.host && opt.chromium && opt.out, "usage: --sim FILE --host FILE --chromium FILE --out DIR");

const memory = join(opt.out, "sim-console-memory.txt");
writeFileSync(memory, [
  "# what the screenshot shows besides the live values",
  "h:16 = 100 200 300 400 0x7FFF 65535",
  "h:40 = 1 0 1 1",
  "station 2",
  "h:0 = 42",
].join("\n") + "\n");

const t0 = Date.now();
const mark = (what) => console.log(`${((Date.now() - t0) / 1000).toFixed(2)} s  ${what}`);
await runTest(async (ctx) => {
  const programs = ctx.programs;
  const sim = new Program(opt.sim, ["--tcp", "0", "--web", "127.0.0.1:0", "--web-writes",
    "--memory", memory, "--live", "counter:h:0", "--live", "ramp:h:1:0:1000:25", "--live", "toggle:h:2.0"]);
  programs.push(sim);
  const [, tcp] = await sim.waitOut(/listening on (\S+)/, "TCP address");
  const [, url] = await sim.waitOut(/web (http:\/\/\S+)/, "web address");

  // A host polls the first 32 words of h, so that the live values move.
  programs.push(new Program(opt.host, ["poll", "--tcp", tcp, "--var", "live,h:word,0,32", "--cycle-ms", "20", "--json"]));

  const browser = ctx.browser = await Browser.launch(opt.chromium);
  mark("chromium started");
  await browser.goto(url);
  await browser.waitFor(`document.getElementById("live").textContent === "live"`, "the event stream");
  check((await browser.eval(`document.getElementById("mode").textContent`)) === "writes enabled", "writes badge");

  // A live value changes without a reload.
  const cell = (w) => `Number(document.querySelector('#grid td.w[data-word="${w}"]')?.dataset.value ?? -1)`;
  const first = await browser.waitFor(`${cell(0)} > 0 && ${cell(0)}`, "the live counter in h:0");
  await browser.waitFor(`${cell(0)} > ${first}`, `h:0 to move past ${first}`);
  mark("a live value moves");
  check((await browser.eval(`${cell(17)}`)) === 200, "h:17 from the memory file");

  // A word edited in place is in the device.
  await browser.click('#grid td.w[data-word="100"]');
  await browser.waitFor(`document.activeElement?.tagName === "INPUT" && document.activeElement.closest("td")?.dataset.word === "100"`, "the cell's editor");
  await browser.type("4321");
  await browser.key("Enter");
  await browser.waitFor(`${cell(100)} === 4321 && !document.querySelector('#grid td.w[data-word="100"] input')`, "h:100 to show 4321");
  const read = JSON.parse(execFileSync(opt.host, ["read", "--tcp", tcp, "--var", "check,h:word,100,1", "--json"], { encoding: "utf8" }));
  const v = read.variables.find((x) => x.name === "check");
  check(v.state === "good" && v.values[0] === 4321, `talvek-host reads h:100 as ${JSON.stringify(v)}`);
  mark("a word edited on the page is in the device");

  // The filter box leaves the matching word.
  await browser.fill("#filter", "4321");
  await browser.waitFor(`document.querySelectorAll("#grid tbody tr:not(.nomatch)").length === 1 &&
    document.getElementById("grid-note").textContent === "1 of 256 words match"`, "the filter to leave one row");
  await browser.eval(`(() => { const f = document.getElementById("filter"); f.value = ""; f.dispatchEvent(new Event("input")); })()`);

  // Station 1 switched offline: the poller's requests go unanswered and the page says so.
  const silent = `Number(document.querySelector('#stations tr[data-station="1"] td:nth-child(4)')?.textContent ?? -1)`;
  const before = await browser.eval(silent);
  await browser.click('input.offline-switch[data-station="1"]');
  await browser.waitFor(`${silent} > ${before} && document.querySelector('#stations tr[data-station="1"] .state-offline')`, "station 1 to go silent");
  await browser.waitFor(`/^\\d+ requests? in 1 period$/.test(document.querySelector('td[data-counter="silent (offline)"]').textContent)`, "one offline period in the counters");
  const faults = await (await fetch(url + "api/faults")).json();
  check(JSON.stringify(faults.offlineStations) === "[1]", `offline stations ${JSON.stringify(faults.offlineStations)}`);
  // Each event of the stream is the device as it is then: once an event after the one that
  // first showed the station silent has come, a request served before the switch has shown.
  // Then the value must stand still while the poller's requests keep going unanswered.
  const silentAtSwitch = await browser.eval(silent);
  await browser.waitFor(`${silent} > ${silentAtSwitch}`, "another unanswered request");
  const frozen = await browser.eval(cell(0));
  const silentAtFrozen = await browser.eval(silent);
  await browser.waitFor(`${silent} >= ${silentAtFrozen} + 2`, "two more unanswered requests");
  check((await browser.eval(cell(0))) === frozen, "a silent station's live value stands still");
  mark("station 1 switched offline");

  // And back: answered again, the counter moves on.
  await browser.click('input.offline-switch[data-station="1"]');
  await browser.waitFor(`document.querySelector('#stations tr[data-station="1"] .state-answered')`, "station 1 to answer again");
  await browser.waitFor(`${cell(0)} > ${frozen}`, "h:0 to move again");
  mark("station 1 back");

  // Station 2 switched offline from the fault panel, for the picture: a red row.
  await browser.fill("#offline-station", "2");
  await browser.click("#offline-station + button");
  await browser.waitFor(`document.querySelector('input.offline-switch[data-station="2"]')?.checked`, "station 2's switch");
  await sleep(400);
  await browser.screenshot(join(opt.out, "sim-console.png"));
  mark("screenshot");
  check(browser.errors.length === 0, `errors in the page: ${browser.errors.join("; ")}`);

  const stopped = sim.stop();

  // A console with an access token and without writes: the login page, then a page that has
  // no editor and no switches.
  const token = "token-of-the-browser-test-0123456789";
  const ro = new Program(opt.sim, ["--tcp", "0", "--web", "127.0.0.1:0"], { TALVEK_WEB_TOKEN: token });
  programs.push(ro);
  const [, roUrl] = await ro.waitOut(/web (http:\/\/\S+)/, "web address");
  await browser.goto(roUrl);
  mark("login page");
  check((await browser.eval("location.pathname")) === "/login", "the login page first");
  await browser.fill('input[name="token"]', "not it");
  await browser.loading(() => browser.click('button[type="submit"]'), "the answer to a wrong token");
  await browser.waitFor(`document.querySelector(".error")?.textContent.includes("not the access token")`, "the wrong token refused");
  await browser.fill('input[name="token"]', token);
  await browser.loading(() => browser.click('button[type="submit"]'), "the answer to the token");
  await browser.waitFor(`location.pathname === "/" && document.getElementById("live").textContent === "live"`, "the console after logging in");
  check(!(await browser.eval("location.href")).includes(token), "the token is in no URL");
  mark("logged in");
  check((await browser.eval(`document.getElementById("mode").textContent`)) === "read only", "read-only badge");
  check(await browser.eval(`!document.querySelector("input.offline-switch, #fault-drop, #offline-station") &&
    !!document.getElementById("faults-text")`), "no switches without writes");
  await browser.click('#grid td.w[data-word="5"]');
  await sleep(200);
  check(await browser.eval(`!document.querySelector("#grid input")`), "no editor without writes");
  mark("login and read-only console");

  // The console started again on its port: the page says its stream is lost, and when the
  // new console refuses the old session the page goes to the login; logged in, it is live.
  const roEnd = await ro.stop();
  check(roEnd.code === 0, `read-only talvek-sim ended with ${JSON.stringify(roEnd)}`);
  await browser.waitFor(`document.getElementById("live").textContent === "disconnected"`, "the badge to show the stream lost");
  const again = new Program(opt.sim, ["--tcp", "0", "--web", `127.0.0.1:${new URL(roUrl).port}`], { TALVEK_WEB_TOKEN: token });
  programs.push(again);
  await again.waitOut(/web (http:\/\/\S+)/, "web address of the console started again");
  await browser.waitFor(`location.pathname === "/login" && document.readyState === "complete"`, "the login page for the old session");
  await browser.fill('input[name="token"]', token);
  await browser.loading(() => browser.click('button[type="submit"]'), "the answer to the token");
  await browser.waitFor(`location.pathname === "/" && document.getElementById("live").textContent === "live"`, "the console after logging in again");
  mark("the console started again: login, live");
  check(browser.errors.length === 0, `errors in the page: ${browser.errors.join("; ")}`);
  const [end, againEnd] = await Promise.all([stopped, again.stop()]);
  check(end.code === 0, `talvek-sim ended with ${JSON.stringify(end)}: ${sim.err}`);
  check(againEnd.code === 0, `talvek-sim started again ended with ${JSON.stringify(againEnd)}`);
  console.log(`sim console: live value, edit (read back ${v.values[0]}), filter, offline switch, login, read only, reconnect to a new session: ok; screenshot ${join(opt.out, "sim-console.png")}`);
});
