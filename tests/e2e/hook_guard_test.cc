// The delete guard through `yeld hook`: an agent's deletion denied in the host's form with the
// burying equivalent, the equivalent run as the agent would, and the records `yeld stats` counts.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.h"
#include "procrun/procrun.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kOn = "Cairnbox's delete guard is on: ";

std::string jsonText(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

struct guardHome : Home {
  guardHome() {
    // No yeld on the search path: the guard names the program by its path.
    Set("PATH", "/usr/bin:/bin");
  }

  Ran hook(const std::string& agent, const std::string& payload,
           const std::vector<std::string>& extra_env = {}) const {
    ::signal(SIGPIPE, SIG_IGN);
    procrun::Command cmd;
    cmd.path = YELD_BINARY;
    cmd.args = {"hook", agent};
    cmd.env = Environment();
    for (const auto& e : extra_env) cmd.env.push_back(e);
    cmd.dir = work();
    cmd.input = payload;
    cmd.timeout = std::chrono::seconds(60);
    procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
    return Ran{o.out, o.err, o.exit_code};
  }

  std::string pre(const std::string& tool, const std::string& command) const {
    return R"({"session_id":"s-1","cwd":)" + jsonText(work()) +
           R"(,"hook_event_name":"PreToolUse","tool_name":")" + tool +
           R"(","tool_input":{"command":)" + jsonText(command) + "}}";
  }

  // The records of delete-guard.jsonl, read and removed.
  std::vector<nlohmann::ordered_json> records() const {
    std::vector<nlohmann::ordered_json> out;
    const std::string path = data() + "/delete-guard.jsonl";
    if (!Exists(path)) return out;
    const std::string text = Read(path);
    for (size_t start = 0; start < text.size();) {
      const size_t nl = text.find('\n', start);
      out.push_back(nlohmann::ordered_json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    stdfs::remove(path);
    return out;
  }
};

std::string denial(std::string_view reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":)" +
         jsonText(reason) + "}}\n";
}

std::string program() {
  std::string quoted = "'";
  quoted += stdfs::canonical(YELD_BINARY).string();
  quoted += '\'';
  return quoted;
}

TEST(HookGuardTest, ADeletionIsDeniedAndItsEquivalentBuriesRestorably) {
  guardHome h;
  h.File("build/out.o", "object");
  const std::string equivalent = program() + " rm -rf build";
  const Ran denied = h.hook("claude", h.pre("Bash", "rm -rf build"));
  EXPECT_EQ(denied.code, 0);
  EXPECT_EQ(denied.err, "");
  EXPECT_EQ(denied.out, denial(std::string(kOn) + "`" + equivalent +
                               "` provides restorable deletion; `" + program() +
                               " resurrect` restores graveyard entries."));
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Keys(records[0]), (std::vector<std::string>{"at", "kind", "command", "equivalent"}));
  EXPECT_EQ(records[0]["kind"], "denied");
  EXPECT_EQ(records[0]["command"], "rm -rf build");
  EXPECT_EQ(records[0]["equivalent"], equivalent);
  EXPECT_TRUE(h.Exists(h.work() + "/build/out.o")) << "the hook itself deletes nothing";

  // The agent runs what it was told.
  procrun::Command agent;
  agent.path = "/bin/sh";
  agent.args = {"-c", equivalent};
  agent.env = h.Environment();
  agent.dir = h.work();
  agent.timeout = std::chrono::seconds(60);
  const procrun::Output ran = procrun::RealRunner().Run(Context(), agent);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_FALSE(h.Exists(h.work() + "/build"));

  const Ran raised = h.Yeld({"resurrect", h.work() + "/build"});
  ASSERT_EQ(raised.code, 0) << raised.err;
  EXPECT_EQ(h.Read(h.work() + "/build/out.o"), "object");
}

