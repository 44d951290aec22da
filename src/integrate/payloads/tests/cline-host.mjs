// Cline's own plugin machinery (@cline/core) discovers the installed plugin in <project>/.cline/plugins,
// loads it in a worker and calls its hooks: `rm -rf build` in run_commands is skipped with the
// reason from yeld, `ls` passes, and the setup context carries the working directory, the session
// id and onDispose.
//   node cline-host.mjs <hosts node_modules> <installed tree> <yeld>
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, tree, yeld] = process.argv.slice(2);
const home = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), "plugins-cline-"));
const project = join(home, "proj");
mkdirSync(join(project, ".cline", "plugins"), { recursive: true });
mkdirSync(join(project, "build"));
copyFileSync(join(tree, "plugins", "cline", "velmoria.ts"), join(project, ".cline", "plugins", "velmoria.ts"));
process.env.HOME = home;
process.env.CLINE_DIR = join(home, ".cline");
process.env.YELD_CLINE_LOCAL_SHELL = "bash";
let fakeDir;
if (basename(yeld) === "fake-yeld") {
  fakeDir = process.env.FAKE_YELD_DIR = join(home, "fake");
  mkdirSync(fakeDir);
  writeFileSync(join(fakeDir, "deny-match"), "rm -rf");
  writeFileSync(join(fakeDir, "deny"), JSON.stringify({ version: 1, deny: true, reason: "use yeld bury build instead" }));
}

const { resolveAndLoadAgentPlugins } = await import(pathToFileURL(join(modules, "@cline", "core", "dist", "index.js")).href);
const loaded = await resolveAndLoadAgentPlugins({ workspacePath: project, cwd: project, session: { sessionId: "s-1" } });
try {
  assert.ok(loaded.pluginPaths.some((p) => p.endsWith(join(".cline", "plugins", "velmoria.ts"))), JSON.stringify(loaded.pluginPaths));
  const plugin = loaded.extensions.find((e) => e.name === "velmoria");
  assert.ok(plugin, `velmoria not loaded: ${JSON.stringify(loaded.issues ?? loaded)}`);
  const call = (command) => plugin.hooks.beforeTool({
    tool: { name: "run_commands" },
    toolCall: { type: "tool-call", toolCallId: "c-1", toolName: "run_commands", input: { commands: [command] } },
    input: { commands: [command] },
    snapshot: {},
  });
  const denied = await call("rm -rf build");
  assert.equal(denied?.skip, true, JSON.stringify(denied));
  assert.match(denied.reason, /yeld(')? (bury|rm -rf build)/);
  assert.equal(await call("ls"), undefined);
  if (fakeDir) {
    const sent = readFileSync(join(fakeDir, "requests.log"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    assert.deepEqual(sent.map((r) => [r.command, r.session, r.cwd, r.local]), [["rm -rf build", "s-1", project, true], ["ls", "s-1", project, true]]);
  }
} finally {
  await loaded.shutdown?.();
}
if (fakeDir) {
  // Shutting the session down disposes the plugin, which ends the session through yeld.
  const sent = readFileSync(join(fakeDir, "requests.log"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(sent.at(-1), { ...sent.at(-1), event: "SessionEnd", host_event: "onDispose", session: "s-1" });
}
console.log("cline: rm -rf build skipped through the plugin, ls passed");
