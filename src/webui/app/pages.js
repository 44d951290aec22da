// The page logic every look shares: what each page reads, offers and calls. Looks draw the
// expiring items and the graveyard in their own way over these functions; the decisions,
// settings and logs pages are drawn here for every look.
import {h, replace, name, bytes, errText, time, baseName, dirName} from "./dom.js";
import {lifetimeCard, entrySwitches, notificationsCard, watchesCard, updateCard, switchRow} from "./settings.js";

export const SPANS = ["2h", "1d", "3d", "1w", "4w"];
const SPAN_MS = {"2h": 2 * 3600e3, "1d": 864e5, "3d": 3 * 864e5, "1w": 7 * 864e5, "4w": 28 * 864e5};
export const ref = (id) => `#${id}`;

// A read shown by a view: the last answer at once (or the loading state), then this refresh's.
// draw(data, error) gives the view's content; the view is redrawn in place by the returned
// element's redraw().
export function view(app, key, load, draw) {
  const el = h("div", {class: "view", dataset: {view: key}});
  const entry = app.cache[key];
  const paint = () => {
    const c = app.cache[key];
    // A field being typed in keeps its focus and caret across the redraw.
    const active = document.activeElement;
    const label = active && el.contains(active) ? active.getAttribute("aria-label") : null;
    const caret = label && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null;
    try {
      replace(el, draw(c ? c.data : undefined, c ? c.error : null, !c || c.tick !== app.tick || !!c.pending));
    } catch (e) {
      console.error(e);
      replace(el, app.crashPanel(e));
    }
    if (label) {
      const again = [...el.querySelectorAll("[aria-label]")].find((x) => x.getAttribute("aria-label") === label);
      if (again) {
        again.focus();
        if (caret) again.setSelectionRange(...caret);
      }
    }
  };
  // A redraw asked for by an element of a view the page has since drawn anew goes to the page.
  el.redraw = () => { if (el.isConnected) paint(); else app.draw(); };
  paint();
  if (!entry || entry.tick !== app.tick) {
    const tick = app.tick;
    if (entry) Object.assign(entry, {tick, pending: true});
    else app.cache[key] = {tick, data: undefined, error: null, pending: true};
    load().then((data) => {
      app.cache[key] = {tick, data, error: null};
    }, (e) => {
      app.cache[key] = {tick, data: app.cache[key]?.data, error: errText(e)};
    }).then(() => { if (el.isConnected) paint(); else app.draw(); });
  }
  return el;
}

// Long lists draw what fits on the screen and a margin below it; the next rows are added in one
// fragment as the list's end scrolls near, or by its button, without drawing the page again, so
// that a ledger of 100,000 items paints at once. Filters and selections still work on every row.
export const PAGE_ROWS = 300;
export const FIRST_ROWS = 40;

let watcher = null;
const growers = new WeakMap();
function nearEnd() {
  if (!watcher && typeof IntersectionObserver === "function") {
    watcher = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.target.isConnected) watcher.unobserve(e.target);
        else if (e.isIntersecting) growers.get(e.target)?.();
      }
    }, {rootMargin: "800px"});
  }
  return watcher;
}

export function capped(app, st, key, list, draw, tag = "li") {
  const limitKey = `limit:${key}`;
  const limit = Math.min(list.length, st[limitKey] || FIRST_ROWS);
  const shown = list.slice(0, limit).map(draw);
  if (list.length > limit) {
    const label = h("button", {class: "link"}, app.t("more", list.length - limit));
    const more = h(tag, {class: "more-rows"}, label);
    const grow = (step) => {
      const from = Math.min(list.length, st[limitKey] || FIRST_ROWS);
      const to = Math.min(list.length, from + step);
      st[limitKey] = to;
      const rows = document.createDocumentFragment();
      for (let i = from; i < to; i++) rows.appendChild(draw(list[i]));
      more.before(rows);
      const watch = nearEnd();
      watch?.unobserve(more);
      if (to >= list.length) {
        more.remove();
        return;
      }
      label.textContent = app.t("more", list.length - to);
      // Observed again: still near the screen's end, it grows once more.
      watch?.observe(more);
    };
    label.addEventListener("click", () => grow(PAGE_ROWS));
    const watch = nearEnd();
    if (watch) {
      growers.set(more, () => grow(FIRST_ROWS));
      // Observed once it is in the page, so that a list drawn and thrown away costs nothing.
      requestAnimationFrame(() => { if (more.isConnected) watch.observe(more); });
    }
    shown.push(more);
  }
  return shown;
}

export function readError(app, id, error) {
  return error ? h("div", {class: "banner error", role: "alert"},
    h("strong", null, app.t(id)), " ", h("span", null, error)) : null;
}

export function loading(app) {
  return h("div", {class: "loading", "aria-busy": "true"}, app.t("loading"));
}

// ---- Expiring items.

export function loadUpcoming(app, range) {
  return app.call("Upcoming", range);
}

export function timeLeft(app, iso, now = Date.now()) {
  const at = time(iso);
  if (!Number.isFinite(at)) return "";
  const ms = at - now;
  if (ms <= 0) return app.t("life.expired");
  return app.t("life.left", ms);
}

export function lifeFraction(from, to, now = Date.now()) {
  const a = time(from), b = time(to);
  if (!Number.isFinite(a) || !Number.isFinite(b) || b <= a) return 0;
  return Math.min(1, Math.max(0, (b - now) / (b - a)));
}

export function isStuck(item) {
  return String(item.nextAttempt || "").startsWith("9999");
}

export function sourceClass(item) {
  const s = item.source || "";
  if (!s || s === "cli") return "manual";
  if (s === "rule" || s === "proposal" || s === "mktemp") return "auto";
  return s;
}

export function filterItems(items, st) {
  const text = String(st.text || "").toLowerCase();
  return items.filter((it) => {
    if (text && !String(it.path).toLowerCase().includes(text) &&
        !String(it.note || "").toLowerCase().includes(text)) return false;
    const src = st.source || "all";
    if (src === "manual" && sourceClass(it) !== "manual") return false;
    if (src === "auto" && sourceClass(it) !== "auto") return false;
    if (src.startsWith("watch:")) {
      const id = src.slice(6);
      if (String(it.watchId || "") !== id) return false;
    }
    return true;
  });
}

export function selectedRefs(st, visible) {
  const ids = new Set(visible.map((x) => x.id));
  return [...st.selected].filter((id) => ids.has(id)).map(ref);
}

