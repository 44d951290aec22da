// The fake yeld's controls and a loader of the compiled modules, for the plugin tests.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

export const work = process.env.PLUGINS_WORK;
if (!work) throw new Error("PLUGINS_WORK is not set");
export const yeld = join(work, "fake-yeld");
// Each test file keeps the fake's instructions and records in a folder of its own (the fake
// yeld finds it through the environment the modules pass on), so the files can run at once.
const state = join(work, `state-${process.pid}`);
mkdirSync(state, { recursive: true });
process.env.FAKE_YELD_DIR = state;

export function reset() {
  for (const name of ["args.log", "requests.log", "reply", "sleep", "exit", "deny-match", "deny"]) rmSync(join(state, name), { force: true });
}

export function reply(value) {
  writeFileSync(join(state, "reply"), typeof value === "string" ? value : JSON.stringify(value));
}

// Deny every request whose text holds `match`, with `reason`; answer the others as reply() says.
export function denyWhen(match, reason) {
  writeFileSync(join(state, "deny-match"), match);
  writeFileSync(join(state, "deny"), JSON.stringify({ version: 1, deny: true, reason }));
}

export function sleep(seconds) {
  writeFileSync(join(state, "sleep"), String(seconds));
}

export function exit(code) {
  writeFileSync(join(state, "exit"), String(code));
}

export function requests() {
  const file = join(state, "requests.log");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8").split("\n").filter((l) => l !== "").map((l) => JSON.parse(l));
}

export function args() {
  const file = join(state, "args.log");
  return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter((l) => l !== "") : [];
}

let generation = 0;

// A fresh instance of an installed module (its own module state), with the guard on or off.
export async function load(path, guard = true) {
  const file = join(work, guard ? "guard" : "noguard", "installed", path.replace(/\.ts$/, ".js"));
  generation++;
  return import(`${pathToFileURL(file).href}?g=${generation}`);
}

export const deny = (reason) => ({ version: 1, deny: true, reason });
export const context = (text) => ({ version: 1, context: text });
