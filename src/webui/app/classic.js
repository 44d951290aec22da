// The frame shared by the looks horizon, mica and night: navigation, the plain lists, and the
// cross-section home of horizon.
import {h, bytes, baseName, time} from "./dom.js";
import * as P from "./pages.js";

export function nav(app) {
  const sum = app.summary || {};
  return h("nav", {class: "nav", "aria-label": app.t("pagesLabel")},
    h("div", {class: "brand"}, h("img", {src: "icon.png", alt: "", width: 24, height: 24}), h("span", null, app.t("brand"))),
    h("div", {class: "tabs"}, app.pages.map((p) => h("button", {class: app.page === p ? "on" : "", dataset: {page: p},
      "aria-current": app.page === p ? "page" : null, onclick: () => app.go(p)},
      app.t(`page.${p}`), p === "decisions" && sum.decisionCount ? h("span", {class: "badge"}, sum.decisionCount) : null))),
    h("div", {class: "stats"},
      h("span", null, app.t("sum.tracked", sum.trackedCount || 0)),
      h("span", null, app.t("sum.graves", sum.graveCount || 0, bytes(sum.graveBytes || 0)))),
    h("button", {class: "refresh", onclick: () => app.refresh(), title: app.t("refresh")}, app.t("refresh")));
}

export function page(app, homeView) {
  switch (app.page) {
    case "upcoming": return P.upcomingList(app);
    case "graveyard": return P.graveyardList(app);
    case "horizon": return homeView ? homeView(app) : P.upcomingList(app);
    case "decisions": return P.decisionsPage(app);
    case "settings": return P.settingsPage(app, app.looks);
    case "logs": return P.logsPage(app);
    default: return P.upcomingList(app);
  }
}

export function classicShell(app, homeView) {
  return h("div", {class: `classic ${app.look.nav}`}, nav(app), h("main", {class: "content"}, page(app, homeView)));
}

// horizon: tracked items above the ground, lower as they near expiry; graves below it, deeper
// as they near purging.
const GROUND = 0.56;
const TEN_MIN = 600e3;
const MONTH = 30 * 864e5;

export function labelOf(text) {
  const s = [...String(text)];
  return s.length > 20 ? `${s.slice(0, 19).join("")}\u2026` : s.join("");
}

function labelWidth(text) {
  let w = 26;
  for (const c of text) w += c.codePointAt(0) > 0x2e7f ? 13 : 7.5;
  return w;
}

function fraction(key) {
  const x = Math.sin(key * 12.9898) * 43758.5453;
  return x - Math.floor(x);
}

// Places labels: a repeatable spot per key, moved right on overlaps, else a bare mark.
export function place(entries, width) {
  const usable = Math.max(40, width - 266);
  const placed = [];
  for (const e of entries) {
    let x = 96 + fraction(e.key) * usable;
    let w = labelWidth(e.label);
    let mark = false;
    const overlaps = () => placed.some((p) => Math.abs(p.y - e.y) < 18 && x < p.x + p.w && p.x < x + w);
    let tries = 0;
    while (overlaps() && tries < 24) { x = 96 + ((x - 96 + 137) % usable); tries++; }
    if (overlaps()) {
      mark = true;
      w = 18;
      for (let i = 0; i < 24 && overlaps(); i++) x = 96 + ((x - 96 + 23) % usable);
    }
    placed.push({...e, x, w, mark});
  }
  return placed;
}