export async function extendItems(app, items, span) {
  const now = Date.now();
  const lines = items.map((it) => {
    const before = time(it.expiresAt);
    const after = Math.max(before, now) + SPAN_MS[span];
    return `${it.path}: ${app.t("date.when", before)} \u2192 ${app.t("date.when", after)}`;
  });
  if (!await app.confirm({title: app.t("ask.extend", items.length, app.t(`span.${span}`)),
                          body: app.t("ask.extendBody"), paths: lines, okText: app.t("extend")})) return;
  await app.act(async () => app.batch(await app.call("Extend", items.map((i) => ref(i.id)), span)));
}

export async function cancelItems(app, items) {
  if (!await app.confirm({title: app.t("ask.cancel", items.length), body: app.t("ask.cancelBody"),
                          paths: items.map((i) => i.path), danger: true,
                          okText: app.t("stopTracking")})) return;
  await app.act(async () => app.batch(await app.call("Cancel", items.map((i) => ref(i.id)))));
}

export async function retryItems(app, items) {
  await app.act(async () => app.batch(await app.call("Retry", items.map((i) => ref(i.id)))));
}

// Bury now: files go to the Recycle Bin in recycle mode, folders and containers to the graveyard.
export function buryNowState(mode, items) {
  const files = items.filter((i) => !i.isDir && !i.kind).length;
  const known = mode === "recycle" || mode === "graveyard";
  return {disabled: !known && files > 0, recycled: mode === "recycle" ? files : 0,
          graves: items.length - (mode === "recycle" ? files : 0)};
}

export async function buryItems(app, items, mode, wholeLater = false) {
  const st = buryNowState(mode, items);
  if (st.disabled || !items.length) return;
  if (st.recycled > 0 || items.length >= 10 || wholeLater) {
    const body = st.recycled && st.graves ? app.t("ask.buryNowMixedBody", st.graves, st.recycled)
      : st.recycled ? app.t("ask.buryNowRecycleBody", st.recycled) : app.t("ask.buryNowBody", st.graves);
    if (!await app.confirm({title: st.recycled && st.graves ? app.t("ask.buryNowMixed")
                              : st.recycled ? app.t("ask.buryNowRecycle") : app.t("ask.buryNow", items.length),
                            body, paths: items.map((i) => i.path), danger: true,
                            okText: app.t("buryNow")})) return;
  }
  await app.act(async () => {
    const reply = await app.call("Bury", items.map((i) => ref(i.id)));
    const results = reply.results || [];
    const buried = (reply.buriedIds || []).length;
    const recycled = results.filter((r) => r.action === "recycled").length;
    const failed = results.filter((r) => r.error).length;
    const warned = results.filter((r) => r.warning).length;
    const text = app.t("cal.buriedToast", buried, recycled, failed, warned);
    const ids = reply.buriedIds || [];
    app.toast(reply.error ? `${text} ${reply.error}` : text, {
      error: failed > 0 || !!reply.error,
      action: ids.length ? {label: app.t("undo"), run: () => undoBurial(app, ids)} : null,
      duration: ids.length ? 5000 : undefined});
  });
}

export async function undoBurial(app, ids) {
  await app.act(async () => app.batch(await app.call("Resurrect", ids.map(ref)), app.t("dec.undone")));
}

// The toolbar over a selection of items: extend by a span, stop tracking, retry.
export function itemToolbar(app, items, st, extra = []) {
  const span = st.span || "1d";
  const chosen = items.filter((i) => st.selected.has(i.id));
  const failing = chosen.filter((i) => i.lastError);
  return h("div", {class: "toolbar"},
    h("span", {class: "count"}, app.t("sel.count", chosen.length)),
    h("select", {"aria-label": app.t("extendBy"), onchange: (e) => { st.span = e.target.value; }},
      SPANS.map((s) => h("option", {value: s, selected: s === span}, app.t(`span.${s}`)))),
    h("button", {class: "primary", disabled: !chosen.length, dataset: {act: "extend"},
                 onclick: () => extendItems(app, chosen, st.span || "1d")}, app.t("extend")),
    h("button", {disabled: !chosen.length, dataset: {act: "cancel"},
                 onclick: () => cancelItems(app, chosen)}, app.t("stopTracking")),
    failing.length ? h("button", {dataset: {act: "retry"}, onclick: () => retryItems(app, failing)},
      app.t("up.retry")) : null,
    extra,
    chosen.length ? h("button", {class: "link", onclick: () => { st.selected.clear(); app.draw(); }},
      app.t("clearSelection")) : null);
}

export function itemFilters(app, st, redraw) {
  return h("div", {class: "filters"},
    h("input", {type: "search", placeholder: app.t("up.searchPlaceholder"), value: st.text || "",
                "aria-label": app.t("up.searchPlaceholder"),
                oninput: (e) => { st.text = e.target.value; redraw(); }}),
    h("select", {"aria-label": app.t("up.filterSource"),
                 onchange: (e) => { st.source = e.target.value; redraw(); }},
      [["all", "up.sourceAll"], ["manual", "up.sourceManual"], ["auto", "up.sourceAuto"]].map(([v, id]) =>
        h("option", {value: v, selected: (st.source || "all") === v}, app.t(id)))));
}

export function rangePicker(app, st, ranges, redraw) {
  return h("div", {class: "segmented", role: "group", "aria-label": app.t("range.label")},
    ranges.map(([value, id]) => h("button", {"aria-pressed": String(st.range === value),
      class: st.range === value ? "on" : "", onclick: () => { st.range = value; redraw(); }}, app.t(id))));
}

export function toggle(st, id, redraw) {
  if (st.selected.has(id)) st.selected.delete(id); else st.selected.add(id);
  redraw();
}

// ---- Graveyard.

export function loadGraveyard(app) {
  return app.call("Graveyard", {filter: "", limit: 200, after: ""});
}

export function graves(page) {
  const rows = page?.rows || [];
  return {
    graves: rows.filter((r) => r.status === "buried" && r.burial),
    pending: rows.filter((r) => !(r.status === "buried" && r.burial)),
  };
}

export function sortGraves(list, sort) {
  const key = (r, f) => time(r.burial?.[f]);
  return [...list].sort((a, b) => {
    const fa = sort === "purge" ? key(a, "purgeAt") : key(a, "buriedAt");
    const fb = sort === "purge" ? key(b, "purgeAt") : key(b, "buriedAt");
    if (Number.isNaN(fa) !== Number.isNaN(fb)) return Number.isNaN(fa) ? 1 : -1;
    if (fa !== fb) return sort === "purge" ? fa - fb : fb - fa;
    return sort === "purge" ? a.id - b.id : b.id - a.id;
  });
}

