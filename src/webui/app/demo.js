// The in-memory imitation of the back end, used when the page is opened in an ordinary browser.
const later = (ms) => new Date(Date.now() + ms).toISOString();

export function djb2xor(text) {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = ((h * 33) ^ text.charCodeAt(i)) >>> 0;
  return h.toString(16).padStart(8, "0");
}

export function demoBackend(params) {
  const H = 3600e3, D = 24 * H;
  let nextId = 40;
  const items = [
    {id: 1, path: "/home/demo/Downloads/setup-old.deb", isDir: false, createdAt: later(-6 * D), expiresAt: later(2 * H), source: "watch", watchId: "w1"},
    {id: 2, path: "/home/demo/projects/site/node_modules", isDir: true, createdAt: later(-2 * D), expiresAt: later(D + 3 * H), source: "rule"},
    {id: 3, path: "/home/demo/scratch/report-draft.txt", isDir: false, createdAt: later(-D), expiresAt: later(3 * D), source: "cli", note: "draft"},
    {id: 4, path: "/tmp/tmp.k2J9/build.log", isDir: false, createdAt: later(-H), expiresAt: later(5 * D), source: "mktemp"},
    {id: 5, path: "/home/demo/projects/api/dist", isDir: true, createdAt: later(-3 * D), expiresAt: later(12 * D), source: "proposal"},
  ];
  const burials = [
    {id: 11, path: "/home/demo/old-notes", isDir: true, size: 48213, buriedAt: later(-2 * D), purgeAt: later(28 * D), reason: "expired"},
    {id: 12, path: "/home/demo/Downloads/video.mp4", isDir: false, size: 734003200, buriedAt: later(-20 * D), purgeAt: later(10 * D), reason: "expired"},
    {id: 13, path: "container demo-db", isDir: false, size: 0, kind: "docker-container", buriedAt: later(-H), purgeAt: later(29 * D), reason: "manual"},
  ];
  const proposals = [
    {id: 21, kind: "large", candidates: [{path: "/home/demo/projects/ml/checkpoints", lifespan: "7d", size: 2.1e9}]},
    {id: 22, kind: "leftovers", candidates: [{path: "/home/demo/projects/site/.cache", lifespan: "3d", size: 1.2e7}, {path: "/home/demo/projects/site/coverage", lifespan: "3d", size: 3e6}]},
    {id: 23, kind: "onboard", candidates: [{path: "/home/demo/projects/api/target", lifespan: "14d", size: 5.4e8}]},
  ];
  const fp = (p) => djb2xor(`${p.id}|${p.candidates.map((c) => `${c.path}@${c.lifespan}`).join("|")}`);
  const plans = new Map();
  const settings = {mode: "graveyard", retentionDays: 30, language: "auto", trayIcon: true, taskbar: true,
                    capabilities: {contextMenu: false}, configPath: "/home/demo/.config/yeld/config.toml"};
  let paused = false;
  const wait = (v, ms = 120) => new Promise((res) => setTimeout(() => res(typeof v === "function" ? v() : v), ms));
  const fail = (text) => new Promise((_, rej) => setTimeout(() => rej(new Error(text)), 120));
  const plan = (action, changes, apply) => {
    const id = `demo-${++nextId}`;
    plans.set(id, apply);
    return wait({id, action, changes});
  };
  const results = (refs, fn) => ({results: refs.map((r) => fn(Number(String(r).slice(1)), r))});
  const browserLang = () => {
    const l = String(navigator.language || "").toLowerCase();
    if (/^zh-(tw|hk|mo|hant)/.test(l)) return "zh-TW";
    if (l.startsWith("zh")) return "zh-CN";
    if (l.startsWith("ja")) return "ja";
    return "en";
  };
  const API = {
    Summary: () => wait(() => ({trackedCount: items.length, graveCount: burials.length,
      graveBytes: burials.reduce((n, b) => n + b.size, 0), pendingGraveCount: 0, decisionCount: proposals.length + 1, paused, mode: settings.mode})),
    InitialPage: () => wait(""),
    Settings: () => wait(() => ({...settings, effectiveLanguage: settings.language === "auto" ? browserLang() : settings.language})),
    Upcoming: (within) => wait(() => {
      const limit = within === "24h" ? D : within === "7d" ? 7 * D : Infinity;
      return {items: items.filter((i) => Date.parse(i.expiresAt) - Date.now() <= limit), mode: settings.mode};
    }),
    Extend: (refs, span) => wait(() => results(refs, (id, ref) => {
      const it = items.find((i) => i.id === id);
      if (!it) return {ref, error: "not found"};
      const ms = {h: H, d: D, w: 7 * D}[span.slice(-1)] * Number(span.slice(0, -1));
      it.expiresAt = new Date(Math.max(Date.parse(it.expiresAt), Date.now()) + ms).toISOString();
      return {ref, action: "extended", item: it};
    })),
    Cancel: (refs) => wait(() => results(refs, (id, ref) => {
      const at = items.findIndex((i) => i.id === id);
      if (at < 0) return {ref, error: "not found"};
      return {ref, action: "canceled", item: items.splice(at, 1)[0]};
    })),
    Retry: (refs) => wait(() => results(refs, (id, ref) => ({ref, action: "retried"}))),
    Bury: (refs) => wait(() => {
      const r = results(refs, (id, ref) => {
        const at = items.findIndex((i) => i.id === id);
        if (at < 0) return {ref, error: "not found"};
        const it = items.splice(at, 1)[0];
        const b = {id: ++nextId, path: it.path, isDir: it.isDir, size: 1000, buriedAt: later(0), purgeAt: later(30 * D), reason: "manual"};
        burials.push(b);
        return {ref, action: "buried", burial: b};
      });
      r.buriedIds = r.results.filter((x) => x.burial).map((x) => x.burial.id);
      return r;
    }),
    Add: (paths, lifespan, note) => wait(() => {
      const out = paths.map((p) => {
        const it = {id: ++nextId, path: p, isDir: false, createdAt: later(0), expiresAt: later(7 * D), source: "cli", note};
        items.push(it);
        return {ref: p, action: "added", item: it};
      });
      return {results: out, addedCount: out.length, protectedCount: 0, failedCount: 0};
    }),
    SpaceStats: () => wait(() => ({purgedBytes: 3.2e9, graveBytes: burials.reduce((n, b) => n + b.size, 0), graveCount: burials.length, buried: 57, buriedBytes: 4e9, resurrected: 4})),
    Graveyard: () => wait(() => ({rows: burials.map((b) => ({id: b.id, status: "buried", burial: b})), total: burials.length,
      pendingCount: 0, graveBytes: 0, graveMaxBytes: params.get("quotaDemo") === "1" ? 5e8 : 0, hasMore: false, nextAfter: "", restored: []})),
    Resurrect: (refs) => wait(() => results(refs, (id, ref) => {
      const at = burials.findIndex((b) => b.id === id);
      if (at < 0) return {ref, error: "not found"};
      return {ref, action: "resurrected", burial: burials.splice(at, 1)[0]};
    })),
    Purge: (refs) => wait(() => results(refs, (id, ref) => {
      const at = burials.findIndex((b) => b.id === id);
      if (at < 0) return {ref, error: "not found"};
      burials.splice(at, 1);
      return {ref, action: "purged"};
    })),
    ExtendGraves: (refs) => wait(() => results(refs, (id, ref) => ({ref, action: "extended"}))),
    Proposals: () => wait(() => ({proposals: proposals.map((p) => ({...p, fingerprint: fp(p)})), handled: [], mode: "ask", graveMaxBytes: 0})),
    Approve: (refs, fps) => wait(() => {
      const p = proposals.find((x) => `#${x.id}` === refs[0]);
      if (!p || fp(p) !== fps[0]) return {errorCode: "proposal_changed", results: []};
      proposals.splice(proposals.indexOf(p), 1);
      return {results: [{ref: refs[0], proposal: p}]};
    }),
    Reject: (refs) => wait(() => {
      const at = proposals.findIndex((x) => `#${x.id}` === refs[0]);
      if (at >= 0) proposals.splice(at, 1);
      return {results: [{ref: refs[0]}]};
    }),
    Rules: () => wait({rules: [{path: "/home/demo/projects/site/.velmoria/rules", status: "untrusted", sha256: "ab12", content: "dist/ 3d\n.cache/ 1d\n"}]}),
    Trust: (path) => wait({path, status: "trusted"}),
    Untrust: (path) => wait({action: "untrust", path, changed: true}),
    Logs: () => wait({lines: [{text: "{\"action\":\"bury\"}", time: later(-H), level: "info", action: "bury", id: "11", path: "/home/demo/old-notes", detail: `expires ${later(28 * D)}`}], truncated: false, scannedLines: 1}),
    PlanPause: (p) => plan("pause", [{target: "yeldd.paused", before: paused ? "paused" : "", after: p ? "paused" : ""}], () => { paused = p; }),
    PlanSettings: (mode, days) => plan("settings", [{target: "config.toml", before: `${settings.mode} ${settings.retentionDays}`, after: `${mode} ${days}`}],
      () => { settings.mode = mode; settings.retentionDays = days; }),
    PlanLanguage: (l) => plan("language", [{target: "ui.language", before: settings.language, after: l}], () => { settings.language = l; }),
    PlanTrayIcon: (on) => plan("tray", [{target: "ui.tray", before: String(settings.trayIcon), after: String(on)}], () => { settings.trayIcon = on; }),
    PlanTaskbar: (on) => plan("taskbar", [{target: "ui.taskbar", before: String(settings.taskbar), after: String(on)}], () => { settings.taskbar = on; }),
    ApplyPlan: (id) => {
      if (!plans.has(id)) return fail("plan is no longer current; preview again");
      const apply = plans.get(id);
      plans.clear();
      apply();
      return wait({action: "apply", changed: true, applied: ["ok"], remaining: []});
    },
  };
  const Onboarding = params.get("onboarding") === "1"
    ? {Status: () => wait({shouldShow: true}), Complete: () => wait({}), Skip: () => wait({}), Reset: () => wait({})}
    : null;
  return {API, Onboarding};
}
