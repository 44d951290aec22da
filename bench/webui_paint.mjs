// See bench/webui_paint.
import * as H from "../src/webui/tests/harness.mjs";

const N = 100000;
const script = `(() => {
  const now = Date.now();
  // The back end's answer is made before the page starts and costs the page nothing: its times
  // are made once per distinct value.
  const created = new Date(now - 864e5).toISOString();
  const expires = Array.from({length: 240}, (_, h) => new Date(now + h * 3600e3).toISOString());
  const items = [];
  for (let i = 1; i <= ${N}; i++) items.push({id: i, path: "/home/u/work/project-" + (i % 97) + "/file-" + i + ".bin",
    isDir: i % 11 === 0, createdAt: created, expiresAt: expires[i % 240], source: i % 3 ? "cli" : "rule"});
  const reply = {items, mode: "graveyard"};
  const answers = {Summary: {trackedCount: ${N}, graveCount: 0, graveBytes: 0, decisionCount: 0}, InitialPage: "", Upcoming: reply};
  const api = {};
  for (const [k, v] of Object.entries(answers)) api[k] = () => {
    if (k === "Upcoming" && !window.__asked) window.__asked = performance.now();
    return Promise.resolve(v);
  };
  Object.defineProperty(window, "yeld", {value: {API: api, events: {on: () => () => {}}}});
})();`;

const home = H.makeHome();
const server = await H.startServer(home);
const browser = await H.launch();
try {
  for (const look of ["calendar", "mica"]) {
    const runs = [];
    for (let i = 0; i < 5; i++) {
      const page = await browser.newPage();
      await page.evaluateOnNewDocument(script);
      await page.evaluateOnNewDocument((l) => localStorage.setItem("yeld.appearance", l), look);
      await page.goto(`${server.url}/index.html`);
      await page.waitForSelector('[data-id="1"]', {timeout: 30000});
      runs.push(await page.evaluate(() => [performance.now(), performance.now() - window.__asked]));
      await page.close();
    }
    const median = (k) => runs.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
    const total = median(0), own = median(1);
    console.log(`${look}: first paint of ${N} items ${total.toFixed(0)} ms from the start, ${own.toFixed(0)} ms from the ` +
      `items' request (medians of 5; target 1000 ms) ${total < 1000 ? "met" : "NOT met"}`);
  }
} finally {
  await browser.close();
  server.close();
  home.remove();
}