export async function resurrectGraves(app, rows) {
  if (!await app.confirm({title: app.t("ask.resurrect", rows.length), body: app.t("ask.resurrectBody"),
                          paths: rows.map((r) => r.burial.path), okText: app.t("resurrect")})) return;
  await app.act(async () => app.batch(await app.call("Resurrect", rows.map((r) => ref(r.id)))));
}

export async function purgeGraves(app, rows) {
  const size = rows.reduce((n, r) => n + (r.burial.size || 0), 0);
  const containers = rows.filter((r) => r.burial.kind).length;
  if (!await app.confirm({title: app.t("ask.purgeDanger", rows.length, bytes(size)),
                          body: containers ? app.t("ask.purgeDangerContainers", containers) : app.t("ask.purgeDangerBody"),
                          paths: rows.map((r) => r.burial.path), danger: true,
                          okText: app.t("purgeNow")})) return;
  await app.act(async () => app.batch(await app.call("Purge", rows.map((r) => ref(r.id)))));
}

export async function extendGraveRows(app, rows, span) {
  const lines = rows.map((r) => {
    const before = time(r.burial.purgeAt);
    return `${r.burial.path}: ${app.t("date.when", before)} \u2192 ${app.t("date.when", before + SPAN_MS[span])}`;
  });
  if (!await app.confirm({title: app.t("ask.extendGraves", rows.length, app.t(`span.${span}`)),
                          body: app.t("ask.extendGravesBody"), paths: lines, okText: app.t("extend")})) return;
  await app.act(async () => app.batch(await app.call("ExtendGraves", rows.map((r) => ref(r.id)), span)));
}

export function graveToolbar(app, rows, st) {
  const chosen = rows.filter((r) => st.selected.has(r.id));
  const span = st.span || "1w";
  return h("div", {class: "toolbar"},
    h("span", {class: "count"}, app.t("sel.count", chosen.length)),
    h("button", {class: "primary", disabled: !chosen.length, dataset: {act: "resurrect"},
                 onclick: () => resurrectGraves(app, chosen)}, app.t("resurrect")),
    h("select", {"aria-label": app.t("extendBy"), onchange: (e) => { st.span = e.target.value; }},
      SPANS.map((s) => h("option", {value: s, selected: s === span}, app.t(`span.${s}`)))),
    h("button", {disabled: !chosen.length, dataset: {act: "extend-graves"},
                 onclick: () => extendGraveRows(app, chosen, st.span || "1w")}, app.t("extend")),
    h("button", {class: "danger", disabled: !chosen.length, dataset: {act: "purge"},
                 onclick: () => purgeGraves(app, chosen)}, app.t("purge")),
    chosen.length === 1 && app.has("ShowInFolder") ? h("button", {
      onclick: () => app.act(() => app.call("ShowInFolder", chosen[0].burial.path))}, app.t("showInFolder")) : null);
}

// The space bar of the graveyard's head.
export function spaceBar(app) {
  if (!app.has("SpaceStats")) return null;
  return view(app, "space", () => app.call("SpaceStats"), (s) => s ? h("div", {class: "space-bar"},
    h("span", null, app.t("space.freed"), " ", h("strong", null, bytes(s.purgedBytes))),
    h("span", null, app.t("space.recoverable"), " ", h("strong", null, bytes(s.graveBytes))),
    h("span", null, app.t("space.rescuedCount", s.resurrected || 0)),
    app.has("ScanSpaceRadar") ? h("button", {onclick: () => app.overlays.openRadar()}, app.t("radar.openBtn")) : null,
    h("button", {dataset: {act: "share-space"}, onclick: async () => (await import("./monthly.js")).openSpaceCard(app, s)},
      app.t("space.shareBtn")))
    : null);
}

// ---- Lists in the plain form, shared by the classic frame.

export function itemRow(app, it, st, redraw) {
  const left = timeLeft(app, it.expiresAt);
  const soon = time(it.expiresAt) - Date.now() < 3600e3;
  return h("li", {class: `row ${st.selected.has(it.id) ? "selected" : ""} ${soon ? "soon" : ""}`,
                  dataset: {id: it.id}},
    h("input", {type: "checkbox", checked: st.selected.has(it.id), "aria-label": app.t("select"),
                onchange: () => toggle(st, it.id, redraw)}),
    h("span", {class: `icon ${it.isDir ? "dir" : "file"}`, "aria-hidden": "true"}),
    h("div", {class: "main"}, name(baseName(it.path)), name(dirName(it.path), "folder"),
      it.note ? h("span", {class: "note"}, it.note) : null,
      it.lastError ? h("span", {class: "error-text"}, isStuck(it) ? app.t("up.stuck") : "", " ", it.lastError) : null),
    h("span", {class: "chip"}, app.t(`source.${["cli", "rule", "mktemp", "proposal", "watch"].includes(it.source) ? it.source : "cli"}`)),
    h("span", {class: "left"}, left));
}

export function upcomingList(app, opts = {}) {
  const st = app.pageState("upcoming");
  if (st.range === undefined) st.range = opts.defaultRange ?? "24h";
  const key = `upcoming:${st.range}`;
  const v = view(app, key, () => loadUpcoming(app, st.range), (data, error, busy) => {
    const items = filterItems(data?.items || [], st);
    const redraw = () => v.redraw();
    return [
      h("div", {class: "page-head"}, h("h2", null, app.t("page.upcoming")),
        rangePicker(app, st, [["24h", "range.24h"], ["7d", "range.7d"], ["", "range.all"]], () => app.draw())),
      itemFilters(app, st, redraw),
      readError(app, "up.readError", error),
      itemToolbar(app, items, st),
      busy && !data ? loading(app) : null,
      data && !items.length ? h("div", {class: "empty"},
        h("h3", null, (data.items || []).length ? app.t("up.noMatch") : app.t("up.quiet")),
        h("p", null, (data.items || []).length ? app.t("up.noMatchText") : app.t("up.quietCLI"))) : null,
      h("ul", {class: "rows"}, capped(app, st, "rows", items, (it) => itemRow(app, it, st, redraw))),
    ];
  });
  return v;
}

