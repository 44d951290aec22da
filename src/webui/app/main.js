// The application: start-up, language, the looks and their frame, toasts, confirmations,
// navigation and the refresh model. Everything shown comes from the bound back end.
import {h, replace, errText} from "./dom.js";
import {catalogue, normalizeLanguage, browserLanguage} from "./i18n.js";
import {demoBackend} from "./demo.js";
import {overlays} from "./overlays.js";

export const LOOKS = [
  {id: "calendar", load: () => import("./looks/calendar.js")},
  {id: "palette", load: () => import("./looks/palette.js")},
  {id: "tunnel", load: () => import("./looks/tunnel.js")},
  {id: "vigil", load: () => import("./looks/vigil.js")},
  {id: "notice", load: () => import("./looks/notice.js")},
  {id: "horizon", load: () => import("./looks/horizon.js")},
  {id: "mica", load: () => import("./looks/mica.js")},
  {id: "night", load: () => import("./looks/night.js")},
];

const store = {
  get(key) {
    try { return window.localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try {
      if (value === null) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, value);
    } catch { /* storage may be off */ }
  },
};

function backend() {
  const bound = window.yeld;
  if (bound && bound.API) {
    return {api: bound.API, onboarding: bound.Onboarding || null, runtime: bound, demo: false};
  }
  const demo = demoBackend(new URLSearchParams(window.location.search));
  return {api: demo.API, onboarding: demo.Onboarding, runtime: null, demo: true};
}

// The app context every look and page works through.
class App {
  constructor(root) {
    this.root = root;
    const b = backend();
    this.api = b.api;
    this.onboardingAPI = b.onboarding;
    this.runtime = b.runtime;
    this.store = store;
    this.looks = LOOKS;
    this.tick = 0;
    this.page = "";
    this.state = {};      // per page: selections, filters, sorting
    this.cache = {};      // the last answer of each read, shown while the next one loads
    this.summary = null;
    this.toasts = h("div", {class: "toasts", role: "status"});
    this.layer = h("div", {class: "layer"});
    this.body = h("div", {class: "frame"});
    this.overlay = {radar: false, health: false, onboarding: false};
    this.unsubscribe = [];
  }

  has(method) {
    return typeof this.api[method] === "function";
  }

  // A bound call; its refusal becomes an Error with the back end's text.
  async call(method, ...args) {
    if (!this.has(method)) throw new Error(`${method} is not available`);
    try {
      return await this.api[method](...args);
    } catch (e) {
      throw e instanceof Error ? e : new Error(errText(e));
    }
  }

  t(id, ...args) {
    return this.catalogue.t(id, ...args);
  }

  async start() {
    this.capabilities = {};
    let lang = null;
    try {
      const settings = await this.call("Settings");
      this.capabilities = settings?.capabilities || {};
      lang = normalizeLanguage(settings?.effectiveLanguage);
    } catch { /* fall back to the stored language */ }
    lang = lang || normalizeLanguage(store.get("yeld.language")) ||
      normalizeLanguage(browserLanguage()) || "en";
    this.setLanguage(lang);

    let id = store.get("yeld.appearance");
    if (!LOOKS.some((l) => l.id === id)) id = "calendar";
    await this.loadLook(id, false);
    this.mount();
  }

  setLanguage(lang) {
    this.lang = lang;
    this.catalogue = catalogue(lang);
    store.set("yeld.language", lang);
    document.documentElement.lang = lang;
    document.title = this.t("brand");
  }

  async loadLook(id, remember) {
    let look;
    try {
      look = (await LOOKS.find((l) => l.id === id).load()).default;
    } catch (e) {
      if (id === "calendar") throw e;
      console.warn(`look ${id} failed to load: ${errText(e)}`);
      look = (await LOOKS[0].load()).default;
      id = "calendar";
      remember = true;
    }
    if (remember) store.set("yeld.appearance", id);
    this.look = look;
    this.pages = look.home === "horizon"
      ? ["horizon", "decisions", "settings", "logs"]
      : ["upcoming", "graveyard", "decisions", "settings", "logs"];
    if (!this.pages.includes(this.page)) this.page = this.pages[0];
    this.applyTokens();
  }