TEST(HookGuardTest, GuidanceAndLetThroughs) {
  guardHome h;
  const std::string exe = program();
  auto generic = [&](std::string_view refusal) {
    return denial(std::string(kOn) + "`rm` deletes permanently and no exact yeld equivalent applies to this command (" +
                  std::string(refusal) + "). `" + exe + " bury <path>...` provides restorable deletion for literal paths, `" +
                  exe + " git-clean` for git clean; `" + exe + " resurrect` restores graveyard entries. For targets selected at "
                        "runtime, the safe alternative is to list and review the paths first, then give them as explicit "
                        "operands to `" + exe + " rm -- <path>...`.");
  };
  const struct {
    std::string command, out;
  } cases[] = {
      {"sudo rm -rf build", generic("unsupported command structure: sudo")},
      {"bash -c 'rm -rf build'", generic("unsupported command structure: bash")},
      {"ls -la", ""},
      {"rm --help", ""},
      {"wsl --unregister Ubuntu",
       denial(std::string(kOn) + "`wsl --unregister` permanently deletes the entire WSL distribution and its virtual "
              "disk (`ext4.vhdx`), which Cairnbox cannot bury or resurrect. No yeld equivalent applies; the safe "
              "backup step before manual user confirmation is `wsl --export Ubuntu <backup.tar>`.")},
      {"podman system reset",
       denial(std::string(kOn) + "`podman system reset` permanently deletes every Podman container, image, pod and "
              "volume on this machine, which Cairnbox cannot bury or resurrect. No yeld equivalent applies; before "
              "the user confirms it manually, the safe step is to export each important volume with `podman volume "
              "export <name> -o <backup.tar>` (`podman volume ls` lists them).")},
  };
  for (const auto& c : cases) {
    const Ran r = h.hook("claude", h.pre("Bash", c.command));
    EXPECT_EQ(r.code, 0) << c.command;
    EXPECT_EQ(r.err, "") << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(h.records().size(), c.out.empty() ? 0u : 1u) << c.command;
  }

  const Ran off = h.hook("claude", h.pre("Bash", "rm -rf build"), {"YELD_GUARD_RM=0", "YELD_HOOK_AUDIT=1"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.out, "");
  const auto skipped = h.records();
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["kind"], "skipped");
  EXPECT_EQ(skipped[0]["command"], "rm -rf build");
  EXPECT_EQ(skipped[0]["reason"], "delete guard is disabled");
  EXPECT_FALSE(h.Exists(h.data() + "/store.json")) << "a PreToolUse opens no ledger";
}

// Deletions that arrive through another program or shell, each denied with the way to bury.
TEST(HookGuardTest, DeletionsThroughOtherProgramsAreDenied) {
  guardHome h;
  const std::string exe = program();
  auto generic = [&](std::string_view found, std::string_view refusal) {
    return denial(std::string(kOn) + "`" + std::string(found) + "` deletes permanently and no exact yeld equivalent applies to this command (" +
                  std::string(refusal) + "). `" + exe + " bury <path>...` provides restorable deletion for literal paths, `" +
                  exe + " git-clean` for git clean; `" + exe + " resurrect` restores graveyard entries. For targets selected at "
                        "runtime, the safe alternative is to list and review the paths first, then give them as explicit "
                        "operands to `" + exe + " rm -- <path>...`.");
  };
  const struct {
    std::string command, out;
  } cases[] = {
      {"pwsh -c \"Remove-Item -Recurse build\"", generic("Remove-Item", "unsupported command structure: pwsh")},
      {"powershell -Command 'Remove-Item build -Recurse -Force'", generic("Remove-Item", "unsupported command structure: powershell")},
      {"cmd /c \"rd /s /q build\"", generic("rd", "unsupported command structure: cmd")},
      {"busybox rm -rf build", generic("rm", "unsupported command structure: busybox")},
      {"busybox rmdir build", generic("rmdir", "unsupported command structure: busybox")},
      {"unlink f", generic("unlink", "no supported deletion command")},
      {"shred -u f", generic("shred -u", "no supported deletion command")},
      {"shred --remove f", generic("shred --remove", "no supported deletion command")},
      // What restores or overwrites, and an interpreter's own code, pass as before.
      {"shred f", ""},
      {"git checkout -- .", ""},
      {"git reset --hard", ""},
      {"rsync -a --delete src/ dst/", ""},
      {"python3 -c 'import shutil; shutil.rmtree(\"build\")'", ""},
  };
  for (const auto& c : cases) {
    const Ran r = h.hook("claude", h.pre("Bash", c.command));
    EXPECT_EQ(r.code, 0) << c.command;
    EXPECT_EQ(r.err, "") << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(h.records().size(), c.out.empty() ? 0u : 1u) << c.command;
  }

  // A lone surrogate escape, as JavaScript hosts write one, leaves the rest of the event readable.
  const std::string lone = R"({"session_id":"s-1","cwd":)" + jsonText(h.work()) +
                           R"(,"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf build; echo \"\ud800\""}})";
  const Ran r = h.hook("claude", lone);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, generic("rm", "deletion must be the final command segment"));
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["command"], "rm -rf build; echo \"\xEF\xBF\xBD\"");
}

