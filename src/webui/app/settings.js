// The cards of the settings page beyond its plain switches: lifetime statistics, the desktop
// entry points and the file-manager menu's state, notifications, folder policies with their
// filters and the suggested folders, and the about-and-updates card.
import {h, name, bytes, errText, time} from "./dom.js";
import {view, applyPlan, readError} from "./pages.js";

// A switch row; `on` undefined shows an unknown state and stays disabled.
export function switchRow(app, {label, desc, on, disabled, onclick, key}) {
  return h("div", {class: "setting", dataset: key ? {setting: key} : undefined},
    h("div", null, h("strong", null, label), desc ? h("p", {class: "muted"}, desc) : null),
    h("button", {class: `switch ${on ? "on" : ""}`, role: "switch", "aria-label": label,
      "aria-checked": on === undefined ? "mixed" : String(!!on), disabled: disabled || on === undefined, onclick},
      on === undefined ? "\u2014" : on ? app.t("auto.on") : app.t("auto.off")));
}

// ---- Lifetime statistics and the three steps of an item's life.

export function lifetimeCard(app, s) {
  const l = s?.lifetime;
  if (!l) return null;
  const days = s.retentionDays || 0;
  return h("section", {class: "card lifetime"},
    h("div", {class: "stats"},
      h("span", null, app.t("space.freed"), " ", h("strong", null, bytes(l.purgedBytes))),
      h("span", null, app.t("space.recoverable"), " ", h("strong", null, bytes(s.graveBytes))),
      h("span", null, app.t("space.rescuedCount", l.resurrected || 0)),
      h("span", null, app.t("life.buriedTotal", l.buried || 0, bytes(l.buriedBytes)))),
    h("ol", {class: "steps"},
      h("li", null, h("strong", null, app.t("life.step1")), " ", app.t("life.step1Text")),
      h("li", null, h("strong", null, app.t("life.step2")), " ", app.t("life.step2Text", days)),
      h("li", null, h("strong", null, app.t("life.step3")), " ", app.t("life.step3Text"))));
}

// ---- Entry points: start menu, desktop shortcut and the file-manager menu.

export function entrySwitches(app, s) {
  const caps = s?.capabilities || {};
  const plan = (method, on) => applyPlan(app, () => app.call(method, on), {ask: true});
  return [
    switchRow(app, {label: app.t("set.startMenu"), desc: app.t("set.startMenuDesc"), on: s?.startMenu, key: "startMenu",
      disabled: !caps.startMenu || !app.has("PlanStartMenu"), onclick: () => plan("PlanStartMenu", !s.startMenu)}),
    switchRow(app, {label: app.t("set.desktop"), desc: app.t("set.desktopDesc"), on: s?.desktopShortcut, key: "desktopShortcut",
      disabled: !caps.desktopShortcut || !app.has("PlanDesktopShortcut"), onclick: () => plan("PlanDesktopShortcut", !s.desktopShortcut)}),
    menuSetting(app, s),
  ];
}

// The menu's state as the settings read it: what to say, its badge, and the action it offers.
export function menuState(s) {
  if (!s) return {text: "set.menuOff"};
  const win11 = s.contextMenuMode === "win11_top_level";
  const classic = s.contextMenuMode === "classic";
  if (s.legacyMenuDetected) return {text: "set.menuLegacyDetected", badge: "set.menuBadgeLegacy", action: "upgrade"};
  if (s.contextMenuInstalled && win11 && s.contextMenuCurrent) return {text: "set.menuWin11Active", badge: "set.menuBadgeWin11"};
  if (s.contextMenuInstalled && s.contextMenuFallbackReason === "missing_dll") {
    return {text: "set.menuWin11MissingDll", badge: "set.menuBadgeClassic", warn: true};
  }
  if (s.isWindows11 && !s.developerMode && (classic || s.contextMenuFallbackReason === "developer_mode_off")) {
    return {text: "set.menuWin11ClassicFallback", badge: "set.menuBadgeClassic", action: "developer"};
  }
  if (s.contextMenuInstalled && !s.contextMenuCurrent) return {text: "set.menuStale", badge: classic ? "set.menuBadgeClassic" : null, action: "refresh"};
  if (s.contextMenuInstalled) return {text: "set.menuOn", badge: classic ? "set.menuBadgeClassic" : null};
  return {text: "set.menuOff"};
}

