// The OpenCode module (with the bridge transport spliced in, as installed) under node against a
// fake of both of OpenCode's plugin interfaces and a fake yeld.
import assert from "node:assert/strict";
import { renameSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, test } from "node:test";

import * as fake from "./fake.mjs";

const PATH = "plugins/opencode/index.ts";

beforeEach(() => {
  fake.reset();
  process.env.YELD_OPENCODE_LOCAL = "1";
  process.env.YELD_OPENCODE_SHELL = "bash";
});

async function plugin(guard = true) {
  const mod = await fake.load(PATH, guard);
  assert.deepEqual(Object.keys(mod), ["default"]);
  assert.equal(mod.default.id, "velmoria");
  return mod.default;
}

const bash = (command) => [{ tool: "bash", sessionID: "s-1", callID: "c-1" }, { args: { command } }];

test("server: a denied command is thrown with the reason; others pass", async () => {
  fake.denyWhen("rm -rf", "use yeld bury build");
  const h = await (await plugin()).server({ directory: "/work/proj" });
  assert.equal(await h["tool.execute.before"](...bash("ls")), undefined);
  await assert.rejects(h["tool.execute.before"](...bash("rm -rf build")), { message: "use yeld bury build" });
  assert.deepEqual(fake.requests()[1], {
    version: 1, agent: "opencode", local: true, context_delivery: false, event: "PreToolUse", host_event: "tool.execute.before",
    tool: "bash", session: "s-1", cwd: "/work/proj", command: "rm -rf build", shell: "bash",
  });
  assert.deepEqual(new Set(fake.args()), new Set(["hook opencode"]));
});

test("the bridge: empty reasons, other versions, failures and long contexts", async () => {
  const h = await (await plugin()).server({ directory: "/work/proj" });
  for (const [reply, code] of [[{ version: 1, deny: true, reason: "" }, 0], [{ version: 2, deny: true, reason: "x" }, 0], ["{", 0], [{ version: 1, deny: true, reason: "x" }, 2]]) {
    fake.reset();
    fake.reply(reply);
    fake.exit(code);
    assert.equal(await h["tool.execute.before"](...bash("rm -rf build")), undefined, JSON.stringify(reply));
  }
  // Context is cut to 2,000 characters, counted as code points.
  fake.reset();
  fake.reply(fake.context("😀".repeat(2500)));
  const output = { output: "done", metadata: {} };
  await h["tool.execute.after"]({ tool: "write", sessionID: "s-1", args: { filePath: "/work/proj/a.ts" } }, output);
  assert.equal(output.output, `done\n${"😀".repeat(2000)}`);
  const [r] = fake.requests();
  assert.deepEqual([r.event, r.paths, r.success, r.context_delivery], ["PostToolUse", ["/work/proj/a.ts"], true, true]);
});

test("attestation: the guard still asks, saying not local; observation and lifecycle stay silent", async () => {
  delete process.env.YELD_OPENCODE_LOCAL;
  fake.denyWhen("rm", "no");
  const h = await (await plugin()).server({ directory: "/work/proj" });
  await assert.rejects(h["tool.execute.before"](...bash("rm x")), { message: "no" });
  assert.equal(fake.requests()[0].local, false);
  await h["tool.execute.after"]({ tool: "write", args: { filePath: "a" } }, { output: "" });
  await h.event({ event: { type: "session.created", properties: { info: { id: "s" } } } });
  assert.equal(fake.requests().length, 1);
  // A remote tool input is never local either.
  process.env.YELD_OPENCODE_LOCAL = "1";
  fake.reset();
  const local = await (await plugin()).server({ directory: "/work/proj" });
  await local["tool.execute.after"]({ tool: "write", args: { filePath: "a", host: "ssh" } }, { output: "" });
  await local["tool.execute.after"]({ tool: "edit", args: { path: "a", sandbox: true } }, { output: "" });
  assert.equal(fake.requests().length, 0);
});

test("with the guard off nothing is asked before tools", async () => {
  fake.denyWhen("rm", "no");
  const h = await (await plugin(false)).server({ directory: "/work/proj" });
  assert.equal(await h["tool.execute.before"](...bash("rm -rf build")), undefined);
  assert.equal(fake.requests().length, 0);
});

test("server lifecycle events", async () => {
  const h = await (await plugin()).server({ directory: "/work/proj" });
  for (const event of [
    { type: "session.created", properties: { info: { id: "s-2" } } },
    { type: "session.idle", properties: { sessionID: "s-2" } },
    { type: "session.deleted", properties: { info: { id: "s-2" } } },
    { type: "message.updated", properties: { sessionID: "s-2" } },
  ]) await h.event({ event });
  assert.deepEqual(fake.requests().map((r) => [r.event, r.host_event, r.session, r.cwd]), [
    ["SessionStart", "session.created", "s-2", "/work/proj"], ["Stop", "session.idle", "s-2", "/work/proj"], ["SessionEnd", "session.deleted", "s-2", "/work/proj"],
  ]);
});

test("setup: registers on the newer interface; without the host's tool error a denial is dropped", async () => {
  fake.denyWhen("rm", "no");
  const p = await plugin();
  const tool = {}, session = {};
  const on = (table) => (name, cb) => { table[name] = cb; };
  await p.setup({ location: { directory: "/work/proj" }, tool: { on: on(tool) }, session: { on: on(session) } });
  assert.deepEqual(Object.keys(tool).sort(), ["execute.after", "execute.before"]);
  assert.deepEqual(Object.keys(session).sort(), ["experimental.idle", "prompt"]);
  assert.equal(await tool["execute.before"]({ tool: "bash", sessionID: "s", args: { command: "rm -rf build" } }), undefined);
  assert.equal(fake.requests()[0].host_event, "execute.before");
  fake.reset();
  fake.reply(fake.context("noted"));
  const result = { content: [{ type: "text", text: "ok" }] };
  await tool["execute.after"]({ status: "completed", tool: "write", sessionID: "s", args: { filePath: "a" }, result });
  assert.deepEqual(result.content, [{ type: "text", text: "ok" }, { type: "text", text: "noted" }]);
  await session.prompt({ sessionID: "s" });
  await session.prompt({ sessionID: "s" });
  await session["experimental.idle"]({ sessionID: "s" });
  assert.deepEqual(fake.requests().map((r) => r.event), ["PostToolUse", "SessionStart", "Stop"]);
});

test("setup without tool or location (as OpenCode 1.18 calls it) leaves server's guard intact", async () => {
  fake.denyWhen("rm", "no");
  const p = await plugin();
  await p.setup({ directory: "/work/proj" });
  const h = await p.server({ directory: "/work/proj" });
  await assert.rejects(h["tool.execute.before"](...bash("rm -rf build")), { message: "no" });
});

test("no settings file: no guard, and nothing is started", async () => {
  const settings = join(fake.work, "noguard", "installed", "plugins", "opencode", "velmoria", "opencode.json");
  renameSync(settings, `${settings}.away`);
  try {
    const h = await (await plugin(false)).server({ directory: "/work/proj" });
    await h["tool.execute.after"]({ tool: "write", args: { filePath: "a" } }, { output: "" });
    await h.event({ event: { type: "session.idle", properties: { sessionID: "s" } } });
    assert.equal(fake.requests().length, 0);
  } finally {
    renameSync(`${settings}.away`, settings);
  }
});
