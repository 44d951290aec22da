// What the browser tests share: a temporary home with a ledger made through the real yeld, the
// test server over it, headless Chromium through puppeteer-core, and a page that records every
// console error.
import {spawn, spawnSync} from "node:child_process";
import {createRequire} from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const env = process.env;
export const SERVE = path.resolve(env.WEBUI_SERVE);
export const YELD = path.resolve(env.WEBUI_YELD);
export const SHOTS = env.WEBUI_SHOTS || "";
export const tmp = () => os.tmpdir();
const require = createRequire(path.join(path.resolve(env.WEBUI_NODE_MODULES), "/"));
const puppeteer = require("puppeteer-core");

export function chromiumPath() {
  for (const dir of String(env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
    }
  }
  return "";
}

// A home of its own: data, configuration and user folders, as the end-to-end tests lay them.
export function makeHome() {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "webui-")));
  const dirs = {data: `${root}/data`, config: `${root}/config`, user: `${root}/user`, work: `${root}/work`};
  for (const d of [dirs.config, dirs.user, dirs.work]) fs.mkdirSync(d, {recursive: true});
  // An existing user's configuration: the first-run tour stays away unless a test asks for it.
  fs.writeFileSync(`${dirs.config}/config.toml`, "");
  const e = {
    PATH: env.PATH, YELD_HOME: dirs.data, YELD_CONFIG_DIR: dirs.config, YELD_USER_HOME: dirs.user,
    HOME: dirs.user, XDG_CONFIG_HOME: `${dirs.user}/.config`, XDG_DATA_HOME: `${dirs.user}/.local/share`,
    XDG_RUNTIME_DIR: root, YELD_LANG: "en", TZ: "UTC", YELD_TEST_NO_UPDATE: "1", YELD_TELEMETRY: "0",
    YELD_TEST_NO_DAEMON: "1", GIT_CEILING_DIRECTORIES: root,
  };
  const home = {
    root, ...dirs, env: e,
    file(name, content = "x") {
      const p = path.join(dirs.work, name);
      fs.mkdirSync(path.dirname(p), {recursive: true});
      fs.writeFileSync(p, content);
      return p;
    },
    yeld(args) {
      const r = spawnSync(YELD, args, {env: e, cwd: dirs.work, encoding: "utf8", timeout: 60000});
      if (r.status !== 0) throw new Error(`yeld ${args.join(" ")}: ${r.error || r.stderr}`);
      return r.stdout;
    },
    json(args) { return JSON.parse(home.yeld([...args, "--json"])); },
    remove() { fs.rmSync(root, {recursive: true, force: true}); },
  };
  return home;
}

// The test server and this build's yeld, yeldd and yeld-gui side by side in a folder of the
// home (hard links, else copies), as an installation lays them out, so that the back end finds
// its companions beside itself. Returns the folder; startServer(home, [], {}, {serve: ...})
// starts the server from it.
export function installBeside(home) {
  const bin = `${home.root}/bin`;
  fs.mkdirSync(bin, {recursive: true});
  const put = (from, name) => {
    const to = path.join(bin, name);
    try { fs.linkSync(from, to); } catch { fs.copyFileSync(from, to); fs.chmodSync(to, 0o755); }
  };
  put(SERVE, "yeld_webui_serve");
  for (const p of ["yeld", "yeldd", "yeld-gui"]) put(path.join(path.dirname(YELD), p), p);
  return bin;
}

// The test server over the home; resolves once it listens.
export function startServer(home, args = [], extraEnv = {}, {serve = SERVE} = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(serve, args, {env: {...home.env, ...extraEnv}, stdio: ["ignore", "pipe", "pipe"]});
    let out = "", err = "";
    const timer = setTimeout(() => reject(new Error(`server did not start: ${err}`)), 20000);
    child.stderr.on("data", (d) => { err += d; });
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        const url = `http://127.0.0.1:${m[1]}`;
        resolve({
          url, child,
          async bootstrap() { return (await fetch(`${url}/bootstrap.js`)).text(); },
          async services() { return (await fetch(`${url}/services`)).json(); },
          close() { child.kill("SIGTERM"); },
        });
      }
    });
    child.on("exit", (code) => reject(new Error(`server ended (${code}): ${err}`)));
  });
}