function menuSetting(app, s) {
  const caps = s?.capabilities || {};
  const st = menuState(s);
  const usable = caps.contextMenu && app.has("PlanContextMenu");
  const refresh = (done) => applyPlan(app, () => app.call("PlanContextMenu", true), {ask: true, after: async () => {
    try {
      const again = await app.call("Settings");
      if (again?.isWindows11 && !again.developerMode && again.contextMenuMode === "classic") app.toast(app.t("set.menuStillDevOff"));
      else app.toast(app.t(done));
    } catch { /* the page reads the settings again anyway */ }
  }});
  return h("div", {class: "setting menu", dataset: {setting: "contextMenu"}},
    h("div", null,
      h("strong", null, app.t("set.menu"), " ", st.badge ? h("span", {class: "chip"}, app.t(st.badge)) : null),
      h("p", {class: "muted"}, app.t("set.menuDesc")),
      h("p", {class: st.warn ? "error-text" : "muted", dataset: {menuState: st.text}}, app.t(st.text)),
      s?.contextMenuDetail ? h("p", {class: "muted detail"}, s.contextMenuDetail) : null,
      st.action === "upgrade" && usable ? h("button", {onclick: () => refresh("set.menuUpgraded")}, app.t("set.menuUpgrade")) : null,
      st.action === "refresh" && usable ? h("button", {onclick: () => refresh("set.menuRefreshed")}, app.t("set.menuRefresh")) : null,
      st.action === "developer" && app.has("OpenDeveloperSettings") ? h("button", {
        onclick: () => app.act(() => app.call("OpenDeveloperSettings"))}, app.t("set.menuOpenDevSettings")) : null),
    h("button", {class: `switch ${s?.contextMenuInstalled ? "on" : ""}`, role: "switch", "aria-label": app.t("set.menu"),
      "aria-checked": s ? String(!!s.contextMenuInstalled) : "mixed", disabled: !s || !usable,
      onclick: () => applyPlan(app, () => app.call("PlanContextMenu", !s.contextMenuInstalled), {ask: true})},
      !s ? "\u2014" : s.contextMenuInstalled ? app.t("auto.on") : app.t("auto.off")));
}

// ---- Notifications, saved at once.

export const MILESTONE_MAX = 1048576;
const NOTIFY_DEFAULTS = {enabled: true, upcomingDigest: true, attentionAlerts: true, spaceMilestones: true, spaceMilestoneMb: 500};

// The threshold typed in whole MB, or null when it is not a whole number from 1 to 1048576.
export function milestoneMb(text) {
  const t = String(text ?? "").trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= MILESTONE_MAX ? n : null;
}

export function notificationsCard(app, s) {
  if (!app.has("UpdateNotifications")) return null;
  const n = {...NOTIFY_DEFAULTS, ...(s?.notifications || {})};
  const save = (next) => app.act(async () => {
    await app.call("UpdateNotifications", next);
    app.toast(app.t("notif.saved"));
  });
  const row = (key, id) => switchRow(app, {label: app.t(`notif.${id}`), desc: app.t(`notif.${id}Desc`), on: s ? n[key] : undefined,
    key: `notif.${key}`, disabled: key !== "enabled" && !n.enabled, onclick: () => save({...n, [key]: !n[key]})});
  return h("section", {class: "card notifications"}, h("h3", null, app.t("notif.title")), h("p", {class: "muted"}, app.t("notif.deck")),
    row("enabled", "enabled"), row("upcomingDigest", "upcoming"), row("attentionAlerts", "attention"), row("spaceMilestones", "milestones"),
    h("div", {class: "setting"}, h("div", null, h("strong", null, app.t("notif.threshold"))),
      h("span", null,
        h("input", {type: "number", min: 1, max: MILESTONE_MAX, step: 1, value: n.spaceMilestoneMb, "aria-label": app.t("notif.threshold"),
          disabled: !s || !n.enabled || !n.spaceMilestones}),
        " ", app.t("notif.thresholdUnit"), " ",
        h("button", {dataset: {act: "save-threshold"}, disabled: !s || !n.enabled || !n.spaceMilestones, onclick: (e) => {
          const mb = milestoneMb(e.target.parentNode.querySelector("input").value);
          if (mb === null) { app.toast(app.t("notif.invalidThreshold", MILESTONE_MAX), {error: true}); return; }
          save({...n, spaceMilestoneMb: mb});
        }}, app.t("notif.saveThreshold")))));
}

// ---- Folder policies.

