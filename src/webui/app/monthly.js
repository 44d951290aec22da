// The monthly review dialog with its share card, and the space card of the graveyard's space
// bar; loaded when one is first opened.
import {h, replace, bytes, errText} from "./dom.js";
import {copyText} from "./pages.js";

const KEYS = ["downloads", "desktop", "screenshots", "temp", "containers", "other"];
const MONTH_KEY = /^\d{4}-(0[1-9]|1[0-2])$/;
const whole = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Math.floor(Number(v)) : 0);

// The answer's report as the card shows it (see the tests for the rules).
export function normalize(review) {
  const r = review || {};
  const month = Math.min(12, Math.max(1, whole(r.month) || 1));
  const year = whole(r.year) || 2026;
  const key = MONTH_KEY.test(String(r.monthKey || "")) ? r.monthKey : `${String(year).padStart(4, "0")}-${String(month).padStart(2, "0")}`;
  const counts = new Map(KEYS.map((k) => [k, 0]));
  for (const c of r.categories || []) {
    const k = KEYS.includes(c?.key) ? c.key : "other";
    counts.set(k, counts.get(k) + whole(c?.count));
  }
  const total = [...counts.values()].reduce((a, b) => a + b, 0);
  const categories = KEYS.filter((k) => counts.get(k) > 0)
    .map((k) => ({key: k, count: counts.get(k), percent: Math.max(1, Math.round((counts.get(k) * 100) / total))}))
    .sort((a, b) => b.count - a.count || KEYS.indexOf(a.key) - KEYS.indexOf(b.key));
  const n = {
    year, month, monthKey: key, trackedCount: whole(r.trackedCount), buriedCount: whole(r.buriedCount),
    purgedCount: whole(r.purgedCount), sparedCount: whole(r.sparedCount), resurrectedCount: whole(r.resurrectedCount),
    extendedCount: whole(r.extendedCount), freedBytes: whole(r.freedBytes), freedBytesEstimated: !!r.freedBytesEstimated,
    recoverableBytes: whole(r.recoverableBytes), categories,
    prevMonthKey: MONTH_KEY.test(String(r.prevMonthKey || "")) ? r.prevMonthKey : "",
    nextMonthKey: MONTH_KEY.test(String(r.nextMonthKey || "")) ? r.nextMonthKey : "",
    availableMonths: (r.availableMonths || []).filter((m) => MONTH_KEY.test(String(m))),
  };
  n.isEmpty = !!r.isEmpty && !n.trackedCount && !n.buriedCount && !n.purgedCount && !n.sparedCount &&
    !n.resurrectedCount && !n.recoverableBytes;
  return n;
}

const SVG = "http://www.w3.org/2000/svg";
function s(tag, attrs, ...kids) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
  for (const k of kids) el.append(k);
  return el;
}

// The share card: an SVG image of 720 by 456 units.
export function card(app, n) {
  const chinese = app.lang === "zh-CN" || app.lang === "zh-TW";
  const ui = {"zh-CN": "Microsoft YaHei UI", "zh-TW": "Microsoft JhengHei UI", ja: "Yu Gothic UI", en: "Segoe UI"}[app.lang];
  const font = `Segoe UI, ${ui}, Noto Sans CJK SC, sans-serif`;
  const mono = "JetBrains Mono, DejaVu Sans Mono, monospace";
  const svg = s("svg", {xmlns: SVG, width: 720, height: 456, viewBox: "0 0 720 456", "font-family": font},
    s("rect", {width: 720, height: 456, rx: 24, fill: "#1f2430"}),
    s("text", {x: 40, y: 56, fill: "#d68c5c", "font-size": 18, "font-weight": 700}, chinese ? "石冢匣子 Cairnbox" : "Cairnbox"),
    s("text", {x: 40, y: 96, fill: "#ffffff", "font-size": 26, "font-weight": 700}, app.t("monthly.monthLabel", n.year, n.month)));
  if (n.isEmpty) {
    svg.append(s("text", {x: 40, y: 200, fill: "#ffffff", "font-size": 24}, app.t("monthly.emptyTitle")),
      s("text", {x: 40, y: 236, fill: "#a8b0c0", "font-size": 16}, app.t("monthly.emptyDesc")));
    return svg;
  }
  svg.append(
    s("text", {x: 40, y: 150, fill: "#a8b0c0", "font-size": 15}, app.t("monthly.freed")),
    s("text", {x: 40, y: 196, fill: "#ffffff", "font-size": 40, "font-family": mono}, bytes(n.freedBytes) + (n.freedBytesEstimated ? ` ${app.t("monthly.freedEstimated")}` : "")),
    s("text", {x: 40, y: 236, fill: "#a8b0c0", "font-size": 15, "font-family": mono},
      `${app.t("monthly.tracked", n.trackedCount)} · ${app.t("monthly.buried", n.buriedCount)} · ${app.t("monthly.spared", n.sparedCount + n.resurrectedCount)} · ${app.t("monthly.recoverable", bytes(n.recoverableBytes))}`));
  n.categories.slice(0, 4).forEach((c, i) => {
    const y = 290 + i * 38;
    const w = Math.max(8, (c.percent / 100) * 360);
    svg.append(s("text", {x: 40, y: y + 14, fill: "#ffffff", "font-size": 15}, app.t(`monthly.cat.${c.key}`)),
      s("rect", {x: 200, y, width: 360, height: 18, rx: 9, fill: "#2e3546"}),
      s("rect", {x: 200, y, width: w, height: 18, rx: 9, fill: "#d68c5c", dataset: "bar"}),
      s("text", {x: 580, y: y + 14, fill: "#a8b0c0", "font-size": 14, "font-family": mono}, `${c.percent}%`));
  });
  return svg;
}