export async function launch() {
  const flags = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1280,860"];
  // Chromium refuses to start as root without this; users' runs are not root.
  if (process.getuid?.() === 0) flags.push("--no-sandbox");
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "webui-chromium-"));
  const browser = await puppeteer.launch({executablePath: chromiumPath(), args: flags, headless: true,
    userDataDir: dataDir, protocolTimeout: 60000, defaultViewport: {width: 1280, height: 860}});
  const close = browser.close.bind(browser);
  browser.close = async () => { await close(); fs.rmSync(dataDir, {recursive: true, force: true}); };
  return browser;
}

// A page at url with `script` run before the page's own; errors collects console errors and
// uncaught exceptions. storage: browser-storage keys set before the page starts.
export async function open(browser, url, {script = "", storage = {}} = {}) {
  const page = await browser.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  // A call cut off by the page's own reload is aborted, not failed.
  page.on("requestfailed", (r) => {
    if (r.failure()?.errorText !== "net::ERR_ABORTED") errors.push(`request failed: ${r.url()}`);
  });
  const seed = Object.entries(storage);
  if (seed.length) {
    // Seeded once per tab, so that a reload keeps what the page stored since.
    await page.evaluateOnNewDocument((entries) => {
      try {
        if (!sessionStorage.getItem("__seeded")) {
          for (const [k, v] of entries) localStorage.setItem(k, v);
          sessionStorage.setItem("__seeded", "1");
        }
      } catch { /* a page without storage (about:blank) */ }
    }, seed);
  }
  if (script) await page.evaluateOnNewDocument(script);
  await page.goto(url, {waitUntil: "load"});
  page.errors = errors;
  return page;
}

// The page with the real back end.
export async function openReal(browser, server, opts = {}) {
  return open(browser, `${server.url}/index.html`, {...opts, script: await server.bootstrap()});
}

export async function waitText(page, text, timeout = 10000) {
  await page.waitForFunction((t) => document.body.innerText.includes(t), {timeout}, text);
}

export async function clickText(page, selector, text) {
  const ok = await page.evaluate((sel, t) => {
    const el = [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === t && !e.disabled);
    if (!el) return false;
    el.click();
    return true;
  }, selector, text);
  if (!ok) throw new Error(`no enabled ${selector} reading ${text} in: ${await page.evaluate(() => document.body.innerText.slice(-600))}`);
}

// Clicks the first enabled element matching selector, found and clicked in one step, so that
// a redraw between finding and clicking cannot leave a detached node.
export async function tap(page, selector, timeout = 10000) {
  await page.waitForFunction((sel) => {
    const el = [...document.querySelectorAll(sel)].find((e) => !e.disabled);
    if (!el) return false;
    el.click();
    return true;
  }, {timeout}, selector);
}

// OK in the open confirmation.
export async function confirm(page) {
  await tap(page, ".dialog-actions .primary, .dialog-actions .danger");
  await page.waitForFunction(() => !document.querySelector(".dialog-back"));
}

export async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, {recursive: true});
  await page.screenshot({path: path.join(SHOTS, `${name}.png`), fullPage: false});
}

// A fake back end: canned answers per method, each after `delay` ms, or an error text.
export function fakeScript({answers = {}, errors = {}, delays = {}, onboarding = null} = {}) {
  return `(() => {
    const answers = ${JSON.stringify(answers)}, errors = ${JSON.stringify(errors)}, delays = ${JSON.stringify(delays)};
    const calls = [];
    const method = (name) => (...args) => new Promise((resolve, reject) => {
      calls.push([name, args]);
      setTimeout(() => name in errors ? reject(new Error(errors[name])) : resolve(structuredClone(answers[name] ?? null)), delays[name] ?? 5);
    });
    const names = new Set([...Object.keys(answers), ...Object.keys(errors)]);
    const api = {};
    for (const n of names) api[n] = method(n);
    const listeners = new Map();
    Object.defineProperty(window, "yeld", {value: {
      API: api,
      events: {on(name, cb) { if (!listeners.has(name)) listeners.set(name, new Set()); listeners.get(name).add(cb); return () => listeners.get(name).delete(cb); }},
      onFileDrop(cb) { return this.events.on("yeld:files-dropped", cb); },
      emit(name, args) { for (const cb of listeners.get(name) || []) cb(...args); },
      clipboardSetText: async () => null,
      calls,
    }});
  })();`;
}
