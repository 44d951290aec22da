// Long lists: the first paint draws what fits and a margin, the rest comes as the end scrolls
// near or by the list's button, each row once and in order, and filters reach every row.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import * as H from "./harness.mjs";

let browser, home, server;
before(async () => {
  browser = await H.launch();
  home = H.makeHome();
  server = await H.startServer(home);
});
after(async () => {
  await browser?.close();
  server?.close();
  home?.remove();
});

const N = 5000;
// All due tomorrow morning, within ten minutes: one column of the calendar, in id order, whatever
// the hour the test runs at (items due in the next hour cross midnight late in the evening).
const tomorrow = new Date();
tomorrow.setDate(tomorrow.getDate() + 1);
tomorrow.setHours(10, 0, 0, 0);
const items = Array.from({length: N}, (_, i) => ({
  id: i + 1, path: `/home/u/work/file-${i + 1}.bin`, createdAt: "2026-12-01T00:00:00Z",
  expiresAt: new Date(tomorrow.getTime() + i * 100).toISOString(), source: "cli",
}));

async function open(look) {
  const page = await H.open(browser, "about:blank");
  await page.evaluateOnNewDocument(H.fakeScript({answers: {
    Summary: {trackedCount: N}, InitialPage: "", Upcoming: {items, mode: "graveyard"}, Settings: {effectiveLanguage: "en"},
  }}));
  await page.evaluateOnNewDocument((l) => localStorage.setItem("yeld.appearance", l), look);
  await page.goto(`${server.url}/index.html`);
  await page.waitForSelector('[data-id="1"]');
  return page;
}

const ids = (page) => page.$$eval("[data-id]", (els) => els.map((e) => Number(e.dataset.id)));
const inOrder = (list) => list.every((id, i) => id === i + 1);

for (const look of ["calendar", "mica"]) {
  test(`${look}: a list of ${N} draws what fits, grows as it scrolls and by its button, and filters reach every row`, async () => {
    const page = await open(look);
    const first = await ids(page);
    assert.ok(first.length < 200, `${first.length} rows drawn at first`);
    assert.ok(inOrder(first));
    assert.equal(await page.$eval(".more-rows button", (b) => b.textContent), `and ${N - first.length} more`);

    // Scrolling to the end adds rows below the drawn ones, none twice.
    let shown = first.length;
    for (let i = 0; i < 5; i++) {
      await page.evaluate(() => document.querySelector(".more-rows").scrollIntoView());
      await page.waitForFunction((n) => document.querySelectorAll("[data-id]").length > n, {}, shown);
      shown = (await ids(page)).length;
    }
    const scrolled = await ids(page);
    assert.ok(inOrder(scrolled), "rows in order, each once");

    await H.tap(page, ".more-rows button");
    await page.waitForFunction((n) => document.querySelectorAll("[data-id]").length >= n + 300, {}, scrolled.length);
    assert.ok(inOrder(await ids(page)));

    // A row far beyond the drawn ones is found by the filter.
    await page.$eval('input[type="search"]', (e, v) => { e.value = v; e.dispatchEvent(new Event("input")); }, `file-${N}.bin`);
    await page.waitForFunction((n) => {
      const rows = [...document.querySelectorAll("[data-id]")];
      return rows.length === 1 && rows[0].dataset.id === String(n);
    }, {}, N);
    assert.equal(await page.$(".more-rows"), null);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
}