  applyTokens() {
    const tokens = {...this.look.tokens, ...(this.lang === "en" ? this.look.tokensEn || {} : {})};
    if (this.lang === "zh-TW" || this.lang === "ja") {
      const stacks = {
        "zh-TW": ["'Manrope', 'Microsoft JhengHei UI', 'Noto Sans CJK TC', sans-serif", "'Noto Serif CJK TC', 'Yeld Serif', serif"],
        "ja": ["'Manrope', 'Yu Gothic UI', 'Noto Sans CJK JP', sans-serif", "'Noto Serif CJK JP', 'Yeld Serif', serif"],
      }[this.lang];
      tokens["--font-body"] = stacks[0];
      if (String(tokens["--font-display"] || "").includes("Yeld Serif")) tokens["--font-display"] = stacks[1];
    }
    const style = document.documentElement.style;
    for (const key of Array.from(style)) if (key.startsWith("--")) style.removeProperty(key);
    for (const [k, v] of Object.entries(tokens)) style.setProperty(k, v);
    document.documentElement.dataset.look = this.look.id;
    document.documentElement.classList.toggle("dark", !!this.look.dark);
  }

  async setLook(id) {
    await this.loadLook(id, true);
    this.draw();
  }

  mount() {
    replace(this.root, this.body, this.layer, this.toasts);
    this.overlays = overlays(this);
    const nav = this.runtime?.events?.on?.("yeld:navigate", (page) => this.navigate(page));
    if (nav) this.unsubscribe.push(nav);
    this.call("InitialPage").then((p) => p && this.navigate(p)).catch(() => {});
    this.refresh();
    this.overlays.start();
  }

  // A page asked for from outside: --page at start, or a later launch's.
  navigate(value) {
    const v = String(value ?? "").trim().toLowerCase();
    console.info(`yeld-gui page: ${v}`);
    if (v === "radar") {
      if (this.has("ScanSpaceRadar")) this.overlays.openRadar();
      return;
    }
    let page = v;
    if (this.look.home === "horizon" && (v === "upcoming" || v === "graveyard")) page = "horizon";
    if (!this.pages.includes(page)) return;
    this.overlays.closeAll();
    this.go(page);
  }

  go(page) {
    this.page = page;
    this.draw();
  }

  // Every view reads again: after each completed action and on the refresh button.
  refresh() {
    this.tick++;
    const first = this.summary === null;
    this.call("Summary").then((s) => {
      this.summary = s;
      // The window's own tests read the first summary from the page's console.
      if (first) console.info(`yeld-gui summary: ${JSON.stringify(s)}`);
      this.draw();
    }, () => this.draw());
    this.overlays?.refresh();
  }

  draw() {
    let shell;
    try {
      shell = this.look.Shell(this);
    } catch (e) {
      console.error(e);
      shell = this.crashPanel(e);
    }
    // A field being typed in keeps its focus and caret when everything is drawn again, so that a
    // refresh arriving mid-word loses no keystroke.
    const active = document.activeElement;
    const label = active && this.body.contains(active) ? active.getAttribute("aria-label") : null;
    const caret = label && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null;
    replace(this.body, this.overlays.banners(), shell);
    if (label) {
      const again = [...this.body.querySelectorAll("[aria-label]")].find((x) => x.getAttribute("aria-label") === label);
      if (again) {
        again.focus();
        if (caret && typeof again.setSelectionRange === "function") again.setSelectionRange(...caret);
      }
    }
  }

  crashPanel(e) {
    return h("div", {class: "crash"},
      h("h2", null, this.t("crash.title")),
      h("p", null, this.t("crash.text")),
      h("pre", null, errText(e)),
      h("button", {onclick: () => this.go(this.pages[0])}, this.t("crash.home")),
      h("button", {onclick: () => window.location.reload()}, this.t("crash.reload")));
  }

