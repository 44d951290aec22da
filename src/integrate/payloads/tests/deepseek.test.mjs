// The DeepSeek harness's write observer (bridge spliced in, as installed) under node against a
// fake of the harness's plugin context and a fake yeld.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import * as fake from "./fake.mjs";

const PATH = "plugins/deepseek/index.ts";

beforeEach(() => {
  fake.reset();
  process.env.YELD_DEEPSEEK_LOCAL = "1";
});

async function observer({ platform, ctx = {} } = {}) {
  const mod = await fake.load(PATH);
  assert.deepEqual(Object.keys(mod), ["default"]);
  assert.equal(mod.default.name, "velmoria-write-observer");
  assert.deepEqual(mod.default.inject, ["fs", "workingDirectory"]);
  const handlers = {};
  const context = {
    on: (name, cb) => { handlers[name] = cb; },
    workingDirectory: { get: (session) => (session === "s-1" ? "/work/p" : undefined) },
    ...ctx,
  };
  mod.default.apply(context, { executable: fake.yeld }, platform ? { platform } : {});
  return handlers;
}

const write = (extra = {}) => ({
  tool: "write", isError: false, agent: { sessionId: "s-1" }, value: { path: "/work/p/a.md" }, ...extra,
});

test("a successful local write is reported with its one path", async () => {
  const on = await observer();
  await on["tools/result"](write());
  await on["tools/result"](write({ tool: "edit", value: { path: "/work/p/b.md" } }));
  assert.deepEqual(fake.requests(), [
    { version: 1, agent: "deepseek-harness", local: true, context_delivery: false, event: "PostToolUse",
      host_event: "tools/result", tool: "write", session: "s-1", cwd: "/work/p", success: true, paths: ["/work/p/a.md"] },
    { version: 1, agent: "deepseek-harness", local: true, context_delivery: false, event: "PostToolUse",
      host_event: "tools/result", tool: "edit", session: "s-1", cwd: "/work/p", success: true, paths: ["/work/p/b.md"] },
  ]);
  assert.deepEqual(fake.args(), ["hook deepseek-harness", "hook deepseek-harness"]);
});

test("anything but a successful local write of this machine is not reported", async () => {
  const on = await observer();
  for (const result of [
    write({ isError: true }),
    write({ isError: undefined }),
    write({ tool: "read" }),
    write({ agent: undefined }),
    write({ value: { path: "a.md" } }),
    write({ value: { path: "//server/share/a.md" } }),
    write({ agent: { sessionId: "other" } }),
    write({ agent: { sessionId: "s-1", fs: { mapPath: (p) => `/sandbox${p}` } } }),
    write({ agent: { sessionId: "s-1", fs: { mapPath: () => { throw new Error("no"); } } } }),
  ]) await on["tools/result"](result);
  const mapped = await observer({ ctx: { fs: { mapPath: (p) => p.replace("/work", "/remote") } } });
  await mapped["tools/result"](write());
  delete process.env.YELD_DEEPSEEK_LOCAL;
  await on["tools/result"](write());
  const elsewhere = await observer({ platform: "aix" });
  process.env.YELD_DEEPSEEK_LOCAL = "1";
  await elsewhere["tools/result"](write());
  assert.deepEqual(fake.requests(), []);
});

test("on Windows only drive paths are local", async () => {
  const on = await observer({ platform: "win32", ctx: { workingDirectory: { get: () => "C:\\w" } } });
  await on["tools/result"](write({ value: { path: "/work/p/a.md" } }));
  await on["tools/result"](write({ value: { path: "C:\\w\\a.md" } }));
  assert.deepEqual(fake.requests().map((r) => [r.cwd, r.paths]), [["C:\\w", ["C:\\w\\a.md"]]]);
});

test("a failing yeld never fails the harness", async () => {
  fake.exit(3);
  const on = await observer();
  assert.equal(await on["tools/result"](write()), undefined);
  fake.reply("not json");
  assert.equal(await on["tools/result"](write()), undefined);
});