const PRESETS = [
  {key: "downloads", field: "downloads", days: 30},
  {key: "desktop", field: "desktop", days: 14},
  {key: "screenshots", field: "screenshots", days: 30},
];
export const FILTER_PRESETS = {
  docs: [".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".md", ".txt"],
  installers: [".exe", ".msi", ".dmg", ".pkg", ".deb", ".zip", ".rar", ".7z", ".tar", ".gz"],
};
const MB = 1024 * 1024;
const MAX_BYTES = Number.MAX_SAFE_INTEGER;
const UNITS = [["d", "unit.day"], ["w", "unit.week"], ["h", "unit.hour"], ["m", "unit.minute"]];

// A path in the form folders are compared in: trimmed, "/" for "\", no trailing separators,
// lower-cased.
export function compareKey(path) {
  return String(path ?? "").trim().replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
}

function within(key, root) {
  return !!root && (key === root || key.startsWith(`${root}/`));
}

const CHAT_MARKS = ["wechat files", "xwechat_files", "wxwork", "/filestorage/file", "/msgattach/", "/msg/file"];
export function isChatFolder(path) {
  const p = String(path ?? "").replace(/\\/g, "/").toLowerCase();
  return CHAT_MARKS.some((m) => p.includes(m));
}

// Extensions typed as a list: each lower-cased with its leading "."; the first entry that is
// not an extension is returned as `bad`.
export function parseExts(text) {
  const out = [];
  for (const raw of String(text ?? "").split(/[\s,;]+/)) {
    if (!raw) continue;
    const e = (raw.startsWith(".") ? raw : `.${raw}`).toLowerCase();
    if (!/^\.[a-z0-9][a-z0-9_+-]{0,31}(\.[a-z0-9][a-z0-9_+-]{0,31})?$/.test(e)) return {bad: raw};
    if (!out.includes(e)) out.push(e);
  }
  return {exts: out};
}

// A size in MB (whole or fractional) as bytes; 0 for empty text, null when it is not a size.
export function parseMb(text) {
  const t = String(text ?? "").trim();
  if (!t) return 0;
  if (!/^\d+(\.\d+)?$/.test(t)) return null;
  const b = Math.round(Number(t) * MB);
  return Number.isSafeInteger(b) && b <= MAX_BYTES ? b : null;
}

// Whether going from the old filters to the new lets more files in.
export function widens(old, next) {
  const oi = old.ignoreExts || [], ni = next.ignoreExts || [];
  const oo = old.onlyExts || [], no = next.onlyExts || [];
  if (oi.some((e) => !ni.includes(e))) return true;
  if (oo.length && (!no.length || no.some((e) => !oo.includes(e)))) return true;
  if ((next.minSizeBytes || 0) < (old.minSizeBytes || 0)) return true;
  const om = old.maxSizeBytes || 0, nm = next.maxSizeBytes || 0;
  if (om > 0 && (nm === 0 || nm > om)) return true;
  return false;
}

const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
function filtersOf(p) {
  return {ignoreExts: p.ignoreExts || [], onlyExts: p.onlyExts || [], minSizeBytes: p.minSizeBytes || 0, maxSizeBytes: p.maxSizeBytes || 0};
}
function sameFilters(a, b) {
  return sameList(a.ignoreExts, b.ignoreExts) && sameList(a.onlyExts, b.onlyExts) &&
    a.minSizeBytes === b.minSizeBytes && a.maxSizeBytes === b.maxSizeBytes;
}
const mbText = (b) => (b ? String(Number((b / MB).toFixed(3))) : "");

function splitLifespan(text) {
  const m = /^(\d+)([a-z]+)$/.exec(String(text || ""));
  return m && UNITS.some(([u]) => u === m[2]) ? {amount: m[1], unit: m[2]} : {amount: "14", unit: "d"};
}

// What is typed in a form lives in `form` too, so that a refresh drawing the page again while the
// user is filling it in keeps every field.
const keep = (form, key) => (e) => { form[key] = e.target.value; };

function lifespanInputs(app, form, amount, unit) {
  return [
    h("input", {type: "number", min: 1, step: 1, value: form.amount ?? amount, class: "amount", "aria-label": app.t("set.watchEach"),
      oninput: keep(form, "amount")}),
    h("select", {class: "unit", "aria-label": app.t("set.unitLabel"), onchange: keep(form, "unit")},
      UNITS.map(([u, id]) => h("option", {value: u, selected: u === (form.unit ?? unit)}, app.t(id)))),
  ];
}

function readLifespan(app, box) {
  const amount = box.querySelector(".amount").value.trim();
  if (!/^\d+$/.test(amount) || Number(amount) < 1 || Number(amount) > 100000) {
    app.toast(app.t("drop.invalidDays"), {error: true});
    return null;
  }
  return `${Number(amount)}${box.querySelector(".unit").value}`;
}

function ageSelect(app, form, age) {
  return h("select", {class: "age", "aria-label": app.t("set.ageLabel"), onchange: keep(form, "age")},
    [["first-seen", "set.age.firstSeen"], ["modified", "set.age.modified"]].map(([v, id]) =>
      h("option", {value: v, selected: v === (form.age ?? age)}, app.t(id))));
}

// A new policy: confirmed at once when its age counts from first sight and the approving call is
// bound, else left for approval on the decisions page.
async function addWatch(app, path, lifespan, age, toastId) {
  const approved = age === "first-seen" && app.has("SetWatchApproved");
  const reply = await app.call(approved ? "SetWatchApproved" : "SetWatch", path, lifespan, age);
  if (reply?.error) { app.toast(reply.error, {error: true}); return false; }
  const active = reply?.policy?.consent === "approved";
  app.toast(toastId ? app.t(toastId) : active ? app.t("set.watchAddedActive") : app.t("set.watchAdded"));
  return true;
}

export function watchesCard(app, s) {
  if (!app.has("Watches")) return null;
  const st = app.pageState("settings");
  return view(app, "watches", () => app.call("Watches"), (data, error) => {
    const policies = data?.policies || [];
    const byKey = new Map(policies.map((p) => [compareKey(p.path), p]));
    const canAdd = app.has("SetWatchApproved") || app.has("SetWatch");
    return h("section", {class: "card watches"}, h("h3", null, app.t("set.watches")), h("p", {class: "muted"}, app.t("set.watchesDeck")),
      readError(app, "set.notDone", error),
      h("div", {class: "presets"}, h("h4", null, app.t("set.preset.title")), PRESETS.map((pr) => {
        const path = s?.[pr.field] || "";
        const p = path ? byKey.get(compareKey(path)) : null;
        const state = !path ? "missing" : !p ? "off" : p.consent === "approved" ? "enabled" : "pending";
        return h("div", {class: "setting preset", dataset: {preset: pr.key}},
          h("div", null, h("strong", null, app.t(`set.preset.${pr.key}`)), h("p", {class: "muted"}, app.t(`set.preset.${pr.key}Desc`, pr.days)),
            path ? name(path, "folder") : null),
          state === "off" ? h("button", {class: "primary", disabled: !canAdd, onclick: () => app.act(() =>
            addWatch(app, path, `${pr.days}d`, "first-seen", "set.preset.enabledToast"))}, app.t("set.preset.enable"))
            : h("span", {class: "chip"}, app.t(`set.preset.${state}`)));
      })),
      policies.length ? h("ul", {class: "policies"}, policies.map((p) => st.editing === p.id ? policyEditor(app, st, p) : policyRow(app, st, p)))
        : data ? h("div", {class: "empty"}, h("strong", null, app.t("set.noWatches")), h("p", {class: "muted"}, app.t("set.noWatchesText"))) : null,
      customWatch(app, st, canAdd),
      suggestions(app, policies));
  });
}

function filterBadges(app, p) {
  const out = [];
  const ig = p.ignoreExts || [], only = p.onlyExts || [];
  if (ig.length) out.push(sameList([...ig].sort(), [...FILTER_PRESETS.docs].sort()) ? app.t("filter.badgeIgnoreDocs") : app.t("filter.badgeIgnore", ig.join(" ")));
  if (only.length) out.push(sameList([...only].sort(), [...FILTER_PRESETS.installers].sort()) ? app.t("filter.badgeOnlyInstallers") : app.t("filter.badgeOnly", only.join(" ")));
  if (p.minSizeBytes) out.push(app.t("filter.badgeMinSize", bytes(p.minSizeBytes)));
  if (p.maxSizeBytes) out.push(app.t("filter.badgeMaxSize", bytes(p.maxSizeBytes)));
  return out.map((t) => h("span", {class: "chip filter"}, t));
}

function policyRow(app, st, p) {
  const approved = p.consent === "approved";
  return h("li", {class: "policy", dataset: {policy: p.id}},
    h("div", {class: "head"}, name(p.path),
      h("span", {class: "chip"}, approved ? app.t("set.watchOn") : app.t("set.watchPending"))),
    h("p", {class: "muted"}, app.t("set.watchAfter", p.lifespan, app.t(p.age === "modified" ? "set.age.modified" : "set.age.firstSeen")), " ", filterBadges(app, p)),
    isChatFolder(p.path) ? h("p", {class: "muted hint"}, app.t("filter.dirSkipWeChatHint")) : null,
    h("div", {class: "actions"},
      !approved ? h("button", {class: "link", onclick: () => app.go("decisions")}, app.t("set.watchPendingGo")) : null,
      h("button", {dataset: {act: "edit-watch"}, onclick: () => { st.editing = p.id; st.draft = {id: p.id}; app.draw(); }}, app.t("set.watchEdit")),
      app.has("RemoveWatch") ? h("button", {class: "danger", dataset: {act: "remove-watch"}, onclick: async () => {
        if (!await app.confirm({title: app.t("set.askRemoveWatch"), body: app.t("set.removeWatchBody"), paths: [p.path],
                                danger: true, okText: app.t("set.remove")})) return;
        await app.act(async () => { await app.call("RemoveWatch", p.path); app.toast(app.t("dec.handled")); });
      }}, app.t("set.removeWatch")) : null));
}

function policyEditor(app, st, p) {
  const {amount, unit} = splitLifespan(p.lifespan);
  const old = filtersOf(p);
  const form = st.draft && st.draft.id === p.id ? st.draft : (st.draft = {id: p.id});
  const box = h("li", {class: "policy editing", dataset: {policy: p.id}});
  const field = (cls) => box.querySelector(`.${cls}`);
  const setField = (cls, value) => { field(cls).value = value; form[cls] = value; };
  const setList = (cls, list) => setField(cls, list.join(" "));
  const save = async () => {
    const lifespan = readLifespan(app, box);
    if (!lifespan) return;
    const age = field("age").value;
    const ig = parseExts(field("ignore").value), only = parseExts(field("only").value);
    const bad = ig.bad ?? only.bad;
    if (bad !== undefined) { app.toast(app.t("filter.invalidExt", bad), {error: true}); return; }
    const min = parseMb(field("min").value), max = parseMb(field("max").value);
    if (min === null || max === null || (max > 0 && min > max) || min + max > MAX_BYTES) {
      app.toast(app.t("filter.invalidSizeRange"), {error: true});
      return;
    }
    const next = {ignoreExts: ig.exts, onlyExts: only.exts, minSizeBytes: min, maxSizeBytes: max};
    const timing = lifespan !== p.lifespan || age !== p.age;
    const filters = !sameFilters(old, next);
    if (!timing && !filters) { st.editing = null; st.draft = null; app.toast(app.t("set.already")); app.draw(); return; }
    let widen = false;
    if (filters && p.consent === "approved" && widens(old, next)) {
      if (!await app.confirm({title: app.t("filter.widenTitle"), body: app.t("filter.widenBody"), paths: [p.path],
                              okText: app.t("filter.widenConfirm")})) return;
      widen = true;
    }
    await app.act(async () => {
      const replies = [];
      if (timing && filters && app.has("UpdateWatchWithFilters")) {
        replies.push(await app.call("UpdateWatchWithFilters", p.id, lifespan, age, next, widen));
      } else {
        if (timing) replies.push(app.has("UpdateWatch") ? await app.call("UpdateWatch", p.id, lifespan, age) : await app.call("SetWatch", p.path, lifespan, age));
        if (filters) replies.push(await app.call("UpdateWatchFilters", p.id, next, widen));
      }
      const err = replies.map((r) => r?.error).find(Boolean);
      if (err) { app.toast(err, {error: true}); return; }
      st.editing = null;
      st.draft = null;
      app.toast(filters ? app.t("filter.savedToast") : app.t("set.watchUpdated"));
    });
  };
  box.append(
    h("div", {class: "head"}, name(p.path)),
    h("div", {class: "row"}, h("label", null, app.t("set.watchEach")), lifespanInputs(app, form, amount, unit), ageSelect(app, form, p.age)),
    h("div", {class: "filters-edit"},
      h("div", {class: "segmented", "aria-label": app.t("filter.presetsLabel")},
        h("button", {onclick: () => setList("ignore", FILTER_PRESETS.docs)}, app.t("filter.presetDocs")),
        h("button", {onclick: () => setList("only", FILTER_PRESETS.installers)}, app.t("filter.presetInstallers")),
        h("button", {onclick: () => setField("max", "500")}, app.t("filter.presetSkipLarge")),
        h("button", {onclick: () => { for (const c of ["ignore", "only", "min", "max"]) setField(c, ""); }}, app.t("filter.clearAll"))),
      h("label", null, app.t("filter.ignoreLabel"), h("input", {class: "ignore", value: form.ignore ?? old.ignoreExts.join(" "),
        placeholder: app.t("filter.ignorePlaceholder"), "aria-label": app.t("filter.ignoreLabel"), oninput: keep(form, "ignore")})),
      h("label", null, app.t("filter.onlyLabel"), h("input", {class: "only", value: form.only ?? old.onlyExts.join(" "),
        placeholder: app.t("filter.onlyPlaceholder"), "aria-label": app.t("filter.onlyLabel"), oninput: keep(form, "only")})),
      h("p", {class: "muted"}, app.t("filter.ignoreWinsHint")),
      h("label", null, app.t("filter.minSize"), h("input", {class: "min", inputmode: "decimal", value: form.min ?? mbText(old.minSizeBytes),
        "aria-label": app.t("filter.minSize"), oninput: keep(form, "min")})),
      h("label", null, app.t("filter.maxSize"), h("input", {class: "max", inputmode: "decimal", value: form.max ?? mbText(old.maxSizeBytes),
        "aria-label": app.t("filter.maxSize"), oninput: keep(form, "max")}))),
    h("div", {class: "actions"},
      h("button", {class: "primary", dataset: {act: "save-watch"}, onclick: save}, app.t("set.save")),
      h("button", {onclick: () => { st.editing = null; st.draft = null; app.draw(); }}, app.t("set.watchCancelEdit"))));
  return box;
}

function customWatch(app, st, canAdd) {
  const box = h("div", {class: "custom-watch"});
  const {amount, unit} = splitLifespan("14d");
  const form = st.custom || (st.custom = {});
  const pathInput = h("input", {class: "watch-path", value: st.watchPath || "", placeholder: app.t("set.watchPath"),
    "aria-label": app.t("set.watchPathLabel"), oninput: (e) => { st.watchPath = e.target.value; }});
  box.append(h("h4", null, app.t("set.addWatch")),
    h("div", {class: "row"}, pathInput,
      app.has("PickFolder") ? h("button", {onclick: async () => {
        try {
          const picked = await app.call("PickFolder");
          if (picked) { st.watchPath = picked; pathInput.value = picked; }
        } catch (e) { app.toast(errText(e), {error: true}); }
      }}, app.t("set.pickFolder")) : null),
    h("div", {class: "row"}, h("label", null, app.t("set.watchEach")), lifespanInputs(app, form, amount, unit), ageSelect(app, form, "first-seen")),
    h("p", {class: "muted"}, app.t("set.watchHint")),
    h("button", {class: "primary", disabled: !canAdd, dataset: {act: "add-watch"}, onclick: async () => {
      const path = pathInput.value.trim();
      if (!path) { app.toast(app.t("set.needPath"), {error: true}); return; }
      const lifespan = readLifespan(app, box);
      if (!lifespan) return;
      const age = box.querySelector(".age").value;
      await app.act(async () => {
        if (await addWatch(app, path, lifespan, age)) {
          st.watchPath = "";
          st.custom = {};
        }
      });
    }}, app.t("set.addWatch")));
  return box;
}

// ---- Suggested folders.

// The suggestions worth a card: not watched already, and in the settings not equal to or under a
// policy's folder or one of its aliases.
export function openSuggestions(folders, policies = null) {
  const roots = policies ? policies.flatMap((p) => [p.path, ...(p.aliases || [])]).map(compareKey).filter(Boolean) : [];
  return (folders || []).filter((f) => !f.alreadyWatched && f.path &&
    !roots.some((r) => within(compareKey(f.path), r)));
}

export function suggestedAge(f) {
  if (f.recommendedAge === "modified" || f.recommendedAge === "first-seen") return f.recommendedAge;
  return f.appKey === "wechat" ? "modified" : "first-seen";
}

const APPS = ["wechat", "qq", "captures", "telegram", "feishu"];
export function enableSuggestion(app, f) {
  const st = app.pageState("suggest");
  if (st.busy) return Promise.resolve(false);
  st.busy = f.path;
  const method = app.has("SetWatchApproved") ? "SetWatchApproved" : "SetWatch";
  return app.act(async () => {
    const reply = await app.call(method, f.path, `${f.recommendedDays > 0 ? f.recommendedDays : 30}d`, suggestedAge(f));
    if (reply?.error) { app.toast(reply.error, {error: true}); return false; }
    app.toast(app.t(f.appKey === "wechat" ? "suggest.enabledToastWeChat" : "suggest.enabledToast"));
    return true;
  }).finally(() => { st.busy = null; });
}

export function suggestionCard(app, f) {
  const busy = app.pageState("suggest").busy;
  const appKey = APPS.includes(f.appKey) ? f.appKey : "default";
  const wechat = f.appKey === "wechat";
  return h("li", {class: "card suggestion", dataset: {suggestion: f.id || f.path}},
    h("div", {class: "head"}, h("strong", null, app.t(`suggest.app.${appKey}`)),
      h("span", {class: "muted"}, f.fileCount > 0 ? app.t("suggest.stats", f.fileCount, bytes(f.totalBytes)) : app.t("suggest.statsEmpty"))),
    name(f.path, "folder"),
    h("p", {class: "muted"}, app.t(wechat ? "suggest.safeNoteWeChat" : "suggest.safeNote", f.recommendedDays > 0 ? f.recommendedDays : 30)),
    h("button", {class: "primary", disabled: !!busy, dataset: {act: "enable-suggestion"}, onclick: () => enableSuggestion(app, f)},
      busy === f.path ? app.t("suggest.enabling") : app.t(wechat ? "suggest.enableWeChat" : "suggest.enable")));
}

function suggestions(app, policies) {
  if (!app.has("SuggestedFolders")) return null;
  return view(app, "suggested", () => app.call("SuggestedFolders").catch(() => ({folders: []})), (data) => {
    const list = openSuggestions(data?.folders, policies);
    if (!list.length) return null;
    return h("div", {class: "suggestions"}, h("h4", null, app.t("suggest.title")), h("p", {class: "muted"}, app.t("suggest.deck")),
      h("ul", {class: "cards"}, list.map((f) => suggestionCard(app, f))));
  });
}

// ---- About and updates.

const CHANNELS = ["scoop", "winget", "homebrew", "script", "installer", "appbundle", "other"];
const BLOCKS = ["dev", "platform", "bundle", "files", "write"];

// The part of release notes in the page's language: notes cut at thematic breaks into sections;
// with two or more, Chinese pages take the Chinese ones and other pages the rest.
export function notesFor(notes, lang) {
  const sections = [];
  let cur = [];
  for (const line of String(notes || "").split(/\r?\n/)) {
    if (/^ {0,3}([-*_])([ \t]*\1){2,}[ \t]*$/.test(line)) { sections.push(cur.join("\n")); cur = []; } else cur.push(line);
  }
  sections.push(cur.join("\n"));
  const kept = sections.map((x) => x.trim()).filter(Boolean);
  if (kept.length < 2) return String(notes || "").trim();
  const chinese = (x) => {
    const han = (x.match(/\p{Script=Han}/gu) || []).length;
    const latin = (x.match(/[A-Za-z]/g) || []).length;
    return han > 0 && han > (han + latin) / 10;
  };
  const zh = kept.filter(chinese), other = kept.filter((x) => !chinese(x));
  const want = lang.startsWith("zh") ? (zh.length ? zh : other) : (other.length ? other : zh);
  return want.join("\n\n");
}

// Release notes as plain paragraphs, bullet lists and bold headings; link targets, code marks and
// bold marks are dropped, and nothing in them is markup.
export function notesView(text) {
  const plain = (l) => l.replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1").replace(/`/g, "").replace(/\*\*|__/g, "");
  const out = [];
  let list = null, para = [];
  const flush = () => {
    if (para.length) out.push(h("p", null, para.join(" ")));
    para = [];
  };
  for (const line of String(text || "").split(/\r?\n/)) {
    let m;
    if ((m = /^\s*[-*+][ \t]+(.*)$/.exec(line))) {
      flush();
      if (!list) { list = h("ul", null); out.push(list); }
      list.appendChild(h("li", null, plain(m[1])));
      continue;
    }
    list = null;
    if ((m = /^#{1,6}[ \t]+(.*)$/.exec(line))) { flush(); out.push(h("p", null, h("strong", null, plain(m[1])))); continue; }
    if (!line.trim()) { flush(); continue; }
    para.push(plain(line.trim()));
  }
  flush();
  return h("div", {class: "notes"}, out);
}

export function progressLine(app, p) {
  const phase = p?.phase || "";
  if (phase === "downloading") {
    const pct = p.total > 0 ? Math.max(0, Math.min(100, Math.round((p.done / p.total) * 100))) : null;
    return {text: app.t("upd.phase.downloading", bytes(p.done), p.total > 0 ? bytes(p.total) : "", pct ?? ""), value: pct};
  }
  if (["verifying", "installing", "ready"].includes(phase)) return {text: app.t(`upd.phase.${phase}`), value: 100};
  return {text: app.t("upd.phase.starting"), value: null};
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Follows an update the window started until the updater has what it needs, then quits.
export async function followUpdate(app, onProgress, opts = {}) {
  const every = opts.every ?? 250, limit = opts.limit ?? 720e3;
  const start = Date.now();
  let failures = 0;
  for (;;) {
    let p;
    try {
      p = await app.call("UpdateProgress");
      failures = 0;
    } catch (e) {
      if (++failures > 5) throw e;
      await sleep(every);
      continue;
    }
    onProgress(p);
    if (p?.phase === "failed") throw new Error(p.error || "failed");
    if (["ready", "installing", "done"].includes(p?.phase)) return;
    if (Date.now() - start > limit) throw new Error(app.t("upd.stalled"));
    await sleep(every);
  }
}

function quit(app) {
  if (app.runtime?.quit) app.runtime.quit();
  else window.close();
}

export function updateCard(app) {
  if (!app.has("Update")) return null;
  const st = app.pageState("update");
  return view(app, "update", () => app.call("Update"), (u, error) => {
    const info = u;
    const channel = CHANNELS.includes(info?.channel) ? info.channel : "other";
    const last = info?.lastApply;
    const newer = info?.newer && info?.latest;
    const canButton = newer && info.canApply && app.has("ApplyUpdate");
    const apply = async () => {
      if (!await app.confirm({title: app.t("upd.applyTitle", info.latest), body: app.t("upd.applyBody"), okText: app.t("upd.apply")})) return;
      st.applying = true;
      st.progress = null;
      app.draw();
      try {
        await app.call("ApplyUpdate");
        if (app.has("UpdateProgress")) await followUpdate(app, (p) => { st.progress = p; app.cache.update && app.draw(); });
        quit(app);
      } catch (e) {
        st.applying = false;
        app.toast(app.t("upd.applyFailed", errText(e)), {error: true});
        app.draw();
      }
    };
    const prog = st.applying ? progressLine(app, st.progress) : null;
    return h("section", {class: "card update", dataset: {update: newer ? "newer" : "current"}},
      h("h3", null, app.t("upd.title")),
      error ? h("div", {class: "banner error", role: "alert"}, app.t("upd.failed", error)) : null,
      info ? h("div", {class: "setting"},
        h("div", null, h("strong", null, app.t("upd.version", info.current)), " ", h("span", {class: "chip"}, app.t(`upd.channel.${channel}`))),
        h("button", {disabled: !app.has("CheckUpdate") || !!st.checking, dataset: {act: "check-update"}, onclick: async () => {
          st.checking = true;
          app.draw();
          try {
            app.cache.update = {tick: app.tick, data: await app.call("CheckUpdate"), error: null};
          } catch (e) {
            app.toast(app.t("upd.failed", errText(e)), {error: true});
          }
          st.checking = false;
          app.draw();
        }}, st.checking ? app.t("upd.checking") : app.t("upd.check"))) : null,
      last && last.success && last.version === info?.current ? h("p", {class: "muted"}, app.t("upd.applied", last.version)) : null,
      last && !last.success ? h("div", {class: "banner error", role: "alert"},
        h("p", null, app.t("upd.lastFailed", last.targetVersion || last.version || "", last.error || "")),
        last.logPath ? h("p", null, app.t("upd.lastLog"), " ", name(last.logPath)) : null) : null,
      newer ? h("div", {class: "newer"},
        h("p", null, h("strong", null, app.t("upd.newer", info.latest)), info.published ? [" ", app.t("upd.published", time(info.published))] : null),
        info.notes ? notesView(notesFor(info.notes, app.lang)) : null,
        info.url ? h("button", {class: "link", onclick: () => openURL(app, info.url)}, app.t("upd.open")) : null,
        canButton ? h("button", {class: "primary", disabled: !!st.applying, dataset: {act: "apply-update"}, onclick: apply},
          st.applying ? app.t("upd.applying") : channel === "other" ? app.t("upd.applyManual") : app.t("upd.apply")) : null,
        canButton && channel === "other" ? h("p", {class: "muted"}, app.t("upd.manualNote")) : null,
        prog ? h("div", {class: "progress"}, h("progress", {max: 100, value: prog.value ?? undefined}), h("span", null, prog.text)) : null,
        info.command ? h("div", {class: "command"}, h("p", {class: "muted"}, canButton ? app.t("upd.orTerminal") : app.t("upd.howTo")),
          h("code", null, info.command),
          h("button", {onclick: () => copy(app, info.command)}, app.t("upd.copy"))) : null,
        !info.command && !canButton ? h("p", {class: "muted"},
          BLOCKS.includes(info.applyBlocked) ? app.t(`upd.blocked.${info.applyBlocked}`) : null,
          info.applyDetail ? [" ", info.applyDetail] : null, " ", app.t("upd.howToOther")) : null)
        : info ? h("p", {class: "muted status"},
          info.error ? app.t("upd.failed", info.error) : info.latest ? app.t("upd.latest", info.latest) : app.t("upd.never"),
          info.checkedAt ? [" ", app.t("upd.checkedAt", time(info.checkedAt))] : null) : null,
      info && app.has("PlanUpdateCheck") ? switchRow(app, {label: app.t("upd.auto"), desc: app.t("upd.autoDesc"), on: info.enabled, key: "updateCheck",
        onclick: () => applyPlan(app, () => app.call("PlanUpdateCheck", !info.enabled), {after: async () => {
          app.toast(app.t(info.enabled ? "upd.autoOff" : "upd.autoOn"));
        }})}) : null);
  });
}

async function copy(app, text) {
  try {
    if (app.runtime?.clipboardSetText) await app.runtime.clipboardSetText(text);
    else await navigator.clipboard.writeText(text);
    app.toast(app.t("upd.copied"));
  } catch {
    app.toast(app.t("log.copyFailed"), {error: true});
  }
}

function openURL(app, url) {
  if (!/^https?:\/\//i.test(String(url))) return;
  if (app.runtime?.openURL) app.runtime.openURL(url);
  else window.open(url, "_blank", "noopener,noreferrer");
}
