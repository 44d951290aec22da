/* YELD_BRIDGE */
import { resolve as piResolve } from "node:path";

// Cairnbox for Pi and OMP (one extension for both): the delete guard before shell tools,
// written-file reports and the session's lifecycle, through `yeld hook pi` or `yeld hook omp`.

type Obj = Record<string, unknown>;

function asObject(value: unknown): Obj {
  return value !== null && typeof value === "object" ? (value as Obj) : {};
}

const ODD_SPACES = /[\u00a0\u2000-\u200a\u202f\u205f\u3000]/g;
const DRIVE_PREFIX = /^[A-Za-z]:[\\/]/;
const POSIX_HOST = process.platform !== "win32";

// An absolute path as the host's platform writes it: a drive path on Windows, "/..." elsewhere.
function absolutePath(path: string): boolean {
  return POSIX_HOST ? path.startsWith("/") && !path.startsWith("//") : DRIVE_PREFIX.test(path);
}

export function piWrittenPaths(agent: string, tool: unknown, input: unknown, cwd: unknown): string[] {
  const raw = asObject(input).path;
  if ((tool !== "write" && tool !== "edit") || typeof raw !== "string") return [];
  if (typeof cwd !== "string" || !absolutePath(cwd)) return [];
  let path = raw.replace(ODD_SPACES, " ");
  if (agent === "pi") {
    if (path.startsWith("@")) path = path.slice(1);
  } else if (path.startsWith("@") || /[[\]#]/.test(path)) {
    return [];
  }
  if (path === "" || path.startsWith("~") || path.startsWith("\\")) return [];
  if (path.startsWith("/") && !(POSIX_HOST && absolutePath(path))) return [];
  if ((DRIVE_PREFIX.test(path) ? path.slice(3) : path).includes(":")) return [];
  if (absolutePath(path)) return [path];
  return [piResolve(cwd, path)];
}

export function registerPi(pi: unknown, options: BridgeOptions = {}): void {
  const api = asObject(pi);
  const agent = api.pi ? "omp" : "pi";
  const bridge = createBridge(agent, options);
  const on = typeof api.on === "function" ? (api.on as (name: string, cb: unknown) => void).bind(pi) : undefined;
  if (!on) return;

  const base = (ctx: unknown) => {
    const c = asObject(ctx);
    const manager = asObject(c.sessionManager);
    let session = "";
    try {
      const id = typeof manager.getSessionId === "function" ? (manager.getSessionId as () => unknown).call(c.sessionManager) : undefined;
      session = typeof id === "string" ? id : "";
    } catch {
      session = "";
    }
    const cwd = typeof c.cwd === "string" ? c.cwd : "";
    return { session, cwd };
  };

  on(
    "tool_call",
    safeCallback(async (event: unknown, ctx: unknown) => {
      const e = asObject(event);
      const tool = e.toolName ?? e.tool;
      const input = asObject(e.input);
      if (!bridge.guard || (tool !== "bash" && tool !== "powershell") || typeof input.command !== "string") return undefined;
      const answer = await bridge.call({
        event: "PreToolUse",
        host_event: "tool_call",
        ...base(ctx),
        tool,
        command: input.command,
        shell: bridge.shell,
        local: localInput(bridge, input),
      });
      return answer.deny ? { block: true, reason: answer.reason } : undefined;
    }),
  );

  on(
    "tool_result",
    safeCallback(async (event: unknown, ctx: unknown) => {
      const e = asObject(event);
      const tool = e.toolName ?? e.tool;
      if (e.isError !== false || !localInput(bridge, e.input)) return undefined;
      const fields = base(ctx);
      const paths = piWrittenPaths(agent, tool, e.input, fields.cwd);
      if (paths.length === 0) return undefined;
      const answer = await bridge.call({
        event: "PostToolUse",
        host_event: "tool_result",
        ...fields,
        tool,
        paths,
        success: true,
        context_delivery: true,
      });
      if (answer.context === "") return undefined;
      if (agent === "omp") return { additionalContext: answer.context };
      const content = Array.isArray(e.content) ? e.content : [];
      return { content: [...content, { type: "text", text: answer.context }] };
    }),
  );

  on(
    "session_start",
    safeCallback(async (_event: unknown, ctx: unknown) => {
      if (!bridge.local) return;
      const delivery = typeof api.sendMessage === "function";
      const answer = await bridge.call({
        event: "SessionStart",
        host_event: "session_start",
        ...base(ctx),
        context_delivery: delivery,
      });
      if (delivery && answer.context !== "") {
        (api.sendMessage as (message: unknown, options: unknown) => unknown).call(
          pi,
          { customType: "velmoria", content: answer.context, display: false },
          { triggerTurn: false },
        );
      }
    }),
  );

  const stops = agent === "omp" ? ["agent_end", "session_stop"] : ["agent_end", "agent_settled"];
  for (const name of stops) {
    on(
      name,
      safeCallback(async (_event: unknown, ctx: unknown) => {
        if (bridge.local) await bridge.call({ event: "Stop", host_event: name, ...base(ctx) });
      }),
    );
  }
  on(
    "session_shutdown",
    safeCallback(async (_event: unknown, ctx: unknown) => {
      if (bridge.local) await bridge.call({ event: "SessionEnd", host_event: "session_shutdown", ...base(ctx) });
    }),
  );
}

export default function (pi: unknown): void {
  registerPi(pi);
}
