// notice: a newspaper's death-notice page, columns of graves and a table of what is about to go.
import {h, name, baseName, dirName, bytes, time} from "../dom.js";
import * as P from "../pages.js";
import {frame} from "./shared.js";

function upcoming(app) {
  const st = app.pageState("upcoming");
  if (st.range === undefined) st.range = "24h";
  const v = P.view(app, `upcoming:${st.range}`, () => P.loadUpcoming(app, st.range), (data, error, busy) => {
    const redraw = () => v.redraw();
    const items = P.filterItems(data?.items || [], st);
    return [
      h("header", {class: "masthead"}, h("h2", null, app.t("nt.upDeck")), h("p", {class: "muted"}, app.t("date.when", Date.now()))),
      P.rangePicker(app, st, [["24h", "range.24h"], ["7d", "range.7d"], ["", "range.all"]], () => app.draw()),
      P.itemFilters(app, st, redraw), P.readError(app, "up.readError", error), P.itemToolbar(app, items, st),
      busy && !data ? P.loading(app) : null,
      data && !items.length ? h("div", {class: "empty"}, h("h3", null, app.t("nt.quiet"))) : null,
      items.length ? h("table", {class: "notice-table"},
        h("thead", null, h("tr", null, h("th", null, ""), h("th", null, app.t("nt.col.item")), h("th", null, app.t("nt.col.due")), h("th", null, app.t("nt.col.left")))),
        h("tbody", null, P.capped(app, st, "rows", items, (it) => h("tr", {class: st.selected.has(it.id) ? "selected" : "", dataset: {id: it.id},
          onclick: () => P.toggle(st, it.id, redraw)},
          h("td", null, h("input", {type: "checkbox", checked: st.selected.has(it.id), "aria-label": app.t("select"), onclick: (e) => e.stopPropagation(),
            onchange: () => P.toggle(st, it.id, redraw)})),
          h("td", null, name(baseName(it.path)), " ", name(dirName(it.path), "folder")),
          h("td", null, app.t("date.when", time(it.expiresAt))), h("td", null, P.timeLeft(app, it.expiresAt))), "tr"))) : null,
    ];
  });
  return v;
}

function graveyard(app) {
  const st = app.pageState("graveyard");
  st.sort = st.sort || "recent";
  const v = P.view(app, "graveyard", () => P.loadGraveyard(app), (data, error, busy) => {
    const redraw = () => v.redraw();
    const rows = P.sortGraves(P.graves(data).graves, st.sort);
    return [
      h("header", {class: "masthead"}, h("h2", null, app.t("nt.deck")), h("p", {class: "muted"}, app.t("nt.buried", rows.length))),
      P.spaceBar(app), P.readError(app, "grave.readError", error || data?.error), P.graveToolbar(app, rows, st),
      busy && !data ? P.loading(app) : null,
      data && !rows.length ? h("div", {class: "empty"}, h("h3", null, app.t("nt.none")), h("p", null, app.t("nt.noneText"))) : null,
      h("div", {class: "notice-columns"}, P.capped(app, st, "cols", rows, (r) => h("article", {class: `obituary ${st.selected.has(r.id) ? "selected" : ""}`,
        dataset: {id: r.id}, tabindex: 0, onclick: () => P.toggle(st, r.id, redraw)},
        h("h4", null, name(baseName(r.burial.path))),
        h("p", null, app.t("cal.graveMeta", time(r.burial.buriedAt)), " \u00b7 ", bytes(r.burial.size)),
        h("p", {class: "muted"}, app.t("grave.backAt", time(r.burial.purgeAt))),
        r.burial.note ? h("p", {class: "muted"}, r.burial.note) : null), "div")),
    ];
  });
  return v;
}

export default {
  id: "notice", nav: "custom", home: "list", dark: false,
  Shell: (app) => frame(app, "notice", {upcoming, graveyard}),
  tokens: {
    "--bg": "#f1ede4", "--panel": "#f8f5ee", "--text": "#111", "--muted": "#555", "--line": "#1112",
    "--accent": "#111", "--danger": "#8b1a10", "--radius": "0px", "--shadow": "none",
    "--font-body": "'Manrope', 'Microsoft YaHei UI', 'Noto Sans CJK SC', sans-serif",
    "--font-display": "'Yeld Serif', 'Noto Serif CJK SC', serif",
  },
};