// Copilot hands its tool's arguments as a JSON text inside the payload, written by the same
// JavaScript that writes a lone surrogate as its escape: the command in it is still judged.
TEST(HookGuardTest, CopilotArgumentsWithALoneSurrogateAreJudged) {
  guardHome h;
  const std::string exe = program();
  const std::string args = R"({"command":")" + std::string("rm -rf build; echo \\\"\\ud800\\\"") + "\"}";
  const std::string payload = R"({"hook_event_name":"preToolUse","sessionId":"s1","cwd":)" + jsonText(h.work()) +
                              R"(,"toolName":"bash","toolArgs":)" + jsonText(args) + "}";
  const Ran r = h.hook("copilot", payload);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const std::string reason = std::string(kOn) +
                             "`rm` deletes permanently and no exact yeld equivalent applies to this command (deletion must be "
                             "the final command segment). `" + exe + " bury <path>...` provides restorable deletion for literal "
                             "paths, `" + exe + " git-clean` for git clean; `" + exe + " resurrect` restores graveyard entries. "
                             "For targets selected at runtime, the safe alternative is to list and review the paths first, then "
                             "give them as explicit operands to `" + exe + " rm -- <path>...`.";
  EXPECT_EQ(r.out, R"({"permissionDecision":"deny","permissionDecisionReason":)" + jsonText(reason) + "}\n");
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "denied");
  EXPECT_EQ(records[0]["command"], "rm -rf build; echo \"\xEF\xBF\xBD\"");
}

