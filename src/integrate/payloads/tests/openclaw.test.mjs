// The OpenClaw plugin (bridge spliced in, as installed) under node against a fake of its plugin
// API and a fake yeld.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, test } from "node:test";

import * as fake from "./fake.mjs";

const PATH = "plugins/openclaw/index.ts";

beforeEach(() => {
  fake.reset();
  process.env.YELD_OPENCLAW_LOCAL = "1";
  process.env.YELD_OPENCLAW_SHELL = "bash";
  delete process.env.YELD_OPENCLAW_CWD;
});

async function plugin(guard = true, config = {}) {
  const mod = await fake.load(PATH, guard);
  assert.deepEqual(Object.keys(mod), ["default"]);
  const handlers = {};
  mod.default({ config, on: (name, cb) => { handlers[name] = cb; } });
  return handlers;
}

const ctx = { sessionId: "s-1", workspaceDir: "/work/ws" };
const exec = (command, extra = {}) => ({ toolName: "exec", params: { command }, ...extra });

test("a denied exec is blocked with blockReason; Code Mode and script inputs are never sent", async () => {
  fake.denyWhen("rm -rf", "use yeld bury build");
  const on = await plugin();
  assert.equal(await on.before_tool_call(exec("ls"), ctx), undefined);
  assert.deepEqual(await on.before_tool_call(exec("rm -rf build"), ctx), { block: true, blockReason: "use yeld bury build" });
  assert.deepEqual(fake.requests()[1], {
    version: 1, agent: "openclaw", local: true, context_delivery: false, event: "PreToolUse", host_event: "before_tool_call",
    session: "s-1", cwd: "/work/ws", tool: "exec", command: "rm -rf build", shell: "bash",
  });
  fake.reset();
  fake.denyWhen("rm -rf", "no");
  for (const [event, c] of [
    [exec("rm -rf build", { toolKind: "code_mode_exec" }), ctx],
    [exec("rm -rf build"), { ...ctx, toolKind: "code_mode_exec" }],
    [exec("rm -rf build", { toolInputKind: "javascript" }), ctx],
    [exec("rm -rf build"), { ...ctx, toolInputKind: "typescript" }],
    [{ toolName: "read", params: { command: "rm -rf build" } }, ctx],
  ]) assert.equal(await on.before_tool_call(event, c), undefined);
  assert.equal(fake.requests().length, 0);
  const off = await plugin(false);
  assert.equal(await off.before_tool_call(exec("rm -rf build"), ctx), undefined);
  assert.equal(fake.requests().length, 0);
});

test("session and working directory fall back in order", async () => {
  const on = await plugin();
  process.env.YELD_OPENCLAW_CWD = "/env/ws";
  const cases = [
    [{ sessionKey: "k", workspaceDir: "/w" }, { sessionId: "e" }, "k", "/w"],
    [{}, { sessionId: "e", params: { workdir: "/p" } }, "e", "/p"],
    [{}, {}, "", "/env/ws"],
  ];
  for (const [c, event, session, cwd] of cases) {
    fake.reset();
    await on.agent_end(event, c);
    assert.deepEqual([fake.requests()[0].session, fake.requests()[0].cwd], [session, cwd]);
  }
});

test("written files and lifecycle are reported only when attested local", async () => {
  const on = await plugin();
  await on.after_tool_call({ toolName: "write", params: { path: "/work/ws/a.md" }, result: {} }, ctx);
  for (const event of [
    { toolName: "write", params: { path: "a" }, result: {}, error: "x" },
    { toolName: "write", params: { path: "a" } },
    { toolName: "write", params: { path: "a" }, result: { isError: true } },
    { toolName: "write", params: { path: "a", container: true }, result: {} },
  ]) await on.after_tool_call(event, ctx);
  await on.session_start({}, ctx);
  await on.session_end({}, ctx);
  assert.deepEqual(fake.requests().map((r) => [r.event, r.paths]), [["PostToolUse", ["/work/ws/a.md"]], ["SessionStart", undefined], ["SessionEnd", undefined]]);
  delete process.env.YELD_OPENCLAW_LOCAL;
  fake.reset();
  const remote = await plugin();
  await remote.after_tool_call({ toolName: "write", params: { path: "a" }, result: {} }, ctx);
  await remote.session_start({}, ctx);
  assert.equal(fake.requests().length, 0);
});

test("context is asked for only when the Gateway grants conversation access", async () => {
  fake.reply(fake.context("Cairnbox is on"));
  const grant = (hooks) => ({ plugins: { entries: { velmoria: { hooks } } } });
  const cases = [
    [grant({ allowConversationAccess: true }), { prependContext: "Cairnbox is on" }],
    [grant({ allowConversationAccess: true, allowPromptModification: false }), undefined],
    [grant({ allowConversationAccess: "yes" }), undefined],
    [{}, undefined],
  ];
  for (const [config, want] of cases) {
    const on = await plugin(true, config);
    assert.deepEqual(await on.before_prompt_build({}, ctx), want, JSON.stringify(config));
  }
  assert.deepEqual(fake.requests().map((r) => [r.event, r.context_delivery]), [["Context", true]]);
});

test("the manifests are what OpenClaw discovers", () => {
  const dir = join(fake.work, "guard", "installed", "plugins", "openclaw");
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  assert.deepEqual(pkg, { name: "velmoria-openclaw", version: "1.0.0", private: true, type: "module", openclaw: { extensions: ["./index.ts"] } });
  const manifest = JSON.parse(readFileSync(join(dir, "openclaw.plugin.json"), "utf8"));
  assert.equal(manifest.id, "velmoria");
  assert.equal(manifest.name, "Cairnbox");
  assert.deepEqual(manifest.configSchema, { type: "object", properties: {}, additionalProperties: false });
  const runtime = readFileSync(join(dir, "runtime.json"), "utf8");
  assert.equal(runtime, `${JSON.stringify({ executable: fake.yeld, guardRM: true })}\n`);
});
