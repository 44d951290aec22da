// Building the page's elements. Every outside text goes in as a text node, never as markup.

// Bidirectional and other invisible control characters in names are shown as visible marks, so
// that a name cannot reorder or hide the text around it.
const CONTROLS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/g;

export function visible(text) {
  return String(text ?? "").replace(CONTROLS, (c) =>
    `\u27e8U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}\u27e9`);
}

// h("button", {class: "x", onclick: f}, "text", child...): an element with its properties and
// children; strings and numbers become text nodes (control characters made visible), null,
// false and undefined are skipped.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") el.className = value;
    else if (key === "style" && typeof value === "object") Object.assign(el.style, value);
    else if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key === "dataset") Object.assign(el.dataset, value);
    else if (key in el && key !== "list" && typeof value !== "string") el[key] = value;
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(visible(String(c))));
  }
}

// A name or path from outside, shown as text with its controls made visible and isolated
// from the surrounding direction.
export function name(text, cls = "name") {
  const shown = visible(text);
  return h("bdi", {class: cls, title: shown, dir: "ltr"}, shown);
}

export function replace(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

export function baseName(path) {
  const p = String(path || "").replace(/[\\/]+$/, "");
  const at = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return at >= 0 ? p.slice(at + 1) : p;
}

export function dirName(path) {
  const p = String(path || "").replace(/[\\/]+$/, "");
  const at = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return at > 0 ? p.slice(0, at) : at === 0 ? p.slice(0, 1) : "";
}

export function bytes(n) {
  n = Number(n) || 0;
  const units = ["B", "KB", "MB", "GB", "TB"];
  let u = 0;
  while (Math.abs(n) >= 1000 && u < units.length - 1) {
    n /= 1000;
    u++;
  }
  return `${u === 0 ? n : Number(n.toFixed(n >= 100 ? 0 : 1))} ${units[u]}`;
}

export function errText(e) {
  if (e === undefined || e === null) return "";
  if (typeof e === "string") return e;
  return e.message || String(e);
}

export function time(v) {
  const t = Date.parse(v || "");
  return Number.isFinite(t) ? t : NaN;
}
