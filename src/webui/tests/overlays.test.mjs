// The overlays: the drop-in and the space card against the real back end, and the health banner
// and the space checkup against fakes of the methods the back end does not bind yet.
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

const drop = (page, paths) => page.evaluate((p) => window.yeld.emit("yeld:files-dropped", [p]), paths);

test("the drop-in gives dropped files a lifespan, refuses bad day counts and buries with undo", async () => {
  const home = H.makeHome();
  const a = home.file("a.txt", "a"), b = home.file("B.txt", "b"), c = home.file("c.txt", "c");
  const server = await H.startServer(home);
  try {
    const page = await H.openReal(browser, server);
    await H.waitText(page, "Cairnbox");
    // Duplicates and blanks go; on Linux a name differing only by case is another file.
    await drop(page, [` ${a} `, a, "", b, b.replace("B.txt", "b.txt")]);
    await H.waitText(page, "Give 3 items a lifespan");
    for (const days of ["0", "3651", "2.5"]) {
      await H.tap(page, '[data-preset="custom"]');
      await page.$eval('input[name="days"]', (e, d) => { e.value = d; e.dispatchEvent(new Event("input")); }, days);
      await H.tap(page, '[data-act="drop-submit"]');
      await H.waitText(page, "Enter a whole number of days from 1 to 3650.");
      await page.$$eval(".toast", (ts) => ts.forEach((t) => t.remove()));
    }
    await H.tap(page, '[data-preset="7d"]');
    await page.type('input[name="note"]', "from a drop");
    await H.tap(page, '[data-act="drop-submit"]');
    await H.waitText(page, "2 added, 1 skipped");
    const list = home.json(["list"]);
    assert.deepEqual(list.map((i) => i.path).sort(), [a, b].sort());
    assert.ok(list.every((i) => i.note === "from a drop"));
    const days = (Date.parse(list[0].expiresAt) - Date.now()) / 864e5;
    assert.ok(days > 6.9 && days <= 7, `${days} days`);

    await page.$$eval(".toast, .notice-list", (ts) => ts.forEach((t) => t.remove()));
    await drop(page, [c]);
    await H.tap(page, '[data-preset="bury"]');
    await H.tap(page, '[data-act="drop-submit"]');
    await H.waitText(page, "Buried 1, to the Trash 0, skipped 0");
    assert.ok(!fs.existsSync(c), "buried");
    await H.clickText(page, ".toast button", "Undo");
    await until(() => fs.existsSync(c), "the undo");
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    server.close();
    home.remove();
  }
});

const summary = {trackedCount: 0, graveCount: 0, graveBytes: 0, pendingGraveCount: 0, decisionCount: 0, paused: false, mode: "graveyard"};
const base = {Summary: summary, InitialPage: "", Upcoming: {items: []}, Graveyard: {rows: []}, Proposals: {proposals: [], handled: []}};