export function graveRow(app, r, st, redraw) {
  const b = r.burial;
  return h("li", {class: `row ${st.selected.has(r.id) ? "selected" : ""}`, dataset: {id: r.id}},
    h("input", {type: "checkbox", checked: st.selected.has(r.id), "aria-label": app.t("select"),
                onchange: () => toggle(st, r.id, redraw)}),
    h("span", {class: `icon ${b.isDir ? "dir" : "file"}`, "aria-hidden": "true"}),
    h("div", {class: "main"}, name(baseName(b.path)), name(dirName(b.path), "folder"),
      b.note ? h("span", {class: "note"}, b.note) : null),
    h("span", {class: "size"}, bytes(b.size)),
    h("span", {class: "left"}, app.t("grave.backAt", time(b.purgeAt))));
}

export function graveyardList(app) {
  const st = app.pageState("graveyard");
  st.sort = st.sort || "recent";
  const v = view(app, "graveyard", () => loadGraveyard(app), (data, error, busy) => {
    const redraw = () => v.redraw();
    const {graves: all, pending} = graves(data);
    const text = String(st.text || "").toLowerCase();
    const rows = sortGraves(all.filter((r) => !text || r.burial.path.toLowerCase().includes(text)), st.sort);
    return [
      h("div", {class: "page-head"}, h("h2", null, app.t("page.graveyard")),
        h("div", {class: "segmented", role: "group", "aria-label": app.t("grave.sortLabel")},
          [["recent", "grave.sortRecent"], ["purge", "grave.sortPurge"]].map(([s, id]) =>
            h("button", {class: st.sort === s ? "on" : "", "aria-pressed": String(st.sort === s),
                         onclick: () => { st.sort = s; redraw(); }}, app.t(id))))),
      spaceBar(app),
      h("div", {class: "filters"}, h("input", {type: "search", value: st.text || "",
        placeholder: app.t("filterByPath"), "aria-label": app.t("filterByPath"),
        oninput: (e) => { st.text = e.target.value; redraw(); }})),
      readError(app, "grave.readError", error || data?.error),
      graveToolbar(app, rows, st),
      busy && !data ? loading(app) : null,
      data && !all.length ? h("div", {class: "empty"}, h("h3", null, app.t("grave.empty")),
        h("p", null, app.t("grave.emptyText"))) : null,
      data && all.length && !rows.length ? h("div", {class: "empty"}, app.t("grave.noMatch")) : null,
      h("ul", {class: "rows"}, capped(app, st, "rows", rows, (r) => graveRow(app, r, st, redraw))),
      pending.length ? h("section", {class: "pending"}, h("h3", null, app.t("grave.pending", pending.length)),
        h("ul", {class: "rows"}, pending.map((r) => h("li", {class: "row"},
          name(r.pending?.path || r.burial?.path || `#${r.id}`),
          h("span", {class: "chip"}, app.t(`grave.status.${["pending", "interrupted", "purging", "empty", "unverifiable"].includes(r.status) ? r.status : "pending"}`)))))) : null,
    ];
  });
  return v;
}

// ---- Decisions.

export function decisionsPage(app) {
  const load = () => Promise.all([
    app.call("Proposals").catch((e) => ({error: errText(e)})),
    app.has("Rules") ? app.call("Rules").catch((e) => ({error: errText(e)})) : {rules: []},
    app.call("Upcoming", "24h").catch((e) => ({error: errText(e)})),
    app.has("RecoveryDiagnostics") ? app.call("RecoveryDiagnostics").catch(() => ({})) : {},
  ]);
  return view(app, "decisions", load, (data, error, busy) => {
    if (!data) return [h("h2", null, app.t("page.decisions")), readError(app, "dec.readError", error), loading(app)];
    const [props, rules, up, rec] = data;
    const recGraves = rec?.graves || [], conflicts = rec?.explorerConflicts || [];
    const proposals = props.proposals || [];
    const untrusted = (rules.rules || []).filter((r) => r.status !== "trusted");
    const trusted = (rules.rules || []).filter((r) => r.status === "trusted");
    const failing = (up.items || []).filter((it) => it.lastError && (isStuck(it) ||
      !(it.lastError.startsWith("folder child is still active") ||
        it.lastError.startsWith("download temporary name is still present:"))));
    const approvable = proposals.filter((p) => !["watch-burial", "graveyard-quota"].includes(p.kind) && !p.blocked);
    const errors = [props.error, rules.error, up.error].filter(Boolean).join("; ");
    const nothing = !proposals.length && !untrusted.length && !failing.length && !recGraves.length && !conflicts.length;
    return [
      h("div", {class: "page-head"}, h("h2", null, app.t("page.decisions")),
        h("span", {class: "badge"}, app.t("dec.count", proposals.length + untrusted.length + failing.filter(isStuck).length +
          recGraves.length + conflicts.length))),
      readError(app, "dec.readError", error || errors),
      modeSelector(app, props.mode),
      recoveryPanel(app, recGraves, conflicts),
      failing.length ? h("section", {class: "card"}, h("h3", null, app.t("dec.stuck")),
        h("ul", {class: "rows"}, failing.map((it) => h("li", {class: "row", dataset: {id: it.id}},
          h("div", {class: "main"}, name(it.path), h("span", {class: "error-text"}, it.lastError)),
          h("button", {onclick: () => retryItems(app, [it])}, app.t("up.retry")),
          h("button", {onclick: () => cancelItems(app, [it])}, app.t("stopTracking")))))) : null,
      h("section", {class: "card"}, h("h3", null, app.t("dec.proposals")),
        approvable.length > 1 ? h("button", {class: "primary", dataset: {act: "approve-all"},
          onclick: () => approveAll(app, approvable)}, app.t("dec.approveAll")) : null,
        proposals.length ? h("ul", {class: "proposals"}, proposals.map((p) => proposalCard(app, p, props.graveMaxBytes)))
          : h("p", {class: "muted"}, app.t("dec.none"))),
      h("section", {class: "card"}, h("h3", null, app.t("dec.rules")),
        untrusted.length ? h("ul", {class: "rules"}, untrusted.map((r) => ruleCard(app, r)))
          : h("p", {class: "muted"}, app.t("dec.trusted", trusted.length)),
        trusted.length ? h("details", null, h("summary", null, app.t("dec.trusted", trusted.length)),
          h("ul", {class: "rules"}, trusted.map((r) => ruleCard(app, r)))) : null),
      (props.handled || []).length ? h("section", {class: "card"}, h("h3", null, app.t("dec.burials")),
        h("ul", {class: "rows"}, props.handled.map((x) => h("li", {class: "row"},
          name(x.item?.path || ""), h("span", {class: "chip"}, app.t(`dec.class.${["created", "regenerable", "container", "auto"].includes(x.class) ? x.class : "auto"}`)),
          x.item ? h("button", {onclick: () => app.act(async () => app.batch(await app.call("Extend", [ref(x.item.id)], "1w")))}, app.t("dec.keep")) : null,
          x.item ? h("button", {onclick: async () => {
            if (app.askDecisions() && !await app.confirm({title: app.t("dec.askUndo"), body: app.t("dec.undoBody"),
              paths: [x.item.path], askBox: app.t("dec.noAsk"), okText: app.t("undo")})) return;
            await app.act(async () => app.batch(await app.call("Cancel", [ref(x.item.id)])));
          }}, app.t("dec.undo")) : null)))) : null,
      nothing && !busy ? h("div", {class: "empty"}, h("h3", null, app.t("dec.none")), h("p", null, app.t("dec.noneText"))) : null,
    ];
  });
}

