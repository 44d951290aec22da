// The Cline module under node against a fake of Cline's plugin interface and a fake yeld.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import * as fake from "./fake.mjs";

const PATH = "plugins/cline/velmoria.ts";

beforeEach(() => {
  fake.reset();
  process.env.YELD_CLINE_LOCAL_SHELL = "bash";
});

async function session(guard = true, ctx = {}) {
  const plugin = (await fake.load(PATH, guard)).default;
  const disposers = [];
  await plugin.setup({}, { cwd: "/work/proj", session: { sessionId: "s-1" }, onDispose: (cb) => disposers.push(cb), ...ctx });
  return { plugin, hooks: plugin.hooks, disposers };
}

const runCommands = (commands) => ({ tool: { name: "run_commands" }, input: { commands } });

test("the plugin object is what Cline loads", async () => {
  const plugin = (await fake.load(PATH)).default;
  assert.equal(plugin.name, "velmoria");
  assert.deepEqual(plugin.manifest, { capabilities: ["hooks"] });
  for (const hook of ["beforeRun", "beforeTool", "afterTool", "afterRun"]) assert.equal(typeof plugin.hooks[hook], "function");
});

test("the guard skips a denied command with its reason and lets the others run", async () => {
  fake.denyWhen("rm -rf", "use yeld bury build");
  const { hooks } = await session();
  assert.equal(await hooks.beforeTool(runCommands(["ls"])), undefined);
  assert.deepEqual(await hooks.beforeTool(runCommands(["ls -la", 7, "rm -rf build", "echo never"])), { skip: true, reason: "use yeld bury build" });
  const sent = fake.requests();
  assert.deepEqual(sent.map((r) => r.command), ["ls", "ls -la", "rm -rf build"]);
  assert.deepEqual(sent[2], {
    version: 1, agent: "cline", event: "PreToolUse", host_event: "beforeTool", session: "s-1", cwd: "/work/proj",
    shell: "bash", local: true, context_delivery: false, tool: "run_commands", command: "rm -rf build",
  });
  assert.deepEqual(new Set(fake.args()), new Set(["hook cline"]));
});

test("the guard asks even without the local attestation, and says so", async () => {
  delete process.env.YELD_CLINE_LOCAL_SHELL;
  fake.denyWhen("rm", "");
  const { hooks } = await session();
  // A denial with an empty reason is still a denial here.
  assert.deepEqual(await hooks.beforeTool(runCommands(["rm x"])), { skip: true, reason: "" });
  assert.equal(fake.requests()[0].local, false);
  assert.equal(fake.requests()[0].shell, "");
});

test("nothing is asked with the guard off or for other tools", async () => {
  fake.denyWhen("rm", "no");
  const off = await session(false);
  assert.equal(await off.hooks.beforeTool(runCommands(["rm -rf build"])), undefined);
  const on = await session();
  assert.equal(await on.hooks.beforeTool({ tool: { name: "editor" }, input: { commands: ["rm x"] } }), undefined);
  assert.equal(await on.hooks.beforeTool({ toolCall: { name: "run_commands" }, input: { commands: "rm x" } }), undefined);
  assert.deepEqual(await on.hooks.beforeTool({ toolCall: { name: "run_commands" }, input: { commands: ["rm x"] } }), { skip: true, reason: "no" });
  assert.equal(fake.requests().length, 1);
});

test("answers that are not version 1 replies deny nothing", async () => {
  const { hooks } = await session();
  for (const [reply, code] of [[{ version: 2, deny: true, reason: "x" }, 0], ["not json", 0], [{ version: 1, deny: true, reason: "x" }, 3], [{ version: 1, deny: "yes", reason: "x" }, 0]]) {
    fake.reset();
    fake.reply(reply);
    fake.exit(code);
    assert.equal(await hooks.beforeTool(runCommands(["rm -rf build"])), undefined, JSON.stringify(reply));
  }
});

