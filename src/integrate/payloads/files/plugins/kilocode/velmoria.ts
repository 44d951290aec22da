// Cairnbox for Kilo Code: the delete guard before bash, written-file reports after writes, edits and
// patches, context for the system prompt and the session's lifecycle, through
// `yeld hook kilocode`. Self-contained: the installer fills in the settings below.
import { spawn } from "node:child_process";
import { isAbsolute, resolve } from "node:path";

interface Settings {
  executable: string;
  guard: boolean;
}

interface Answer {
  version?: unknown;
  deny?: unknown;
  reason?: unknown;
  context?: unknown;
}

type Obj = Record<string, unknown>;

const settings: Settings = __YELD_SETTINGS__;

const AGENT = "kilocode";
const TIMEOUT_MS = 1500;
const MAX_OUTPUT = 16384;
const MAX_REQUEST = 4 * 1024 * 1024;

function asObject(value: unknown): Obj {
  return value !== null && typeof value === "object" ? (value as Obj) : {};
}

function run(request: Obj): Promise<Answer> {
  const timeoutMs = TIMEOUT_MS;
  return new Promise((resolve) => {
    let text: string;
    try {
      text = JSON.stringify({ version: 1, agent: AGENT, ...request });
    } catch {
      resolve({});
      return;
    }
    if (Buffer.byteLength(text, "utf8") > MAX_REQUEST) {
      resolve({});
      return;
    }
    let done = false;
    const finish = (answer: Answer) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(answer);
    };
    let child: ReturnType<typeof spawn>;
    try {
      child = spawn(settings.executable, ["hook", AGENT], { shell: false, windowsHide: true, stdio: ["pipe", "pipe", "ignore"] });
    } catch {
      resolve({});
      return;
    }
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      finish({});
    }, timeoutMs);
    const chunks: Buffer[] = [];
    let size = 0;
    child.on("error", () => finish({}));
    child.stdout?.on("data", (chunk: Buffer) => {
      size += chunk.length;
      if (size > MAX_OUTPUT) {
        child.kill("SIGKILL");
        finish({});
        return;
      }
      chunks.push(chunk);
    });
    child.on("close", (code: number | null) => {
      if (code !== 0) return finish({});
      try {
        const reply = asObject(JSON.parse(Buffer.concat(chunks).toString("utf8"))) as Answer;
        finish(reply.version === 1 ? reply : {});
      } catch {
        finish({});
      }
    });
    child.stdin?.on("error", () => {});
    child.stdin?.end(text, "utf8");
  });
}

function denial(answer: Answer): string | undefined {
  return answer.deny === true && typeof answer.reason === "string" ? answer.reason : undefined;
}

function context(answer: Answer): string {
  return typeof answer.context === "string" ? answer.context : "";
}

function patchPaths(patch: string): string[] {
  const paths: string[] = [];
  for (const line of patch.split(/\r?\n/)) {
    const m = /^\*\*\* (?:Add File|Update File|Move to): (.+)$/.exec(line);
    if (m) paths.push(m[1]);
  }
  return paths;
}

// Hooks other than the guard never fail the host: an exception returns nothing.
function wrap<A extends unknown[], R>(hook: (...args: A) => Promise<R>): (...args: A) => Promise<R | undefined> {
  return async (...args: A) => {
    try {
      return await hook(...args);
    } catch {
      return undefined;
    }
  };
}

const LIFECYCLE: Obj = { "session.created": "SessionStart", "session.idle": "Stop", "session.deleted": "SessionEnd" };

async function server(ctx: unknown) {
  const dir = asObject(ctx).directory;
  const cwd = typeof dir === "string" ? dir : "";
  const shellValue = process.env.YELD_KILOCODE_LOCAL_SHELL ?? "";
  const shell = shellValue;
  const local = cwd !== "" && isAbsolute(cwd) && (shellValue === "bash" || shellValue === "powershell");
  const send = (event: string, hostEvent: string, session: unknown, fields: Obj = {}) =>
    run({
      event,
      host_event: hostEvent,
      session: typeof session === "string" ? session : "",
      cwd,
      shell,
      local,
      context_delivery: false,
      ...fields,
    });

  return {
    "experimental.chat.system.transform": wrap(async (input: unknown, output: unknown) => {
      const i = asObject(input);
      const o = asObject(output);
      if (!local || typeof i.sessionID !== "string" || !Array.isArray(o.system)) return;
      const text = context(await send("Context", "experimental.chat.system.transform", i.sessionID, { context_delivery: true }));
      if (text !== "") (o.system as unknown[]).push(text);
    }),
    // A denial is thrown: that is the host's veto, and it reaches the model as the tool's result.
    "tool.execute.before": async (input: unknown, output: unknown) => {
      let reason: string | undefined;
      try {
        const i = asObject(input);
        const args = asObject(asObject(output).args);
        if (!settings.guard || i.tool !== "bash" || typeof args.command !== "string") return;
        const workdir = typeof args.workdir === "string" ? (cwd !== "" ? resolve(cwd, args.workdir) : args.workdir) : cwd;
        reason = denial(await send("PreToolUse", "tool.execute.before", i.sessionID, { tool: i.tool, command: args.command, cwd: workdir }));
      } catch {
        return;
      }
      if (reason !== undefined) throw new Error(reason);
    },
    "tool.execute.after": wrap(async (input: unknown, output: unknown) => {
      const i = asObject(input);
      const metadata = asObject(asObject(output).metadata);
      if (!local || metadata.error || metadata.isError) return;
      const args = asObject(i.args ?? asObject(output).args);
      let paths: string[] = [];
      if (i.tool === "write" || i.tool === "edit") {
        if (typeof args.filePath === "string") paths = [args.filePath];
      } else if (i.tool === "apply_patch") {
        if (typeof args.patchText === "string") paths = patchPaths(args.patchText);
      }
      if (paths.length === 0) return;
      await send("PostToolUse", "tool.execute.after", i.sessionID, { tool: i.tool, paths, success: true });
    }),
    event: wrap(async (arg: unknown) => {
      const event = asObject(asObject(arg).event);
      const props = asObject(event.properties);
      const name = typeof event.type === "string" ? LIFECYCLE[event.type] : undefined;
      const session = props.sessionID ?? asObject(props.info).id;
      if (typeof name !== "string" || typeof session !== "string") return;
      await send(name, event.type as string, session);
    }),
  };
}

export default { id: "velmoria", server };