test("the health banner leads with the most important issue and offers to repair all", async () => {
  const issue = (id, severity, auto, more = {}) => ({id, severity, canAutoRepair: auto, actionId: auto ? `fix_${id}` : "", ...more});
  const cases = [
    {issues: [issue("autostart_disabled", "warning", true), issue("daemon_stopped", "error", true)],
     text: "The background daemon is not running.", button: "Fix all", cls: "error"},
    {issues: [issue("tray_stopped", "warning", true)], text: "The tray icon is not running.", button: "Fix now", cls: "warn"},
    {issues: [issue("missing_watch_dirs", "warning", false)], text: "Some watched folders are missing.", button: null, cls: "warn"},
    // The data folder's warnings are told apart by their reason, an error one leading the tray's.
    {issues: [issue("tray_stopped", "warning", true), issue("vault_warning", "error", false, {actionId: "open_vault_dir", reasonCode: "readonly"})],
     text: "The data folder cannot be written.", button: "Fix now", cls: "error", details: ["vault_warning", "tray_stopped"]},
    {issues: [issue("vault_warning", "warning", false, {actionId: "open_vault_dir", reasonCode: "quota_tight", usedBytes: 900e6, limitBytes: 1e9})],
     text: "The graveyard is close to its size limit.", button: null, cls: "warn", dialog: "900 MB used of a limit of 1 GB."},
    {issues: [issue("vault_warning", "warning", false, {actionId: "open_vault_dir", reasonCode: "low_disk_space", freeBytes: 1e9})],
     text: "The disk of the data folder is almost full.", button: null, cls: "warn", dialog: "Only 1 GB is free"},
    {issues: [issue("vault_warning", "error", false, {actionId: "open_vault_dir", reasonCode: "store_error", detail: "store.json: <b>bad</b>"})],
     text: "The ledger cannot be read.", button: null, cls: "error", dialog: "store.json: <b>bad</b>"},
  ];
  for (const c of cases) {
    const page = await H.open(browser, "about:blank");
    const server = await H.startServer(H.makeHome());
    await page.evaluateOnNewDocument(H.fakeScript({answers: {...base, HealthSummary: {healthy: false, issues: c.issues},
      RepairHealthAction: {health: {healthy: true, issues: []}}}}));
    await page.goto(`${server.url}/index.html`);
    await H.waitText(page, c.text);
    const banner = await page.$eval(".banner[data-health]", (e) => ({cls: e.className, buttons: [...e.querySelectorAll("button")].map((b) => b.textContent)}));
    assert.ok(banner.cls.includes(c.cls), banner.cls);
    assert.deepEqual(banner.buttons, c.button ? [c.button, "Details"] : ["Details"]);
    if (c.details || c.dialog) {
      await H.clickText(page, ".banner button", "Details");
      await page.waitForSelector(".dialog.health [data-issue]");
      if (c.details) assert.deepEqual(await page.$$eval(".dialog.health [data-issue]", (els) => els.map((e) => e.dataset.issue)), c.details);
      if (c.dialog) await H.waitText(page, c.dialog);
      // The data folder's issue offers to open it.
      await H.clickText(page, ".dialog.health button", "Open the data folder");
      await H.waitText(page, "The data folder was opened");
      assert.deepEqual(await page.evaluate(() => window.yeld.calls.filter(([n]) => n === "RepairHealthAction").map(([, a]) => a)), [["open_vault_dir"]]);
    } else if (c.button === "Fix now") {
      await H.clickText(page, ".banner button", "Details");
      await page.waitForSelector('.dialog.health [data-issue="tray_stopped"]');
      await H.clickText(page, ".dialog.health button", "Fix now");
      await H.waitText(page, "Everything is healthy again");
      await page.waitForFunction(() => !document.querySelector(".banner[data-health]"));
    }
    if (c.button === "Fix all") {
      await H.clickText(page, ".banner button", "Fix all");
      await page.waitForFunction(() => !document.querySelector(".banner[data-health]"));
      const calls = await page.evaluate(() => window.yeld.calls.filter(([n]) => n === "RepairHealthAction").map(([, a]) => a));
      assert.deepEqual(calls, [["repair_all"]]);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
    server.close();
  }
});

const report = {
  items: [
    {path: "/home/u/Downloads/setup.exe", name: "setup.exe", category: "installers", size: 5e7, ageDays: 40, isDir: false},
    {path: "/home/u/Downloads/old.zip", name: "old.zip", category: "archives", size: 2e7, ageDays: 90, isDir: false},
    {path: "/home/u/Downloads/tool.deb", name: "tool.deb", category: "installers", size: 1e7, ageDays: 12, isDir: false},
  ],
  totalCount: 3, totalBytes: 8e7, categories: {installers: {count: 2, bytes: 6e7}, archives: {count: 1, bytes: 2e7}},
  scannedEntries: 500, durationMs: 12, truncated: false,
};

test("the space checkup keeps only the shown selection and drops a scan closed in flight", async () => {
  const server = await H.startServer(H.makeHome());
  const page = await H.open(browser, "about:blank");
  await page.evaluateOnNewDocument(H.fakeScript({answers: {...base, ScanSpaceRadar: report, Add: {results: [], addedCount: 0}}}));
  await page.goto(`${server.url}/index.html`);
  await H.waitText(page, "Cairnbox");
  await page.evaluate(() => window.yeld.emit("yeld:navigate", ["radar"]));
  await H.waitText(page, "setup.exe");
  await H.waitText(page, "3 found, 80 MB");
  const tick = (name) => page.evaluate((n) => [...document.querySelectorAll(".radar .row")].find((r) => r.textContent.includes(n)).querySelector("input").click(), name);
  await tick("setup.exe");
  await tick("old.zip");
  await H.tap(page, '[data-cat="installers"]');
  await H.tap(page, '[data-cat="all"]');
  const ticked = await page.$$eval(".radar .row", (rows) => rows.filter((r) => r.querySelector("input").checked).map((r) => r.querySelector("bdi").textContent));
  assert.deepEqual(ticked, ["setup.exe"]);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector(".radar"));
  assert.deepEqual(page.errors, []);
  await page.close();

  // Closed during a slow scan and opened again: only the new scan's answer shows.
  const slow = await H.open(browser, "about:blank");
  await slow.evaluateOnNewDocument(`${H.fakeScript({answers: {...base, ScanSpaceRadar: report}, delays: {ScanSpaceRadar: 800}})}
    (() => { let n = 0; const scan = window.yeld.API.ScanSpaceRadar; window.yeld.API.ScanSpaceRadar = (...a) => scan(...a).then((r) => {
      n++; if (n === 1) r.items = [{path: "/stale/first.iso", name: "first.iso", category: "large", size: 1, ageDays: 1}]; return r; }); })();`);
  await slow.goto(`${server.url}/index.html`);
  await H.waitText(slow, "Cairnbox");
  await slow.evaluate(() => window.yeld.emit("yeld:navigate", ["radar"]));
  await H.waitText(slow, "Scanning");
  await slow.keyboard.press("Escape");
  await slow.evaluate(() => window.yeld.emit("yeld:navigate", ["radar"]));
  await H.waitText(slow, "setup.exe");
  await new Promise((r) => setTimeout(r, 900));
  assert.ok(!(await slow.evaluate(() => document.body.innerText.includes("first.iso"))));
  assert.deepEqual(slow.errors, []);
  await slow.close();
  server.close();
});

