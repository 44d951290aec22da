// Cairnbox bridge transport: turns one host callback into one request for `yeld hook <agent>`
// and fails open, so a host never stops because of Cairnbox.
import { spawn as yeldSpawn } from "node:child_process";
import { readFileSync as yeldReadFile } from "node:fs";
import { dirname as yeldDirname, isAbsolute as yeldIsAbsolute, join as yeldJoin } from "node:path";
import { fileURLToPath as yeldFileURLToPath } from "node:url";

export type BridgeFields = Record<string, unknown>;

export interface BridgeAnswer {
  deny: boolean;
  reason: string;
  context: string;
}

// Runs `file` with `args` without a shell, writes `input` to its standard input and resolves to
// its standard output, or to null on any failure.
export type BridgeExecFile = (
  file: string,
  args: string[],
  input: string,
  timeoutMs: number,
  maxBytes: number,
) => Promise<string | null>;

export interface BridgeSettings {
  executable?: unknown;
  guardRM?: unknown;
}

export interface BridgeOptions {
  env?: Record<string, string | undefined>;
  settings?: BridgeSettings;
  execFile?: BridgeExecFile;
}

export interface Bridge {
  agent: string;
  local: boolean;
  shell: string;
  guard: boolean;
  call(fields: BridgeFields): Promise<BridgeAnswer>;
}

const BRIDGE_TIMEOUT_MS = 1200;
const BRIDGE_MAX_OUTPUT = 64 * 1024;
const BRIDGE_MAX_REQUEST = 4 * 1024 * 1024;
const BRIDGE_MAX_CONTEXT = 2000;

export function emptyAnswer(): BridgeAnswer {
  return { deny: false, reason: "", context: "" };
}

export function runHidden(
  file: string,
  args: string[],
  input: string,
  timeoutMs: number,
  maxBytes: number,
  failOnStdinError = true,
): Promise<string | null> {
  return new Promise((resolve) => {
    let done = false;
    const finish = (value: string | null) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(value);
    };
    let child: ReturnType<typeof yeldSpawn>;
    try {
      child = yeldSpawn(file, args, { shell: false, windowsHide: true, stdio: ["pipe", "pipe", "ignore"] });
    } catch {
      resolve(null);
      return;
    }
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      finish(null);
    }, timeoutMs);
    const chunks: Buffer[] = [];
    let size = 0;
    child.on("error", () => finish(null));
    child.stdout?.on("data", (chunk: Buffer) => {
      size += chunk.length;
      if (size > maxBytes) {
        child.kill("SIGKILL");
        finish(null);
        return;
      }
      chunks.push(chunk);
    });
    child.on("close", (code: number | null) => {
      finish(code === 0 ? Buffer.concat(chunks).toString("utf8") : null);
    });
    child.stdin?.on("error", () => {
      if (failOnStdinError) finish(null);
    });
    child.stdin?.end(input, "utf8");
  });
}

function readBridgeSettings(agent: string): BridgeSettings {
  try {
    const here = yeldDirname(yeldFileURLToPath(import.meta.url));
    const file = agent === "openclaw" ? yeldJoin(here, "runtime.json") : yeldJoin(here, "velmoria", `${agent}.json`);
    const parsed: unknown = JSON.parse(yeldReadFile(file, "utf8"));
    return parsed !== null && typeof parsed === "object" ? (parsed as BridgeSettings) : {};
  } catch {
    return {};
  }
}

function cutCodePoints(text: string, limit: number): string {
  let count = 0;
  let end = 0;
  for (const ch of text) {
    if (count === limit) return text.slice(0, end);
    count++;
    end += ch.length;
  }
  return text;
}

export function createBridge(agent: string, options: BridgeOptions = {}): Bridge {
  const env = options.env ?? process.env;
  const settings = options.settings ?? readBridgeSettings(agent);
  const execFile: BridgeExecFile = options.execFile ?? ((f, a, i, t, m) => runHidden(f, a, i, t, m));
  const prefix = `YELD_${agent.toUpperCase()}_`;
  const local = env[`${prefix}LOCAL`] === "1";
  const shellValue = env[`${prefix}SHELL`];
  const shell = shellValue === "bash" || shellValue === "powershell" ? shellValue : "";
  const guard = settings.guardRM === true;
  const call = async (fields: BridgeFields): Promise<BridgeAnswer> => {
    try {
      const executable = settings.executable;
      if (typeof executable !== "string" || !yeldIsAbsolute(executable)) return emptyAnswer();
      const request = JSON.stringify({ version: 1, agent, local, context_delivery: false, ...fields });
      if (Buffer.byteLength(request, "utf8") > BRIDGE_MAX_REQUEST) return emptyAnswer();
      const out = await execFile(executable, ["hook", agent], request, BRIDGE_TIMEOUT_MS, BRIDGE_MAX_OUTPUT);
      if (out === null) return emptyAnswer();
      const reply: unknown = JSON.parse(out);
      if (reply === null || typeof reply !== "object") return emptyAnswer();
      const r = reply as Record<string, unknown>;
      if (r.version !== 1) return emptyAnswer();
      const reason = typeof r.reason === "string" ? r.reason : "";
      const context = typeof r.context === "string" ? cutCodePoints(r.context, BRIDGE_MAX_CONTEXT) : "";
      return { deny: r.deny === true && reason !== "", reason, context };
    } catch {
      return emptyAnswer();
    }
  };
  return { agent, local, shell, guard, call };
}

const REMOTE_HOSTS = ["ssh", "remote", "container", "docker", "sandbox", "node"];
const REMOTE_BACKENDS = ["ssh", "remote", "container", "docker", "sandbox"];

export function localInput(bridge: Bridge, input: unknown): boolean {
  if (!bridge.local) return false;
  if (input === null || typeof input !== "object") return true;
  const i = input as Record<string, unknown>;
  if (i.remote || i.sandbox || i.container) return false;
  if (typeof i.host === "string" && REMOTE_HOSTS.includes(i.host)) return false;
  if (typeof i.backend === "string" && REMOTE_BACKENDS.includes(i.backend)) return false;
  return true;
}

export function writtenPaths(tool: unknown, input: unknown): string[] {
  if (tool !== "write" && tool !== "edit") return [];
  if (input === null || typeof input !== "object") return [];
  const i = input as Record<string, unknown>;
  const value = "filePath" in i ? i.filePath : "path" in i ? i.path : "file_path" in i ? i.file_path : undefined;
  return typeof value === "string" && value !== "" ? [value] : [];
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function safeCallback<A extends any[], R>(callback: (...args: A) => R | Promise<R>): (...args: A) => Promise<R | undefined> {
  return async (...args: A) => {
    try {
      return await callback(...args);
    } catch {
      return undefined;
    }
  };
}
