// Cairnbox for Cline: the delete guard before run_commands, written-file reports after edits and
// patches, and the session's lifecycle, through `yeld hook cline`. Self-contained: the installer
// fills in the settings below.
import { spawn } from "node:child_process";
import { isAbsolute } from "node:path";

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

const AGENT = "cline";
const TIMEOUT_MS = 1500;
const MAX_OUTPUT = 16384;
const MAX_REQUEST = 4 * 1024 * 1024;
const GUARD_BUDGET_MS = 1800;
const GUARD_CHECK_MS = 1000;

function asObject(value: unknown): Obj {
  return value !== null && typeof value === "object" ? (value as Obj) : {};
}

function run(request: Obj, timeoutMs: number = TIMEOUT_MS): Promise<Answer> {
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

const state = { cwd: "", session: "", started: false };

function runtime() {
  const shell = process.env.YELD_CLINE_LOCAL_SHELL ?? "";
  const local = state.cwd !== "" && isAbsolute(state.cwd) && (shell === "bash" || shell === "powershell");
  return { shell, local };
}

function send(event: string, hostEvent: string, fields: Obj = {}, timeoutMs?: number): Promise<Answer> {
  const { shell, local } = runtime();
  return run(
    {
      event,
      host_event: hostEvent,
      session: state.session,
      cwd: state.cwd,
      shell,
      local,
      context_delivery: event === "SessionStart" || event === "PostToolUse",
      ...fields,
    },
    timeoutMs,
  );
}

// Hooks never fail the host: an exception returns nothing.
function wrap<A extends unknown[], R>(hook: (...args: A) => Promise<R>): (...args: A) => Promise<R | undefined> {
  return async (...args: A) => {
    try {
      return await hook(...args);
    } catch {
      return undefined;
    }
  };
}

function toolName(ctx: Obj): unknown {
  return asObject(ctx.tool).name ?? asObject(ctx.toolCall).name;
}

const plugin = {
  name: "velmoria",
  manifest: { capabilities: ["hooks"] },
  setup: wrap(async (_api: unknown, ctx: unknown) => {
    const c = asObject(ctx);
    state.cwd = typeof c.cwd === "string" ? c.cwd : "";
    const session = asObject(c.session).sessionId;
    state.session = typeof session === "string" ? session : "";
    state.started = false;
    if (typeof c.onDispose === "function") {
      (c.onDispose as (cb: () => unknown) => void)(wrap(async () => {
        await send("SessionEnd", "onDispose");
      }));
    }
  }),
  hooks: {
    beforeRun: wrap(async () => {
      if (state.started || state.session === "" || !runtime().local) return undefined;
      state.started = true;
      const text = context(await send("SessionStart", "beforeRun"));
      return text !== "" ? { appendContext: text } : undefined;
    }),
    beforeTool: wrap(async (ctx: unknown) => {
      const started = Date.now();
      const c = asObject(ctx);
      const tool = toolName(c);
      const commands = asObject(c.input).commands;
      if (!settings.guard || tool !== "run_commands" || !Array.isArray(commands)) return undefined;
      for (const command of commands) {
        if (typeof command !== "string") continue;
        const left = GUARD_BUDGET_MS - (Date.now() - started);
        if (left <= 0) break;
        const limit = Math.max(1, Math.min(GUARD_CHECK_MS, left));
        const reason = denial(await send("PreToolUse", "beforeTool", { tool, command, context_delivery: false }, limit));
        if (reason !== undefined) return { skip: true, reason };
      }
      return undefined;
    }),
    afterTool: wrap(async (ctx: unknown) => {
      const c = asObject(ctx);
      const result = asObject(c.result);
      // Cline reports a good result as isError false; other hosts of the SDK as success true.
      const ok = result.success === true || result.isError === false;
      if (!runtime().local || !ok || result.error !== undefined) return undefined;
      const tool = toolName(c);
      const input = c.input;
      let paths: string[] = [];
      if (tool === "editor" || tool === "edit_file") {
        const path = asObject(input).path;
        if (typeof path === "string") paths = [path];
      } else if (tool === "apply_patch") {
        const patch = typeof input === "string" ? input : asObject(input).input;
        if (typeof patch === "string") paths = patchPaths(patch);
      }
      if (paths.length === 0) return undefined;
      const text = context(await send("PostToolUse", "afterTool", { tool, paths, success: true }));
      return text !== "" ? { appendContext: text } : undefined;
    }),
    afterRun: wrap(async () => {
      await send("Stop", "afterRun");
    }),
  },
};

export default plugin;
