// What the looks with frames of their own share: the navigation bar and the page switch.
import {h, bytes} from "../dom.js";
import * as P from "../pages.js";

export function customNav(app, cls) {
  const sum = app.summary || {};
  return h("nav", {class: `cal-nav ${cls || ""}`, "aria-label": app.t("pagesLabel")},
    h("div", {class: "brand"}, h("img", {src: "icon.png", alt: "", width: 22, height: 22}), app.t("brand")),
    app.pages.map((p) => h("button", {class: app.page === p ? "on" : "", dataset: {page: p},
      "aria-current": app.page === p ? "page" : null, onclick: () => app.go(p)}, app.t(`page.${p}`),
      p === "decisions" && sum.decisionCount ? h("span", {class: "badge"}, sum.decisionCount) : null)),
    h("span", {class: "spacer"}),
    h("span", {class: "muted"}, app.t("sum.tracked", sum.trackedCount || 0), " \u00b7 ", app.t("sum.graves", sum.graveCount || 0, bytes(sum.graveBytes || 0))),
    h("button", {class: "refresh", onclick: () => app.refresh()}, app.t("refresh")));
}

// A frame of a look's own: its two list pages drawn by `views`, the others shared.
export function frame(app, cls, views) {
  let content;
  switch (app.page) {
    case "graveyard": content = views.graveyard(app); break;
    case "decisions": content = P.decisionsPage(app); break;
    case "settings": content = P.settingsPage(app, app.looks); break;
    case "logs": content = P.logsPage(app); break;
    default: content = views.upcoming(app);
  }
  return h("div", {class: `cal-look ${cls}`}, customNav(app), h("main", {class: "content"}, content));
}