export function horizonView(app) {
  const up = app.pageState("upcoming");
  const st = app.pageState("horizon");
  const load = () => Promise.all([app.call("Upcoming", ""), P.loadGraveyard(app)]);
  const v = P.view(app, "horizon", load, (data, error, busy) => {
    const W = 960, H = 560, ground = H * GROUND, now = Date.now();
    const items = [...(data?.[0]?.items || [])].sort((a, b) => time(a.expiresAt) - time(b.expiresAt)).slice(0, 60);
    const gr = P.sortGraves(P.graves(data?.[1]).graves, "purge").slice(0, 60);
    const above = items.map((it) => {
      const left = time(it.expiresAt) - now;
      const f = Math.min(1, Math.max(0, Math.log(left / TEN_MIN) / Math.log(MONTH / TEN_MIN)));
      const y = left <= 0 ? ground - 8 : ground - 16 - f * (ground - 50);
      return {key: it.id, y, label: labelOf(baseName(it.path)), it};
    });
    const below = gr.map((r) => {
      const a = time(r.burial.buriedAt), b = time(r.burial.purgeAt);
      const share = b > a ? Math.min(1, Math.max(0, (now - a) / (b - a))) : 1;
      return {key: 7 * r.id + 3, y: ground + 30 + share * (H - 64 - ground), label: labelOf(baseName(r.burial.path)), r};
    });
    const svg = (tag, attrs, ...kids) => {
      const el = document.createElementNS("http://www.w3.org/2000/svg", tag);
      for (const [k, val] of Object.entries(attrs || {})) el.setAttribute(k, val);
      for (const k of kids) el.append(k);
      return el;
    };
    const scene = svg("svg", {viewBox: `0 0 ${W} ${H}`, class: "horizon-scene", role: "img", "aria-label": app.t("hz.scene")},
      svg("rect", {x: 0, y: 0, width: W, height: ground, class: "sky"}),
      svg("rect", {x: 0, y: ground, width: W, height: H - ground, class: "earth"}),
      svg("line", {x1: 0, x2: W, y1: ground, y2: ground, class: "ground"}));
    for (const [ms, id] of [[7 * 864e5, "hz.week"], [864e5, "hz.day"], [3600e3, "hz.hour"]]) {
      const f = Math.log(ms / TEN_MIN) / Math.log(MONTH / TEN_MIN);
      const y = ground - 16 - f * (ground - 50);
      scene.append(svg("line", {x1: 0, x2: W, y1: y, y2: y, class: "mark"}), svg("text", {x: 8, y: y - 3, class: "mark-text"}, app.t(id)));
    }
    const draw = (list, cls, onpick) => {
      for (const p of place(list, W)) {
        const g = svg("g", {class: `${cls} ${p.mark ? "bare" : ""}`, transform: `translate(${p.x},${p.y})`, tabindex: 0});
        g.append(svg("circle", {r: 5, cx: 6, cy: -4}));
        if (!p.mark) g.append(svg("text", {x: 16, y: 0}, p.label));
        g.append(svg("title", {}, p.it ? p.it.path : p.r.burial.path));
        g.addEventListener("click", () => onpick(p));
        scene.append(g);
      }
    };
    draw(above, "soul", (p) => P.toggle(up, p.it.id, () => app.draw()));
    draw(below, "grave", (p) => P.toggle(st, p.r.id, () => app.draw()));
    const chosenItems = items.filter((i) => up.selected.has(i.id));
    return [
      h("div", {class: "page-head"}, h("h2", null, app.t("page.horizon")), h("p", {class: "muted"}, app.t("hz.hint"))),
      P.readError(app, "up.readError", error),
      busy && !data ? P.loading(app) : null,
      scene,
      !items.length && data ? h("p", {class: "muted"}, app.t("hz.skyEmpty")) : null,
      !gr.length && data ? h("p", {class: "muted"}, app.t("hz.groundEmpty")) : null,
      h("div", {class: "split"},
        h("section", null, h("h3", null, app.t("hz.above")), P.itemToolbar(app, items, up),
          h("ul", {class: "rows"}, chosenItems.map((it) => P.itemRow(app, it, up, () => app.draw())))),
        h("section", null, h("h3", null, app.t("hz.below")), P.graveToolbar(app, gr, st),
          h("ul", {class: "rows"}, gr.filter((r) => st.selected.has(r.id)).map((r) => P.graveRow(app, r, st, () => app.draw()))))),
    ];
  });
  return v;
}
