// calendar: one column per day; each item or grave sits on the day it is buried or purged.
// Dragging an item to a later day extends it by the difference in whole days.
import {h, name, baseName, dirName, bytes, time} from "../dom.js";
import * as P from "../pages.js";

const DAY = 864e5;

// Local midnight of a time, remembered per quarter hour: a long list has few distinct ones, and
// every offset from UTC is a whole number of quarter hours.
const QUARTER = 900e3;
const midnights = new Map();
function midnight(t) {
  const q = Math.floor(t / QUARTER);
  let m = midnights.get(q);
  if (m === undefined) {
    const d = new Date(t);
    d.setHours(0, 0, 0, 0);
    m = d.getTime();
    if (midnights.size > 100000) midnights.clear();
    midnights.set(q, m);
  }
  return m;
}

// The column of a time: whole days between its midnight and today's, never below 0.
export function column(iso, now = Date.now()) {
  const t = time(iso);
  if (!Number.isFinite(t)) return 0;
  return Math.max(0, Math.round((midnight(t) - midnight(now)) / DAY));
}

function columns(app, st, list, when, card, onDrop) {
  const now = Date.now();
  const byDay = new Map();
  for (const x of list) {
    const c = Math.min(8, when(x, now));
    if (!byDay.has(c)) byDay.set(c, []);
    byDay.get(c).push(x);
  }
  const count = byDay.has(8) ? 9 : 8;
  const cols = [];
  for (let c = 0; c < count; c++) {
    const day = midnight(now) + c * DAY;
    const title = c === 8 ? app.t("cal.later") : c === 0 ? app.t("cal.today") : c === 1 ? app.t("cal.tomorrow") : app.t("date.weekday", day);
    const col = h("section", {class: `day ${c === 0 ? "today" : ""}`, dataset: {col: c}},
      h("header", null, h("strong", null, title), c < 8 ? h("span", {class: "muted"}, app.t("date.md", day)) : null,
        h("span", {class: "count"}, (byDay.get(c) || []).length)),
      h("div", {class: "cards"}, P.capped(app, st, `col${c}`, byDay.get(c) || [], card, "div")));
    if (onDrop && c < 8) {
      col.addEventListener("dragover", (e) => { e.preventDefault(); col.classList.add("drop"); });
      col.addEventListener("dragleave", () => col.classList.remove("drop"));
      col.addEventListener("drop", (e) => {
        e.preventDefault();
        col.classList.remove("drop");
        onDrop(Number(e.dataTransfer.getData("text/x-yeld-item")), c);
      });
    }
    cols.push(col);
  }
  return h("div", {class: "calendar"}, cols);
}

function upcoming(app) {
  const st = app.pageState("upcoming");
  st.range = "";
  const v = P.view(app, "upcoming:", () => P.loadUpcoming(app, ""), (data, error, busy) => {
    const redraw = () => v.redraw();
    const all = data?.items || [];
    const items = P.filterItems(all, st);
    const mode = data?.mode || app.summary?.mode || "";
    const chosen = items.filter((i) => st.selected.has(i.id));
    const bury = P.buryNowState(mode, chosen);
    // Each item's column, worked out once for the columns and the later-dates rule.
    const now = Date.now();
    const colOf = new Map();
    for (const i of items) colOf.set(i.id, column(i.expiresAt, now));
    const later = items.filter((i) => colOf.get(i.id) >= 8);
    const wholeLater = later.length > 0 && later.every((i) => st.selected.has(i.id)) &&
      chosen.every((i) => colOf.get(i.id) >= 8);
    const card = (it) => h("article", {class: `card item ${st.selected.has(it.id) ? "selected" : ""} ${it.lastError ? "failing" : ""}`,
      draggable: "true", dataset: {id: it.id}, tabindex: 0,
      ondragstart: (e) => e.dataTransfer.setData("text/x-yeld-item", String(it.id)),
      onclick: () => P.toggle(st, it.id, redraw),
      onkeydown: (e) => { if (e.key === " " || e.key === "Enter") { e.preventDefault(); P.toggle(st, it.id, redraw); } }},
      h("span", {class: `icon ${it.isDir ? "dir" : "file"}`, "aria-hidden": "true"}),
      name(baseName(it.path)), name(dirName(it.path), "folder"),
      h("span", {class: "when"}, P.timeLeft(app, it.expiresAt)),
      it.lastError ? h("span", {class: "error-text"}, it.lastError) : null);
    const onDrop = async (id, col) => {
      const it = all.find((i) => i.id === id);
      if (!it) return;
      const days = col - column(it.expiresAt);
      if (days <= 0) return;
      const list = st.selected.has(id) ? items.filter((i) => st.selected.has(i.id)) : [it];
      await app.act(async () => app.batch(await app.call("Extend", list.map((i) => P.ref(i.id)), `${days}d`)));
    };
    return [
      h("div", {class: "page-head"}, h("h2", null, app.t("head.upcoming")), h("span", {class: "muted"}, app.t("cal.meta", all.length))),
      P.itemFilters(app, st, redraw),
      P.readError(app, "up.readError", error),
      P.itemToolbar(app, items, st, h("button", {class: "danger", dataset: {act: "bury"},
        disabled: !chosen.length || bury.disabled, title: bury.disabled ? app.t("cal.buriedWarning") : null,
        onclick: () => P.buryItems(app, chosen, mode, wholeLater)}, app.t("buryNow"))),
      busy && !data ? P.loading(app) : null,
      data && !all.length ? h("div", {class: "empty"}, h("h3", null, app.t("cal.upQuiet")), h("p", null, app.t("cal.upQuietText"))) : null,
      data && all.length && !items.length ? h("div", {class: "empty"}, h("h3", null, app.t("up.noMatch")),
        h("button", {onclick: () => { st.text = ""; st.source = "all"; redraw(); }}, app.t("up.clearFilters"))) : null,
      items.length ? columns(app, st, items, (i) => colOf.get(i.id), card, onDrop) : null,
    ];
  });
  return v;
}

