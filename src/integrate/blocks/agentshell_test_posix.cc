/*
 * Covers the insertion as a pure text edit, then the planners and the status against a temporary
 * home and project with a made-up environment. The planner tests read the Change, its action,
 * flags and wording, and use Apply where the bytes on disk matter. The expected wording is that of
 * a POSIX host. Within a test the steps build on each other, since files and variables set earlier
 * stay in place unless they are reset.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "i18n/localizer.h"
#include "integrate/blocks/agentshell.h"
#include "support/temp_dir.h"

namespace yeld::integrate::blocks {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// The expected texts are exact bytes, including the blank line left when the header already ends
// in a line feed. Cases that leave out the last two members get count 0 and valid true.
TEST(InsertAgentShell, GoesWhereTheTableIsOrFirst) {
  struct Case {
    std::string name, text, want;
    size_t count = 0;
    bool valid = true;  // the result is a config.toml the system reads
  } cases[] = {
      {"empty file", "", "agent_shells.codebuddy = \"bash\"\n"},
      {"no table", "[ui]\ntray = true\n", "agent_shells.codebuddy = \"bash\"\n[ui]\ntray = true\n"},
      {"header as the last line", "[ui]\ntray = true\n[agent_shells]", "[ui]\ntray = true\n[agent_shells]\ncodebuddy = \"bash\"\n"},
      {"header line with its line feed", "[agent_shells]\ncodex = \"bash\"\n",
       "[agent_shells]\n\ncodebuddy = \"bash\"\ncodex = \"bash\"\n", 1},
      {"header with a comment", "[agent_shells] # shells\n", "[agent_shells] # shells\n\ncodebuddy = \"bash\"\n"},
      {"inline table with an entry", "agent_shells = { codex = \"bash\" }\n",
       "agent_shells = {codebuddy = \"bash\",  codex = \"bash\" }\n", 1},
      {"empty inline table", "agent_shells = {}\n", "agent_shells = {codebuddy = \"bash\"}\n"},
      {"a dotted key is not the table", "agent_shells.codex = \"bash\"\n",
       "agent_shells.codebuddy = \"bash\"\nagent_shells.codex = \"bash\"\n", 1},
      {"a key under another table is not the table", "[ui]\nagent_shells = {}\n",
       "agent_shells.codebuddy = \"bash\"\n[ui]\nagent_shells = {}\n", 0, false},
      {"byte-order mark", "\xEF\xBB\xBF[agent_shells]\n", "\xEF\xBB\xBF[agent_shells]\n\ncodebuddy = \"bash\"\n"},
      {"CR LF file", "[agent_shells]\r\nx = \"bash\"\r\n", "[agent_shells]\r\n\ncodebuddy = \"bash\"\nx = \"bash\"\r\n", 1},
  };
  for (const auto& c : cases) {
    auto got = InsertAgentShell(c.text, "codebuddy", "bash", c.count);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    // The case with agent_shells under [ui] checks only where the entry lands; its result is not
    // expected to parse as a configuration.
    if (c.valid) {
      EXPECT_FALSE(config::Parse(*got, "config.toml").err) << c.name;
    }
  }
}

// env is a map and not the process environment, so the paths derived from HOME and YELD_USER_HOME
// stay inside the temporary directory.
class AgentShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(home);
    fsys::create_directories(project);
    configPath = *config::Path(env);
  }
  // With user false the scope is a project one, which makes the planners read the project's
  // settings files as well.
  Scope scope(bool user) {
    Scope s;
    s.Global = user;
    if (!user) s.Project = project;
    s.DataDir = (dir / "data").string();
    s.GuardRM = true;
    return s;
  }
  void put(const std::string& path, const std::string& bytes) {
    fsys::create_directories(fsys::path(path).parent_path());
    WriteFileBytes(path, bytes);
  }
  // The order of these members matters: home and project are built from dir, and env from home,
  // and members are initialised in the order of their declaration.
  yeld::testing::TempDir dir;
  std::string home = (dir / "home").string();
  std::string project = (dir / "proj").string();
  procrun::MapEnv env{{"HOME", home}, {"YELD_USER_HOME", home}, {"PATH", "/usr/bin:/bin"}};
  std::string configPath;
};

TEST_F(AgentShellTest, AShellTheHostsSettingsNameIsDeclaredOnce) {
  env.Set("CODEBUDDY_CODE_SHELL", "bash");
  Read r = PlanAgentWindowsShell(scope(true), "codebuddy", env);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.change.Action, "create");
  EXPECT_EQ(r.change.Detail,
            "agent_shells.codebuddy = \"bash\" inferred from CODEBUDDY_CODE_SHELL in the current environment or host "
            "settings; change this declaration if the host uses another shell or backend");
  ASSERT_FALSE(Apply({r.change}));
  EXPECT_EQ(ReadFileBytes(configPath), "agent_shells.codebuddy = \"bash\"\n");
  // The second plan reads the file that Apply has just written, so it must find the declaration
  // and leave it alone.
  Read again = PlanAgentWindowsShell(scope(true), "codebuddy", env);
  EXPECT_EQ(again.change.Action, "unchanged");
  EXPECT_EQ(again.change.Detail, "preserved agent_shells.codebuddy = \"bash\"");
  ShellStatus st = AgentWindowsShellStatus(nullptr, "codebuddy", env);
  EXPECT_EQ(st.text, "agent_shells.codebuddy = \"bash\"; declared local shell; remote payloads pass through");
  EXPECT_FALSE(st.warn);
}

TEST_F(AgentShellTest, WithoutEvidenceTheUserIsToldWhatToDeclare) {
  // The %s stands for the host and is filled in by stepFor; configPath is already part of the
  // text.
  const std::string step = "in " + configPath +
                           ", add or update %s = \"bash\" or \"powershell\" under [agent_shells] after confirming local "
                           "execution in that shell; undeclared commands pass through";
  auto stepFor = [&](const std::string& host) {
    std::string s = step;
    return s.replace(s.find("%s"), 2, host);
  };
  struct Case {
    std::string name, host;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {"nothing configured", "codebuddy", [] {}, "CODEBUDDY_CODE_SHELL is not configured"},
      {"a conflict across launch settings", "codebuddy",
       [&] {
         // The environment and the project's local settings name different shells, each valid by
         // itself, so only the disagreement can cause the refusal.
         env.Set("CODEBUDDY_CODE_SHELL", "bash");
         put(project + "/.codebuddy/settings.local.json", R"({"env": {"CODEBUDDY_CODE_SHELL": "powershell"}})");
       },
       "CODEBUDDY_CODE_SHELL is unsupported or conflicts across launch settings"},
      {"an unknown shell", "codebuddy", [&] { env.Set("CODEBUDDY_CODE_SHELL", "zsh"); },
       "CODEBUDDY_CODE_SHELL is unsupported or conflicts across launch settings"},
      {"a sandbox", "codebuddy",
       [&] {
         env.Set("CODEBUDDY_CODE_SHELL", "bash");
         // The comment and the trailing comma are deliberate: the file must be read as jsonc for
         // the sandbox to be seen at all.
         put(home + "/.codebuddy/settings.json", "// mine\n{\"sandbox\": {\"enabled\": true},}\n");
       },
       "CodeBuddy settings " + home + "/.codebuddy/settings.json select a sandbox or shell wrapper"},
      {"a wrapper in the environment", "codebuddy",
       [&] {
         env.Set("CODEBUDDY_CODE_SHELL", "bash");
         env.Set("CODEBUDDY_SANDBOX_IMAGE", "img");
       },
       "CODEBUDDY_SANDBOX_IMAGE may select a wrapper or nonlocal backend"},
      {"settings that do not parse", "codebuddy", [&] { put(home + "/.codebuddy/settings.json", "{"); },
       "cannot parse CodeBuddy settings " + home + "/.codebuddy/settings.json: "},
      {"the IDE", "codebuddy-ide", [&] { env.Set("CODEBUDDY_CODE_SHELL", "bash"); },
       "the CodeBuddy IDE execution shell is not exposed by its documented settings"},
      {"MiniMax Code", "minimax-code", [] {}, "MiniMax Code's local shell cannot be inferred on Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the variables and settings folders of the one before; arrange runs
    // only after this reset.
    for (const char* v : {"CODEBUDDY_CODE_SHELL", "CODEBUDDY_SANDBOX_IMAGE"}) env.Unset(v);
    fsys::remove_all(home + "/.codebuddy");
    fsys::remove_all(project + "/.codebuddy");
    c.arrange();
    // A project scope is needed here, or the conflict case would never read settings.local.json.
    Read r = PlanAgentWindowsShell(scope(false), c.host, env);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.change.Action, "unchanged");
    EXPECT_TRUE(r.change.Manual && r.change.Implicit);
    // Only the start is compared, because the parse failure continues with the parser's own
    // message; the step at the end is checked separately.
    EXPECT_TRUE(r.change.Detail.starts_with("warning: " + c.reason)) << r.change.Detail;
    EXPECT_TRUE(r.change.Detail.ends_with("; " + stepFor(c.host))) << r.change.Detail;
    // Planning alone must not create config.toml.
    EXPECT_FALSE(fsys::exists(configPath));
  }
  ShellStatus st = AgentWindowsShellStatus(nullptr, "minimax-code", env);
  EXPECT_EQ(st.text, "agent_shells.minimax-code is unset; " + stepFor("minimax-code"));
  EXPECT_TRUE(st.warn);
  EXPECT_EQ(AgentWindowsShellStatus(nullptr, "codex", env).text, "");
  // The Japanese text is searched for a piece that spans the translated step and the path, which
  // shows that the nested step is translated too.
  const i18n::Localizer ja = i18n::NewLocalizer(i18n::Japanese);
  EXPECT_NE(AgentWindowsShellStatus(&ja, "minimax-code", env).text.find("そのシェルでローカルに実行されることを確認してから、" +
                                                                        configPath),
            std::string::npos)
      << AgentWindowsShellStatus(&ja, "minimax-code", env).text;
  // A declaration made by hand stays, whatever the machine says.
  put(configPath, "\xEF\xBB\xBF[agent_shells]\nminimax-code = \"powershell\"\n");
  EXPECT_EQ(PlanAgentWindowsShell(scope(true), "minimax-code", env).change.Detail,
            "preserved agent_shells.minimax-code = \"powershell\"");
  // A byte-order mark stays in front of an insertion.
  env.Set("CODEBUDDY_CODE_SHELL", "bash");
  // Works on the file written above, so the new entry has to land between the header and the
  // minimax-code line, behind the byte-order mark.
  Read r = PlanAgentWindowsShell(scope(true), "codebuddy", env);
  ASSERT_FALSE(Apply({r.change}));
  EXPECT_EQ(ReadFileBytes(configPath),
            "\xEF\xBB\xBF[agent_shells]\n\ncodebuddy = \"bash\"\nminimax-code = \"powershell\"\n");
  put(configPath, "[agent_shells]\ncodebuddy = \"fish\"\n");
  // An unsupported value fails the plan with an error; it is neither preserved nor replaced by the
  // inferred bash.
  EXPECT_NE(PlanAgentWindowsShell(scope(true), "codebuddy", env).err.Message().find("agent_shells.codebuddy must be"),
            std::string::npos);
}

// The steps run from no evidence to an explicit declaration.
TEST_F(AgentShellTest, CodexIsWarnedOrPreserved) {
  Read r = PlanAgentWindowsShell(scope(true), "codex", env);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.change.Action, "unchanged");
  // The Codex warning leaves Manual unset, unlike the warnings for the other hosts.
  EXPECT_FALSE(r.change.Manual);
  EXPECT_EQ(r.change.Detail,
            "warning: Codex's local shell cannot be inferred on Linux; set codex_windows_shell = \"bash\" or "
            "\"powershell\" manually in this file; undeclared Windows shell commands pass through");
  put(home + "/.codex/config.toml", "[desktop]\nshell = \"x\"\n");
  EXPECT_EQ(PlanAgentWindowsShell(scope(true), "codex", env).change.Detail,
            "warning: Codex desktop shell cannot be inferred from opaque desktop settings in " + home +
                "/.codex/config.toml; set codex_windows_shell = \"bash\" or \"powershell\" manually in this file; "
                "undeclared Windows shell commands pass through");
  // The desktop settings from the step before are still there, so this also shows that a
  // declaration is honoured before Codex's own files are looked at.
  put(configPath, "codex_windows_shell = \"bash\"\n");
  EXPECT_EQ(PlanAgentWindowsShell(scope(true), "codex", env).change.Detail, "preserved codex_windows_shell = \"bash\"");
  put(configPath, "[agent_shells]\ncodex = \"bash\"\n");
  EXPECT_EQ(PlanAgentWindowsShell(scope(true), "codex", env).change.Detail, "preserved agent_shells.codex = \"bash\"");
}

}  // namespace
}  // namespace yeld::integrate::blocks