test("one check waits at most a second and all checks of one call share 1.8 seconds", async () => {
  fake.sleep(5);
  const { hooks } = await session();
  let started = Date.now();
  assert.equal(await hooks.beforeTool(runCommands(["rm a"])), undefined);
  assert.ok(Date.now() - started < 3000, `one check took ${Date.now() - started} ms`);
  fake.reset();
  fake.sleep(5);
  started = Date.now();
  assert.equal(await hooks.beforeTool(runCommands(["rm a", "rm b", "rm c", "rm d"])), undefined);
  assert.ok(Date.now() - started < 4000, `the call took ${Date.now() - started} ms`);
  // The first check used a second, the second the 0.8 left; the rest ran unchecked.
  assert.deepEqual(fake.requests().map((r) => r.command), ["rm a", "rm b"]);
});

test("written files are reported after edits and patches, with Cline's and the SDK's results", async () => {
  fake.reply(fake.context("buried notes"));
  const { hooks } = await session();
  const patch = "*** Begin Patch\r\n*** Add File: a.txt\n*** Update File: src/b.ts\n*** Move to: src/c.ts\n*** Delete File: d.txt\n*** End Patch";
  const cases = [
    [{ tool: { name: "editor" }, input: { path: "/work/proj/x.md" }, result: { isError: false } }, ["/work/proj/x.md"]],
    [{ tool: { name: "edit_file" }, input: { path: "y.md" }, result: { success: true } }, ["y.md"]],
    [{ tool: { name: "apply_patch" }, input: patch, result: { isError: false } }, ["a.txt", "src/b.ts", "src/c.ts"]],
    [{ toolCall: { name: "apply_patch" }, input: { input: patch }, result: { isError: false } }, ["a.txt", "src/b.ts", "src/c.ts"]],
  ];
  for (const [ctx, paths] of cases) {
    fake.reset();
    fake.reply(fake.context("buried notes"));
    assert.deepEqual(await hooks.afterTool(ctx), { appendContext: "buried notes" });
    const [r] = fake.requests();
    assert.deepEqual([r.event, r.host_event, r.paths, r.success, r.context_delivery], ["PostToolUse", "afterTool", paths, true, true]);
  }
  fake.reset();
  for (const ctx of [
    { tool: { name: "editor" }, input: { path: "x" }, result: { isError: true } },
    { tool: { name: "editor" }, input: { path: "x" }, result: { success: true, error: "boom" } },
    { tool: { name: "editor" }, input: { path: 5 }, result: { success: true } },
    { tool: { name: "run_commands" }, input: { commands: ["ls"] }, result: { success: true } },
  ]) assert.equal(await hooks.afterTool(ctx), undefined);
  delete process.env.YELD_CLINE_LOCAL_SHELL;
  assert.equal(await hooks.afterTool({ tool: { name: "editor" }, input: { path: "x" }, result: { success: true } }), undefined);
  assert.equal(fake.requests().length, 0);
});

test("the session starts once, stops after each run and ends on dispose", async () => {
  fake.reply(fake.context("Cairnbox is on"));
  const { hooks, disposers } = await session();
  assert.deepEqual(await hooks.beforeRun({}), { appendContext: "Cairnbox is on" });
  assert.equal(await hooks.beforeRun({}), undefined);
  await hooks.afterRun({});
  assert.equal(disposers.length, 1);
  await disposers[0]();
  assert.deepEqual(fake.requests().map((r) => [r.event, r.host_event, r.context_delivery]), [
    ["SessionStart", "beforeRun", true], ["Stop", "afterRun", false], ["SessionEnd", "onDispose", false],
  ]);
  // Without a session id, or without the attestation, nothing starts.
  fake.reset();
  const anonymous = await session(true, { session: {} });
  assert.equal(await anonymous.hooks.beforeRun({}), undefined);
  assert.equal(fake.requests().length, 0);
});

test("a hook never throws into Cline", async () => {
  const { hooks } = await session();
  assert.equal(await hooks.beforeTool(null), undefined);
  assert.equal(await hooks.afterTool(undefined), undefined);
  const plugin = (await fake.load(PATH)).default;
  assert.equal(await plugin.setup({}, null), undefined);
});
