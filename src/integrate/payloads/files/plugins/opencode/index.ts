/* YELD_BRIDGE */

// Cairnbox for OpenCode: the delete guard before shell tools, written-file reports after write and
// edit, and the session's lifecycle, through `yeld hook opencode`.

type ToolErrorConstructor = new (message: string) => Error;

export interface OpenCodeOptions extends BridgeOptions {
  ToolError?: ToolErrorConstructor;
  loadToolError?: () => Promise<ToolErrorConstructor | undefined>;
}

type Obj = Record<string, unknown>;

function asObject(value: unknown): Obj {
  return value !== null && typeof value === "object" ? (value as Obj) : {};
}

async function loadHostToolError(): Promise<ToolErrorConstructor | undefined> {
  try {
    const specifier = "@opencode/plugin/promise/tool";
    const mod = asObject(await import(specifier));
    return typeof mod.Error === "function" ? (mod.Error as ToolErrorConstructor) : undefined;
  } catch {
    return undefined;
  }
}

export function createOpenCode(options: OpenCodeOptions = {}) {
  const bridge = createBridge("opencode", options);
  const prompted = new Set<string>();

  const beforeTool = async (hostEvent: string, tool: unknown, input: unknown, session: unknown, cwd: string) => {
    const i = asObject(input);
    if (!bridge.guard || (tool !== "bash" && tool !== "shell") || typeof i.command !== "string") return emptyAnswer();
    return bridge.call({
      event: "PreToolUse",
      host_event: hostEvent,
      tool,
      session: typeof session === "string" ? session : "",
      cwd,
      command: i.command,
      shell: bridge.shell,
      local: localInput(bridge, input),
    });
  };

  const afterTool = async (hostEvent: string, tool: unknown, input: unknown, session: unknown, cwd: string) => {
    const paths = writtenPaths(tool, input);
    if (paths.length === 0 || !localInput(bridge, input)) return emptyAnswer();
    return bridge.call({
      event: "PostToolUse",
      host_event: hostEvent,
      tool,
      session: typeof session === "string" ? session : "",
      cwd,
      success: true,
      paths,
      context_delivery: true,
    });
  };

  const lifecycle = safeCallback(async (event: string, hostEvent: string, session: unknown, cwd: string) => {
    if (!bridge.local) return;
    await bridge.call({ event, host_event: hostEvent, session: typeof session === "string" ? session : "", cwd });
  });

  // Newer plugin interface.
  const setup = async (ctx: unknown) => {
    const c = asObject(ctx);
    const cwdValue = asObject(c.location).directory;
    const cwd = typeof cwdValue === "string" ? cwdValue : "";
    const ToolError = options.ToolError ?? (await (options.loadToolError ?? loadHostToolError)());
    const tool = asObject(c.tool);
    const session = asObject(c.session);
    if (typeof tool.on === "function") {
      tool.on("execute.before", async (event: unknown) => {
        const e = asObject(event);
        let answer: BridgeAnswer;
        try {
          answer = await beforeTool("execute.before", e.tool, e.args ?? e.input, e.sessionID, cwd);
        } catch {
          return;
        }
        if (answer.deny && ToolError) throw new ToolError(answer.reason);
      });
      tool.on(
        "execute.after",
        safeCallback(async (event: unknown) => {
          const e = asObject(event);
          const result = e.result;
          if (e.status !== "completed" || result === null || typeof result !== "object") return;
          const answer = await afterTool("execute.after", e.tool, e.args ?? e.input, e.sessionID, cwd);
          if (answer.context === "") return;
          const r = result as Obj;
          const content = Array.isArray(r.content) ? r.content : [];
          r.content = [...content, { type: "text", text: answer.context }];
        }),
      );
    }
    if (typeof session.on === "function") {
      session.on(
        "prompt",
        safeCallback(async (event: unknown) => {
          const id = asObject(event).sessionID;
          if (typeof id !== "string" || prompted.has(id)) return;
          prompted.add(id);
          await lifecycle("SessionStart", "prompt", id, cwd);
        }),
      );
      session.on(
        "experimental.idle",
        safeCallback(async (event: unknown) => {
          await lifecycle("Stop", "experimental.idle", asObject(event).sessionID, cwd);
        }),
      );
    }
  };

  // Older plugin interface.
  const server = async (ctx: unknown) => {
    const dir = asObject(ctx).directory;
    const cwd = typeof dir === "string" ? dir : "";
    return {
      "tool.execute.before": async (event: unknown, output: unknown) => {
        const e = asObject(event);
        const answer = await beforeTool("tool.execute.before", e.tool, asObject(output).args, e.sessionID, cwd);
        if (answer.deny) throw new Error(answer.reason);
      },
      "tool.execute.after": safeCallback(async (event: unknown, output: unknown) => {
        const e = asObject(event);
        const o = asObject(output);
        if (typeof o.output !== "string" || o.error || asObject(o.metadata).error) return;
        const answer = await afterTool("tool.execute.after", e.tool, e.args, e.sessionID, cwd);
        if (answer.context !== "") o.output = `${o.output}\n${answer.context}`;
      }),
      event: safeCallback(async (arg: unknown) => {
        const event = asObject(asObject(arg).event);
        const props = asObject(event.properties);
        const id = asObject(props.info).id ?? props.sessionID;
        const mapped: Obj = { "session.created": "SessionStart", "session.idle": "Stop", "session.deleted": "SessionEnd" };
        const name = typeof event.type === "string" ? mapped[event.type] : undefined;
        if (typeof name === "string") await lifecycle(name, event.type as string, id, cwd);
      }),
    };
  };

  return { id: "velmoria", setup, server };
}

export default createOpenCode();
