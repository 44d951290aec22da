// Hostile names: HTML, scripts, bidirectional controls, very long and broken text are shown
// as text, never as markup.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import * as H from "./harness.mjs";

let browser;
before(async () => { browser = await H.launch(); });
after(async () => { await browser?.close(); });

const HOSTILE = [
  `<img src=x onerror="window.__pwned=1">.txt`,
  `<script>window.__pwned=2</script>.txt`,
  `invoice\u202Etxt.exe`,
  `\u2066isolated\u2069 and \u200Fmark.txt`,
];

async function inert(page) {
  return page.evaluate(() => ({
    pwned: window.__pwned !== undefined,
    foreign: document.querySelectorAll(".view img, .view script, .toasts img, .toasts script").length,
    width: document.documentElement.scrollWidth <= window.innerWidth + 1,
  }));
}

test("names from the ledger with markup and controls show as text", async () => {
  const home = H.makeHome();
  for (const n of HOSTILE) home.yeld(["add", home.file(n.replace(/\//g, "_")), "1d", "--note", `<b>${n}</b>`]);
  home.yeld(["bury", home.file(`<svg onload="window.__pwned=3">.log`)]);
  const server = await H.startServer(home);
  try {
    for (const look of ["calendar", "mica"]) {
      const page = await H.openReal(browser, server, {storage: {"yeld.appearance": look}});
      await H.waitText(page, "onerror");
      const text = await page.evaluate(() => document.body.innerText);
      assert.ok(text.includes(`<img src=x onerror="window.__pwned=1">.txt`), text);
      // The right-to-left override is shown as a mark, so the name reads as it is stored.
      assert.ok(text.includes("invoice\u27e8U+202E\u27e9txt.exe"), "bidi control shown");
      assert.ok(!text.includes("\u202E"));
      await H.tap(page, '[data-page="graveyard"]');
      await H.waitText(page, "<svg onload");
      assert.deepEqual(await inert(page), {pwned: false, foreign: 0, width: true});
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  } finally {
    server.close();
    home.remove();
  }
});

test("names of 10,000 characters and broken text keep the page's layout", async () => {
  const long = `/home/u/${"a".repeat(10000)}.bin`;
  const broken = `/home/u/bad-\ud800-\ufffd-\u0000-\u001b[31m.txt`;
  const item = (id, path) => ({id, path, isDir: false, createdAt: new Date(Date.now() - 864e5).toISOString(),
                               expiresAt: new Date(Date.now() + 3600e3 * id).toISOString(), source: "cli", note: path});
  const home = H.makeHome();
  const server = await H.startServer(home);
  try {
  for (const look of ["calendar", "night"]) {
    const page = await H.open(browser, "about:blank");
    await page.evaluateOnNewDocument(H.fakeScript({answers: {
      Summary: {trackedCount: 2}, InitialPage: "", Upcoming: {items: [item(1, long), item(2, broken)], mode: "graveyard"},
      Graveyard: {rows: [{id: 9, status: "buried", burial: {id: 9, path: long, size: 1, buriedAt: new Date().toISOString(), purgeAt: new Date(Date.now() + 864e6).toISOString()}}]},
    }}));
    await page.evaluateOnNewDocument((l) => localStorage.setItem("yeld.appearance", l), look);
    await page.goto(`${server.url}/index.html`);
    await page.waitForSelector('[data-id="1"]');
    const text = await page.evaluate(() => document.body.innerText);
    assert.ok(text.includes("bad-"), "the broken name is shown");
    assert.ok(text.includes("\u27e8U+001B\u27e9"), "escape shown as a mark");
    assert.deepEqual(await inert(page), {pwned: false, foreign: 0, width: true});
    await H.tap(page, '[data-page="graveyard"]');
    await page.waitForSelector('[data-id="9"]');
    assert.deepEqual(await inert(page), {pwned: false, foreign: 0, width: true});
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  } finally {
    server.close();
    home.remove();
  }
});
