// palette: one line of input driven from the keyboard. Type to search, arrows move, Enter runs
// the chosen command or acts on the row, space in an empty input toggles the row's selection,
// Ctrl+Delete acts on the row, Ctrl+K opens the command list, Ctrl+1..9 opens a page.
import {h, name, baseName, dirName, bytes, time} from "../dom.js";
import * as P from "../pages.js";
import {customNav} from "./shared.js";

const PAGE_WORDS = {
  graveyard: ["墓地", "墓", "坟", "复活", "火化", "graveyard", "grave", "resurrect", "cremate", "mudi"],
  upcoming: ["即将下葬", "下葬", "即将到期", "到期", "延长", "upcoming", "expiring", "expire", "extend", "daoqi", "xiazang"],
  decisions: ["待你决定", "决定", "提议", "规则", "decisions", "for you", "proposal", "rules"],
  settings: ["设置", "选项", "settings", "config", "shezhi"],
  logs: ["日志", "记录", "logs", "log", "rizhi"],
};
const LOOK_WORDS = ["外观", "主题", "样式", "皮肤", "换肤", "appearance", "theme", "look"];
const matches = (word, typed) => word.toLowerCase().includes(typed) || typed.includes(word.toLowerCase());

// The commands a typed text offers, in order: pages, refresh, looks.
export function commands(app, typed) {
  const t = typed.trim().toLowerCase();
  if (!t) return [];
  const out = [];
  for (const p of app.pages) {
    if (p !== app.page && (PAGE_WORDS[p] || []).some((w) => matches(w, t))) out.push({label: app.t(`page.${p}`), run: () => app.go(p)});
  }
  if ("刷新refresh".includes(t)) out.push({label: app.t("refresh"), run: () => app.refresh()});
  const anyLook = LOOK_WORDS.some((w) => matches(w, t));
  for (const l of app.looks) {
    if (l.id === app.look.id) continue;
    if (anyLook || app.t(`look.${l.id}`).toLowerCase().includes(t)) out.push({label: `${app.t("look.title")}: ${app.t(`look.${l.id}`)}`, run: () => app.setLook(l.id)});
  }
  return out;
}

function groupOf(app, page, x, sort) {
  const now = Date.now();
  if (page === "graveyard") {
    if (sort === "recent") return now - time(x.burial.buriedAt) < 864e5 ? app.t("grave.recent24h") : app.t("grave.earlierGroup");
    const left = time(x.burial.purgeAt) - now;
    return left < 864e5 ? app.t("pl.g.day") : left < 3 * 864e5 ? app.t("pl.g.three") : app.t("pl.g.later");
  }
  const left = time(x.expiresAt) - now;
  return left < 3600e3 ? app.t("pl.i.hour") : left < 864e5 ? app.t("pl.i.today") : left < 7 * 864e5 ? app.t("pl.i.week") : app.t("pl.i.later");
}

function listPage(app, page) {
  const st = app.pageState(page);
  st.hi = st.hi || 0;
  st.sort = st.sort || "purge";
  const load = page === "graveyard" ? () => P.loadGraveyard(app) : () => P.loadUpcoming(app, "");
  const v = P.view(app, page === "graveyard" ? "graveyard" : "upcoming:", load, (data, error, busy) => {
    const redraw = () => v.redraw();
    const typed = String(st.typed || "");
    const all = page === "graveyard" ? P.sortGraves(P.graves(data).graves, st.sort) : (data?.items || []);
    const pathOf = (x) => (page === "graveyard" ? x.burial.path : x.path);
    const rows = all.filter((x) => !typed || pathOf(x).toLowerCase().includes(typed.toLowerCase()));
    const cmds = commands(app, typed);
    const entries = [...cmds.map((c) => ({cmd: c})), ...rows.slice(0, P.PAGE_ROWS).map((r) => ({row: r}))];
    st.hi = Math.min(st.hi, Math.max(0, entries.length - 1));
    const targets = () => {
      const chosen = rows.filter((r) => st.selected.has(r.id));
      if (chosen.length) return chosen;
      const e = entries[st.hi];
      return e?.row ? [e.row] : [];
    };
    const act = (strong) => {
      const list = targets();
      if (!list.length) return;
      if (page === "graveyard") return strong ? P.purgeGraves(app, list) : P.resurrectGraves(app, list);
      return strong ? P.cancelItems(app, list) : P.extendItems(app, list, "1d");
    };
    const input = h("input", {class: "palette-input", type: "text", value: typed, "aria-label": app.t("pl.input"),
      placeholder: page === "graveyard" ? app.t("pl.phGraves") : app.t("pl.phItems"),
      oninput: (e) => { st.typed = e.target.value; st.hi = 0; redraw(); },
      onkeydown: (e) => {
        if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          st.hi = Math.max(0, Math.min(entries.length - 1, st.hi + (e.key === "ArrowDown" ? 1 : -1)));
          redraw();
        } else if (e.key === "Enter") {
          e.preventDefault();
          const cur = entries[st.hi];
          if (cur?.cmd) cur.cmd.run(); else act(false);
        } else if (e.key === " " && !e.target.value) {
          e.preventDefault();
          const cur = entries[st.hi];
          if (cur?.row) P.toggle(st, cur.row.id, redraw);
        } else if (e.key === "Delete" && e.ctrlKey) {
          e.preventDefault();
          act(true);
        }
      }});
    let group = "";
    const list = entries.map((e, i) => {
      if (e.cmd) return h("li", {class: `pl-row cmd ${i === st.hi ? "hi" : ""}`}, h("span", {class: "chip"}, app.t("pl.commands")), e.cmd.label);
      const g = groupOf(app, page, e.row, st.sort);
      const head = g !== group ? h("li", {class: "pl-group"}, g) : null;
      group = g;
      const r = e.row;
      return [head, h("li", {class: `pl-row ${i === st.hi ? "hi" : ""} ${st.selected.has(r.id) ? "selected" : ""}`, dataset: {id: r.id},
        onclick: () => { st.hi = i; P.toggle(st, r.id, redraw); }},
        h("span", {class: "mark"}, st.selected.has(r.id) ? "\u25cf" : "\u25cb"), name(baseName(pathOf(r))), name(dirName(pathOf(r)), "folder"),
        h("span", {class: "left"}, page === "graveyard" ? `${bytes(r.burial.size)} \u00b7 ${app.t("grave.backAt", time(r.burial.purgeAt))}` : P.timeLeft(app, r.expiresAt)))];
    });
    return [
      input,
      P.readError(app, page === "graveyard" ? "grave.readError" : "up.readError", error || data?.error),
      busy && !data ? P.loading(app) : null,
      h("p", {class: "muted"}, page === "graveyard" ? app.t("pl.gravesCtx") : app.t("pl.itemsCtx")),
      data && !rows.length && !cmds.length ? h("div", {class: "empty"}, page === "graveyard" ? app.t("pl.noGrave") : app.t("pl.noItem")) : null,
      h("ul", {class: "palette-list", role: "listbox"}, list),
    ];
  });
  return v;
}