test("a back end that fails or is slow shows each page's read error and loading state", async () => {
  const server = await H.startServer(H.makeHome());
  const page = await H.open(browser, "about:blank");
  await page.evaluateOnNewDocument(H.fakeScript({answers: {...base, Logs: {lines: []}},
    errors: {Upcoming: "store.json: disk on fire", Graveyard: "graveyard.lock is held", Proposals: "proposals unreadable", Logs: "audit.jsonl: permission denied"},
    delays: {Upcoming: 1500}}));
  await page.goto(`${server.url}/index.html`);
  await H.waitText(page, "Loading…");
  await H.waitText(page, "Could not read the expiring items: store.json: disk on fire");
  for (const [p, text] of [["graveyard", "Could not read the graveyard: graveyard.lock is held"],
                           ["decisions", "Could not read the decisions: proposals unreadable"],
                           ["logs", "Could not read the log: audit.jsonl: permission denied"]]) {
    await H.tap(page, `[data-page="${p}"]`);
    await H.waitText(page, text);
  }
  // The page stays usable: another page still opens.
  await H.tap(page, '[data-page="settings"]');
  await H.waitText(page, "Appearance");
  assert.deepEqual(page.errors, []);
  await page.close();
  server.close();
});

test("the space bar's share button shows the ledger's space on a card saved as a PNG or copied as text", async () => {
  const home = H.makeHome();
  const freed = home.file("freed.bin", "x".repeat(3000)), kept = home.file("kept.bin", "y".repeat(2000)), back = home.file("back.txt", "z");
  home.yeld(["bury", freed, kept, back]);
  home.yeld(["purge", freed, "--yes"]);
  home.yeld(["resurrect", back]);
  const server = await H.startServer(home);
  const dir = fs.mkdtempSync(`${H.tmp()}/webui-download-`);
  try {
    const page = await H.openReal(browser, server);
    const cdp = await page.createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", {behavior: "allow", downloadPath: dir});
    await H.tap(page, '[data-page="graveyard"]');
    await H.tap(page, '[data-act="share-space"]');
    await page.waitForSelector(".space-card .share-card svg");
    const texts = await page.$$eval(".space-card svg text", (ts) => ts.map((t) => t.textContent));
    for (const want of ["My space with Cairnbox", "Freed so far", "3 KB", "Recoverable", "2 KB", "Resurrected", "1"]) {
      assert.ok(texts.includes(want), `${want} in ${texts.join("|")}`);
    }
    await H.tap(page, '.space-card [data-act="png"]');
    const file = `${dir}/cairnbox-space-card.png`;
    await until(() => fs.existsSync(file) && fs.statSync(file).size > 100, "the PNG");
    const png = fs.readFileSync(file);
    assert.equal(png.toString("latin1", 1, 4), "PNG");
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1440, 912]);
    await H.tap(page, '.space-card [data-act="copy"]');
    await page.waitForFunction(() => document.querySelector('.space-card [data-act="copy"]').textContent === "Copied");
    // The desktop's clipboard service had the text.
    assert.deepEqual((await server.services()).filter((x) => x.kind === "clipboard"),
      [{kind: "clipboard", text: "Cairnbox has freed 3 KB for me and brought back 1 deleted items."}]);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    server.close();
    home.remove();
    fs.rmSync(dir, {recursive: true, force: true});
  }
});

