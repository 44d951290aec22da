// vigil: each item is a lamp whose brightness is its remaining life; graves are lamps gone out.
import {h, name, baseName, bytes, time} from "../dom.js";
import * as P from "../pages.js";
import {frame} from "./shared.js";

function lamp(app, st, x, lit, redraw, label, fact) {
  return h("button", {class: `lamp ${st.selected.has(x.id) ? "selected" : ""}`, dataset: {id: x.id},
    style: {"--glow": lit.toFixed(3)}, "aria-pressed": String(st.selected.has(x.id)),
    onclick: () => P.toggle(st, x.id, redraw)},
    h("span", {class: "flame", "aria-hidden": "true"}), name(baseName(label)), h("span", {class: "fact"}, fact));
}

function upcoming(app) {
  const st = app.pageState("upcoming");
  if (st.range === undefined) st.range = "";
  const v = P.view(app, `upcoming:${st.range}`, () => P.loadUpcoming(app, st.range), (data, error, busy) => {
    const redraw = () => v.redraw();
    const items = P.filterItems(data?.items || [], st);
    return [
      h("div", {class: "page-head"}, h("h2", null, app.t("vg.lit", items.length)),
        P.rangePicker(app, st, [["24h", "range.24h"], ["7d", "range.7d"], ["", "range.all"]], () => app.draw())),
      P.itemFilters(app, st, redraw), P.readError(app, "up.readError", error), P.itemToolbar(app, items, st),
      busy && !data ? P.loading(app) : null,
      data && !items.length ? h("div", {class: "empty"}, h("h3", null, app.t("vg.noLit")), h("p", null, app.t("vg.noLitAll"))) : null,
      h("div", {class: "lamps"}, P.capped(app, st, "lamps", items, (it) => lamp(app, st, it,
        P.lifeFraction(it.createdAt, it.expiresAt), redraw, it.path, P.timeLeft(app, it.expiresAt)), "div")),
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
      h("div", {class: "page-head"}, h("h2", null, app.t("vg.out", rows.length))),
      P.spaceBar(app), P.readError(app, "grave.readError", error || data?.error), P.graveToolbar(app, rows, st),
      busy && !data ? P.loading(app) : null,
      data && !rows.length ? h("div", {class: "empty"}, h("h3", null, app.t("vg.noLamps")), h("p", null, app.t("vg.noLampsText"))) : null,
      h("div", {class: "lamps out"}, P.capped(app, st, "lamps", rows, (r) => lamp(app, st, r, 0, redraw, r.burial.path,
        `${bytes(r.burial.size)} \u00b7 ${app.t("grave.backAt", time(r.burial.purgeAt))}`), "div")),
    ];
  });
  return v;
}

export default {
  id: "vigil", nav: "custom", home: "list", dark: true,
  Shell: (app) => frame(app, "vigil", {upcoming, graveyard}),
  tokens: {
    "--bg": "#0d0b10", "--panel": "#17141c", "--text": "#efe6d8", "--muted": "#9a8f80", "--line": "#2a2430",
    "--accent": "#e8b04a", "--danger": "#e0604a", "--radius": "10px", "--shadow": "none",
    "--font-body": "'Manrope', 'Microsoft YaHei UI', 'Noto Sans CJK SC', sans-serif",
    "--font-display": "'Yeld Serif', 'Noto Serif CJK SC', serif",
  },
};