function modeSelector(app, mode) {
  if (!app.has("PlanProposalMode")) return null;
  return h("div", {class: "card mode"}, h("h3", null, app.t("dec.mode")),
    h("div", {class: "segmented"}, ["off", "tiered", "auto", "ask"].map((m) =>
      h("button", {class: mode === m ? "on" : "", "aria-pressed": String(mode === m), title: app.t(`dec.modeDesc.${m}`),
        onclick: async () => {
          if (m === "auto" && !await app.confirm({title: app.t("dec.askAuto"), body: app.t("dec.askAutoBody"),
                                                  okText: app.t("dec.askAutoOk")})) return;
          await applyPlan(app, () => app.call("PlanProposalMode", m), {ask: false});
        }}, app.t(`dec.mode.${m}`)))));
}

function candidateText(c) {
  return `${c.path}@${c.lifespan}`;
}

function proposalCard(app, p, maxBytes) {
  const cands = p.candidates || [];
  const kind = ["onboard", "large", "leftovers", "watch-policy", "watch-burial", "graveyard-quota", "container"].includes(p.kind) ? p.kind : "large";
  const quota = p.kind === "graveyard-quota";
  const size = cands.reduce((n, c) => n + (c.size || 0), 0);
  const fits = !maxBytes || size <= maxBytes;
  return h("li", {class: "proposal", dataset: {id: p.id, kind: p.kind}},
    h("div", {class: "head"}, h("span", {class: "chip"}, app.t(`kind.${kind}`)),
      h("span", null, app.t("dec.count", cands.length))),
    h("ul", {class: "paths"}, cands.slice(0, 12).map((c) => h("li", null, name(c.path), " ",
      h("span", {class: "muted"}, c.lifespan), c.size ? h("span", {class: "muted"}, ` ${bytes(c.size)}`) : null))),
    p.blocked ? h("p", {class: "error-text"}, p.blocked === "docker-unavailable" ? app.t("dec.dockerDown") : p.blocked) : null,
    h("div", {class: "actions"},
      !quota || fits ? h("button", {class: "primary", disabled: !!p.blocked, dataset: {act: "approve"},
        onclick: () => decide(app, "Approve", p)}, quota ? app.t("quota.dec.buryNow") : app.t("approve")) : null,
      quota && app.has("ExtendQuotaProposal") ? h("button", {onclick: () => app.act(async () =>
        app.batch(await app.call("ExtendQuotaProposal", ref(p.id), p.fingerprint, "1d")))}, app.t("extend")) : null,
      h("button", {dataset: {act: "reject"}, onclick: () => decide(app, "Reject", p)},
        quota ? app.t("stopTracking") : app.t("reject")),
      quota && !fits ? h("button", {onclick: () => app.go("settings")}, app.t("quota.dec.raiseLimit")) : null,
      quota && app.has("PurgeQuotaProposal") ? h("button", {class: "danger", onclick: async () => {
        if (!await app.confirm({title: app.t("quota.dec.askPurge"), body: app.t("quota.dec.purgeBody"),
                                paths: cands.map((c) => c.path), danger: true, okText: app.t("purgeNow")})) return;
        await app.act(async () => decided(app, await app.call("PurgeQuotaProposal", ref(p.id), p.fingerprint)));
      }}, app.t("purgeNow")) : null));
}

// Graves that are stuck and folders whose labels could not be written, each with what can be
// done about it.
const REC_TAGS = {internal_hardlink: "rec.tag.internalHardlink", external_hardlink: "rec.tag.externalHardlink", purging_stuck: "rec.tag.purgingStuck"};

function graveReason(app, g) {
  if (g.kind === "internal_hardlink") {
    return (g.peerPaths || []).length ? app.t("rec.reason.internalPeers", g.hardlinkFiles || 0, g.peerPaths.length) : app.t("rec.reason.internalSelf", g.hardlinkFiles || 0);
  }
  if (g.kind === "external_hardlink") {
    return (g.externalSamples || []).length ? app.t("rec.reason.external", g.externalLinks || 0) : app.t("rec.reason.externalNoSample", g.externalLinks || 0);
  }
  return app.t("rec.reason.generic");
}