  pageState(page) {
    if (!this.state[page]) this.state[page] = {selected: new Set()};
    return this.state[page];
  }

  // A toast; with an action it lasts its own duration (12 s when none is given).
  toast(text, opts = {}) {
    const el = h("div", {class: `toast ${opts.error ? "error" : ""}`},
      h("span", null, text));
    let timer = 0;
    const close = () => { clearTimeout(timer); el.remove(); };
    if (opts.action) {
      el.appendChild(h("button", {class: "link", onclick: () => { close(); opts.action.run(); }},
        opts.action.label));
    }
    el.appendChild(h("button", {class: "close", title: this.t("close"), onclick: close}, "\u00d7"));
    this.toasts.appendChild(el);
    const ms = opts.action ? (opts.duration || 12000) : opts.error ? 8000 : 3200;
    timer = setTimeout(close, ms);
    return close;
  }

  // A confirmation: resolves true for OK. opts: title, body (texts or nodes), paths, danger,
  // okText, askBox (a text for the box that stops asking).
  confirm(opts) {
    return new Promise((resolve) => {
      let stop = false;
      const done = (ok) => {
        box.remove();
        if (ok && stop) store.set("yeld.askDecisions", "no");
        resolve(ok);
      };
      const paths = (opts.paths || []).slice(0, 20);
      const more = (opts.paths || []).length - paths.length;
      const box = h("div", {class: "dialog-back", onclick: (e) => { if (e.target === box) done(false); }},
        h("div", {class: "dialog", role: "dialog", "aria-modal": "true"},
          h("h3", null, opts.title),
          opts.body ? h("div", {class: "dialog-body"}, opts.body) : null,
          paths.length ? h("ul", {class: "paths"}, paths.map((p) => h("li", null, p))) : null,
          more > 0 ? h("p", {class: "muted"}, this.t("more", more)) : null,
          opts.askBox ? h("label", {class: "check"},
            h("input", {type: "checkbox", onchange: (e) => { stop = e.target.checked; }}),
            opts.askBox) : null,
          h("div", {class: "dialog-actions"},
            h("button", {onclick: () => done(false)}, this.t("cancel")),
            h("button", {class: opts.danger ? "danger" : "primary", onclick: () => done(true)},
              opts.okText || "OK"))));
      this.layer.appendChild(box);
      box.querySelector(".dialog-actions .primary, .dialog-actions .danger").focus();
    });
  }

  askDecisions() {
    return store.get("yeld.askDecisions") !== "no";
  }

  // A batch answer: done, or partial with a notice listing each failed reference.
  batch(reply, okText) {
    const results = reply?.results || [];
    const failed = results.filter((r) => r.error);
    if (reply?.error && !failed.length) {
      this.toast(reply.error, {error: true});
    } else if (failed.length) {
      this.toast(this.t("batch.partial", results.length - failed.length, failed.length), {error: true});
      this.notice(failed.map((r) => `${r.ref}: ${r.error}`));
    } else {
      this.toast(okText || this.t("batch.done", results.length));
    }
  }

  notice(lines) {
    const el = h("div", {class: "notice-list", role: "alert"},
      h("ul", null, lines.map((l) => h("li", null, l))),
      h("button", {onclick: () => el.remove()}, this.t("dismiss")));
    this.toasts.appendChild(el);
  }

  // Runs an action: its error is toasted; either way every view reads again.
  async act(fn) {
    try {
      return await fn();
    } catch (e) {
      this.toast(errText(e), {error: true});
      return undefined;
    } finally {
      this.refresh();
    }
  }
}

const app = new App(document.getElementById("root"));
window.addEventListener("error", (e) => console.error(e.message));
app.start().catch((e) => {
  console.error(e);
  replace(document.getElementById("root"), h("pre", {class: "crash"}, errText(e)));
});
