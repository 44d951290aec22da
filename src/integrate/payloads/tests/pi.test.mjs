// The Pi and OMP extension (bridge spliced in, as installed) under node against a fake of their
// extension interface and a fake yeld.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import * as fake from "./fake.mjs";

const PATH = "plugins/pi/index.ts";

beforeEach(() => {
  fake.reset();
  for (const host of ["PI", "OMP"]) {
    process.env[`YELD_${host}_LOCAL`] = "1";
    process.env[`YELD_${host}_SHELL`] = "bash";
  }
});

async function extension(agent, guard = true, extra = {}) {
  const mod = await fake.load(PATH, guard);
  assert.deepEqual(Object.keys(mod), ["default"]);
  const handlers = {};
  const host = { on: (name, cb) => { handlers[name] = cb; }, ...extra };
  if (agent === "omp") host.pi = {};
  mod.default(host);
  return handlers;
}

const ctx = { cwd: "/work/proj", sessionManager: { getSessionId: () => "s-1" } };

test("a denied shell command is blocked with its reason, for Pi and for OMP", async () => {
  fake.denyWhen("rm -rf", "use yeld bury build");
  for (const agent of ["pi", "omp"]) {
    fake.reset();
    fake.denyWhen("rm -rf", "use yeld bury build");
    const on = await extension(agent);
    assert.equal(await on.tool_call({ toolName: "bash", input: { command: "ls" } }, ctx), undefined);
    assert.deepEqual(await on.tool_call({ toolName: "bash", input: { command: "rm -rf build" } }, ctx), { block: true, reason: "use yeld bury build" });
    assert.deepEqual(fake.requests()[1], {
      version: 1, agent, local: true, context_delivery: false, event: "PreToolUse", host_event: "tool_call",
      session: "s-1", cwd: "/work/proj", tool: "bash", command: "rm -rf build", shell: "bash",
    });
    assert.deepEqual(new Set(fake.args()), new Set([`hook ${agent}`]));
  }
  fake.reset();
  fake.denyWhen("rm", "no");
  const off = await extension("pi", false);
  assert.equal(await off.tool_call({ toolName: "bash", input: { command: "rm -rf build" } }, ctx), undefined);
  assert.equal(fake.requests().length, 0);
});

test("written paths as each host reports them", async () => {
  const cases = [
    ["pi", "src/a.ts", ["/work/proj/src/a.ts"]],
    ["pi", "@src/a.ts", ["/work/proj/src/a.ts"]],
    ["omp", "@src/a.ts", []],
    ["omp", "src/[id].ts", []],
    ["pi", "src/[id].ts", ["/work/proj/src/[id].ts"]],
    ["pi", "~/notes.md", []],
    ["omp", "\\\\server\\share\\x", []],
    ["pi", "C:notes.md", []],
    ["pi", "a\u00a0b.md", ["/work/proj/a b.md"]],
    ["omp", "/work/proj/abs.md", ["/work/proj/abs.md"]],
    ["pi", "", []],
  ];
  for (const [agent, path, want] of cases) {
    fake.reset();
    const on = await extension(agent);
    await on.tool_result({ toolName: "write", input: { path }, isError: false, content: [] }, ctx);
    assert.deepEqual(fake.requests().map((r) => r.paths), want.length ? [want] : [], `${agent} ${path}`);
  }
});

test("after a write, context goes back in each host's own form", async () => {
  fake.reply(fake.context("noted"));
  const pi = await extension("pi");
  assert.deepEqual(await pi.tool_result({ toolName: "edit", input: { path: "a" }, isError: false, content: [{ type: "text", text: "ok" }] }, ctx), {
    content: [{ type: "text", text: "ok" }, { type: "text", text: "noted" }],
  });
  const omp = await extension("omp");
  assert.deepEqual(await omp.tool_result({ toolName: "edit", input: { path: "a" }, isError: false }, ctx), { additionalContext: "noted" });
  fake.reset();
  assert.equal(await pi.tool_result({ toolName: "edit", input: { path: "a" }, isError: true }, ctx), undefined);
  assert.equal(await pi.tool_result({ toolName: "edit", input: { path: "a" } }, ctx), undefined);
  assert.equal(fake.requests().length, 0);
});

test("lifecycle: start with delivery through sendMessage, stops and shutdown per host", async () => {
  fake.reply(fake.context("Cairnbox is on"));
  const sent = [];
  const on = await extension("pi", true, { sendMessage: (message, options) => sent.push([message, options]) });
  await on.session_start({}, ctx);
  assert.deepEqual(sent, [[{ customType: "velmoria", content: "Cairnbox is on", display: false }, { triggerTurn: false }]]);
  assert.equal(fake.requests()[0].context_delivery, true);
  assert.deepEqual(Object.keys(on).sort(), ["agent_end", "agent_settled", "session_shutdown", "session_start", "tool_call", "tool_result"]);
  const omp = await extension("omp");
  assert.deepEqual(Object.keys(omp).sort(), ["agent_end", "session_shutdown", "session_start", "session_stop", "tool_call", "tool_result"]);
  fake.reset();
  await omp.session_start({}, ctx);
  await omp.session_stop({}, ctx);
  await omp.session_shutdown({}, ctx);
  assert.deepEqual(fake.requests().map((r) => [r.event, r.host_event, r.context_delivery]), [
    ["SessionStart", "session_start", false], ["Stop", "session_stop", false], ["SessionEnd", "session_shutdown", false],
  ]);
  delete process.env.YELD_PI_LOCAL;
  fake.reset();
  const remote = await extension("pi");
  await remote.agent_end({}, ctx);
  await remote.tool_result({ toolName: "write", input: { path: "a" }, isError: false }, ctx);
  assert.equal(fake.requests().length, 0);
});

test("callbacks never throw into the host", async () => {
  const on = await extension("omp");
  const broken = { get cwd() { throw new Error("boom"); } };
  for (const name of Object.keys(on)) assert.equal(await on[name](null, broken), undefined, name);
});
