/* YELD_BRIDGE */

// Cairnbox for OpenClaw: the delete guard before exec calls, written-file reports, context for the
// prompt where the Gateway grants it, and the session's lifecycle, through `yeld hook openclaw`.

type Obj = Record<string, unknown>;

function asObject(value: unknown): Obj {
  return value !== null && typeof value === "object" ? (value as Obj) : {};
}

function firstString(...values: unknown[]): string {
  for (const value of values) if (typeof value === "string" && value !== "") return value;
  return "";
}

export function registerOpenClaw(api: unknown, options: BridgeOptions = {}): void {
  const host = asObject(api);
  const bridge = createBridge("openclaw", options);
  const env = options.env ?? process.env;
  const on = typeof host.on === "function" ? (host.on as (name: string, cb: unknown) => void).bind(api) : undefined;
  if (!on) return;

  const base = (event: unknown, ctx: unknown) => {
    const e = asObject(event);
    const c = asObject(ctx);
    return {
      session: firstString(c.sessionId, c.sessionKey, e.sessionId),
      cwd: firstString(c.workspaceDir, asObject(e.params).workdir, env.YELD_OPENCLAW_CWD),
    };
  };

  on(
    "before_tool_call",
    safeCallback(async (event: unknown, ctx: unknown) => {
      const e = asObject(event);
      const c = asObject(ctx);
      const params = asObject(e.params);
      if (!bridge.guard || e.toolName !== "exec" || typeof params.command !== "string") return undefined;
      if (e.toolKind === "code_mode_exec" || c.toolKind === "code_mode_exec") return undefined;
      const kind = e.toolInputKind ?? c.toolInputKind;
      if (kind === "javascript" || kind === "typescript") return undefined;
      const answer = await bridge.call({
        event: "PreToolUse",
        host_event: "before_tool_call",
        ...base(event, ctx),
        tool: e.toolName,
        command: params.command,
        shell: bridge.shell,
        local: localInput(bridge, params),
      });
      return answer.deny ? { block: true, blockReason: answer.reason } : undefined;
    }),
  );

  on(
    "after_tool_call",
    safeCallback(async (event: unknown, ctx: unknown) => {
      const e = asObject(event);
      if (e.error || e.result === undefined || e.result === null || asObject(e.result).isError) return;
      if (!localInput(bridge, e.params)) return;
      const paths = writtenPaths(e.toolName, e.params);
      if (paths.length === 0) return;
      await bridge.call({
        event: "PostToolUse",
        host_event: "after_tool_call",
        ...base(event, ctx),
        tool: e.toolName,
        success: true,
        paths,
      });
    }),
  );

  on(
    "before_prompt_build",
    safeCallback(async (event: unknown, ctx: unknown) => {
      if (!bridge.local) return undefined;
      const hooks = asObject(asObject(asObject(asObject(asObject(host.config).plugins).entries).velmoria).hooks);
      if (hooks.allowConversationAccess !== true || hooks.allowPromptModification === false) return undefined;
      const answer = await bridge.call({
        event: "Context",
        host_event: "before_prompt_build",
        ...base(event, ctx),
        context_delivery: true,
      });
      return answer.context !== "" ? { prependContext: answer.context } : undefined;
    }),
  );

  const lifecycle: Array<[string, string]> = [
    ["session_start", "SessionStart"],
    ["agent_end", "Stop"],
    ["session_end", "SessionEnd"],
  ];
  for (const [hostEvent, name] of lifecycle) {
    on(
      hostEvent,
      safeCallback(async (event: unknown, ctx: unknown) => {
        if (bridge.local) await bridge.call({ event: name, host_event: hostEvent, ...base(event, ctx) });
      }),
    );
  }
}

export default function (api: unknown): void {
  registerOpenClaw(api);
}