function download(blob, fileName) {
  const url = URL.createObjectURL(blob);
  const a = h("a", {href: url, download: fileName, style: {display: "none"}});
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// Save as PNG at twice the card's size; else the SVG (unless svgFallback is off); else a
// failure notice.
export async function savePNG(svg, fileBase, {svgFallback = true} = {}) {
  const text = new XMLSerializer().serializeToString(svg);
  try {
    const img = new Image();
    img.src = `data:image/svg+xml;base64,${btoa(unescape(encodeURIComponent(text)))}`;
    await img.decode();
    const canvas = h("canvas", {width: 1440, height: 912});
    canvas.getContext("2d").drawImage(img, 0, 0, 1440, 912);
    const blob = await new Promise((res, rej) => canvas.toBlob((b) => (b ? res(b) : rej(new Error("no image"))), "image/png"));
    download(blob, `${fileBase}.png`);
    return "png";
  } catch {
    if (!svgFallback) return "";
    try {
      download(new Blob([text], {type: "image/svg+xml"}), `${fileBase}.svg`);
      return "svg";
    } catch {
      return "";
    }
  }
}

export function openMonthly(app) {
  const body = h("div", {class: "dialog monthly", role: "dialog", "aria-modal": "true"});
  const box = h("div", {class: "dialog-back"}, body);
  let seq = 0;
  let open = true;
  let state = null;
  let error = "";
  const close = () => { open = false; seq++; box.remove(); };
  const read = (call) => {
    const mine = ++seq;
    call().then((r) => { if (open && mine === seq) { state = r; error = ""; draw(); } },
      (e) => { if (open && mine === seq) { error = errText(e); draw(); } });
  };
  const go = (key) => {
    if (!key) return;
    const [y, m] = key.split("-").map(Number);
    read(() => app.call("MonthlyReview", y, m));
  };
  const draw = () => {
    const n = state ? normalize(state.review) : null;
    const svg = n ? card(app, n) : null;
    replace(body,
      h("div", {class: "page-head"}, h("h3", null, app.t("monthly.title")),
        h("button", {class: "close", "aria-label": app.t("close"), onclick: close}, "\u00d7")),
      error ? h("div", {class: "banner error"}, app.t("monthly.loadError"), " ", error) : null,
      !n && !error ? h("div", {class: "loading"}, app.t("loading")) : null,
      n ? h("div", {class: "segmented"},
        h("button", {disabled: !n.prevMonthKey, dataset: {act: "prev"}, onclick: () => go(n.prevMonthKey)}, app.t("monthly.prevMonth")),
        h("strong", {class: "month"}, app.t("monthly.monthLabel", n.year, n.month)),
        h("button", {disabled: !n.nextMonthKey, dataset: {act: "next"}, onclick: () => go(n.nextMonthKey)}, app.t("monthly.nextMonth"))) : null,
      svg ? h("div", {class: "share-card", role: "img", "aria-label": app.t("monthly.cardPreviewAlt")}, svg) : null,
      n ? h("div", {class: "dialog-actions"},
        app.has("SetMonthlyReminderEnabled") ? h("label", {class: "check"}, h("input", {type: "checkbox", checked: !!state.reminderEnabled,
          onchange: () => app.call("SetMonthlyReminderEnabled", !state.reminderEnabled).then((r) => {
            state = r;
            app.toast(r.reminderEnabled ? app.t("monthly.reminderEnabled") : app.t("monthly.reminderMuted"));
            draw();
          }, (e) => app.toast(errText(e), {error: true}))}), app.t("monthly.reminderLabel")) : null,
        h("button", {dataset: {act: "copy"}, onclick: async (e) => {
          const text = n.isEmpty ? app.t("monthly.shareTextEmpty", app.t("monthly.monthLabel", n.year, n.month))
            : app.t("monthly.shareText", app.t("monthly.monthLabel", n.year, n.month), bytes(n.freedBytes), n.trackedCount, n.sparedCount + n.resurrectedCount);
          try {
            await copyText(app, text);
            e.target.textContent = app.t("monthly.copiedText");
            setTimeout(() => { e.target.textContent = app.t("monthly.copyText"); }, 2000);
          } catch {
            app.notice([app.t("monthly.copyFallback"), text]);
          }
        }}, app.t("monthly.copyText")),
        h("button", {class: "primary", dataset: {act: "png"}, onclick: async () => {
          const kind = await savePNG(svg, `cairnbox-monthly-${n.monthKey}`);
          app.toast(kind === "png" ? app.t("monthly.savedPng") : kind === "svg" ? app.t("monthly.savedSvg") : app.t("monthly.saveFailed"), {error: !kind});
        }}, app.t("monthly.savePng"))) : null);
  };
  app.layer.appendChild(box);
  draw();
  read(() => app.call("LatestMonthlyReview"));
}

// The space card: what Cairnbox freed, what the graveyard can still give back and how much was
// resurrected, as an SVG image of 720 by 456 units like the monthly card.
export function spaceCard(app, stats) {
  const chinese = app.lang === "zh-CN" || app.lang === "zh-TW";
  const ui = {"zh-CN": "Microsoft YaHei UI", "zh-TW": "Microsoft JhengHei UI", ja: "Yu Gothic UI", en: "Segoe UI"}[app.lang];
  const font = `Segoe UI, ${ui}, Noto Sans CJK SC, sans-serif`;
  const mono = "JetBrains Mono, DejaVu Sans Mono, monospace";
  const freed = whole(stats?.purgedBytes), recoverable = whole(stats?.graveBytes), rescued = whole(stats?.resurrected);
  const svg = s("svg", {xmlns: SVG, width: 720, height: 456, viewBox: "0 0 720 456", "font-family": font},
    s("rect", {width: 720, height: 456, rx: 24, fill: "#1f2430"}),
    s("text", {x: 40, y: 56, fill: "#d68c5c", "font-size": 18, "font-weight": 700}, chinese ? "石冢匣子 Cairnbox" : "Cairnbox"),
    s("text", {x: 40, y: 96, fill: "#ffffff", "font-size": 26, "font-weight": 700}, app.t("space.cardTitle")));
  if (!freed && !recoverable && !rescued) {
    svg.append(s("text", {x: 40, y: 200, fill: "#ffffff", "font-size": 24}, app.t("space.cardZeroHeadline")),
      s("text", {x: 40, y: 236, fill: "#a8b0c0", "font-size": 16}, app.t("space.cardZeroSub")));
  } else {
    svg.append(
      s("text", {x: 40, y: 150, fill: "#a8b0c0", "font-size": 15}, app.t("space.cardHeadline")),
      s("text", {x: 40, y: 204, fill: "#ffffff", "font-size": 48, "font-family": mono}, bytes(freed)),
      s("text", {x: 40, y: 270, fill: "#a8b0c0", "font-size": 15}, app.t("space.recoverable")),
      s("text", {x: 40, y: 304, fill: "#ffffff", "font-size": 28, "font-family": mono}, bytes(recoverable)),
      s("text", {x: 380, y: 270, fill: "#a8b0c0", "font-size": 15}, app.t("space.rescued")),
      s("text", {x: 380, y: 304, fill: "#ffffff", "font-size": 28, "font-family": mono}, String(rescued)));
  }
  svg.append(s("text", {x: 40, y: 412, fill: "#a8b0c0", "font-size": 15}, app.t("space.cardTagline")));
  return svg;
}

export function openSpaceCard(app, stats) {
  const freed = whole(stats?.purgedBytes);
  const svg = spaceCard(app, stats);
  const box = h("div", {class: "dialog-back"});
  const close = () => box.remove();
  const text = freed ? app.t("space.cardShareText", bytes(freed), whole(stats?.resurrected)) : app.t("space.cardShareTextZero");
  box.append(h("div", {class: "dialog monthly space-card", role: "dialog", "aria-modal": "true"},
    h("div", {class: "page-head"}, h("h3", null, app.t("space.cardTitle")),
      h("button", {class: "close", "aria-label": app.t("close"), onclick: close}, "\u00d7")),
    h("p", {class: "muted"}, app.t("space.cardSubtitle")),
    h("div", {class: "share-card", role: "img", "aria-label": app.t("space.cardPreviewAlt")}, svg),
    h("div", {class: "dialog-actions"},
      h("button", {dataset: {act: "copy"}, onclick: async (e) => {
        try {
          await copyText(app, text);
          e.target.textContent = app.t("space.cardCopiedText");
          setTimeout(() => { e.target.textContent = app.t("space.cardCopyText"); }, 2000);
        } catch {
          app.notice([app.t("space.cardCopyFallback"), text]);
        }
      }}, app.t("space.cardCopyText")),
      h("button", {class: "primary", dataset: {act: "png"}, onclick: async () => {
        const kind = await savePNG(svg, "cairnbox-space-card", {svgFallback: false});
        app.toast(kind ? app.t("space.cardSavedPng") : app.t("space.cardSaveFailed"), {error: !kind});
      }}, app.t("space.cardSavePng")))));
  app.layer.appendChild(box);
}
