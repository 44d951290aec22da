/* YELD_BRIDGE */

// Cairnbox write observer for the DeepSeek harness. The harness's official hook bridge passes on
// neither the error flag nor the canonical path of a write to its PostToolUse hook, so this plugin
// reports each successful local write from the harness's own "tools/result" event, through
// `yeld hook deepseek-harness`.

type DsObj = Record<string, unknown>;

function dsObject(value: unknown): DsObj {
  return value !== null && typeof value === "object" ? (value as DsObj) : {};
}

const DS_DRIVE = /^[A-Za-z]:[\\/]/;

// A path of this machine's own file system: a drive path on Windows, "/..." elsewhere.
export function deepseekLocalPath(platform: string, path: unknown): path is string {
  if (typeof path !== "string" || path === "" || /[\0\r\n]/.test(path)) return false;
  return platform === "win32" ? DS_DRIVE.test(path) : path.startsWith("/") && !path.startsWith("//");
}

// The path as a file-system service maps it; a service without a mapping leaves it alone, and one
// whose mapping fails maps it to nothing.
function dsMapped(fs: unknown, path: string): unknown {
  const f = dsObject(fs);
  if (typeof f.mapPath !== "function") return path;
  try {
    return (f.mapPath as (p: string) => unknown).call(fs, path);
  } catch {
    return undefined;
  }
}

function dsText(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export interface DeepSeekObserverOptions extends BridgeOptions {
  platform?: string;
}

// The fields of the bridge request for one "tools/result" event, or null when it is not a
// successful local write.
export function deepseekWrite(
  ctx: unknown,
  result: unknown,
  env: Record<string, string | undefined>,
  platform: string,
): BridgeFields | null {
  if (platform !== "win32" && platform !== "linux" && platform !== "darwin") return null;
  if (env.YELD_DEEPSEEK_LOCAL !== "1") return null;
  const r = dsObject(result);
  const tool = dsText(r.tool) || dsText(r.name);
  if ((tool !== "write" && tool !== "edit") || r.isError !== false || r.agent == null) return null;
  const agent = dsObject(r.agent);
  const session = dsText(agent.sessionId) || dsText(dsObject(agent.session).id);
  const path = dsObject(r.value).path;
  const c = dsObject(ctx);
  const wd = dsObject(c.workingDirectory);
  let cwd: unknown;
  try {
    cwd = typeof wd.get === "function" ? (wd.get as (s: string) => unknown).call(c.workingDirectory, session) : undefined;
  } catch {
    cwd = undefined;
  }
  if (!deepseekLocalPath(platform, path) || !deepseekLocalPath(platform, cwd)) return null;
  for (const fs of [c.fs, agent.fs]) {
    if (dsMapped(fs, path) !== path || dsMapped(fs, cwd) !== cwd) return null;
  }
  return {
    event: "PostToolUse",
    host_event: "tools/result",
    tool,
    session,
    cwd,
    local: true,
    success: true,
    paths: [path],
    context_delivery: false,
  };
}

export default {
  name: "velmoria-write-observer",
  inject: ["fs", "workingDirectory"],
  apply(ctx: unknown, config: unknown, options: DeepSeekObserverOptions = {}): void {
    const settings: BridgeSettings = { executable: dsObject(config).executable };
    const bridge = createBridge("deepseek-harness", { ...options, settings });
    const env = options.env ?? process.env;
    const platform = options.platform ?? process.platform;
    const on = dsObject(ctx).on;
    if (typeof on !== "function") return;
    (on as (event: string, cb: (result: unknown) => unknown) => void).call(
      ctx,
      "tools/result",
      safeCallback(async (result: unknown) => {
        const fields = deepseekWrite(ctx, result, env, platform);
        if (fields) await bridge.call(fields);
      }),
    );
  },
};