function shell(app) {
  const content = app.page === "graveyard" || app.page === "upcoming" ? listPage(app, app.page)
    : app.page === "decisions" ? P.decisionsPage(app) : app.page === "settings" ? P.settingsPage(app, app.looks) : P.logsPage(app);
  const root = h("div", {class: "cal-look palette", tabindex: -1, onkeydown: (e) => {
    if (e.ctrlKey && /^[1-9]$/.test(e.key)) {
      const p = app.pages[Number(e.key) - 1];
      if (p) { e.preventDefault(); app.go(p); }
    } else if (e.ctrlKey && (e.key === "k" || e.key === "K")) {
      e.preventDefault();
      openActions(app);
    }
  }}, customNav(app), h("main", {class: "content"}, content));
  setTimeout(() => root.querySelector(".palette-input")?.focus(), 0);
  return root;
}

// Ctrl+K: every action of the look; arrows wrap, Enter runs, Escape closes.
function openActions(app) {
  if (document.querySelector(".dialog.actions")) return;
  const actions = [...app.pages.map((p) => ({label: app.t(`page.${p}`), run: () => app.go(p)})),
    {label: app.t("refresh"), run: () => app.refresh()},
    ...app.looks.filter((l) => l.id !== app.look.id).map((l) => ({label: `${app.t("look.title")}: ${app.t(`look.${l.id}`)}`, run: () => app.setLook(l.id)}))];
  let hi = 0;
  const ul = h("ul", {class: "palette-list"});
  const draw = () => ul.replaceChildren(...actions.map((a, i) => h("li", {class: `pl-row ${i === hi ? "hi" : ""}`}, a.label)));
  const box = h("div", {class: "dialog-back"}, h("div", {class: "dialog actions", role: "dialog", tabindex: 0,
    onkeydown: (e) => {
      if (e.key === "ArrowDown") hi = (hi + 1) % actions.length;
      else if (e.key === "ArrowUp") hi = (hi + actions.length - 1) % actions.length;
      else if (e.key === "Enter") { box.remove(); actions[hi].run(); return; }
      else if (e.key === "Escape") { box.remove(); return; }
      else return;
      e.preventDefault();
      draw();
    }}, h("h3", null, app.t("pl.allActions")), ul));
  draw();
  app.layer.appendChild(box);
  box.querySelector(".dialog").focus();
}

export default {
  id: "palette", nav: "custom", home: "list", dark: false,
  Shell: shell,
  tokens: {
    "--bg": "#f5f6f8", "--panel": "#ffffff", "--text": "#15181e", "--muted": "#6b7280", "--line": "#e5e7eb",
    "--accent": "#5b4bdb", "--danger": "#c0392b", "--radius": "8px", "--shadow": "0 1px 2px rgba(0,0,0,.06)",
    "--font-body": "'Manrope', 'Microsoft YaHei UI', 'Noto Sans CJK SC', sans-serif",
    "--font-display": "'Manrope', sans-serif",
  },
};
