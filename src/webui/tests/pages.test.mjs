// The pages against the real back end: each loads without console errors, and the filters,
// extend, stop tracking, bury with its undo, resurrect, approve and reject change the ledger.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import * as H from "./harness.mjs";

let browser;
before(async () => { browser = await H.launch(); });
after(async () => { await browser?.close(); });

const until = async (fn, what, ms = 10000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

async function withHome(setup, fn, serverArgs = []) {
  const home = H.makeHome();
  const server = await (setup(home), H.startServer(home, serverArgs));
  try {
    await fn(home, server);
  } finally {
    server.close();
    home.remove();
  }
}

const select = (page, id) => H.tap(page, `[data-id="${id}"]`);

test("every page loads in the default look without console errors", async () => {
  await withHome((home) => {
    home.yeld(["add", home.file("report.txt", "draft"), "1d", "--note", "for the review"]);
    home.yeld(["add", home.file("build/output.bin", "0101"), "5d"]);
    home.yeld(["add", home.file("later.iso", "iso"), "20d"]);
    home.yeld(["bury", home.file("notes/todo.txt", "milk").replace("/todo.txt", ""), home.file("old.log", "x")]);
    fs.mkdirSync(`${home.work}/Downloads`);
    home.yeld(["context-menu", "policy", "--", `${home.work}/Downloads`]);
  }, async (home, server) => {
    const page = await H.openReal(browser, server);
    await H.waitText(page, "report.txt");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await page.title(), "Cairnbox");
    await H.shot(page, "upcoming");
    const expect = {graveyard: "old.log", decisions: "Folder policy", settings: "Appearance", logs: "buried"};
    for (const [p, text] of Object.entries(expect)) {
      await H.tap(page, `[data-page="${p}"]`);
      await H.waitText(page, text);
      await new Promise((r) => setTimeout(r, 300));
      await H.shot(page, p);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

test("the text and source filters narrow the expiring items", async () => {
  await withHome((home) => {
    home.yeld(["add", home.file("alpha.txt"), "1d", "--note", "keep an eye"]);
    home.yeld(["add", home.file("beta.txt"), "1d"]);
  }, async (home, server) => {
    const page = await H.openReal(browser, server);
    await H.waitText(page, "beta.txt");
    const names = () => page.$$eval(".card.item bdi.name", (els) => els.map((e) => e.textContent).sort());
    // The list is drawn again after the input: a loaded machine may take a moment.
    const namesBecome = async (want) => {
      const end = Date.now() + 10000;
      let got = await names();
      while (JSON.stringify(got) !== JSON.stringify(want) && Date.now() < end) {
        await new Promise((r) => setTimeout(r, 50));
        got = await names();
      }
      assert.deepEqual(got, want);
    };
    // Found and filled in one step: a redraw between finding the field and typing into it would
    // leave the keys to a field no longer in the page.
    await page.$eval('input[type="search"]', (e) => { e.value = "EYE"; e.dispatchEvent(new Event("input")); });
    await namesBecome(["alpha.txt"]);
    await page.$eval('input[type="search"]', (e) => { e.value = ""; e.dispatchEvent(new Event("input")); });
    await namesBecome(["alpha.txt", "beta.txt"]);
    await page.select('select[aria-label="Source"]', "auto");
    await namesBecome([]);
    await H.waitText(page, "Nothing matches");
    await page.select('select[aria-label="Source"]', "manual");
    await namesBecome(["alpha.txt", "beta.txt"]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

test("extend and stop tracking change the ledger", async () => {
  await withHome((home) => {
    home.yeld(["add", home.file("one.txt"), "1d"]);
    home.yeld(["add", home.file("two.txt"), "1d"]);
  }, async (home, server) => {
    const before = Object.fromEntries(home.json(["list"]).map((i) => [i.id, Date.parse(i.expiresAt)]));
    const page = await H.openReal(browser, server);
    await select(page, 1);
    await page.select('.toolbar select', "1w");
    await H.tap(page, '[data-act="extend"]');
    await H.waitText(page, "Extend 1 item by 1 week?");
    await H.confirm(page);
    await until(() => {
      const one = home.json(["list"]).find((i) => i.id === 1);
      return Date.parse(one.expiresAt) >= before[1] + 7 * 864e5 - 60e3;
    }, "the extension");
    await H.waitText(page, "Done: 1");

    await select(page, 2);
    await H.tap(page, '[data-act="cancel"]');
    await H.confirm(page);
    await until(() => home.json(["list"]).every((i) => i.id !== 2), "stop tracking");
    assert.ok(fs.existsSync(`${home.work}/two.txt`), "a canceled item stays where it is");
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

test("bury now moves the file to the graveyard and its undo brings it back", async () => {
  await withHome((home) => {
    home.yeld(["add", home.file("draft.txt", "words"), "3d"]);
  }, async (home, server) => {
    const page = await H.openReal(browser, server);
    await select(page, 1);
    await H.tap(page, '[data-act="bury"]');
    await until(() => !fs.existsSync(`${home.work}/draft.txt`), "the burial");
    await H.waitText(page, "Buried 1");
    await H.clickText(page, ".toast button", "Undo");
    await until(() => fs.existsSync(`${home.work}/draft.txt`), "the undo");
    assert.equal(fs.readFileSync(`${home.work}/draft.txt`, "utf8"), "words");
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

test("resurrect brings a grave back and purge removes it for good", async () => {
  await withHome((home) => {
    home.yeld(["bury", home.file("keep.txt", "k"), home.file("drop.txt", "d")]);
  }, async (home, server) => {
    const page = await H.openReal(browser, server, {});
    await H.tap(page, '[data-page="graveyard"]');
    const graves = home.json(["graveyard"]).burials;
    const keep = graves.find((b) => b.path.endsWith("keep.txt")).id;
    const drop = graves.find((b) => b.path.endsWith("drop.txt")).id;
    await select(page, keep);
    await H.tap(page, '[data-act="resurrect"]');
    await H.confirm(page);
    await until(() => fs.existsSync(`${home.work}/keep.txt`), "the resurrection");

    await select(page, drop);
    await H.tap(page, '[data-act="purge"]');
    await H.waitText(page, "cannot be undone");
    await H.confirm(page);
    await until(() => home.json(["graveyard"]).burials.length === 0, "the purge");
    assert.ok(!fs.existsSync(`${home.work}/drop.txt`));
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

test("approving and rejecting proposals decide them in the ledger", async () => {
  await withHome((home) => {
    fs.mkdirSync(`${home.work}/Downloads`);
    fs.mkdirSync(`${home.work}/builds`);
    home.yeld(["context-menu", "policy", "--", `${home.work}/Downloads`]);
    home.yeld(["context-menu", "policy", "--", `${home.work}/builds`]);
  }, async (home, server) => {
    const page = await H.openReal(browser, server);
    await H.tap(page, '[data-page="decisions"]');
    const props = home.json(["proposals"]);
    assert.equal(props.length, 2);
    const byPath = (p) => props.find((x) => x.project.endsWith(p)).id;
    await page.waitForSelector(`[data-id="${byPath("Downloads")}"] [data-act="approve"]`);
    await H.tap(page, `[data-id="${byPath("Downloads")}"] [data-act="approve"]`);
    await H.waitText(page, "Approve this proposal?");
    await H.confirm(page);
    await until(() => home.json(["proposals"]).length === 1, "the approval");
    await page.waitForSelector(`[data-id="${byPath("builds")}"] [data-act="reject"]`);
    await H.tap(page, `[data-id="${byPath("builds")}"] [data-act="reject"]`);
    await H.confirm(page);
    await until(() => home.json(["proposals"]).length === 0, "the rejection");
    const watches = home.json(["watch", "--list"]);
    const list = Array.isArray(watches) ? watches : watches.watches || [];
    const consent = (p) => list.find((w) => w.path.endsWith(p))?.consent;
    assert.ok(!["pending", "declined"].includes(consent("Downloads")), `approved: ${consent("Downloads")}`);
    assert.equal(consent("builds"), "declined");
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

test("the page asked for at start and by a later launch is shown", async () => {
  await withHome(() => {}, async (home, server) => {
    const page = await H.openReal(browser, server);
    await page.waitForSelector('[data-page="settings"][aria-current="page"]');
    const current = () => page.$eval('[aria-current="page"]', (e) => e.dataset.page);
    for (const [value, expected] of [["  Graveyard ", "graveyard"], ["radar", "graveyard"], ["nowhere", "graveyard"], ["DECISIONS", "decisions"]]) {
      await page.evaluate((v) => window.yeld.emit("yeld:navigate", [v]), value);
      await new Promise((r) => setTimeout(r, 150));
      assert.equal(await current(), expected, value);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }, ["--page", "settings"]);
});