export function recoveryPanel(app, graves, conflicts) {
  if (!graves.length && !conflicts.length) return null;
  const force = async (g) => {
    if (!await app.confirm({title: app.t("rec.ask.forcePurge"), body: app.t("rec.ask.forcePurgeBody"), paths: [g.path, ...(g.peerPaths || [])],
                            danger: true, okText: app.t("rec.btn.forcePurge")})) return;
    await app.act(async () => { await app.call("ForcePurgeInternalHardlink", g.id); app.toast(app.t("rec.toast.purged")); });
  };
  const resurrect = async (g) => {
    if (!await app.confirm({title: app.t("rec.ask.resurrect"), body: app.t("rec.ask.resurrectBody"), paths: [g.path],
                            okText: app.t("rec.btn.resurrect")})) return;
    await app.act(async () => { await app.call("ResurrectStuckBurial", g.id); app.toast(app.t("rec.toast.resurrected")); });
  };
  const dismiss = async (c) => {
    if (!await app.confirm({title: app.t("rec.ask.dismissExplorer"), body: app.t("rec.ask.dismissExplorerBody", (c.items || []).length),
                            paths: [c.directory, ...(c.items || []).map((i) => i.path)], danger: true, okText: app.t("rec.btn.dismissExplorer")})) return;
    await app.act(async () => { await app.call("DismissExplorerConflict", c.directory); app.toast(app.t("rec.toast.dismissed")); });
  };
  return h("section", {class: "card recovery"},
    graves.length ? [h("h3", null, app.t("rec.gravesTitle")), h("p", {class: "muted"}, app.t("rec.gravesHint")),
      h("ul", {class: "rows"}, graves.map((g) => h("li", {class: "row", dataset: {grave: g.id}},
        h("div", {class: "main"}, name(g.path), REC_TAGS[g.kind] ? h("span", {class: "chip"}, app.t(REC_TAGS[g.kind])) : null,
          h("p", {class: "muted"}, graveReason(app, g)),
          (g.externalSamples || []).length ? h("ul", {class: "paths"}, g.externalSamples.map((p) => h("li", null, name(p)))) : null,
          g.error ? h("span", {class: "error-text"}, g.error) : null),
        g.canForcePurge && app.has("ForcePurgeInternalHardlink") ? h("button", {class: "danger", dataset: {act: "force-purge"}, onclick: () => force(g)}, app.t("rec.btn.forcePurge")) : null,
        g.canResurrect && app.has("ResurrectStuckBurial") ? h("button", {dataset: {act: "resurrect-stuck"}, onclick: () => resurrect(g)}, app.t("rec.btn.resurrect")) : null)))] : null,
    conflicts.length ? [h("h3", null, app.t("rec.explorerTitle")), h("p", {class: "muted"}, app.t("rec.explorerHint")),
      h("ul", {class: "rows"}, conflicts.map((c) => h("li", {class: "row", dataset: {conflict: c.directory}},
        h("div", {class: "main"}, name(c.directory), h("span", {class: "chip"}, app.t("rec.explorerTag")),
          h("p", {class: "muted"}, app.t("rec.explorerReason", c.failureCount || 0)), c.error ? h("span", {class: "error-text"}, c.error) : null,
          c.hasOwnedLabel ? h("p", {class: "muted"}, app.t("rec.explorerOwnedNote")) : null,
          (c.items || []).length ? [h("p", {class: "muted"}, app.t("rec.explorerMovedFiles", c.items.length)),
            h("ul", {class: "paths"}, c.items.map((i) => h("li", null, name(i.name), " ", h("span", {class: "chip"}, app.t("rec.explorerMovedTag")))))] : null),
        c.canDismiss && app.has("DismissExplorerConflict") ? h("button", {dataset: {act: "dismiss-conflict"}, onclick: () => dismiss(c)}, app.t("rec.btn.dismissExplorer")) : null)))] : null);
}

function decided(app, reply) {
  if (reply?.errorCode === "proposal_changed") {
    app.toast(app.t("dec.changedText"), {error: true});
    return false;
  }
  const r = (reply?.results || [])[0];
  const err = reply?.error || r?.error;
  if (err) app.toast(err, {error: true});
  else app.toast(app.t("dec.appliedItem"));
  return !err;
}

async function decide(app, method, p, ask = true) {
  if (ask && app.askDecisions()) {
    const body = p.kind === "watch-policy" ? app.t("dec.policyBody") : p.kind === "watch-burial"
      ? app.t("dec.buryBody") : app.t(method === "Approve" ? "dec.approveBody" : "dec.rejectBody", (p.candidates || []).length);
    if (!await app.confirm({title: app.t(method === "Approve" ? "dec.askApprove" : "dec.askReject"), body,
                            paths: (p.candidates || []).map(candidateText), askBox: app.t("dec.noAsk"),
                            okText: app.t(method === "Approve" ? "approve" : "reject")})) return false;
  }
  return app.act(async () => decided(app, await app.call(method, [ref(p.id)], [p.fingerprint])));
}

async function approveAll(app, list) {
  if (app.askDecisions() && !await app.confirm({title: app.t("dec.askApproveAll", list.length),
    body: app.t("dec.approveAllBody"), askBox: app.t("dec.noAsk"), okText: app.t("dec.approveAllOk")})) return;
  let ok = 0;
  for (const p of list) {
    try {
      if (decided(app, await app.call("Approve", [ref(p.id)], [p.fingerprint]))) ok++;
    } catch (e) {
      app.toast(errText(e), {error: true});
    }
  }
  app.toast(app.t("dec.allDone", ok));
  app.refresh();
}

function ruleCard(app, r) {
  const patterns = String(r.content || "").split("\n").map((l) => l.trim()).filter((l) => l && !l.startsWith("#"));
  return h("li", {class: "rule", dataset: {path: r.path}},
    h("div", {class: "head"}, name(r.path), h("span", {class: "chip"}, app.t(`rule.${["untrusted", "changed", "trusted"].includes(r.status) ? r.status : "untrusted"}`))),
    r.warning ? h("p", {class: "error-text"}, r.warning) : null,
    h("pre", {class: "patterns"}, patterns.slice(0, 40).join("\n") || app.t("dec.emptyFile")),
    r.status === "trusted"
      ? h("button", {onclick: async () => {
          if (!await app.confirm({title: app.t("dec.askUntrust"), paths: [r.path], danger: true, okText: app.t("untrust")})) return;
          await app.act(async () => { await app.call("Untrust", r.path); app.toast(app.t("dec.handled")); });
        }}, app.t("untrust"))
      : h("button", {class: "primary", disabled: !r.sha256, dataset: {act: "trust"}, onclick: async () => {
          if (!await app.confirm({title: app.t("dec.askTrust"), body: app.t("dec.trustBody"), paths: patterns, okText: app.t("trust")})) return;
          await app.act(async () => { await app.call("Trust", r.path, r.sha256); app.toast(app.t("dec.trustedToast")); });
        }}, app.t("trust")));
}

// ---- Settings.

// Applies a plan: nothing to do, a preview that asks, ApplyPlan, the partial notice, then refresh.
export async function applyPlan(app, plan, opts = {}) {
  let p;
  try {
    p = await plan();
  } catch (e) {
    app.toast(app.t("set.notDoneToast", errText(e)), {error: true});
    return false;
  }
  if (!p || !(p.changes || []).length) {
    app.toast(app.t("set.already"));
    return true;
  }
  if (opts.ask) {
    const lines = p.changes.map((c) => h("li", null, c.target, ": ", h("s", null, c.before || app.t("set.none")),
      " \u2192 ", c.after || app.t("set.deleted")));
    if (!await app.confirm({title: p.action, body: h("ul", {class: "changes"}, lines), danger: !!opts.danger,
                            okText: app.t("set.apply")})) return false;
  }
  let receipt;
  try {
    receipt = await app.call("ApplyPlan", p.id);
  } catch (e) {
    app.toast(app.t("set.notDoneToast", errText(e)), {error: true});
    app.refresh();
    return false;
  }
  if ((receipt.remaining || []).length || receipt.error) {
    app.toast(app.t("set.partialText", (receipt.applied || []).length, (receipt.remaining || []).length, receipt.error || ""), {error: true});
  } else {
    app.toast(app.t("set.applied"));
  }
  app.refresh();
  if (opts.after) await opts.after();
  return true;
}