function graveyard(app) {
  const st = app.pageState("graveyard");
  st.sort = st.sort || "purge";
  const v = P.view(app, "graveyard", () => P.loadGraveyard(app), (data, error, busy) => {
    const redraw = () => v.redraw();
    const {graves: all, pending} = P.graves(data);
    const text = String(st.text || "").toLowerCase();
    const rows = P.sortGraves(all.filter((r) => !text || r.burial.path.toLowerCase().includes(text)), st.sort);
    const card = (r) => h("article", {class: `card grave ${st.selected.has(r.id) ? "selected" : ""}`, dataset: {id: r.id}, tabindex: 0,
      onclick: () => P.toggle(st, r.id, redraw),
      onkeydown: (e) => { if (e.key === " " || e.key === "Enter") { e.preventDefault(); P.toggle(st, r.id, redraw); } }},
      h("span", {class: `icon ${r.burial.isDir ? "dir" : "file"}`, "aria-hidden": "true"}),
      name(baseName(r.burial.path)),
      h("span", {class: "when"}, bytes(r.burial.size), " \u00b7 ", app.t("cal.graveMeta", time(r.burial.buriedAt))));
    return [
      h("div", {class: "page-head"}, h("h2", null, app.t("head.graveyard")),
        h("div", {class: "segmented", role: "group", "aria-label": app.t("grave.sortLabel")},
          [["purge", "grave.sortPurge"], ["recent", "grave.sortRecent"]].map(([s, id]) =>
            h("button", {class: st.sort === s ? "on" : "", "aria-pressed": String(st.sort === s),
                         onclick: () => { st.sort = s; redraw(); }}, app.t(id))))),
      P.spaceBar(app),
      h("div", {class: "filters"}, h("input", {type: "search", value: st.text || "", placeholder: app.t("filterByPath"),
        "aria-label": app.t("filterByPath"), oninput: (e) => { st.text = e.target.value; redraw(); }})),
      P.readError(app, "grave.readError", error || data?.error),
      P.graveToolbar(app, rows, st),
      busy && !data ? P.loading(app) : null,
      data && !all.length ? h("div", {class: "empty"}, h("h3", null, app.t("cal.graveQuiet")), h("p", null, app.t("cal.graveQuietText"))) : null,
      rows.length && st.sort === "purge" ? columns(app, st, rows, (r, now) => column(r.burial.purgeAt, now), card, null) : null,
      rows.length && st.sort === "recent" ? h("div", {class: "cards list"}, P.capped(app, st, "list", rows, card, "div")) : null,
      pending.length ? h("p", {class: "muted"}, app.t("grave.pending", pending.length)) : null,
    ];
  });
  return v;
}

function shell(app) {
  const sum = app.summary || {};
  let content;
  switch (app.page) {
    case "graveyard": content = graveyard(app); break;
    case "decisions": content = P.decisionsPage(app); break;
    case "settings": content = P.settingsPage(app, app.looks); break;
    case "logs": content = P.logsPage(app); break;
    default: content = upcoming(app);
  }
  return h("div", {class: "cal-look"},
    h("nav", {class: "cal-nav", "aria-label": app.t("pagesLabel")},
      h("div", {class: "brand"}, h("img", {src: "icon.png", alt: "", width: 22, height: 22}), app.t("brand")),
      app.pages.map((p) => h("button", {class: app.page === p ? "on" : "", dataset: {page: p},
        "aria-current": app.page === p ? "page" : null, onclick: () => app.go(p)}, app.t(`page.${p}`),
        p === "decisions" && sum.decisionCount ? h("span", {class: "badge"}, sum.decisionCount) : null)),
      h("span", {class: "spacer"}),
      h("span", {class: "muted"}, app.t("sum.tracked", sum.trackedCount || 0), " \u00b7 ", app.t("sum.graves", sum.graveCount || 0, bytes(sum.graveBytes || 0))),
      h("button", {class: "refresh", onclick: () => app.refresh()}, app.t("refresh"))),
    h("main", {class: "content"}, content));
}

export default {
  id: "calendar", nav: "custom", home: "list", dark: false,
  Shell: shell,
  tokens: {
    "--bg": "#f7f5f0", "--panel": "#fffdf8", "--text": "#22201c", "--muted": "#7a746a", "--line": "#e6e0d4",
    "--accent": "#b5562a", "--danger": "#b0302a", "--radius": "8px", "--shadow": "0 1px 2px rgba(60,40,20,.08)",
    "--font-body": "'Manrope', 'Microsoft YaHei UI', 'Noto Sans CJK SC', sans-serif",
    "--font-display": "'Manrope', 'Yeld Ellipsis', sans-serif",
  },
};
