// Each look renders every page, and each language shows every text, with no console error.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import * as H from "./harness.mjs";

let browser, home, server;
before(async () => {
  browser = await H.launch();
  home = H.makeHome();
  home.yeld(["add", home.file("report.txt"), "2h"]);
  home.yeld(["add", home.file("archive.tar"), "3d"]);
  home.yeld(["add", home.file("far.iso"), "30d"]);
  home.yeld(["bury", home.file("old.log")]);
  server = await H.startServer(home);
});
after(async () => { await browser?.close(); server?.close(); home?.remove(); });

const LOOKS = ["calendar", "palette", "tunnel", "vigil", "notice", "horizon", "mica", "night"];
const pagesOf = (look) => look === "horizon" ? ["horizon", "decisions", "settings", "logs"] : ["upcoming", "graveyard", "decisions", "settings", "logs"];

test("each look renders each of its pages", async () => {
  for (const look of LOOKS) {
    const page = await H.openReal(browser, server, {storage: {"yeld.appearance": look}});
    await page.waitForFunction((l) => document.documentElement.dataset.look === l, {}, look);
    for (const p of pagesOf(look)) {
      await H.tap(page, `[data-page="${p}"]`);
      await page.waitForSelector(`[data-page="${p}"][aria-current="page"]`);
      await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
      const text = await page.evaluate(() => document.body.innerText);
      if (p === "upcoming" || p === "horizon") assert.ok(text.includes("report.txt"), `${look}/${p}`);
      if (p === "graveyard") assert.ok(text.includes("old.log"), `${look}/${p}`);
      assert.ok(!(await page.$(".crash")), `${look}/${p} crashed`);
      if (p === pagesOf(look)[0] && look !== "calendar") await H.shot(page, `look-${look}`);
    }
    const dark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
    assert.equal(dark, ["tunnel", "vigil", "night"].includes(look));
    assert.deepEqual(page.errors, [], look);
    await page.close();
  }
});

test("picking a look in the settings stores it, and an unknown stored look starts calendar", async () => {
  const page = await H.openReal(browser, server, {storage: {"yeld.appearance": "no-such-look"}});
  await page.waitForFunction(() => document.documentElement.dataset.look === "calendar");
  await H.tap(page, '[data-page="settings"]');
  await page.waitForSelector('[data-look="night"]');
  await H.tap(page, '[data-look="night"]');
  await page.waitForFunction(() => document.documentElement.dataset.look === "night");
  assert.equal(await page.evaluate(() => localStorage.getItem("yeld.appearance")), "night");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.look === "night");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("each language shows every text of every page", async () => {
  for (const [lang, brand] of [["en", "Cairnbox"], ["ja", "石塚匣子"], ["zh-CN", "石冢匣子"], ["zh-TW", "石塚匣子"]]) {
    const own = await H.startServer(home, [], {YELD_LANG: lang});
    const page = await H.openReal(browser, own, {storage: {"yeld.language": lang}});
    await page.waitForFunction((l) => document.documentElement.lang === l, {}, lang);
    assert.equal(await page.title(), brand);
    for (const p of pagesOf("calendar")) {
      await H.tap(page, `[data-page="${p}"]`);
      await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
      const text = await page.evaluate(() => document.body.innerText);
      assert.ok(!text.includes("\u27e6"), `${lang}/${p}: a text is missing`);
    }
    if (lang === "zh-CN") await H.shot(page, "settings-zh-CN");
    assert.deepEqual(page.errors, [], lang);
    await page.close();
    own.close();
  }
});

test("the four tables of the catalogue hold the same ids", async () => {
  const page = await H.openReal(browser, server);
  const counts = await page.evaluate(async () => {
    const m = await import("/i18n.js");
    const rows = m.rowsOf();
    const bad = Object.entries(rows).filter(([, r]) => r.length !== 4 || r.some((v) => typeof v !== "string" || !v));
    return {ids: Object.keys(rows).length, bad: bad.map(([id]) => id),
            tables: m.LANGS.map((l) => Object.keys(m.table(l)).length)};
  });
  assert.deepEqual(counts.bad, []);
  assert.deepEqual(counts.tables, [counts.ids, counts.ids, counts.ids, counts.ids]);
  await page.close();
});

test("the language follows the back end, then the stored one, then the browser's", async () => {
  const cases = [
    {settings: {effectiveLanguage: "zh_Hant_TW"}, stored: "en", want: "zh-TW"},
    {settings: {effectiveLanguage: "klingon"}, stored: "ja", want: "ja"},
    {settingsError: "config.toml: broken", stored: "zh-TW", want: "zh-TW"},
    {settings: {effectiveLanguage: "zh-SG"}, stored: null, want: "zh-CN"},
  ];
  for (const c of cases) {
    const page = await H.open(browser, "about:blank");
    const answers = {Summary: {trackedCount: 0}, InitialPage: "", Upcoming: {items: []}};
    if (c.settings) answers.Settings = c.settings;
    await page.evaluateOnNewDocument(H.fakeScript({answers, errors: c.settingsError ? {Settings: c.settingsError} : {}}));
    if (c.stored) await page.evaluateOnNewDocument((l) => localStorage.setItem("yeld.language", l), c.stored);
    await page.goto(`${server.url}/index.html`);
    // The page's own markup names a language before the script has chosen one, and the stored
    // choice is written as it is taken: both have to name the wanted one.
    await page.waitForFunction((l) => document.documentElement.lang === l && localStorage.getItem("yeld.language") === l,
      {timeout: 5000}, c.want);
    await page.close();
  }
});
