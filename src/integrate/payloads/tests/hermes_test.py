"""The Hermes plugin, as installed, against a fake of the Hermes runtime it consults and a fake
yeld. Run: python3 hermes_test.py <work folder of build.sh>"""

import importlib.util
import json
import os
import sys
import tempfile
import threading
import types
import unittest

WORK = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("PLUGINS_WORK", "")
STATE = tempfile.mkdtemp(prefix="hermes-", dir=WORK or None)
os.environ["FAKE_YELD_DIR"] = STATE


class LocalEnvironment:
    def __init__(self, cwd):
        self.cwd = cwd


class RemoteEnvironment(LocalEnvironment):
    pass


terminal = types.ModuleType("tools.terminal_tool")
local = types.ModuleType("tools.environments.local")
local.LocalEnvironment = LocalEnvironment
sys.modules.update({
    "tools": types.ModuleType("tools"),
    "tools.environments": types.ModuleType("tools.environments"),
    "tools.terminal_tool": terminal,
    "tools.environments.local": local,
})


def load(guard):
    path = os.path.join(WORK, "guard" if guard else "noguard", "installed", "plugins", "hermes",
                        "__init__.py")
    spec = importlib.util.spec_from_file_location(f"velmoria_{guard}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def requests():
    try:
        with open(os.path.join(STATE, "requests.log"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class HermesPlugin(unittest.TestCase):
    def setUp(self):
        for name in ("requests.log", "args.log", "reply", "deny-match", "deny", "exit", "sleep"):
            try:
                os.remove(os.path.join(STATE, name))
            except FileNotFoundError:
                pass
        os.environ["TERMINAL_ENV"] = "local"
        os.environ.pop("TERMINAL_CWD", None)
        terminal._task_env_overrides = {}
        terminal._env_lock = threading.Lock()
        terminal._container_task_map = {}
        terminal._active_environments = {"t-1": LocalEnvironment("/work/proj")}
        self.plugin = load(True)

    def deny_when(self, text, reason):
        with open(os.path.join(STATE, "deny-match"), "w") as f:
            f.write(text)
        with open(os.path.join(STATE, "deny"), "w") as f:
            json.dump({"version": 1, "deny": True, "reason": reason}, f)

    def test_registers_the_five_hooks_of_its_manifest(self):
        seen = []
        self.plugin.register(types.SimpleNamespace(register_hook=lambda n, cb: seen.append(n)))
        with open(os.path.join(WORK, "guard", "installed", "plugins", "hermes", "plugin.yaml")) as f:
            manifest = f.read()
        self.assertEqual(seen, ["pre_llm_call", "pre_tool_call", "post_tool_call",
                                "on_session_start", "on_session_end"])
        self.assertIn("".join(f"  - {n}\n" for n in seen), manifest)
        self.assertEqual(self.plugin.SETTINGS["guard"], True)
        self.assertTrue(os.path.isabs(self.plugin.SETTINGS["executable"]))

    def test_a_denied_terminal_command_is_blocked_with_its_reason(self):
        self.deny_when("rm -rf", "use yeld bury build")
        call = self.plugin.pre_tool_call
        self.assertIsNone(call(tool_name="terminal", args={"command": "ls"}, task_id="t-1"))
        self.assertEqual(call(tool_name="terminal", args={"command": "rm -rf build"},
                              task_id="t-1", session_id="s-1"),
                         {"action": "block", "message": "use yeld bury build"})
        self.assertEqual(requests()[1], {
            "version": 1, "agent": "hermes", "event": "PreToolUse", "host_event": "pre_tool_call",
            "session": "s-1", "context_delivery": False, "cwd": "/work/proj", "local": True,
            "shell": "bash", "tool": "terminal", "command": "rm -rf build"})

    def test_nothing_is_asked_without_proof_of_a_local_environment(self):
        self.deny_when("rm", "no")
        cases = [
            lambda: os.environ.update(TERMINAL_ENV="docker"),
            lambda: terminal._active_environments.clear(),
            lambda: terminal._active_environments.update({"t-1": RemoteEnvironment("/w")}),
            lambda: terminal._task_env_overrides.update({"t-1": {"image": "x"}}),
            lambda: terminal._env_lock.acquire(),
            lambda: delattr(terminal, "_env_lock"),
            lambda: terminal._active_environments.update({"t-1": LocalEnvironment("rel")}),
        ]
        for spoil in cases:
            self.setUp()
            self.deny_when("rm", "no")
            spoil()
            self.assertIsNone(self.plugin.pre_tool_call(
                tool_name="terminal", args={"command": "rm -rf build"}, task_id="t-1"))
        self.assertEqual(requests(), [])

    def test_the_guard_leaves_background_pty_workdir_and_other_tools_alone(self):
        self.deny_when("rm", "no")
        for name, args in [("terminal", {"command": "rm x", "background": True}),
                           ("terminal", {"command": "rm x", "pty": True}),
                           ("terminal", {"command": "rm x", "workdir": "/tmp"}),
                           ("terminal", {"command": ["rm", "x"]}),
                           ("write_file", {"command": "rm x"})]:
            self.assertIsNone(self.plugin.pre_tool_call(tool_name=name, args=args, task_id="t-1"))
        self.assertIsNone(load(False).pre_tool_call(
            tool_name="terminal", args={"command": "rm x"}, task_id="t-1"))
        self.assertEqual(requests(), [])

    def test_written_files_are_reported_after_successful_writes(self):
        post = self.plugin.post_tool_call
        post(tool_name="write_file", args={"path": "notes/a.md"}, result='{"success": true}',
             task_id="t-1")
        post(tool_name="patch", args={"path": "/work/proj/b.py"}, result={"success": True},
             task_id="t-1")
        for result in ('{"success": false}', {"success": True, "error": "x"}, "not json", None):
            post(tool_name="write_file", args={"path": "c"}, result=result, task_id="t-1")
        post(tool_name="terminal", args={"path": "c"}, result={"success": True}, task_id="t-1")
        self.assertEqual([(r["event"], r["paths"]) for r in requests()],
                         [("PostToolUse", ["/work/proj/notes/a.md"]),
                          ("PostToolUse", ["/work/proj/b.py"])])

    def test_context_and_lifecycle(self):
        with open(os.path.join(STATE, "reply"), "w") as f:
            json.dump({"version": 1, "context": "Cairnbox is on"}, f)
        self.assertEqual(self.plugin.pre_llm_call(task_id="t-1"), {"context": "Cairnbox is on"})
        hooks = {}
        self.plugin.register(types.SimpleNamespace(register_hook=hooks.__setitem__))
        hooks["on_session_start"](task_id="t-1")
        hooks["on_session_end"](task_id="t-1")
        self.assertEqual([(r["event"], r["context_delivery"]) for r in requests()],
                         [("Context", True), ("SessionStart", False), ("Stop", False)])

    def test_a_failing_yeld_answers_nothing(self):
        for reply, code in [({"version": 2, "deny": True, "reason": "x"}, 0), ("garbage", 0),
                            ({"version": 1, "deny": True, "reason": "x"}, 1)]:
            with open(os.path.join(STATE, "reply"), "w") as f:
                f.write(reply if isinstance(reply, str) else json.dumps(reply))
            with open(os.path.join(STATE, "exit"), "w") as f:
                f.write(str(code))
            self.assertIsNone(self.plugin.pre_tool_call(
                tool_name="terminal", args={"command": "rm -rf build"}, task_id="t-1"))


if __name__ == "__main__":
    if not os.path.isfile(os.path.join(WORK, "guard", "installed", "plugins", "hermes", "__init__.py")):
        print("SKIP: the plugin tree was not written (plugins.typecheck skipped)")
        sys.exit(77)
    unittest.main()
