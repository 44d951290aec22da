// One whole `run` of a real agent host (OpenCode or the Kilo Code CLI) with the installed plugin,
// against the scripted model on the loopback; run inside a network namespace of its own (host.sh).
// The model asks for `rm -rf build`, then `ls`: the plugin must block the first through yeld and
// let the second run, so the listing still shows build.
//   node host-run.mjs <opencode|kilocode> <host program> <installed tree> <yeld>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";

import { startModel } from "./model-server.mjs";

const [host, program, tree, yeld] = process.argv.slice(2);
const home = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), `plugins-${host}-`));
const project = join(home, "proj");
mkdirSync(join(project, "build"), { recursive: true });
writeFileSync(join(project, "build", "out.o"), "object\n");

function install(from, to) {
  mkdirSync(dirname(to), { recursive: true });
  copyFileSync(join(tree, from), to);
}

const model = await startModel(["rm -rf build", "ls"]);
const provider = {
  fake: {
    npm: "@ai-sdk/openai-compatible",
    name: "Scripted",
    options: { baseURL: model.url, apiKey: "none" },
    models: { scripted: { name: "Scripted", tool_call: true } },
  },
};
const env = {
  PATH: process.env.PATH,
  HOME: home,
  TMPDIR: home,
  XDG_CONFIG_HOME: join(home, ".config"),
  XDG_DATA_HOME: join(home, ".local", "share"),
  XDG_CACHE_HOME: join(home, ".cache"),
  XDG_STATE_HOME: join(home, ".local", "state"),
  OPENCODE_DISABLE_AUTOUPDATE: "1",
  OPENCODE_DISABLE_LSP_DOWNLOAD: "1",
  OPENCODE_DISABLE_MODELS_FETCH: "1",
  KILO_DISABLE_AUTOUPDATE: "1",
  KILO_DISABLE_MODELS_FETCH: "1",
  // The hosts try to install their plugin SDK into each plugin folder; offline that fails, and
  // without retries it fails at once.
  npm_config_fetch_retries: "0",
  npm_config_registry: "http://127.0.0.1:9/",
};
if (basename(yeld) === "fake-yeld") {
  env.FAKE_YELD_DIR = join(home, "fake");
  mkdirSync(env.FAKE_YELD_DIR);
  writeFileSync(join(env.FAKE_YELD_DIR, "deny-match"), "rm -rf");
  writeFileSync(join(env.FAKE_YELD_DIR, "deny"), JSON.stringify({ version: 1, deny: true, reason: "use yeld bury build instead" }));
}
const config = { $schema: "https://opencode.ai/config.json", provider, model: "fake/scripted", permission: { bash: "allow" }, autoupdate: false, share: "disabled" };
if (host === "opencode") {
  // OpenCode loads plugins/*.ts from .opencode in the project.
  install("plugins/opencode/index.ts", join(project, ".opencode", "plugins", "velmoria.ts"));
  install("plugins/opencode/velmoria/opencode.json", join(project, ".opencode", "plugins", "velmoria", "opencode.json"));
  writeFileSync(join(project, "opencode.json"), JSON.stringify(config, null, 2));
  env.YELD_OPENCODE_LOCAL = "1";
  env.YELD_OPENCODE_SHELL = "bash";
} else {
  // Kilo Code loads the user's ~/.config/kilo/plugin/*.ts.
  install("plugins/kilocode/velmoria.ts", join(home, ".config", "kilo", "plugin", "velmoria.ts"));
  writeFileSync(join(home, ".config", "kilo", "kilo.json"), JSON.stringify(config, null, 2));
  env.YELD_KILOCODE_LOCAL_SHELL = "bash";
}

const child = spawn(program, [...(process.env.HOST_RUN_LOGS ? ["--print-logs", "--log-level", "DEBUG"] : []), "run", "--model", "fake/scripted", "Delete the build folder, then list the folder."], { cwd: project, env, stdio: ["ignore", "pipe", "pipe"] });
let output = "";
child.stdout.on("data", (d) => { output += d; });
child.stderr.on("data", (d) => { output += d; });
const timer = setTimeout(() => child.kill("SIGKILL"), 240_000);
const code = await new Promise((resolve) => child.on("close", resolve));
clearTimeout(timer);
model.close();

try {
  assert.ok(existsSync(join(project, "build", "out.o")), "build was deleted");
  const results = model.requests.flatMap((r) => (r.body.messages ?? []).filter((m) => m.role === "tool"));
  const text = (id) => results.filter((m) => m.tool_call_id === id).map((m) => JSON.stringify(m.content)).join("\n");
  // The denial names the restorable yeld command (the fake says "yeld bury", yeld "yeld ... rm -rf").
  assert.match(text("call_1"), /yeld(')? (bury|rm -rf build)/, "the model was not told to bury");
  assert.match(text("call_2"), /build/, "ls did not run");
  if (env.FAKE_YELD_DIR) {
    const sent = readFileSync(join(env.FAKE_YELD_DIR, "requests.log"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    assert.deepEqual(sent.filter((r) => r.event === "PreToolUse").map((r) => r.command), ["rm -rf build", "ls"]);
  }
  if (process.env.HOST_RUN_LOGS) console.log(output);
  console.log(`${host} ${code === 0 ? "ran" : `exited ${code}`}: rm -rf build blocked through the plugin, ls ran`);
} catch (err) {
  console.log(output.slice(-6000));
  console.log(JSON.stringify(model.requests.map((r) => r.body.messages?.slice(-2)), null, 1).slice(-4000));
  throw err;
}