test("the monthly review folds its categories and saves its card as a PNG of 1440 by 912", async () => {
  const review = {year: 2026, month: 11, monthKey: "2026-13", isEmpty: false, trackedCount: 4, buriedCount: 4,
    purgedCount: 1, sparedCount: 1, resurrectedCount: 1, freedBytes: 5e8, recoverableBytes: 1e8,
    categories: [{key: "wechat", count: 3}, {key: "downloads", count: 1}], prevMonthKey: "2026-10", nextMonthKey: "bad"};
  const state = {review, reminderEnabled: true, bannerMonthKey: "2026-11", shouldShowBanner: true};
  const server = await H.startServer(H.makeHome());
  const dir = fs.mkdtempSync(`${H.tmp()}/webui-download-`);
  const page = await H.open(browser, "about:blank");
  await page.evaluateOnNewDocument(H.fakeScript({answers: {...base, LatestMonthlyReview: state, DismissMonthlyBanner: state,
    MonthlyReview: {...state, review: {...review, month: 10, monthKey: "2026-10", prevMonthKey: ""}}}}));
  const cdp = await page.createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", {behavior: "allow", downloadPath: dir});
  await page.goto(`${server.url}/index.html`);
  await H.waitText(page, "Last month's review is ready.");
  await H.clickText(page, ".chip-bar button", "Monthly review");
  await page.waitForSelector(".share-card svg");
  const bars = await page.$$eval(".share-card svg text", (ts) => ts.map((t) => t.textContent));
  assert.ok(bars.includes("Other") && bars.includes("75%") && bars.includes("Downloads") && bars.includes("25%"), bars.join("|"));
  assert.equal(await page.$eval('[data-act="next"]', (b) => b.disabled), true, "a bad next key is dropped");
  await H.tap(page, '[data-act="png"]');
  const file = `${dir}/cairnbox-monthly-2026-11.png`;
  await until(() => fs.existsSync(file) && fs.statSync(file).size > 100, "the PNG");
  const png = fs.readFileSync(file);
  assert.equal(png.toString("latin1", 1, 4), "PNG");
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1440, 912]);
  await H.tap(page, '[data-act="prev"]');
  await page.waitForFunction(() => document.querySelector(".dialog.monthly .month").textContent === "2026-10");
  await H.tap(page, ".dialog.monthly .close");
  await H.clickText(page, ".chip-bar button", "Not now");
  await page.waitForFunction(() => !document.querySelector(".chip-bar.monthly"));
  const calls = await page.evaluate(() => window.yeld.calls.filter(([n]) => n === "DismissMonthlyBanner" || n === "MonthlyReview").map((c) => c.join(":")));
  assert.deepEqual(calls, ["MonthlyReview:2026,10", "DismissMonthlyBanner:2026-11"]);
  assert.deepEqual(page.errors, []);
  await page.close();
  server.close();
  fs.rmSync(dir, {recursive: true, force: true});
});