export function settingsPage(app, looks) {
  // Without Settings bound the page shows what the summary knows; switches whose state is
  // unknown stay disabled.
  const load = () => app.has("Settings") ? app.call("Settings") : Promise.resolve(null);
  return view(app, "settings", load, (s, error) => {
    const sum = app.summary || {};
    const mode = s?.mode || sum.mode || "graveyard";
    const retention = s?.retentionDays ?? "";
    const plan = (method, ...args) => () => app.call(method, ...args);
    const sw = (label, desc, on, method, disabled, arg = !on) => h("div", {class: "setting"},
      h("div", null, h("strong", null, label), desc ? h("p", {class: "muted"}, desc) : null),
      h("button", {class: `switch ${on ? "on" : ""}`, role: "switch", "aria-checked": on === undefined ? "mixed" : String(!!on), "aria-label": label,
        disabled: disabled || on === undefined || !app.has(method), onclick: () => applyPlan(app, plan(method, arg), {ask: true})},
        on === undefined ? "\u2014" : on ? app.t("auto.on") : app.t("auto.off")));
    return [
      h("h2", null, app.t("page.settings")),
      error ? h("div", {class: "banner warn"}, app.t("set.notDone"), " ", error) : null,
      !app.has("Settings") ? h("p", {class: "muted"}, app.t("set.notDone")) : null,
      lifetimeCard(app, s),
      h("section", {class: "card"}, h("h3", null, app.t("set.general")),
        h("div", {class: "setting"}, h("div", null, h("strong", null, app.t("set.modeTitle")),
          h("p", {class: "muted"}, mode === "recycle" ? app.t("set.modeRecycle") : app.t("set.modeGraveyard"))),
          h("div", {class: "segmented"}, ["graveyard", "recycle"].map((m) => h("button", {
            class: mode === m ? "on" : "", disabled: !app.has("PlanSettings"),
            onclick: async () => {
              if (m === mode) return;
              if (!await app.confirm({title: m === "recycle" ? app.t("set.toRecycle") : app.t("set.toGraveyard"),
                body: m === "recycle" ? app.t("set.toRecycleBody") : app.t("set.toGraveyardBody"), okText: app.t("set.apply")})) return;
              await applyPlan(app, plan("PlanSettings", m, retention));
            }}, m === "recycle" ? app.t("set.recycle") : app.t("set.graveyardOption"))))),
        h("div", {class: "setting"}, h("div", null, h("strong", null, app.t("set.retentionTitle")),
          h("p", {class: "muted"}, app.t("set.retentionDesc"))),
          h("input", {type: "number", min: 1, max: 3650, value: retention, "aria-label": app.t("set.retentionDays"), id: "retention"}),
          h("button", {disabled: !app.has("PlanSettings") || !app.has("Settings"), onclick: (e) => {
            const days = Number(e.target.parentNode.querySelector("input").value);
            if (!Number.isInteger(days) || days < 1 || days > 3650) { app.toast(app.t("drop.invalidDays"), {error: true}); return; }
            applyPlan(app, plan("PlanSettings", mode, days), {ask: true});
          }}, app.t("set.save"))),
        sw(app.t("set.auto"), sum.paused ? app.t("set.autoPaused") : app.t("set.autoOn"), !sum.paused, "PlanPause", false, !sum.paused),
        switchRow(app, {label: app.t("set.autostart"), desc: app.t("set.autostartDesc"), on: s?.autostart, key: "autostart",
          disabled: !app.has("PlanAutostart"), onclick: () => applyPlan(app, plan("PlanAutostart", !s.autostart), {ask: true})}),
        h("div", {class: "setting"}, h("div", null, h("strong", null, app.t("set.askDecisions"))),
          h("button", {class: `switch ${app.askDecisions() ? "on" : ""}`, role: "switch", "aria-checked": String(app.askDecisions()),
            onclick: () => {
              const on = !app.askDecisions();
              app.store.set("yeld.askDecisions", on ? null : "no");
              app.toast(on ? app.t("set.askDecisionsOnDone") : app.t("set.askDecisionsOffDone"));
              app.draw();
            }}, app.askDecisions() ? app.t("auto.on") : app.t("auto.off")))),
      h("section", {class: "card"}, h("h3", null, app.t("set.entry")),
        sw(app.t("set.tray"), app.t("set.trayDesc"), s?.trayIcon, "PlanTrayIcon"),
        sw(app.t("set.taskbar"), app.t("set.taskbarDesc"), s?.taskbar, "PlanTaskbar"),
        entrySwitches(app, s)),
      h("section", {class: "card"}, h("h3", null, app.t("lang.title")),
        h("div", {class: "segmented"}, ["auto", "zh-CN", "zh-TW", "ja", "en"].map((l) => h("button", {
          class: (s?.language || "auto") === l ? "on" : "", disabled: !app.has("PlanLanguage"), dataset: {lang: l},
          onclick: () => applyPlan(app, plan("PlanLanguage", l), {after: async () => {
            try {
              const again = await app.call("Settings");
              const next = again?.effectiveLanguage;
              if (next) { app.setLanguage(next === "zh" ? "zh-CN" : next); app.applyTokens(); app.draw(); }
            } catch { /* keep the language */ }
          }})}, l === "auto" ? app.t("lang.system") : app.t(`lang.${{"zh-CN": "zh", "zh-TW": "zhTW", ja: "ja", en: "en"}[l]}`))))),
      (app.has("PlanSessionSummary") || app.has("PlanSessionCleanup")) ? h("details", {class: "card"},
        h("summary", null, app.t("set.devAiTitle")), h("p", {class: "muted"}, app.t("set.devAiDesc")),
        sw(app.t("set.summary"), app.t("set.summaryDesc"), s?.sessionSummary, "PlanSessionSummary"),
        sw(app.t("set.cleanup"), app.t("set.cleanupDesc"), s?.sessionCleanup, "PlanSessionCleanup")) : null,
      quotaSection(app, s),
      notificationsCard(app, s),
      watchesCard(app, s),
      h("section", {class: "card"}, h("h3", null, app.t("look.title")), h("p", {class: "muted"}, app.t("look.hint")),
        h("div", {class: "looks"}, looks.map((l) => h("button", {class: `look-card ${app.look.id === l.id ? "on" : ""}`,
          dataset: {look: l.id}, onclick: () => app.setLook(l.id)},
          h("strong", null, app.t(`look.${l.id}`)), h("span", {class: "muted"}, app.t(`look.${l.id}Note`)))))),
      h("section", {class: "card"}, h("h3", null, app.t("set.reopenOnboarding")),
        h("button", {disabled: !app.has("ResetOnboarding"), onclick: () => app.act(async () => {
          await app.call("ResetOnboarding");
          if (app.onboardingAPI?.Reset) await app.onboardingAPI.Reset();
          app.toast(app.t("set.reopenOnboardingToast"));
          app.overlays.openOnboarding();
        })}, app.t("set.reopenOnboardingBtn"))),
      updateCard(app),
      s?.configPath ? h("p", {class: "muted config"}, name(s.configPath)) : null,
    ];
  });
}

