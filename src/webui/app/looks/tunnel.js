// tunnel: a three-dimensional time tunnel; items hang at a depth that matches their time left,
// and the mouse wheel travels through time.
import {h, baseName, time} from "../dom.js";
import * as P from "../pages.js";
import {frame} from "./shared.js";

const HOUR = 3600e3;
const FAR = 2600;

export function depthOf(leftMs) {
  if (leftMs === null) return depthOf(8 * 24 * HOUR);
  if (leftMs <= 0) return 0;
  return Math.min(FAR * 1.04, FAR * Math.log(1 + leftMs / HOUR) / Math.log(1 + (8 * 24 * HOUR) / HOUR));
}

export function spiral(n) {
  const a = 2.6 + n * 2.39996;
  return {x: 330 * Math.cos(a), y: 175 * Math.sin(a) + 20};
}

function colour(d) {
  const f = Math.min(1, d / FAR);
  const mix = (a, b, t) => a.map((v, i) => Math.round(v + (b[i] - v) * t));
  const c = f < 0.5 ? mix([248, 224, 0], [226, 238, 255], f * 2) : mix([226, 238, 255], [0, 120, 248], (f - 0.5) * 2);
  return `rgb(${c.join(",")})`;
}

function scene(app, st, entries, redraw) {
  st.viewer = Math.min(2180, Math.max(0, st.viewer || 0));
  const world = h("div", {class: "tunnel-world"});
  const place = () => {
    for (const el of world.children) {
      const ahead = Number(el.dataset.depth) - st.viewer;
      el.style.transform = `translate(-50%, -50%) translate3d(${el.dataset.x}px, ${el.dataset.y}px, ${-Math.max(30, ahead)}px)`;
      el.style.opacity = ahead < -30 ? "0" : "1";
    }
  };
  entries.forEach((e, n) => {
    const {x, y} = spiral(n);
    const d = Math.max(30, e.depth);
    world.appendChild(h("button", {class: `stone ${st.selected.has(e.id) ? "selected" : ""}`, dataset: {id: e.id, depth: d, x, y},
      style: {background: colour(d)}, title: e.path,
      onfocus: () => {
        const ahead = d - st.viewer;
        if (ahead < 60 || ahead > 700) { st.viewer = Math.min(2180, Math.max(0, d - 260)); place(); }
      },
      onclick: () => P.toggle(st, e.id, redraw)}, e.label));
  });
  for (const [label, ms] of [["1h", HOUR], ["6h", 6 * HOUR], ["1d", 24 * HOUR], ["2d", 48 * HOUR], ["3d", 72 * HOUR], ["5d", 120 * HOUR], ["7d", 168 * HOUR]]) {
    world.appendChild(h("div", {class: "ring", dataset: {depth: depthOf(ms), x: 0, y: 20}}, h("span", null, label)));
  }
  place();
  const view = h("div", {class: "tunnel", role: "region", "aria-label": app.t("page.upcoming"),
    onwheel: (e) => { e.preventDefault(); st.viewer = Math.min(2180, Math.max(0, st.viewer + e.deltaY * 1.4)); place(); }}, world);
  return view;
}

function upcoming(app) {
  const st = app.pageState("upcoming");
  st.range = "";
  const v = P.view(app, "upcoming:", () => P.loadUpcoming(app, ""), (data, error, busy) => {
    const redraw = () => v.redraw();
    const now = Date.now();
    const items = P.filterItems(data?.items || [], st).sort((a, b) => time(a.expiresAt) - time(b.expiresAt)).slice(0, 400);
    const entries = items.map((it) => ({id: it.id, path: it.path, label: baseName(it.path),
      depth: depthOf(Number.isFinite(time(it.expiresAt)) ? time(it.expiresAt) - now : null)}));
    return [
      h("div", {class: "page-head"}, h("h2", null, app.t("page.upcoming")), h("span", {class: "muted"}, app.t("tn.travel"))),
      P.itemFilters(app, st, redraw), P.readError(app, "up.readError", error), P.itemToolbar(app, items, st),
      busy && !data ? P.loading(app) : null,
      data && !items.length ? h("div", {class: "empty"}, h("h3", null, app.t("tn.upDeckEmpty"))) : null,
      items.length ? scene(app, st, entries, redraw) : null,
    ];
  });
  return v;
}

function graveyard(app) {
  const st = app.pageState("graveyard");
  st.sort = st.sort || "purge";
  const v = P.view(app, "graveyard", () => P.loadGraveyard(app), (data, error, busy) => {
    const redraw = () => v.redraw();
    const now = Date.now();
    const rows = P.sortGraves(P.graves(data).graves, st.sort).slice(0, 400);
    const entries = rows.map((r) => ({id: r.id, path: r.burial.path, label: baseName(r.burial.path),
      depth: st.sort === "recent" ? depthOf(now - time(r.burial.buriedAt)) : depthOf(time(r.burial.purgeAt) - now)}));
    return [
      h("div", {class: "page-head"}, h("h2", null, app.t("page.graveyard")),
        h("div", {class: "segmented"}, [["purge", "grave.sortPurge"], ["recent", "grave.sortRecent"]].map(([s, id]) =>
          h("button", {class: st.sort === s ? "on" : "", onclick: () => { st.sort = s; redraw(); }}, app.t(id))))),
      P.spaceBar(app), P.readError(app, "grave.readError", error || data?.error), P.graveToolbar(app, rows, st),
      busy && !data ? P.loading(app) : null,
      data && !rows.length ? h("div", {class: "empty"}, h("h3", null, app.t("tn.graveDeckEmpty"))) : null,
      rows.length ? scene(app, st, entries, redraw) : null,
    ];
  });
  return v;
}

export default {
  id: "tunnel", nav: "custom", home: "list", dark: true,
  Shell: (app) => frame(app, "tunnel-look", {upcoming, graveyard}),
  tokens: {
    "--bg": "#05070d", "--panel": "#0e1320", "--text": "#e8eefc", "--muted": "#8090b0", "--line": "#1d2640",
    "--accent": "#f8e000", "--danger": "#ff5a4a", "--radius": "6px", "--shadow": "none",
    "--font-body": "'Manrope', 'Microsoft YaHei UI', 'Noto Sans CJK SC', sans-serif",
    "--font-display": "'Yeld Serif', 'Noto Serif CJK SC', serif",
  },
};