test("the onboarding tour sends the chosen switches, and Later skips it", async () => {
  const server = await H.startServer(H.makeHome());
  const status = {shouldShow: true, downloadsPath: "/home/u/Downloads", desktopPath: "", defaultAutostart: true,
    defaultContextMenu: true, defaultWatchDownloads: true, defaultWatchDesktop: false, autostartEnabled: false,
    contextMenuSupported: true, contextMenuInstalled: false};
  for (const [button, expect] of [["Start", "Complete"], ["Later", "Skip"]]) {
    const page = await H.open(browser, "about:blank");
    await page.evaluateOnNewDocument(`${H.fakeScript({answers: base})}
      (() => { const calls = window.yeld.calls; window.yeld.Onboarding = {
        Status: async () => (${JSON.stringify(status)}),
        Complete: async (r) => { calls.push(["Complete", [r]]); return {completed: true, downloadsWatchApplied: true}; },
        Skip: async () => { calls.push(["Skip", []]); return null; }, Reset: async () => null }; })();`);
    await page.goto(`${server.url}/index.html`);
    await H.waitText(page, "Set up Cairnbox in one step");
    assert.equal(await page.$eval('input[name="watchDesktop"]', (e) => e.disabled), true, "no Desktop folder");
    await H.tap(page, 'input[name="enableContextMenu"]');
    await H.clickText(page, ".dialog.onboarding button", button);
    await page.waitForFunction(() => !document.querySelector(".dialog.onboarding"));
    const calls = await page.evaluate(() => window.yeld.calls.filter(([n]) => n === "Complete" || n === "Skip"));
    assert.equal(calls.length, 1);
    assert.equal(calls[0][0], expect);
    if (expect === "Complete") {
      assert.deepEqual(calls[0][1][0], {enableAutostart: true, enableContextMenu: false, watchDownloads: true, watchDesktop: false});
      await H.waitText(page, "All set");
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  server.close();
});

test("the onboarding tour offers the suggested folders outside Downloads and watches the ticked ones after completing", async () => {
  const server = await H.startServer(H.makeHome());
  const status = {shouldShow: true, downloadsPath: "/home/u/Downloads", desktopPath: "", defaultWatchDownloads: true};
  const folders = [
    {id: "telegram", appKey: "telegram", path: "/home/u/Downloads/Telegram Desktop", recommendedDays: 30, recommendedAge: "first-seen", fileCount: 2, totalBytes: 2000},
    {id: "wechat", appKey: "wechat", path: "/home/u/<i>WeChat</i>/msg/file", recommendedDays: 14, fileCount: 0},
    {id: "qq", appKey: "qq", path: "/home/u/QQ", recommendedDays: 30, alreadyWatched: true},
  ];
  const page = await H.open(browser, "about:blank");
  await page.evaluateOnNewDocument(`${H.fakeScript({answers: {...base, SuggestedFolders: {folders}, SetWatchApproved: {policy: {consent: "approved"}}}})}
    (() => { const calls = window.yeld.calls; window.yeld.Onboarding = {
      Status: async () => (${JSON.stringify(status)}),
      Complete: async (r) => { calls.push(["Complete", [r]]); return {completed: true}; },
      Skip: async () => null, Reset: async () => null }; })();`);
  await page.goto(`${server.url}/index.html`);
  await H.waitText(page, "Set up Cairnbox in one step");
  const offered = () => page.$$eval(".dialog.onboarding [data-suggestion]", (els) => els.map((e) => e.dataset.suggestion));
  // Downloads is to be watched: the folder inside it is covered already; the watched one never shows.
  assert.deepEqual(await offered(), ["wechat"]);
  await H.tap(page, 'input[name="watchDownloads"]');
  await page.waitForFunction(() => document.querySelectorAll(".dialog.onboarding [data-suggestion]").length === 2);
  assert.deepEqual(await offered(), ["telegram", "wechat"]);
  assert.equal(await page.$eval('[data-suggestion="wechat"] bdi', (e) => e.textContent), "/home/u/<i>WeChat</i>/msg/file");
  await page.evaluate(() => document.querySelector(".dialog.onboarding details").open = true);
  await H.tap(page, '[data-suggestion="wechat"] input');
  await H.tap(page, '[data-act="onb-start"]');
  await page.waitForFunction(() => !document.querySelector(".dialog.onboarding"));
  const calls = await page.evaluate(() => window.yeld.calls.filter(([n]) => n === "Complete" || n === "SetWatchApproved"));
  assert.deepEqual(calls.map(([n]) => n), ["Complete", "SetWatchApproved"]);
  assert.equal(calls[0][1][0].watchDownloads, false);
  assert.deepEqual(calls[1][1], ["/home/u/<i>WeChat</i>/msg/file", "14d", "modified"]);
  assert.deepEqual(page.errors, []);
  await page.close();
  server.close();
});

test("without a bound back end the page runs on its demo and shows the tour when asked", async () => {
  const server = await H.startServer(H.makeHome());
  const page = await H.open(browser, `${server.url}/index.html?onboarding=1`);
  await H.waitText(page, "Set up Cairnbox in one step");
  await H.clickText(page, ".dialog.onboarding button", "Later");
  for (const [p, text] of [["upcoming", "report-draft.txt"], ["graveyard", "video.mp4"], ["decisions", "checkpoints"], ["settings", "Appearance"], ["logs", "old-notes"]]) {
    await H.tap(page, `[data-page="${p}"]`);
    await H.waitText(page, text);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
  server.close();
});

test("the recovery panel of the decisions page offers what each stuck grave and folder allows", async () => {
  const rec = {
    graves: [
      {id: 7, path: "/home/u/<b>linked</b>", isDir: true, size: 10, status: "purging", kind: "internal_hardlink", hardlinkFiles: 3,
       peerBurialIds: [8], peerPaths: ["/home/u/peer"], canForcePurge: true, canResurrect: false},
      {id: 9, path: "/home/u/stuck.bin", isDir: false, size: 5, status: "pending", kind: "pending", canForcePurge: false, canResurrect: true},
      {id: 11, path: "/home/u/shared", isDir: true, size: 5, status: "purging", kind: "external_hardlink", externalLinks: 2,
       externalSamples: ["/srv/elsewhere"], canForcePurge: false, canResurrect: false},
    ],
    explorerConflicts: [{directory: "/home/u/locked", error: "permission denied", failureCount: 4, hasOwnedLabel: true, canDismiss: true,
                         items: [{id: 3, path: "/home/u/locked/a.txt", name: "a.txt"}]}],
  };
  const page = await H.open(browser, "about:blank");
  const server = await H.startServer(H.makeHome());
  await page.evaluateOnNewDocument(H.fakeScript({answers: {...base, Rules: {rules: []}, RecoveryDiagnostics: rec,
    ForcePurgeInternalHardlink: {}, ResurrectStuckBurial: {}, DismissExplorerConflict: {cancelledIds: [3]}}}));
  await page.goto(`${server.url}/index.html`);
  await H.tap(page, '[data-page="decisions"]');
  await H.waitText(page, "Graves that are stuck");
  const rows = await page.$$eval(".recovery [data-grave], .recovery [data-conflict]", (els) => els.map((e) => [e.dataset.grave || e.dataset.conflict,
    [...e.querySelectorAll("button")].map((b) => b.textContent)]));
  assert.deepEqual(rows, [["7", ["Purge anyway"]], ["9", ["Resurrect"]], ["11", []], ["/home/u/locked", ["Stop tracking them"]]]);
  assert.equal(await page.$eval('[data-grave="7"] bdi.name', (e) => e.textContent), "/home/u/<b>linked</b>");
  assert.match(await page.$eval(".badge", (e) => e.textContent), /4/);
  await H.waitText(page, "3 files are hard-linked with 1 other graves.");
  await H.waitText(page, "/srv/elsewhere");
  for (const [sel, method, arg] of [['[data-act="force-purge"]', "ForcePurgeInternalHardlink", 7], ['[data-act="resurrect-stuck"]', "ResurrectStuckBurial", 9],
                                    ['[data-act="dismiss-conflict"]', "DismissExplorerConflict", "/home/u/locked"]]) {
    await H.tap(page, sel);
    await H.confirm(page);
    await page.waitForFunction((m) => window.yeld.calls.some(([n]) => n === m), {}, method);
    assert.deepEqual(await page.evaluate((m) => window.yeld.calls.find(([n]) => n === m)[1], method), [arg]);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
  server.close();
});
