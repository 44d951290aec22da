// The settings page's cards: notifications, folder policies with their filters, the suggested
// folders, the shortcut switches and the update card against the real back end; the file-manager
// menu's states, the switches where the system lacks them and an update's hand-over against
// fakes of it.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import * as H from "./harness.mjs";

let browser;
before(async () => { browser = await H.launch(); });
after(async () => { await browser?.close(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (fn, what, ms = 10000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
};

async function withHome(setup, fn) {
  const home = H.makeHome();
  setup(home);
  const server = await H.startServer(home);
  try {
    await fn(home, server);
  } finally {
    server.close();
    home.remove();
  }
}

async function settingsPage(server, opts) {
  const page = await H.openReal(browser, server, opts);
  await H.tap(page, '[data-page="settings"]');
  await H.waitText(page, "Appearance");
  return page;
}

const config = (home) => fs.readFileSync(`${home.config}/config.toml`, "utf8");
const policies = (home) => {
  const out = home.json(["watch", "--list"]);
  return Array.isArray(out) ? out : out.policies || [];
};
const toastText = (page) => page.$$eval(".toast span", (els) => els.map((e) => e.textContent).join("\n"));

test("the notification switches and threshold rewrite config.toml and refuse a bad threshold", async () => {
  await withHome((home) => {
    fs.writeFileSync(`${home.config}/config.toml`, "# mine\n[notifications]\nenabled = true # keep\n");
  }, async (home, server) => {
    const page = await settingsPage(server);
    await H.tap(page, '[data-setting="notif.upcomingDigest"] button');
    await until(() => /upcoming_digest = false/.test(config(home)), "the digest switched off");
    const text = config(home);
    assert.match(text, /^# mine\n\[notifications\]\n/);
    assert.match(text, /enabled = true # keep/);
    assert.match(text, /space_milestone_mb = 500/);
    // The switch reads the file again: it now shows off.
    await page.waitForFunction(() => document.querySelector('[data-setting="notif.upcomingDigest"] button')?.getAttribute("aria-checked") === "false");

    // Filled and saved in one step, so that no redraw comes between.
    const threshold = async (value) => {
      await page.waitForFunction(() => !document.querySelector('[data-act="save-threshold"]')?.disabled);
      await page.evaluate((v) => {
        document.querySelector('.notifications input[type="number"]').value = v;
        document.querySelector('[data-act="save-threshold"]').click();
      }, value);
    };
    for (const bad of ["0", "1048577", "500.5", "-3", "1e3"]) {
      await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
      await threshold(bad);
      await until(async () => (await toastText(page)).includes("whole number of MB"), `the refusal of ${bad}`);
      assert.match(config(home), /space_milestone_mb = 500/, bad);
    }
    await threshold("1048576");
    await until(() => /space_milestone_mb = 1048576/.test(config(home)), "the largest threshold saved");

    // Notifications off: the other switches are disabled, the file says so.
    await H.tap(page, '[data-setting="notif.enabled"] button');
    await until(() => /^enabled = false # keep/m.test(config(home)), "notifications off");
    await page.waitForFunction(() => document.querySelector('[data-setting="notif.attentionAlerts"] button')?.disabled);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

test("a preset, a custom policy, its filters and its removal change the ledger, and its name shows as text", async () => {
  const hostile = "<img src=x onerror=alert(1)>\u202eevil";
  await withHome((home) => {
    fs.mkdirSync(`${home.user}/Downloads`, {recursive: true});
    fs.mkdirSync(`${home.work}/${hostile}`, {recursive: true});
  }, async (home, server) => {
    const page = await settingsPage(server);
    page.on("dialog", (d) => { page.errors.push(`dialog: ${d.message()}`); d.dismiss(); });
    await H.waitText(page, "No folder policies yet");
    await H.tap(page, '[data-preset="downloads"] button.primary');
    await until(() => policies(home).some((p) => p.path === `${home.user}/Downloads` && p.lifespan === "30d" && p.consent === "approved"), "the Downloads preset");
    await page.waitForFunction(() => document.querySelector('[data-preset="downloads"] .chip')?.textContent === "On");

    // A custom folder counted from its last change waits for approval.
    const folder = `${home.work}/${hostile}`;
    await page.waitForSelector('[data-act="add-watch"]');
    await page.evaluate((path) => {
      const set = (sel, v, ev) => { const e = document.querySelector(`.custom-watch ${sel}`); e.value = v; e.dispatchEvent(new Event(ev)); };
      set("input.watch-path", path, "input");
      set("input.amount", "2", "input");
      set("select.unit", "w", "change");
      set("select.age", "modified", "change");
      document.querySelector('[data-act="add-watch"]').click();
    }, folder);
    const mine = await until(() => policies(home).find((p) => p.path === folder), "the custom policy");
    assert.equal(mine.lifespan, "2w");
    assert.equal(mine.age, "modified");
    assert.equal(mine.consent, "pending");
    await page.waitForFunction((id) => document.querySelector(`[data-policy="${id}"]`), {}, String(mine.id));
    const shown = await page.$eval(`[data-policy="${mine.id}"] bdi.name`, (e) => e.textContent);
    assert.ok(shown.includes("<img src=x onerror=alert(1)>"), shown);
    assert.ok(shown.includes("\u27e8U+202E\u27e9"), shown);
    assert.equal(await page.$$eval(".watches img", (els) => els.length), 0);

    // Filters on the approved Downloads policy: narrowing needs no confirmation...
    const dl = policies(home).find((p) => p.path === `${home.user}/Downloads`);
    const edit = async () => {
      await H.tap(page, `[data-policy="${dl.id}"] [data-act="edit-watch"]`);
      await page.waitForSelector(`[data-policy="${dl.id}"].editing`);
    };
    const field = (cls, value) => page.$eval(`[data-policy="${dl.id}"] input.${cls}`, (e, v) => { e.value = v; e.dispatchEvent(new Event("input")); }, value);
    await edit();
    await field("only", "EXE");
    await field("max", "1.5");
    // A refresh drawing the page again while the editor is open keeps what was typed.
    await page.$eval(`[data-policy="${dl.id}"] input.only`, (e) => { e.dataset.old = "1"; });
    await H.tap(page, "button.refresh");
    await page.waitForFunction((id) => {
      const e = document.querySelector(`[data-policy="${id}"] input.only`);
      return e && !e.dataset.old;
    }, {}, dl.id);
    assert.deepEqual(await page.$$eval(`[data-policy="${dl.id}"] input.only, [data-policy="${dl.id}"] input.max`, (els) => els.map((e) => e.value)), ["EXE", "1.5"]);
    await H.tap(page, `[data-policy="${dl.id}"] [data-act="save-watch"]`);
    await until(() => {
      const p = policies(home).find((x) => x.id === dl.id);
      return p && JSON.stringify(p.onlyExts) === '[".exe"]' && p.maxSizeBytes === 1572864;
    }, "the narrowed filters");
    assert.equal(await page.$(".dialog-back"), null);
    // The row drawn again from the refreshed policies is what the next edit judges widening by:
    // the ledger is written before the page has heard back.
    const shows = (text) => page.waitForFunction((id, t) => {
      const row = document.querySelector(`[data-policy="${id}"]`);
      return row && !row.classList.contains("editing") && [...row.querySelectorAll(".chip.filter")].some((c) => c.textContent === t);
    }, {}, dl.id, text);
    await shows("only .exe");

    // ...widening asks first, and a refusal changes nothing.
    await edit();
    await field("only", ".exe .zip");
    await H.tap(page, `[data-policy="${dl.id}"] [data-act="save-watch"]`);
    await page.waitForSelector(".dialog-back");
    await H.clickText(page, ".dialog-actions button", "Cancel");
    await sleep(300);
    assert.deepEqual(policies(home).find((x) => x.id === dl.id).onlyExts, [".exe"]);
    await H.tap(page, `[data-policy="${dl.id}"] [data-act="save-watch"]`);
    await H.confirm(page);
    await until(() => JSON.stringify(policies(home).find((x) => x.id === dl.id).onlyExts) === '[".exe",".zip"]', "the widened filters");
    await shows("only .exe .zip");

    // A bad extension and a minimum above the maximum are refused in the page.
    for (const [cls, value, text] of [["ignore", "a/b", "Not a file extension: a/b"], ["min", "2", "minimum not above the maximum"]]) {
      await edit();
      await field(cls, value);
      await H.tap(page, `[data-policy="${dl.id}"] [data-act="save-watch"]`);
      await until(async () => (await toastText(page)).includes(text), text);
      await H.clickText(page, `[data-policy="${dl.id}"] button`, "Cancel");
    }

    // Removing asks, then the policy is gone.
    await H.tap(page, `[data-policy="${mine.id}"] [data-act="remove-watch"]`);
    await H.confirm(page);
    await until(() => !policies(home).some((p) => p.id === mine.id), "the removal");
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

test("a suggested chat folder is offered as a card and becomes a policy", async () => {
  await withHome((home) => {
    fs.mkdirSync(`${home.user}/Downloads/Telegram Desktop`, {recursive: true});
    fs.writeFileSync(`${home.user}/Downloads/Telegram Desktop/photo.jpg`, "x".repeat(2000));
  }, async (home, server) => {
    const page = await settingsPage(server);
    await H.waitText(page, "Telegram downloads");
    assert.match(await page.$eval(".suggestion", (e) => e.innerText), /1 files, 2 KB/);
    await H.tap(page, '[data-act="enable-suggestion"]');
    const p = await until(() => policies(home).find((x) => x.path.endsWith("/Downloads/Telegram Desktop")), "the suggested policy");
    assert.equal(p.lifespan, "30d");
    assert.equal(p.age, "first-seen");
    assert.equal(p.consent, "approved");
    // Watched now, the card goes.
    await page.waitForFunction(() => !document.querySelector(".suggestion"));
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

test("the update card shows the version and switches automatic checks in config.toml", async () => {
  await withHome(() => {}, async (home, server) => {
    const page = await settingsPage(server);
    await H.waitText(page, "About and updates");
    // The version arrives after the card's title.
    await page.waitForFunction(() => /Version \S+/.test(document.querySelector(".card.update")?.innerText || ""));
    const card = await page.$eval(".card.update", (e) => e.innerText);
    assert.match(card, /Version \S+/);
    assert.match(card, /No check has run yet\./);
    const before = await page.$eval('[data-setting="updateCheck"] button', (e) => e.getAttribute("aria-checked"));
    await H.tap(page, '[data-setting="updateCheck"] button');
    const want = before === "true" ? "false" : "true";
    await until(() => new RegExp(`check = ${want}`).test(config(home)), "the automatic check switched");
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

// The back end beside this build's programs, as installed: the switches write this installation's
// desktop entries, keep one the user edited and take away their own.
test("the shortcut switches write, keep and remove this installation's desktop entries", async () => {
  const home = H.makeHome();
  fs.mkdirSync(`${home.user}/Desktop`, {recursive: true});
  const bin = H.installBeside(home);
  const server = await H.startServer(home, [], {}, {serve: `${bin}/yeld_webui_serve`});
  try {
    const page = await settingsPage(server);
    const startMenu = `${home.user}/.local/share/applications/石冢匣子 Cairnbox.desktop`;
    const desktop = `${home.user}/Desktop/石冢匣子 Cairnbox.desktop`;
    const checked = (key) => page.$eval(`[data-setting="${key}"] [role="switch"]`, (e) => e.getAttribute("aria-checked"));
    const flip = async (key, want) => {
      await H.tap(page, `[data-setting="${key}"] [role="switch"]`);
      await H.confirm(page);
      await until(async () => (await checked(key)) === want, `${key} switched to ${want}`);
    };
    await page.waitForFunction(() => document.querySelector('[data-setting="startMenu"] [role="switch"]')?.getAttribute("aria-checked") === "false");
    assert.equal(await checked("desktopShortcut"), "false");

    await flip("startMenu", "true");
    const entry = fs.readFileSync(startMenu, "utf8");
    assert.ok(entry.includes(`\nExec="${bin}/yeld-gui"\n`), entry);
    await flip("desktopShortcut", "true");
    assert.equal(fs.readFileSync(desktop, "utf8"), entry);

    // An entry the user edited is theirs: switching it off says so and leaves it as it is.
    const edited = `${entry}Icon=mine\n`;
    fs.writeFileSync(desktop, edited);
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    await H.tap(page, '[data-setting="desktopShortcut"] [role="switch"]');
    await until(async () => (await toastText(page)).includes(`Shortcut belongs to another installer or was edited; preserved: ${desktop}`),
      "the refusal to remove the edited entry");
    assert.equal(fs.readFileSync(desktop, "utf8"), edited);

    await flip("startMenu", "false");
    assert.ok(!fs.existsSync(startMenu));
    // The refused plan reaches the page as the test server's 400, which Chromium logs.
    assert.deepEqual(page.errors.filter((e) => !e.includes("status of 400 (Bad Request)")), []);
    await page.close();
  } finally {
    server.close();
    home.remove();
  }
});

// ---- Against fakes: states the test machine cannot have.

const baseSettings = {
  capabilities: {recycle: true, trayVisibility: true, taskbar: true, contextMenu: true, startMenu: true, desktopShortcut: true},
  mode: "graveyard", retentionDays: 7, language: "auto", effectiveLanguage: "en", trayIcon: true, taskbar: true,
  notifications: {enabled: true, upcomingDigest: true, attentionAlerts: true, spaceMilestones: true, spaceMilestoneMb: 500},
};
const plan = {id: "p1", action: "startMenu", changes: [{target: "/apps/cairnbox.desktop", before: "", after: "created"}]};

let fakeHome, fakeServer;
after(() => { fakeServer?.close(); fakeHome?.remove(); });

async function fakePage(answers, {errors = {}, extra = ""} = {}) {
  if (!fakeServer) {
    fakeHome = H.makeHome();
    fakeServer = await H.startServer(fakeHome);
  }
  const page = await H.open(browser, "about:blank");
  await page.evaluateOnNewDocument(H.fakeScript({answers: {Summary: {trackedCount: 0}, InitialPage: "", ...answers}, errors}) + extra);
  await page.goto(`${fakeServer.url}/index.html`, {waitUntil: "load"});
  await H.tap(page, '[data-page="settings"]');
  await page.waitForSelector(".look-card");
  return page;
}

async function closeFake(page) {
  await page.close();
}

test("the file-manager menu shows each state the settings report", async () => {
  const cases = [
    {s: {}, state: "set.menuOff", checked: "false"},
    {s: {contextMenuInstalled: true, contextMenuCurrent: true, contextMenuMode: "classic"}, state: "set.menuOn", checked: "true"},
    {s: {contextMenuInstalled: true, contextMenuCurrent: false, contextMenuMode: "classic"}, state: "set.menuStale", button: "Refresh the menu"},
    {s: {legacyMenuDetected: true}, state: "set.menuLegacyDetected", button: "Upgrade the menu"},
    {s: {contextMenuInstalled: true, contextMenuCurrent: true, contextMenuMode: "win11_top_level", isWindows11: true, developerMode: true}, state: "set.menuWin11Active"},
    {s: {contextMenuInstalled: true, contextMenuCurrent: true, contextMenuMode: "classic", contextMenuFallbackReason: "missing_dll", isWindows11: true, developerMode: true}, state: "set.menuWin11MissingDll"},
    {s: {contextMenuInstalled: true, contextMenuCurrent: true, contextMenuMode: "classic", contextMenuFallbackReason: "developer_mode_off", isWindows11: true}, state: "set.menuWin11ClassicFallback", button: "Open developer settings"},
  ];
  for (const c of cases) {
    const page = await fakePage({Settings: {...baseSettings, ...c.s, contextMenuDetail: "<b>detail</b>"}, PlanContextMenu: plan, ApplyPlan: {applied: ["x"]}, OpenDeveloperSettings: null});
    const got = await page.waitForFunction(() => {
      const el = document.querySelector('[data-setting="contextMenu"]');
      // Until the settings answer, the switch is drawn undecided.
      return el && el.querySelector("[data-menu-state]") && el.querySelector('[role="switch"]').getAttribute("aria-checked") !== "mixed" ? {
        state: el.querySelector("[data-menu-state]").dataset.menuState,
        checked: el.querySelector('[role="switch"]').getAttribute("aria-checked"),
        buttons: [...el.querySelectorAll("button:not([role])")].map((b) => b.textContent),
        detail: el.querySelector(".detail")?.textContent,
      } : null;
    }).then((h) => h.jsonValue());
    assert.equal(got.state, c.state, JSON.stringify(c.s));
    if (c.checked) assert.equal(got.checked, c.checked);
    assert.deepEqual(got.buttons, c.button ? [c.button] : [], c.state);
    assert.equal(got.detail, "<b>detail</b>");
    if (c.button) {
      await H.clickText(page, '[data-setting="contextMenu"] button', c.button);
      if (c.button !== "Open developer settings") await H.confirm(page);
      const method = c.button === "Open developer settings" ? "OpenDeveloperSettings" : "ApplyPlan";
      await until(() => page.evaluate((m) => window.yeld.calls.some(([n]) => n === m), method), method);
      if (method === "ApplyPlan") {
        assert.deepEqual(await page.evaluate(() => window.yeld.calls.find(([n]) => n === "PlanContextMenu")[1]), [true]);
      }
    }
    assert.deepEqual(page.errors, [], c.state);
    await closeFake(page);
  }
});

test("Explorer's report reads line by line, and an upgrade that leaves developer mode off says so", async () => {
  const detail = "classic context menu active (Show more options)\nPASS *\\shell\\Cairnbox.Bury [] Bury now (recoverable)\nWARN Cairnbox.ContextMenu [shell\\01] 1 day";
  const page = await fakePage({Settings: {...baseSettings, legacyMenuDetected: true, contextMenuInstalled: true, contextMenuMode: "classic",
                                          contextMenuFallbackReason: "developer_mode_off", isWindows11: true, developerMode: false, shellExtPresent: true,
                                          contextMenuDetail: detail},
                               PlanContextMenu: plan, ApplyPlan: {applied: ["x"]}});
  const shown = await page.waitForFunction(() => document.querySelector('[data-setting="contextMenu"] .detail')?.innerText).then((h) => h.jsonValue());
  assert.deepEqual(shown.split("\n"), detail.split("\n"));
  await H.clickText(page, '[data-setting="contextMenu"] button', "Upgrade the menu");
  await H.confirm(page);
  await until(async () => (await toastText(page)).includes("Developer mode is still off"), "the developer-mode notice");
  assert.deepEqual(page.errors, []);
  await closeFake(page);
});

test("the desktop switches plan what they show, and stay disabled where the system lacks them", async () => {
  for (const [key, method, field] of [["startMenu", "PlanStartMenu", "startMenu"], ["desktopShortcut", "PlanDesktopShortcut", "desktopShortcut"], ["autostart", "PlanAutostart", "autostart"]]) {
    const page = await fakePage({Settings: {...baseSettings, [field]: true}, [method]: plan, ApplyPlan: {applied: ["/apps/cairnbox.desktop"]}});
    await H.tap(page, `[data-setting="${key}"] button`);
    await H.confirm(page);
    await until(() => page.evaluate(() => window.yeld.calls.some(([n]) => n === "ApplyPlan")), `${method} applied`);
    assert.deepEqual(await page.evaluate((m) => window.yeld.calls.find(([n]) => n === m)[1], method), [false]);
    assert.deepEqual(page.errors, []);
    await closeFake(page);
  }
  const page = await fakePage({Settings: {...baseSettings, capabilities: {...baseSettings.capabilities, startMenu: false, desktopShortcut: false, contextMenu: false}},
                               PlanStartMenu: plan, PlanDesktopShortcut: plan, PlanContextMenu: plan});
  const disabled = await page.$$eval('[data-setting="startMenu"] [role="switch"], [data-setting="desktopShortcut"] [role="switch"], [data-setting="contextMenu"] [role="switch"]',
    (els) => els.map((e) => e.disabled));
  assert.deepEqual(disabled, [true, true, true]);
  await closeFake(page);
});

const newer = {
  current: "2.4.0", latest: "2.5.0", newer: true, channel: "other", canApply: true, enabled: true,
  notes: "## Fixes\n- **Safer** [burials](https://example.invalid/x)\n- `code` <script>alert(1)</script>\n\n---\n\n## 修复\n- 更安全的下葬\n",
  url: "https://example.invalid/releases/2.5.0", published: "2026-12-01T10:00:00Z",
  lastApply: {targetVersion: "2.4.9", version: "2.4.0", success: false, error: "checksum mismatch", logPath: "/tmp/update.log"},
};

test("a newer release shows its notes in the page's language, and applying follows the progress until the window quits", async () => {
  const quitHook = "(() => { window.yeld.quit = () => window.yeld.calls.push(['quit', []]); })();";
  for (const [lang, want, not] of [["en", "Safer burials", "更安全"], ["zh-CN", "更安全的下葬", "Safer"]]) {
    const page = await fakePage({Settings: {...baseSettings, effectiveLanguage: lang}, Update: newer, ApplyUpdate: {targetVersion: "2.5.0"},
                                 UpdateProgress: {phase: "ready"}}, {extra: quitHook});
    const card = await (await page.waitForSelector('.card.update[data-update="newer"]')).evaluate((e) => e.innerText);
    assert.ok(card.includes(want), card);
    assert.ok(!card.includes(not), card);
    assert.ok(!card.includes("https://example.invalid/x"), card);
    if (lang === "en") {
      assert.ok(card.includes("code <script>alert(1)</script>"), card);
      assert.ok(card.includes("The last update to 2.4.9 failed: checksum mismatch"), card);
      assert.equal(await page.$$eval(".update .notes strong", (els) => els.map((e) => e.textContent).join("|")), "Fixes");
      await H.tap(page, '[data-act="apply-update"]');
      await H.confirm(page);
      await until(() => page.evaluate(() => window.yeld.calls.some(([n]) => n === "quit")), "the window to quit");
      assert.deepEqual(await page.evaluate(() => window.yeld.calls.map(([n]) => n).filter((n) => ["ApplyUpdate", "UpdateProgress", "quit"].includes(n))),
        ["ApplyUpdate", "UpdateProgress", "quit"]);
    }
    assert.deepEqual(page.errors, []);
    await closeFake(page);
  }

  // Progress that cannot be read six times in a row ends the wait with its error; the window stays.
  const page = await fakePage({Settings: baseSettings, Update: {...newer, channel: "script", command: "curl … | sh"}, ApplyUpdate: {targetVersion: "2.5.0"}},
                              {errors: {UpdateProgress: "progress unreadable"}, extra: quitHook});
  await H.waitText(page, "Or run in a terminal:");
  await H.tap(page, '[data-act="apply-update"]');
  await H.confirm(page);
  await until(async () => (await toastText(page)).includes("The update did not start: progress unreadable"), "the progress error", 15000);
  const calls = await page.evaluate(() => window.yeld.calls.map(([n]) => n));
  assert.equal(calls.filter((n) => n === "UpdateProgress").length, 6);
  assert.ok(!calls.includes("quit"));
  await page.waitForFunction(() => !document.querySelector('[data-act="apply-update"]').disabled);
  assert.deepEqual(page.errors, []);
  await closeFake(page);
});

test("every language has the settings cards' texts", async () => {
  const answers = {
    Settings: {...baseSettings, lifetime: {buried: 3, buriedBytes: 3000, purgedBytes: 1000, resurrected: 1}, contextMenuInstalled: true, contextMenuMode: "classic",
               downloads: "/home/u/Downloads", desktop: "/home/u/Desktop"},
    Watches: {policies: [{id: 1, path: "/home/u/Downloads", lifespan: "30d", age: "first-seen", consent: "approved", ignoreExts: [".pdf"], maxSizeBytes: 5e8},
                         {id: 2, path: "/home/u/xwechat_files/a/msg/file", lifespan: "2w", age: "modified", consent: "pending"}]},
    SuggestedFolders: {folders: [{id: "wechat", appKey: "wechat", path: "/home/u/WeChat", recommendedDays: 30, fileCount: 2, totalBytes: 10},
                                 {id: "tg", appKey: "telegram", path: "/home/u/tg", fileCount: 0}]},
    Update: {...newer, channel: "script", command: "sh install.sh", canApply: false, applyBlocked: "write", lastApply: undefined},
    SetWatch: {}, SetWatchApproved: {}, UpdateWatch: {}, UpdateWatchFilters: {}, RemoveWatch: {}, UpdateNotifications: {},
    PlanUpdateCheck: plan, CheckUpdate: newer, PickFolder: "",
  };
  for (const lang of ["en", "ja", "zh-CN", "zh-TW"]) {
    const page = await fakePage({...answers, Settings: {...answers.Settings, effectiveLanguage: lang}});
    await page.waitForSelector(".suggestion");
    await H.tap(page, '[data-policy="1"] [data-act="edit-watch"]');
    await page.waitForSelector('[data-policy="1"].editing');
    const text = await page.evaluate(() => document.body.innerText);
    assert.ok(!text.includes("\u27e6"), `${lang}: a text is missing: ${text.match(/\u27e6[^\u27e7]*\u27e7/g)}`);
    assert.deepEqual(page.errors, [], lang);
    await closeFake(page);
  }
});

test("the update chip shows on every page but the settings until its version is skipped", async () => {
  const open = async (latest, storage = {}) => {
    if (!fakeServer) {
      fakeHome = H.makeHome();
      fakeServer = await H.startServer(fakeHome);
    }
    const page = await H.open(browser, "about:blank", {storage});
    await page.evaluateOnNewDocument(H.fakeScript({answers: {Summary: {trackedCount: 0}, InitialPage: "", Upcoming: {items: []},
      Settings: baseSettings, Update: {...newer, latest, lastApply: undefined}}}));
    await page.goto(`${fakeServer.url}/index.html`, {waitUntil: "load"});
    return page;
  };
  const page = await open("2.5.0");
  await page.waitForSelector('.chip-bar.update[data-update="2.5.0"]');
  await H.waitText(page, "Cairnbox 2.5.0 is available");
  await H.clickText(page, ".chip-bar.update button", "See the update");
  await page.waitForSelector('.card.update[data-update="newer"]');
  assert.equal(await page.$(".chip-bar.update"), null);
  await H.tap(page, '[data-page="logs"]');
  await page.waitForSelector(".chip-bar.update");
  await H.clickText(page, ".chip-bar.update button", "Skip this version");
  await page.waitForFunction(() => !document.querySelector(".chip-bar.update"));
  assert.equal(await page.evaluate(() => localStorage.getItem("yeld.skipUpdate")), "2.5.0");
  // The skipped release still shows in the settings.
  await H.tap(page, '[data-page="settings"]');
  await page.waitForSelector('.card.update[data-update="newer"]');
  assert.deepEqual(page.errors, []);
  await page.close();

  // A later release than the skipped one is announced again.
  const later = await open("2.6.0", {"yeld.skipUpdate": "2.5.0"});
  await later.waitForSelector('.chip-bar.update[data-update="2.6.0"]');
  assert.deepEqual(later.errors, []);
  await later.close();
});