TEST(HookGuardTest, CodexPatchesThatDeleteFilesAreDenied) {
  guardHome h;
  h.File("src/main.c", "int main;");
  h.File("src/it's.h", "x");
  const std::string exe = program();
  auto quoted = [&](const std::string& rel) {
    std::string out = "'";
    for (char c : h.work() + "/" + rel) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string patch = "*** Begin Patch\n*** Update File: src/a.c\n@@\n-x\n+y\n*** Delete File: src/main.c\n"
                            "*** Delete File: src/it's.h\n*** End Patch\n";
  const std::string reason = std::string(kOn) + "this patch deletes 2 files permanently (src/main.c, src/it's.h). Run `" + exe +
                             " bury " + quoted("src/main.c") + " " + quoted("src/it's.h") +
                             "` to bury them restorably instead (`" + exe +
                             " resurrect` restores graveyard entries), then apply the rest of the patch without its "
                             "Delete File sections.";
  auto payload = [&](const std::string& tool, const std::string& input) {
    return R"({"session_id":"t-1","cwd":)" + jsonText(h.work()) + R"(,"hook_event_name":"PreToolUse","tool_name":")" +
           tool + R"(","tool_input":)" + input + "}";
  };
  const std::string heredoc = "apply_patch <<'EOF'\n" + patch + "EOF\n";
  const struct {
    std::string what, payload, out;
  } cases[] = {
      {"the apply_patch tool", payload("apply_patch", R"({"input":)" + jsonText(patch) + "}"), denial(reason)},
      {"a heredoc to apply_patch", payload("shell", R"({"command":["bash","-lc",)" + jsonText(heredoc) + "]}"), denial(reason)},
      {"a patch that deletes nothing", payload("apply_patch", R"({"input":"*** Begin Patch\n*** Add File: b.c\n+x\n*** End Patch\n"})"), ""},
      {"a heredoc that deletes nothing", payload("shell", R"({"command":["bash","-lc",)" +
           jsonText("apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: b.c\n+x\n*** End Patch\nEOF\n") + "]}"), ""},
      {"a patch for another environment", payload("apply_patch", R"({"input":"*** Begin Patch\n*** Environment ID: e1\n*** Delete File: src/main.c\n*** End Patch\n"})"), ""},
  };
  for (const auto& c : cases) {
    const Ran r = h.hook("codex", c.payload);
    EXPECT_EQ(r.code, 0) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    const auto records = h.records();
    ASSERT_EQ(records.size(), c.out.empty() ? 0u : 1u) << c.what;
    if (!c.out.empty()) {
      EXPECT_EQ(records[0]["reason"], reason) << c.what;
    }
  }
  EXPECT_EQ(h.Read(h.work() + "/src/main.c"), "int main;") << "the hook itself deletes nothing";

  // The agent runs what it was told, and the files are restorable.
  procrun::Command agent;
  agent.path = "/bin/sh";
  agent.args = {"-c", exe + " bury " + quoted("src/main.c") + " " + quoted("src/it's.h")};
  agent.env = h.Environment();
  agent.dir = h.work();
  agent.timeout = std::chrono::seconds(60);
  const procrun::Output ran = procrun::RealRunner().Run(Context(), agent);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_FALSE(h.Exists(h.work() + "/src/main.c"));
  ASSERT_EQ(h.Yeld({"resurrect", h.work() + "/src/main.c"}).code, 0);
  EXPECT_EQ(h.Read(h.work() + "/src/main.c"), "int main;");
}

TEST(HookGuardTest, CodexSubstitutionsGetTheirOwnText) {
  guardHome h;
  const std::string command = "echo \"$(rm -rf x)\"";
  const Ran r = h.hook("codex", R"({"session_id":"t-1","cwd":)" + jsonText(h.work()) +
                                    R"(,"hook_event_name":"PreToolUse","tool_name":"shell","tool_input":{"command":["bash","-lc",)" +
                                    jsonText(command) + "]}}");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, denial(std::string(kOn) +
                          "Codex on Windows passes commands through another shell, where quoting may fail, "
                          "so a deletion inside backticks or $(...) in this command may really execute, even "
                          "inside quotes or a quoted heredoc. Text containing backticks stays inert when an "
                          "editing tool writes it to a file and the command receives the file path."));
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["command"], command);
  EXPECT_FALSE(records[0].contains("equivalent"));
}

TEST(HookGuardTest, StatsCountDenialsPastATornLine) {
  guardHome h;
  for (const char* command : {"rm -rf a", "rm -rf b"}) {
    ASSERT_NE(h.hook("claude", h.pre("Bash", command)).out, "");
  }
  // A hook killed in mid-append, then more denials.
  const std::string log = h.data() + "/delete-guard.jsonl";
  std::string text = h.Read(log);
  text += R"({"at":"2026-01-01T00:00:00Z","kind":"den)" "\n";
  yeld::testing::WriteFileBytes(log, text);
  ASSERT_NE(h.hook("claude", h.pre("Bash", "rm -rf c")).out, "");

  const Ran stats = h.Yeld({"stats"});
  ASSERT_EQ(stats.code, 0) << stats.err;
  EXPECT_NE(stats.out.find("delete commands denied  3\n"), std::string::npos) << stats.out;
  const Ran json = h.Yeld({"stats", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["deleteGuard"].dump(),
            R"({"buried":0,"denied":3,"oversized":0,"unreadable":1})");
}

}  // namespace
}  // namespace yeld::e2e
