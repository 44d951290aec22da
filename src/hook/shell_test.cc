// Which shell runs a command when the host does not say.
#include <gtest/gtest.h>

#include <filesystem>

#include "hook/pipeline.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

// Each row expects either a shell or a skip reason, not both, so a refused call must also leave
// Shell empty.
TEST(DeclareShellTest, OnlyAProvedLocalCallIsUncertain) {
  // Rows that leave out the last field run under the Windows path rule; the final six turn it off.
  // There "C:\w" is refused, just as "/home/u/w" is under the Windows rule.
  const struct {
    std::string cwd, payload_extra, input;
    std::string shell, skip;
    bool windows = true;
  } cases[] = {
      {R"(C:\w)", "", R"({"command":"del x"})", "uncertain", ""},
      {"c:/w", R"(,"local":true,"remote":false)", R"({"command":"x","local":true,"remote":false,"cwd":""})", "uncertain", ""},
      {"/home/u/w", "", R"({"command":"x"})", "", "shell declaration requires a native Windows working directory"},
      {R"(\\host\share)", "", R"({"command":"x"})", "", "shell declaration requires a native Windows working directory"},
      {R"(C:\w)", R"(,"remote":true)", "{}", "", "execution backend cannot be verified as the declared local runtime"},
      {R"(C:\w)", R"(,"local":false)", "{}", "", "execution backend cannot be verified as the declared local runtime"},
      {R"(C:\w)", R"(,"environment_id":"e1")", "{}", "", "execution backend cannot be verified as the declared local runtime"},
      {R"(C:\w)", R"(,"local":null)", "{}", "uncertain", ""},
      {R"(C:\w)", "", R"({"cwd":"D:\\other"})", "", "tool execution override is outside the declared local runtime"},
      {R"(C:\w)", "", R"({"workdir":null,"backend":""})", "uncertain", ""},
      {R"(C:\w)", "", R"({"local":null})", "", "tool execution is not local"},
      {R"(C:\w)", "", R"({"local":"yes"})", "", "tool execution is not local"},
      {R"(C:\w)", "", R"({"remote":null})", "", "tool execution may be remote"},
      // Where agents' paths are POSIX paths, an absolute one is this machine's own.
      {"/home/u/w", "", R"({"command":"rm x"})", "uncertain", "", false},
      {"/home/u/w", R"(,"remote":true)", "{}", "", "execution backend cannot be verified as the declared local runtime", false},
      {"/home/u/w", "", R"({"cwd":"/srv"})", "", "tool execution override is outside the declared local runtime", false},
      {"w", "", R"({"command":"x"})", "", "shell declaration requires an absolute working directory", false},
      {"", "", R"({"command":"x"})", "", "shell declaration requires an absolute working directory", false},
      {R"(C:\w)", "", R"({"command":"x"})", "", "shell declaration requires an absolute working directory", false},
  };
  for (const auto& c : cases) {
    // The extra text starts with its own comma so that it can follow the fixed member. The
    // payload's "cwd" is a dummy: the directory that gets checked is the one in Event.Cwd.
    const std::string payload_text = R"({"cwd":"x")" + c.payload_extra + "}";
    auto payload = jsonio::Parse(payload_text);
    auto input = jsonio::Parse(c.input);
    // Both results are dereferenced below, so a row with malformed JSON has to end the test here.
    ASSERT_TRUE(payload && input) << c.payload_extra << c.input;
    Event e;
    e.Cwd = c.cwd;
    // The explicit flag makes every row run the same on any platform.
    declareShell(*payload, *input, e, c.windows);
    EXPECT_EQ(e.Shell, c.shell) << c.cwd << c.payload_extra << c.input;
    EXPECT_EQ(e.SkipReason, c.skip) << c.cwd << c.payload_extra << c.input;
  }
}

// Follows one event through configureAgentGuard for each condition that lets the owner's
// declaration apply or holds it back.
TEST(ConfigureAgentGuardTest, TheOwnersDeclaration) {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env{{"YELD_CONFIG_DIR", tmp.str()}};
  // The two codebuddy keys hold different shells, so the result shows which key was looked up.
  // Codex has no entry in the table and gets its "bash" from the top-level setting.
  yeld::testing::WriteFileBytes(tmp / "config.toml",
                                "codex_windows_shell = \"bash\"\n[agent_shells]\n"
                                "codebuddy-ide = \"powershell\"\ncodebuddy = \"bash\"\n");
  // The first two rows differ only in the tool, which picks "powershell" or "bash". The
  // minimax-code row has no declaration. The last four each break one condition: a skip reason, a
  // notice-only event, another event name, and a shell that is already known.
  const struct {
    std::string agent, tool, name, shell, skip;
    bool notice_only;
    std::string want;
    bool declared;
  } cases[] = {
      {"codebuddy", "execute_command", "PreToolUse", "uncertain", "", false, "powershell", true},
      {"codebuddy", "run", "PreToolUse", "uncertain", "", false, "bash", true},
      {"codex", "shell", "PreToolUse", "uncertain", "", false, "bash", true},
      {"minimax-code", "shell", "PreToolUse", "uncertain", "", false, "uncertain", false},
      {"codebuddy", "run", "PreToolUse", "uncertain", "tool execution is not local", false, "uncertain", false},
      {"codebuddy", "run", "PreToolUse", "uncertain", "", true, "uncertain", false},
      {"codebuddy", "run", "PostToolUse", "uncertain", "", false, "uncertain", false},
      {"codebuddy", "run", "PreToolUse", "bash", "", false, "bash", false},
  };
  for (const auto& c : cases) {
    Event e;
    e.Tool = c.tool;
    e.Name = c.name;
    e.Shell = c.shell;
    e.SkipReason = c.skip;
    e.NoticeOnly = c.notice_only;
    // An agent without a declaration is no error either; the event simply keeps its shell.
    EXPECT_FALSE(configureAgentGuard(c.agent, e, env)) << c.agent;
    EXPECT_EQ(e.Shell, c.want) << c.agent << " " << c.tool << " " << c.name;
    // The flag tells a declared "bash" from one the event already had: the codex row and the last
    // row both end with "bash", but only the first of them was declared.
    EXPECT_EQ(e.ShellDeclared, c.declared) << c.agent << " " << c.tool << " " << c.name;
  }

  // The configuration is read only for an event the guard may judge.
  yeld::testing::WriteFileBytes(tmp / "config.toml", "agent_shells = 3\n");
  // The number where a table belongs makes loading fail, so an error shows that the file was read.
  // With "bash" already set the function returns before loading.
  Event other;
  other.Name = "PreToolUse";
  other.Shell = "bash";
  EXPECT_FALSE(configureAgentGuard("codex", other, env));
  Event judged = other;
  // Only the shell differs from the event above, so the error below can come only from going on to
  // load the configuration.
  judged.Shell = "uncertain";
  EXPECT_TRUE(configureAgentGuard("codex", judged, env));
}

}  // namespace
}  // namespace yeld::hook
