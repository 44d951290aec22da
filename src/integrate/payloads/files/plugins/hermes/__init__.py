"""Cairnbox for Hermes through `yeld hook hermes`; it fails open."""

import importlib
import json
import os
import subprocess

SETTINGS = json.loads(__YELD_SETTINGS__)


def _module(name):
    try:
        return importlib.import_module(name)
    except Exception:
        return None


def _evidence(task_id):
    # The working directory, only when the task's environment is proven local.
    try:
        if os.environ.get("TERMINAL_ENV") != "local":
            return None
        term = _module("tools.terminal_tool")
        local = getattr(_module("tools.environments.local"), "LocalEnvironment", None)
        if term is None or local is None:
            return None
        overrides = getattr(term, "_task_env_overrides", None)
        lock = getattr(term, "_env_lock", None)
        if overrides is None or overrides.get(task_id) or lock is None:
            return None
        if not lock.acquire(blocking=False):
            return None
        try:
            mapping = getattr(term, "_container_task_map", None) or {}
            key = mapping.get(task_id, task_id) or "default"
            env = (getattr(term, "_active_environments", None) or {}).get(key)
        finally:
            lock.release()
        if env is None or type(env) is not local:
            return None
        cwd = os.environ.get("TERMINAL_CWD") or getattr(env, "cwd", "")
        return cwd if isinstance(cwd, str) and os.path.isabs(cwd) else None
    except Exception:
        return None


def _call(event, host_event, fields, task_id, kwargs, cwd, delivery=False):
    exe = SETTINGS.get("executable")
    if not isinstance(exe, str) or not os.path.isabs(exe):
        return {}
    session = kwargs.get("session_id") or task_id or ""
    request = dict(version=1, agent="hermes", event=event, host_event=host_event,
                   session=session, context_delivery=delivery, cwd=cwd,
                   local=True, shell="bash", **fields)
    try:
        data = json.dumps(request).encode("utf-8")
        if len(data) > 4 * 1024 * 1024:
            return {}
        done = subprocess.run(
            [exe, "hook", "hermes"], input=data, capture_output=True, timeout=1.5,
            creationflags=getattr(subprocess, "CREATE_NO_WINDOW", 0))
        out = done.stdout.decode("utf-8")
        if done.returncode != 0 or len(out) > 16384:
            return {}
        reply = json.loads(out)
        if isinstance(reply, dict) and reply.get("version") == 1:
            return reply
    except Exception:
        pass
    return {}


def _patch_paths(text):
    # Targets of the V4A parser.
    parse = getattr(_module("tools.patch_parser"), "parse_v4a_patch", None)
    if parse is None or not isinstance(text, str):
        return []
    ops, err = parse(text)
    paths = []
    for op in [] if err else ops or []:
        kind = str(getattr(getattr(op, "operation", None), "value", "")).lower()
        if kind in ("add", "update"):
            paths.append(getattr(op, "file_path", None))
        elif kind == "move":
            paths.append(getattr(op, "new_path", None))
    return paths


def pre_tool_call(tool_name=None, args=None, task_id="", **kwargs):
    # The veto stays outside the fail-open catch.
    if SETTINGS.get("guard") is not True or tool_name != "terminal":
        return None
    args = args if isinstance(args, dict) else {}
    command = args.get("command")
    if not isinstance(command, str) or any(
            args.get(k) for k in ("background", "pty", "workdir")):
        return None
    cwd = _evidence(task_id)
    if cwd is None:
        return None
    reply = _call("PreToolUse", "pre_tool_call",
                  {"tool": tool_name, "command": command}, task_id, kwargs, cwd)
    reason = reply.get("reason")
    if reply.get("deny") is True and isinstance(reason, str):
        return {"action": "block", "message": reason}
    return None


def post_tool_call(tool_name=None, args=None, result=None, task_id="", **kwargs):
    try:
        if tool_name not in ("write_file", "patch"):
            return None
        if isinstance(result, str):
            result = json.loads(result)
        if not isinstance(result, dict) or result.get("success") is not True \
                or result.get("error"):
            return None
        cwd = _evidence(task_id)
        if cwd is None:
            return None
        args = args if isinstance(args, dict) else {}
        mode = args.get("mode", "replace")
        if tool_name == "write_file" or mode == "replace":
            raw = [args.get("path")]
        else:
            raw = _patch_paths(args.get("patch")) if mode == "patch" else []
        paths = [os.path.join(cwd, p) for p in raw if isinstance(p, str) and p]
        if paths:
            _call("PostToolUse", "post_tool_call",
                  {"tool": tool_name, "paths": paths, "success": True},
                  task_id, kwargs, cwd)
    except Exception:
        pass
    return None


def pre_llm_call(task_id="", **kwargs):
    cwd = _evidence(task_id)
    if cwd is None:
        return None
    text = _call("Context", "pre_llm_call", {}, task_id, kwargs, cwd,
                 True).get("context")
    return {"context": text} if isinstance(text, str) and text else None


def _lifecycle(event, host_event):
    def hook(task_id="", **kwargs):
        cwd = _evidence(task_id)
        if cwd is not None:
            _call(event, host_event, {}, task_id, kwargs, cwd)
    return hook


def register(ctx):
    ctx.register_hook("pre_llm_call", pre_llm_call)
    ctx.register_hook("pre_tool_call", pre_tool_call)
    ctx.register_hook("post_tool_call", post_tool_call)
    for name, event in (("on_session_start", "SessionStart"),
                        ("on_session_end", "Stop")):
        ctx.register_hook(name, _lifecycle(event, name))