function quotaSection(app, s) {
  if (!app.has("PlanGraveyardMaxSize")) return null;
  const apply = async (size) => {
    let preview = null;
    const ok = await applyPlan(app, async () => {
      const p = await app.call("PlanGraveyardMaxSize", size);
      preview = p.quotaPreview || (size && app.has("PreviewGraveyardQuotaEviction")
        ? await app.call("PreviewGraveyardQuotaEviction", size).catch(() => null) : null);
      if (size && preview && (preview.purgedCount > 0 || preview.blocked)) {
        if (!await app.confirm({title: app.t("quota.lowerTitle"), danger: true,
          body: app.t("quota.lowerBody", preview.purgedCount || 0, bytes(preview.freedBytes || 0)), okText: app.t("quota.lowerOk")})) return null;
      }
      return p;
    });
    return ok;
  };
  return h("section", {class: "card"}, h("h3", null, app.t("quota.title")), h("p", {class: "muted"}, app.t("quota.desc")),
    h("div", {class: "segmented"}, ["1GB", "5GB", "10GB", "20GB"].map((p) => h("button", {onclick: () => apply(p)}, p)),
      h("button", {onclick: () => apply("")}, app.t("quota.unlimited"))));
}

// ---- Logs.

export function logsPage(app) {
  const st = app.pageState("logs");
  st.source = st.source || "audit.jsonl";
  st.level = st.level ?? "";
  st.lines = st.lines || 2000;
  const key = `logs:${st.source}:${st.level}:${st.lines}:${st.text || ""}`;
  const v = view(app, key, () => app.call("Logs", {source: st.source, lines: st.lines, text: st.text || "", from: "", to: "", level: st.level}),
    (data, error, busy) => {
      const lines = [...(data?.lines || [])].reverse();
      return [
        h("div", {class: "page-head"}, h("h2", null, app.t("page.logs")),
          h("button", {disabled: !lines.length, onclick: () => copyText(app, (data?.lines || []).map((l) => l.text).join("\n"))
            .then(() => app.toast(app.t("log.copied")), () => app.toast(app.t("log.copyFailed"), {error: true}))}, app.t("copy"))),
        h("div", {class: "filters"},
          h("select", {"aria-label": app.t("log.source"), onchange: (e) => { st.source = e.target.value; app.draw(); }},
            [["audit.jsonl", "log.src.audit"], ["yeldd.log", "log.src.yeldd"], ["hook-audit.log", "log.src.hookAudit"], ["hook.log", "log.src.hook"]]
              .map(([v2, id]) => h("option", {value: v2, selected: st.source === v2}, app.t(id)))),
          h("select", {"aria-label": app.t("log.level"), onchange: (e) => { st.level = e.target.value; app.draw(); }},
            [["", "log.lv.all"], ["error", "log.lv.error"], ["warn", "log.lv.warn"], ["info", "log.lv.info"], ["debug", "log.lv.debug"]]
              .map(([v2, id]) => h("option", {value: v2, selected: st.level === v2}, app.t(id)))),
          h("select", {"aria-label": app.t("log.lines"), onchange: (e) => { st.lines = Number(e.target.value); app.draw(); }},
            [500, 2000, 10000].map((n) => h("option", {value: n, selected: st.lines === n}, app.t("log.last", n)))),
          h("input", {type: "search", value: st.text || "", placeholder: app.t("log.textLabel"), "aria-label": app.t("log.textLabel"),
            onchange: (e) => { st.text = e.target.value; app.draw(); }})),
        readError(app, "log.readError", error),
        busy && !data ? loading(app) : null,
        data && !lines.length ? h("div", {class: "empty"}, h("h3", null, app.t("log.none")), h("p", null, app.t("log.noneText"))) : null,
        h("ul", {class: "log-lines"}, lines.map((l) => h("li", {class: `log ${l.level || ""}`},
          h("span", {class: "when"}, l.time ? app.t("date.when", time(l.time)) : ""),
          l.action ? h("span", {class: "chip"}, l.action) : null,
          l.id ? h("span", {class: "ref"}, `#${l.id}`) : null,
          l.path ? name(baseName(l.path)) : null,
          l.path ? name(dirName(l.path), "folder") : null,
          h("span", {class: "detail"}, logDetail(app, l.detail || (l.action ? "" : l.text)))))),
      ];
    });
  return v;
}

export function logDetail(app, detail) {
  const d = String(detail || "");
  let m;
  if ((m = /^(container )?expires (.+)$/.exec(d)) && Number.isFinite(time(m[2]))) return app.t("log.d.expires", time(m[2]));
  if ((m = /^moved from (.+)$/.exec(d))) return app.t("log.d.movedFrom", m[1]);
  return d;
}

// The desktop's clipboard, else the browser's, else a hidden text area; throws when all fail.
export async function copyText(app, text) {
  if (app.runtime?.clipboardSetText) {
    try { await app.runtime.clipboardSetText(text); return; } catch { /* try the browser's */ }
  }
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch { /* try a text area */ }
  const area = h("textarea", {readonly: true, style: {position: "fixed", left: "-9999px"}});
  area.value = text;
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  if (!copied) throw new Error("copy failed");
}
