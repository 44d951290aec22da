// What opens over any page of any look: the notices bar, the drop-in for files dragged in or
// picked, the space checkup and the health banner. Each appears only where the back end binds
// the methods it needs.
import {h, replace, name, bytes, errText, baseName, dirName} from "./dom.js";
import {applyPlan, undoBurial} from "./pages.js";
import {openSuggestions, suggestedAge, compareKey} from "./settings.js";

// Paths trimmed, empty ones dropped, duplicates removed (the first spelling kept). Names differ
// by case only where the file system ignores case, as Windows does; on Linux they are two files.
const FOLD_CASE = /windows/i.test(navigator.userAgent);

export function dedupePaths(paths, foldCase = FOLD_CASE) {
  const seen = new Set();
  const out = [];
  for (const raw of paths || []) {
    const p = String(raw ?? "").trim();
    if (!p) continue;
    const key = foldCase ? p.toLowerCase() : p;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(p);
  }
  return out;
}

export function overlays(app) {
  let dropOpen = false;
  let health = null;
  let healthSeq = 0;
  const radar = {open: false, seq: 0};
  let monthly = null;
  const dismissedMonths = new Set();

  function readMonthly() {
    if (!app.has("LatestMonthlyReview")) return;
    app.call("LatestMonthlyReview").then((m) => { monthly = m; app.draw(); }, () => {});
  }

  function monthlyBanner() {
    if (!monthly?.shouldShowBanner || dismissedMonths.has(monthly.bannerMonthKey)) return null;
    return h("div", {class: "chip-bar monthly", dataset: {month: monthly.bannerMonthKey || ""}},
      h("span", null, app.t("monthly.bannerTitle")),
      h("button", {class: "primary", onclick: () => openMonthly()}, app.t("monthly.openBtn")),
      app.has("DismissMonthlyBanner") ? h("button", {class: "link", onclick: () => {
        const key = monthly.bannerMonthKey;
        dismissedMonths.add(key);
        app.draw();
        app.call("DismissMonthlyBanner", key).catch((e) => app.toast(errText(e), {error: true}));
      }}, app.t("monthly.bannerDismiss")) : null);
  }

  // ---- The onboarding tour: shown when the bound Onboarding object says so.
  async function checkOnboarding(force = false) {
    const ob = app.onboardingAPI;
    if (!ob?.Status) return;
    let st;
    try { st = await ob.Status(); } catch (e) { if (force) app.toast(errText(e), {error: true}); return; }
    if (!(st?.shouldShow || force) || radar.open || document.querySelector(".dialog.onboarding")) return;
    const choice = {
      enableAutostart: !!st.defaultAutostart && !st.autostartEnabled,
      enableContextMenu: !!st.contextMenuSupported && !!st.defaultContextMenu && !st.contextMenuInstalled,
      watchDownloads: !!st.downloadsPath && !!st.defaultWatchDownloads && !st.downloadsWatchExists,
      watchDesktop: !!st.desktopPath && !!st.defaultWatchDesktop && !st.desktopWatchExists,
    };
    // The suggested folders not yet watched, each ticked by the user to be watched at the start.
    let suggested = [];
    if (app.has("SuggestedFolders")) {
      try { suggested = openSuggestions((await app.call("SuggestedFolders"))?.folders); } catch { suggested = []; }
    }
    const ticked = new Set();
    const underDownloads = (f) => {
      const root = compareKey(st.downloadsPath);
      const key = compareKey(f.path);
      return !!root && (key === root || key.startsWith(`${root}/`));
    };
    const offered = () => suggested.filter((f) => !(choice.watchDownloads && underDownloads(f)));
    let busyNow = false;
    const body = h("div", {class: "dialog onboarding", role: "dialog", "aria-modal": "true"});
    const box = h("div", {class: "dialog-back"}, body);
    const close = () => box.remove();
    const later = async () => {
      try { await ob.Skip(); } catch (e) { app.toast(errText(e), {error: true}); return; }
      close();
    };
    const start = async (thenRadar) => {
      busyNow = true;
      draw();
      try {
        const r = await ob.Complete({...choice});
        const warnings = [...(r?.warnings || [])];
        const method = app.has("SetWatchApproved") ? "SetWatchApproved" : "SetWatch";
        for (const f of offered().filter((x) => ticked.has(x.path))) {
          try {
            const w = await app.call(method, f.path, `${f.recommendedDays > 0 ? f.recommendedDays : 30}d`, suggestedAge(f));
            if (w?.error) warnings.push(w.error);
          } catch (e) {
            warnings.push(errText(e));
          }
        }
        if (warnings.length) app.toast(warnings.join("; "), {error: true});
        else if (r?.downloadsNeedsApprove || r?.desktopNeedsApprove) app.toast(app.t("onb.doneApproveToast"));
        else app.toast(app.t("onb.doneToast"));
        close();
        app.refresh();
        if (thenRadar) openRadar();
      } catch (e) {
        app.toast(errText(e), {error: true});
        busyNow = false;
        draw();
      }
    };
    const row = (key, title, desc, already, missing) => h("label", {class: "setting"},
      h("div", null, h("strong", null, app.t(title)), h("p", {class: "muted"}, already ? app.t(already) : missing ? app.t(missing) : app.t(desc))),
      h("input", {type: "checkbox", checked: choice[key], disabled: busyNow || !!already || !!missing, name: key,
                  onchange: (e) => { choice[key] = e.target.checked; if (key === "watchDownloads") draw(); }}));
    const suggestions = () => {
      const list = offered();
      if (!list.length) return null;
      return h("details", {class: "suggested", open: ticked.size > 0},
        h("summary", null, app.t("suggest.moreTitle", list.length)), h("p", {class: "muted"}, app.t("suggest.moreHint")),
        list.map((f) => h("label", {class: "setting", dataset: {suggestion: f.id || f.path}},
          h("div", null, h("strong", null, app.t("set.watchAfter", `${f.recommendedDays > 0 ? f.recommendedDays : 30}d`,
            app.t(suggestedAge(f) === "modified" ? "set.age.modified" : "set.age.firstSeen"))),
            h("p", {class: "muted"}, f.fileCount > 0 ? app.t("suggest.stats", f.fileCount, bytes(f.totalBytes)) : app.t("suggest.statsEmpty")),
            name(f.path, "folder")),
          h("input", {type: "checkbox", checked: ticked.has(f.path), disabled: busyNow,
            onchange: (e) => { if (e.target.checked) ticked.add(f.path); else ticked.delete(f.path); }}))));
    };
    const draw = () => replace(body,
      h("span", {class: "chip"}, app.t("onb.badge")),
      h("h3", null, app.t("onb.title")),
      h("p", {class: "muted"}, app.t("onb.subtitle")),
      row("enableAutostart", "onb.autostart.title", "onb.autostart.desc", st.autostartEnabled ? "onb.autostart.already" : null),
      st.contextMenuSupported ? row("enableContextMenu", "onb.menu.optionTitle", "onb.menu.optionDesc", st.contextMenuInstalled ? "onb.menu.ready" : null) : null,
      row("watchDownloads", "onb.downloads.title", "onb.downloads.desc", st.downloadsWatchExists ? "onb.downloads.already" : null, st.downloadsPath ? null : "onb.downloads.missing"),
      row("watchDesktop", "onb.desktop.title", "onb.desktop.desc", st.desktopWatchExists ? "onb.desktop.already" : null, st.desktopPath ? null : "onb.desktop.missing"),
      suggestions(),
      h("div", {class: "dialog-actions"},
        h("button", {disabled: busyNow, onclick: later}, app.t("onb.later")),
        app.has("ScanSpaceRadar") ? h("button", {disabled: busyNow, onclick: () => start(true)}, app.t("radar.onbAction")) : null,
        h("button", {class: "primary", disabled: busyNow, dataset: {act: "onb-start"}, onclick: () => start(false)},
          busyNow ? app.t("onb.starting") : app.t("onb.start"))));
    draw();
    app.layer.appendChild(box);
  }

  async function openMonthly() {
    if (!app.has("LatestMonthlyReview") || busy()) return;
    try {
      (await import("./monthly.js")).openMonthly(app);
    } catch (e) {
      app.toast(errText(e), {error: true});
    }
  }

  const busy = () => dropOpen || radar.open || app.layer.childElementCount > 0;

  function readHealth() {
    if (!app.has("HealthSummary")) return;
    const seq = ++healthSeq;
    app.call("HealthSummary").then((s) => { if (seq === healthSeq) { health = s; app.draw(); } }, () => {});
  }

  // Issues by their id and, for the data folder, its reason.
  const VAULT = {readonly: "readonly", quota_tight: "quota", low_disk_space: "lowSpace", store_error: "store"};
  const order = (i) => i.id === "daemon_stopped" ? 0 : i.id === "vault_warning" && i.severity === "error" ? 1
    : i.id === "tray_stopped" ? 2 : i.id === "missing_watch_dirs" ? 3 : i.id === "autostart_disabled" ? 4
    : i.id === "vault_warning" ? 5 : 6;
  const ISSUE = {daemon_stopped: "daemon", autostart_disabled: "autostart", tray_stopped: "tray", missing_watch_dirs: "watch"};
  const issueTitle = (i) => i.id === "vault_warning" && VAULT[i.reasonCode] ? app.t(`health.issue.vault.${VAULT[i.reasonCode]}Title`)
    : ISSUE[i.id] ? app.t(`health.issue.${ISSUE[i.id]}.title`) : app.t("health.banner.generic");
  const issueText = (i) => {
    if (i.id === "vault_warning") {
      const k = VAULT[i.reasonCode];
      return k === "quota" ? app.t("health.issue.vault.quotaDesc", bytes(i.usedBytes), bytes(i.limitBytes))
        : k === "lowSpace" ? app.t("health.issue.vault.lowSpaceDesc", bytes(i.freeBytes))
        : k ? app.t(`health.issue.vault.${k}Desc`) : "";
    }
    return ISSUE[i.id] ? app.t(`health.issue.${ISSUE[i.id]}.desc`) : "";
  };

  async function repair(actionId, after) {
    const seq = ++healthSeq;
    let r = null;
    try {
      r = await app.call("RepairHealthAction", actionId);
      if (seq === healthSeq && r?.health) health = r.health;
      const err = r?.error || (r && r.repaired === false ? app.t("health.repairFailed") : "");
      const done = actionId === "open_vault_dir" ? app.t("health.toast.openedVault")
        : health?.healthy ? app.t("health.toast.allHealthy") : app.t("health.toast.repaired");
      app.toast(err || done, {error: !!err});
    } catch (e) {
      app.toast(errText(e), {error: true});
      readHealth();
    }
    after?.();
    if (r?.changed) app.refresh(); else app.draw();
  }

  // The details: every issue in the banner's order, each with its repair.
  function openHealth() {
    if (busy() || !health) return;
    let running = "";
    const body = h("div", {class: "dialog health", role: "dialog", "aria-modal": "true"});
    const box = h("div", {class: "dialog-back", onclick: (e) => { if (e.target === box && !running) box.remove(); }}, body);
    const draw = () => {
      const issues = [...(health?.healthy ? [] : health?.issues || [])].sort((a, b) => order(a) - order(b));
      const auto = issues.filter((i) => i.canAutoRepair && i.actionId);
      const btn = (id, label) => h("button", {class: "primary", disabled: !!running || !app.has("RepairHealthAction"),
        onclick: () => { running = id; draw(); repair(id, () => { running = ""; draw(); }); }}, running === id ? app.t("health.btn.fixing") : label);
      replace(body,
        h("div", {class: "page-head"}, h("h3", null, app.t("health.modal.title")),
          h("button", {class: "close", disabled: !!running, "aria-label": app.t("close"), onclick: () => box.remove()}, "\u00d7")),
        auto.length > 1 ? h("div", {class: "toolbar"}, h("span", null, app.t("health.modal.issueCount", issues.length)), btn("repair_all", app.t("health.btn.fixAll"))) : null,
        !issues.length ? h("div", {class: "empty"}, h("h3", null, app.t("health.modal.healthyTitle"))) : null,
        h("ul", {class: "proposals"}, issues.map((i) => h("li", {class: `proposal ${i.severity === "error" ? "error" : "warn"}`, dataset: {issue: i.id}},
          h("div", {class: "head"}, h("span", {class: "chip"}, app.t(i.severity === "error" ? "health.severity.error" : "health.severity.warning")),
            h("strong", null, issueTitle(i))),
          h("p", {class: "muted"}, issueText(i)),
          i.detail ? h("p", {class: "muted detail"}, i.detail) : null,
          (i.missingWatches || []).length ? h("ul", {class: "paths"}, i.missingWatches.map((w) => h("li", null, name(w.path), w.reason ? [" ", h("span", {class: "error-text"}, w.reason)] : null))) : null,
          i.path && i.id === "vault_warning" ? name(i.path, "folder") : null,
          i.canAutoRepair && i.actionId ? btn(i.actionId, i.id === "missing_watch_dirs" ? app.t("health.issue.watch.btnAll") : app.t("health.btn.fixNow"))
            : i.actionId === "open_vault_dir" ? btn(i.actionId, app.t("health.btn.openVault")) : null))),
        h("div", {class: "dialog-actions"}, h("button", {disabled: !!running, onclick: () => { readHealth(); setTimeout(draw, 300); }}, app.t("health.btn.recheck"))));
    };
    draw();
    app.layer.appendChild(box);
  }

  function healthBanner() {
    const issues = health && !health.healthy ? health.issues || [] : [];
    if (!issues.length) return null;
    const sorted = [...issues].sort((a, b) => order(a) - order(b));
    const top = sorted[0];
    const error = issues.some((i) => i.severity === "error");
    const vault = {readonly: "vaultReadonly", quota_tight: "vaultQuota", low_disk_space: "vaultLowSpace", store_error: "vaultStoreError"};
    const key = top.id === "vault_warning" ? vault[top.reasonCode] : {daemon_stopped: "daemonStopped", tray_stopped: "trayStopped",
      missing_watch_dirs: "missingWatchDirs", autostart_disabled: "autostartDisabled"}[top.id];
    const text = key ? app.t(`health.banner.${key}`) : app.t("health.banner.generic");
    const auto = issues.filter((i) => i.canAutoRepair && i.actionId);
    const action = auto.length > 1 ? "repair_all" : auto.length === 1 ? auto[0].actionId : "";
    return h("div", {class: `banner ${error ? "error" : "warn"}`, role: "alert", dataset: {health: top.id}},
      h("span", null, text), issues.length > 1 ? h("span", null, " ", app.t("health.banner.moreCount", issues.length - 1)) : null,
      action && app.has("RepairHealthAction") ? h("button", {onclick: () => repair(action)},
        auto.length > 1 ? app.t("health.btn.fixAll") : app.t("health.btn.fixNow")) : null,
      h("button", {class: "link", onclick: openHealth}, app.t("health.btn.details")));
  }

  function notices() {
    const sum = app.summary || {};
    const chips = [];
    if (sum.paused) {
      chips.push(h("div", {class: "chip-bar paused"}, h("span", null, app.t("pause.banner")),
        app.has("PlanPause") ? h("button", {onclick: () => applyPlan(app, () => app.call("PlanPause", false))}, app.t("pause.resume")) : null));
    }
    if (sum.autoMode && sum.autoMode !== "off" && ["upcoming", "horizon"].includes(app.page)) {
      chips.push(h("div", {class: "chip-bar auto"}, h("span", null, app.t("auto.chipOn", app.t(`dec.mode.${["off", "tiered", "auto", "ask"].includes(sum.autoMode) ? sum.autoMode : "auto"}`))),
        h("button", {class: "link", onclick: () => app.go("settings")}, app.t("page.settings"))));
    }
    if (sum.error) chips.push(h("div", {class: "banner error", role: "alert"}, sum.error));
    const u = update;
    if (u?.newer && u.latest && app.page !== "settings" && app.store.get("yeld.skipUpdate") !== u.latest) {
      chips.push(h("div", {class: "chip-bar update", dataset: {update: u.latest}}, h("span", null, app.t("upd.chip", u.latest)),
        h("button", {class: "link", onclick: () => app.go("settings")}, app.t("upd.bannerView")),
        h("button", {class: "link", onclick: () => { app.store.set("yeld.skipUpdate", u.latest); app.draw(); }}, app.t("upd.bannerSkip"))));
    }
    return chips;
  }

  // The last release check's answer, for the update chip.
  let update = null;
  function readUpdate() {
    if (!app.has("Update")) return;
    app.call("Update").then((u) => { update = u; app.draw(); }, () => {});
  }

  // ---- Drop-in.
  function openDrop(paths) {
    if (!app.has("Add") || busy()) return;
    const list = dedupePaths(paths);
    if (!list.length) return;
    dropOpen = true;
    let preset = "7d";
    let days = 14;
    let note = "";
    let submitting = false;
    const close = () => { dropOpen = false; box.remove(); };
    const presets = [["1d", "drop.preset1d"], ["7d", "drop.preset7d"], ["30d", "drop.preset30d"], ["custom", "drop.presetCustom"]];
    if (app.has("BuryPaths")) presets.push(["bury", "drop.presetBury"]);
    const body = h("div", {class: "dialog drop", role: "dialog", "aria-modal": "true"});
    const box = h("div", {class: "dialog-back"}, body);
    const submit = async () => {
      if (submitting) return;
      if (preset === "custom" && !(Number.isInteger(days) && days >= 1 && days <= 3650)) {
        app.toast(app.t("drop.invalidDays"), {error: true});
        return;
      }
      submitting = true;
      draw();
      try {
        if (preset === "bury") {
          const r = await app.call("BuryPaths", list, note);
          const ids = r.buriedIds || [];
          const skipped = (r.protectedCount || 0) + (r.failedCount || 0);
          app.toast(r.error || app.t("drop.buriedPartialToast", r.buriedCount || ids.length, r.recycledCount || 0, skipped), {
            error: !!r.error, duration: 6000,
            action: ids.length ? {label: app.t("undo"), run: () => undoBurial(app, ids)} : null});
          reportSkipped(r);
        } else {
          const r = await app.call("Add", list, preset === "custom" ? `${days}d` : preset, note);
          const skipped = (r.protectedCount || 0) + (r.failedCount || 0);
          app.toast(r.error || (skipped ? app.t("drop.addedPartialToast", r.addedCount || 0, skipped) : app.t("drop.addedToast", r.addedCount || 0)),
            {error: !!r.error || skipped > 0});
          reportSkipped(r);
        }
        close();
      } catch (e) {
        app.toast(errText(e), {error: true});
        submitting = false;
        draw();
      } finally {
        app.refresh();
      }
    };
    const reportSkipped = (r) => {
      const lines = (r.results || []).filter((x) => x.protected || x.error)
        .map((x) => `${x.ref || x.path}: ${x.protected ? app.t("drop.protectedTag") : ""} ${x.reason || x.error || ""}`);
      if (lines.length) app.notice(lines);
    };
    const draw = () => replace(body,
      h("h3", null, app.t("drop.title", list.length)),
      h("p", {class: "muted"}, app.t("drop.sub")),
      h("ul", {class: "paths"}, list.slice(0, 8).map((p) => h("li", null, name(p)))),
      list.length > 8 ? h("p", {class: "muted"}, app.t("drop.morePaths", list.length - 8)) : null,
      h("div", {class: "segmented", role: "radiogroup"}, presets.map(([v, id]) => h("button", {
        class: preset === v ? "on" : "", role: "radio", "aria-checked": String(preset === v), dataset: {preset: v},
        onclick: () => { preset = v; draw(); }}, app.t(id)))),
      preset === "custom" ? h("label", null, app.t("drop.customDays"), " ",
        h("input", {type: "number", min: 1, max: 3650, value: days, name: "days",
                    oninput: (e) => { days = Number(e.target.value); }})) : null,
      preset === "bury" ? h("p", {class: "muted"}, app.t("drop.buryHint")) : null,
      h("label", null, app.t("drop.noteLabel"), " ", h("input", {type: "text", value: note, name: "note", placeholder: app.t("drop.notePlaceholder"),
        oninput: (e) => { note = e.target.value; }})),
      h("div", {class: "dialog-actions"},
        h("button", {onclick: close, disabled: submitting}, app.t("cancel")),
        h("button", {class: preset === "bury" ? "danger" : "primary", disabled: submitting, dataset: {act: "drop-submit"}, onclick: submit},
          submitting ? app.t("drop.submitting") : preset === "bury" ? app.t("drop.confirmBury") : app.t("drop.confirmAdd"))));
    draw();
    app.layer.appendChild(box);
  }

  // ---- Space checkup.
  function openRadar() {
    if (!app.has("ScanSpaceRadar") || radar.open) return;
    Object.assign(radar, {open: true, includeTemp: false, category: "all", report: null, error: null, selected: new Set(), busyAction: null});
    const body = h("div", {class: "dialog radar", role: "dialog", "aria-modal": "true"});
    const box = h("div", {class: "dialog-back"}, body);
    radar.close = () => {
      if (radar.busyAction) return;
      radar.open = false;
      radar.seq++;
      box.remove();
    };
    const shown = () => (radar.report?.items || []).filter((i) => radar.category === "all" || i.category === radar.category);
    const scan = () => {
      const seq = ++radar.seq;
      radar.scanning = true;
      radar.error = null;
      radar.selected.clear();
      draw();
      app.call("ScanSpaceRadar", {includeTemp: radar.includeTemp}).then((r) => {
        if (seq !== radar.seq || !radar.open) return;
        radar.report = r;
      }, (e) => {
        if (seq !== radar.seq || !radar.open) return;
        radar.report = null;
        radar.error = errText(e) || app.t("radar.scanError");
      }).then(() => { if (seq === radar.seq && radar.open) { radar.scanning = false; draw(); } });
    };
    const act = async (kind) => {
      const paths = shown().filter((i) => radar.selected.has(i.path)).map((i) => i.path);
      if (!paths.length) return;
      radar.busyAction = kind;
      draw();
      try {
        if (kind === "expire") {
          const r = await app.call("Add", paths, "7d", app.t("radar.note"));
          const added = (r.results || []).filter((x) => !x.error && !x.protected).map((x) => x.ref);
          const gone = new Set(added.length ? added : []);
          radar.report.items = radar.report.items.filter((i) => !gone.has(i.path));
          app.toast(added.length === paths.length ? app.t("radar.addedToast", added.length) : app.t("radar.partialToast", added.length, paths.length - added.length),
            {error: !added.length});
        } else {
          const r = await app.call("BuryPaths", paths, app.t("radar.note"));
          const done = new Set((r.results || []).filter((x) => x.action === "buried" || x.action === "recycled").map((x) => x.path || x.ref));
          radar.report.items = radar.report.items.filter((i) => !done.has(i.path));
          const ids = r.buriedIds || [];
          app.toast(app.t("radar.buriedToast", r.buriedCount || ids.length), {
            duration: 6000, action: ids.length ? {label: app.t("undo"), run: () => undoBurial(app, ids)} : null});
        }
        radar.selected.clear();
      } catch (e) {
        app.toast(errText(e), {error: true});
      } finally {
        radar.busyAction = null;
        if (radar.open) draw();
        app.refresh();
      }
    };
    const cats = ["all", "app", "installers", "archives", "large", "screenshots", "temp"];
    const draw = () => {
      const rows = shown();
      const r = radar.report;
      replace(body,
        h("div", {class: "page-head"}, h("h3", null, app.t("radar.title")),
          h("button", {class: "close", onclick: radar.close, disabled: !!radar.busyAction, "aria-label": app.t("close")}, "\u00d7")),
        h("p", {class: "muted"}, app.t("radar.subtitle")),
        h("label", {class: "check"}, h("input", {type: "checkbox", checked: radar.includeTemp, disabled: radar.scanning || !!radar.busyAction,
          onchange: (e) => { radar.includeTemp = e.target.checked; scan(); }}), app.t("radar.includeTemp")),
        h("div", {class: "segmented"}, cats.map((c) => h("button", {class: radar.category === c ? "on" : "", dataset: {cat: c},
          onclick: () => {
            radar.category = c;
            const keep = new Set(shown().map((i) => i.path));
            for (const p of [...radar.selected]) if (!keep.has(p)) radar.selected.delete(p);
            draw();
          }}, app.t(`radar.cat.${c}`), " ", String(c === "all" ? r?.totalCount || 0 : r?.categories?.[c]?.count || 0)))),
        h("p", null, radar.scanning ? app.t("radar.scanning") : r && r.items?.length ? app.t("radar.summary", r.totalCount || 0, bytes(r.totalBytes)) : app.t("radar.summaryClean"),
          r ? h("span", {class: "muted"}, " ", app.t("radar.meta", r.scannedEntries || 0, r.durationMs || 0)) : null,
          r?.truncated ? h("span", {class: "muted"}, " ", app.t("radar.truncated", r.scannedEntries || 0)) : null),
        radar.scanning ? h("div", {class: "loading"}, app.t("radar.scanning"))
          : radar.error ? h("div", {class: "banner error"}, radar.error, " ", h("button", {onclick: scan}, app.t("radar.rescan")))
          : !r?.items?.length ? h("div", {class: "empty"}, h("h3", null, app.t("radar.emptyTitle")), h("p", null, app.t("radar.emptySub")))
          : !rows.length ? h("div", {class: "empty"}, app.t("radar.emptyCategory"))
          : h("ul", {class: "rows"}, rows.map((i) => h("li", {class: "row"},
            h("input", {type: "checkbox", checked: radar.selected.has(i.path), disabled: !!radar.busyAction,
              onchange: () => { if (radar.selected.has(i.path)) radar.selected.delete(i.path); else radar.selected.add(i.path); draw(); }}),
            h("span", {class: `icon ${i.isDir ? "dir" : "file"}`}),
            h("div", {class: "main"}, name(i.name || baseName(i.path)), name(dirName(i.path), "folder")),
            h("span", {class: "chip"}, i.appKey ? app.t(`radar.source.${["wechat", "qq", "captures", "telegram", "feishu"].includes(i.appKey) ? i.appKey : "app"}`) : app.t(`radar.cat.${cats.includes(i.category) ? i.category : "large"}`)),
            h("span", {class: "size"}, bytes(i.size)), h("span", {class: "left"}, app.t("radar.ageDays", i.ageDays || 0))))),
        h("p", {class: "muted"}, app.t("radar.safetyNote")),
        h("div", {class: "dialog-actions"},
          h("button", {onclick: scan, disabled: radar.scanning || !!radar.busyAction}, app.t("radar.rescan")),
          h("button", {class: "primary", disabled: radar.scanning || !!radar.busyAction || !!radar.error || !rows.some((i) => radar.selected.has(i.path)),
            onclick: () => act("expire")}, radar.busyAction === "expire" ? app.t("radar.working") : app.t("radar.actionExpire7d")),
          app.has("BuryPaths") ? h("button", {class: "danger", disabled: radar.scanning || !!radar.busyAction || !!radar.error || !rows.some((i) => radar.selected.has(i.path)),
            onclick: () => act("bury")}, radar.busyAction === "bury" ? app.t("radar.working") : app.t("radar.actionBury")) : null));
    };
    app.layer.appendChild(box);
    scan();
  }

  return {
    start() {
      app.runtime?.onFileDrop?.((paths) => openDrop(paths));
      readHealth();
      setTimeout(readMonthly, 150);
      setTimeout(readUpdate, 200);
      checkOnboarding();
      document.addEventListener("keydown", (e) => {
        if (e.key === "Escape" && radar.open) radar.close();
      });
    },
    refresh: readHealth,
    banners: () => h("div", {class: "notices"}, healthBanner(), notices(), monthlyBanner(),
      app.has("Add") && (app.has("PickFiles") || app.has("PickFolder")) ? h("div", {class: "drop-tools"},
        app.has("PickFiles") ? h("button", {class: "link", onclick: async () => openDrop(await app.call("PickFiles").catch(() => []))}, app.t("drop.addFiles")) : null,
        app.has("PickFolder") ? h("button", {class: "link", onclick: async () => {
          const p = await app.call("PickFolder").catch(() => "");
          if (p) openDrop([p]);
        }}, app.t("drop.addFolder")) : null) : null),
    openDrop,
    openRadar,
    openMonthly,
    openOnboarding: () => checkOnboarding(true),
    closeAll() { if (radar.open) radar.close(); },
  };
}
