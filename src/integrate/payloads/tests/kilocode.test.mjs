// The Kilo Code module under node against a fake of its plugin interface and a fake yeld.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import * as fake from "./fake.mjs";

const PATH = "plugins/kilocode/velmoria.ts";

beforeEach(() => {
  fake.reset();
  process.env.YELD_KILOCODE_LOCAL_SHELL = "bash";
});

async function hooks(guard = true, directory = "/work/proj") {
  const mod = (await fake.load(PATH, guard)).default;
  assert.equal(mod.id, "velmoria");
  return mod.server({ directory });
}

const bash = (command, extra = {}) => [{ tool: "bash", sessionID: "s-1", callID: "c-1" }, { args: { command, ...extra } }];

test("a denied bash command is thrown with its reason; others pass", async () => {
  fake.denyWhen("rm -rf", "use yeld bury build");
  const h = await hooks();
  assert.equal(await h["tool.execute.before"](...bash("ls")), undefined);
  await assert.rejects(h["tool.execute.before"](...bash("rm -rf build")), { message: "use yeld bury build" });
  await h["tool.execute.before"](...bash("rm -rf x", { workdir: "sub" })).catch(() => {});
  const sent = fake.requests();
  assert.deepEqual(sent[1], {
    version: 1, agent: "kilocode", event: "PreToolUse", host_event: "tool.execute.before", session: "s-1", cwd: "/work/proj",
    shell: "bash", local: true, context_delivery: false, tool: "bash", command: "rm -rf build",
  });
  assert.equal(sent[2].cwd, "/work/proj/sub");
  assert.deepEqual(new Set(fake.args()), new Set(["hook kilocode"]));
});

test("the guard is asked only when on, for bash with a string command", async () => {
  fake.denyWhen("rm", "no");
  const off = await hooks(false);
  assert.equal(await off["tool.execute.before"](...bash("rm -rf build")), undefined);
  const on = await hooks();
  assert.equal(await on["tool.execute.before"]({ tool: "write" }, { args: { command: "rm x" } }), undefined);
  assert.equal(await on["tool.execute.before"]({ tool: "bash" }, { args: { command: ["rm"] } }), undefined);
  assert.equal(await on["tool.execute.before"]({ tool: "bash" }, null), undefined);
  assert.equal(fake.requests().length, 0);
  // Without the attestation the request still goes, saying it is not local.
  delete process.env.YELD_KILOCODE_LOCAL_SHELL;
  const remote = await hooks();
  await assert.rejects(remote["tool.execute.before"](...bash("rm -rf build")), { message: "no" });
  assert.equal(fake.requests()[0].local, false);
});

test("written files are reported when local and the tool succeeded", async () => {
  const h = await hooks();
  const patch = "*** Begin Patch\n*** Add File: a.txt\r\n*** Move to: b/c.txt\n*** End Patch";
  const cases = [
    [{ tool: "write", sessionID: "s", args: { filePath: "/work/proj/a.md" } }, {}, ["/work/proj/a.md"]],
    [{ tool: "edit", sessionID: "s", args: { filePath: "b.md" } }, { metadata: {} }, ["b.md"]],
    [{ tool: "apply_patch", sessionID: "s", args: { patchText: patch } }, {}, ["a.txt", "b/c.txt"]],
    [{ tool: "write", sessionID: "s", args: { filePath: "a" } }, { metadata: { error: "x" } }, null],
    [{ tool: "write", sessionID: "s", args: { filePath: "a" } }, { metadata: { isError: true } }, null],
    [{ tool: "bash", sessionID: "s", args: { command: "touch a" } }, {}, null],
  ];
  for (const [input, output, paths] of cases) {
    fake.reset();
    assert.equal(await h["tool.execute.after"](input, output), undefined);
    const sent = fake.requests();
    assert.deepEqual(sent.map((r) => r.paths), paths ? [paths] : [], JSON.stringify(input));
    if (paths) assert.deepEqual([sent[0].event, sent[0].success, sent[0].tool], ["PostToolUse", true, input.tool]);
  }
  delete process.env.YELD_KILOCODE_LOCAL_SHELL;
  fake.reset();
  await (await hooks())["tool.execute.after"](cases[0][0], {});
  assert.equal(fake.requests().length, 0);
});

test("context joins the system prompt; lifecycle events are sent local or not", async () => {
  fake.reply(fake.context("Cairnbox is on"));
  const h = await hooks();
  const output = { system: ["base"] };
  await h["experimental.chat.system.transform"]({ sessionID: "s-1" }, output);
  assert.deepEqual(output.system, ["base", "Cairnbox is on"]);
  assert.equal(fake.requests()[0].context_delivery, true);
  fake.reset();
  delete process.env.YELD_KILOCODE_LOCAL_SHELL;
  const remote = await hooks();
  await remote["experimental.chat.system.transform"]({ sessionID: "s-1" }, { system: [] });
  for (const event of [
    { type: "session.created", properties: { info: { id: "s-2" } } },
    { type: "session.idle", properties: { sessionID: "s-2" } },
    { type: "session.deleted", properties: { info: { id: "s-2" } } },
    { type: "session.updated", properties: { sessionID: "s-2" } },
    { type: "session.idle", properties: {} },
  ]) await remote.event({ event });
  assert.deepEqual(fake.requests().map((r) => [r.event, r.host_event, r.session, r.local]), [
    ["SessionStart", "session.created", "s-2", false], ["Stop", "session.idle", "s-2", false], ["SessionEnd", "session.deleted", "s-2", false],
  ]);
});

test("a failing gateway or odd arguments never fail the host", async () => {
  fake.reply("garbage");
  const h = await hooks();
  assert.equal(await h["tool.execute.before"](...bash("rm -rf build")), undefined);
  assert.equal(await h["tool.execute.after"](null, null), undefined);
  assert.equal(await h.event(null), undefined);
  assert.equal(await h["experimental.chat.system.transform"](null, null), undefined);
  fake.reset();
  fake.reply({ version: 1, deny: true, reason: "x" });
  fake.exit(1);
  assert.equal(await h["tool.execute.before"](...bash("rm -rf build")), undefined);
});
