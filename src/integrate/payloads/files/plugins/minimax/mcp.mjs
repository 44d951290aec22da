// The Cairnbox MCP relay. The host starts only an interpreter found on its search path with
// relative arguments, so the program this relays to is pinned in runtime.json beside this file
// rather than in a shell command.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
let runtime;
try {
  runtime = JSON.parse(readFileSync(join(here, "runtime.json"), "utf8"));
} catch (err) {
  process.stderr.write(`velmoria MCP relay: cannot read runtime.json: ${err.message}\n`);
  process.exit(1);
}
if (typeof runtime?.command !== "string" || !Array.isArray(runtime.args) ||
    !runtime.args.every((a) => typeof a === "string")) {
  process.stderr.write("velmoria MCP relay: runtime.json needs a command and its args\n");
  process.exit(1);
}

const child = spawn(runtime.command, runtime.args, { stdio: "inherit", shell: false, windowsHide: true });
child.on("error", (err) => {
  process.stderr.write(`velmoria MCP relay: cannot start ${runtime.command}: ${err.message}\n`);
  process.exit(1);
});
child.on("exit", (code) => process.exit(code ?? 1));
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    if (child.exitCode === null) child.kill(signal);
  });
}
