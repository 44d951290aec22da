/*
 * Runs the host lookups against made-up environments and compares the resulting paths and error
 * texts exactly. Each test builds a MapEnv, so a developer's own home and agent settings do not
 * reach the lookups made through it. Expected paths go through JoinPath, which lets the same
 * expectations hold under either separator. The last test checks the process-wide registration
 * through child processes.
 */
#include "userdirs/agentdirs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::userdirs {
namespace {

using procrun::MapEnv;

// Goes through u8string because on Windows the plain string form would use the narrow code page.
// The copy turns the char8_t units into the bytes of an ordinary string.
std::string Cwd() {
  auto u8 = std::filesystem::current_path().u8string();
  return std::string(u8.begin(), u8.end());
}

// Among the rules the rows pin down: a DSH_HOME of blanks counts as unset, an OMP_PROFILE that is
// set but empty still wins over PI_PROFILE, an OPENCLAW_HOME of "null" is ignored, and an explicit
// OPENCLAW_STATE_DIR makes a named profile acceptable.
TEST(AgentDirs, RegisteredHostsFollowTheirOverrides) {
  testing::TempDir tmp;
  std::string home = JoinPath(tmp.str(), "home");
  std::string other = JoinPath(tmp.str(), "other");
  std::string local = JoinPath(tmp.str(), "local");
  // A string rather than a char, so that "~" + sep + "dsh" concatenates; adding a char to the
  // literal would be pointer arithmetic.
  std::string sep(1, Separator());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string want;  // empty: an error is expected
    std::string error = "";
  } cases[] = {
      {"claude", {}, JoinPath(home, ".claude")},
      {"claude", {{"CLAUDE_CONFIG_DIR", "rel"}}, JoinPath(Cwd(), "rel")},
      {"codex", {{"CODEX_HOME", other}}, other},
      {"antigravity", {}, JoinPath(home, ".gemini", "config")},
      {"codebuddy-ide", {{"CODEBUDDY_CONFIG_DIR", other}}, JoinPath(home, ".codebuddy")},
      {"deepseek-harness", {{"DSH_HOME", " \t"}}, JoinPath(home, ".dsh")},
      {"deepseek-harness", {{"DSH_HOME", "~"}}, home},
      {"deepseek-harness", {{"DSH_HOME", "~" + sep + "dsh"}}, JoinPath(home, "dsh")},
      {"droid", {{"FACTORY_HOME_OVERRIDE", other}}, JoinPath(other, ".factory")},
      {"gemini", {{"GEMINI_CLI_HOME", other}}, JoinPath(other, ".gemini")},
      {"hermes", {{"HERMES_DATA_DIR_SUFFIX", "-dev"}}, JoinPath(local, "hermes-dev")},
      {"hermes", {{"HERMES_DATA_DIR_SUFFIX", "a:b"}}, "",
       "HERMES_DATA_DIR_SUFFIX must be a directory-name suffix"},
      {"hermes", {{"HERMES_HOME", "~/h"}}, "", "HERMES_HOME must contain an expanded directory path"},
      {"hermes", {{"HERMES_HOME", " " + other + " "}}, other},
      {"kilocode", {{"XDG_CONFIG_HOME", other}}, JoinPath(other, "kilo")},
      {"kilocode", {}, JoinPath(home, ".config", "kilo")},
      {"minimax-code", {{"MAVIS_DATA_DIR", other}}, other},
      {"omp", {{"OMP_PROFILE", ""}, {"PI_PROFILE", "work"}}, JoinPath(home, ".omp", "agent")},
      {"omp", {{"PI_PROFILE", "work"}}, "", "OMP named profiles are not supported by this installer"},
      {"omp", {{"PI_CONFIG_DIR", JoinPath("..", "x")}}, "",
       "PI_CONFIG_DIR must be a home-relative directory name"},
      {"omp", {{"PI_CONFIG_DIR", other}}, "", "PI_CONFIG_DIR must be a home-relative directory name"},
      {"omp", {{"PI_CONFIG_DIR", ".p"}}, JoinPath(home, ".p", "agent")},
      {"openclaw", {{"OPENCLAW_PROFILE", "Default"}}, JoinPath(home, ".openclaw")},
      {"openclaw", {{"OPENCLAW_PROFILE", "work"}}, "",
       "OpenClaw named profiles require an explicit OPENCLAW_STATE_DIR"},
      {"openclaw", {{"OPENCLAW_PROFILE", "work"}, {"OPENCLAW_STATE_DIR", other}}, other},
      {"openclaw", {{"OPENCLAW_HOME", "null"}}, JoinPath(home, ".openclaw")},
      {"opencode", {{"XDG_CONFIG_HOME", other}}, JoinPath(other, "opencode")},
      {"pi", {{"PI_CODING_AGENT_DIR", "~" + sep + "p"}}, JoinPath(home, "p")},
      {"roo", {}, JoinPath(home, ".roo")},
      {"vibe", {{"VIBE_HOME", "~" + sep + "v"}}, JoinPath(home, "v")},
      {"zcode", {}, JoinPath(home, ".zcode")},
      {"nosuch", {}, "", "unknown agent directory \"nosuch\""},
  };
  for (const auto& c : cases) {
    // Sets the home and local data variables of both platforms to the same folders, so one table
    // serves Linux and Windows. It is rebuilt for each row, so overrides do not leak into the
    // next.
    MapEnv env{{"HOME", home}, {"USERPROFILE", home}, {"LOCALAPPDATA", local}, {"XDG_DATA_HOME", local}};
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    Dir d = AgentDir(c.name, env);
    if (c.want.empty()) {
      EXPECT_EQ(d.err.Message(), c.error) << c.name;
      // A refused set-up must also leave the path empty, so that a caller who overlooks the error
      // has no folder to write to.
      EXPECT_EQ(d.path, "") << c.name;
    } else {
      EXPECT_FALSE(d.err) << c.name << ": " << d.err.Message();
      EXPECT_EQ(d.path, c.want) << c.name;
    }
  }
}

TEST(AgentDirs, MiniMaxProfilesMustBePlainSuffixes) {
  testing::TempDir tmp;
  MapEnv env{{"HOME", tmp.str()}, {"USERPROFILE", tmp.str()}};
  // A dot inside the suffix is accepted; the list below shows that a trailing one is not.
  EXPECT_EQ(MiniMaxProfileDir(env, "a.b").path, JoinPath(tmp.str(), ".minimax-a.b"));
  // One sample for each kind of refusal: trailing dot, leading blank, separator, control
  // character.
  for (std::string bad : {"a.", " a", "a/b", "a\nb"}) {
    Dir d = MiniMaxProfileDir(env, bad);
    EXPECT_EQ(d.err.Message(), "MiniMax profile must be a single stable directory suffix") << bad;
  }
}

TEST(AgentDirs, HelpersAndSharedSkills) {
  testing::TempDir tmp;
  std::string home = tmp.str();
  MapEnv env{{"HOME", home}, {"USERPROFILE", home}};
  // Must run before OPENCLAW_STATE_DIR is set below: with only a home, the result is the shared
  // folder, and a state folder of its own switches it off.
  SkillsDir shared = OpenClawSkillsDir(env);
  EXPECT_EQ(shared.path, JoinPath(home, ".agents", "skills"));
  EXPECT_TRUE(shared.shared);
  env.Set("OPENCLAW_STATE_DIR", JoinPath(home, "state"));
  SkillsDir own = OpenClawSkillsDir(env);
  EXPECT_EQ(own.path, JoinPath(home, "state", "skills"));
  EXPECT_FALSE(own.shared);
  EXPECT_EQ(OpenClawConfigFile(env).path, JoinPath(home, "state", "openclaw.json"));
  // The file lies beside the .claude folder, directly in the home, not inside it.
  EXPECT_EQ(ClaudeMCPFile(env).path, JoinPath(home, ".claude.json"));
  EXPECT_EQ(ClineDataDir(env).path, JoinPath(home, ".cline", "data"));
  EXPECT_EQ(OpenCodeConfigOverride(env).path, "");

  // Without a home, the functions that keep their text give it beside the error.
  MapEnv none;
  // With an empty home the joined text is just ".trae", a relative path that would land in the
  // working directory. Callers have to test err before using path.
  Dir kept = TraeDir(none);
  EXPECT_TRUE(kept.err);
  EXPECT_EQ(kept.path, JoinPath("", ".trae"));
  Dir cleared = CursorDir(none);
  EXPECT_TRUE(cleared.err);
  EXPECT_EQ(cleared.path, "");
}

TEST(AgentDirsDeathTest, DuplicateRegistrationEndsTheProgram) {
  // The lookup makes sure "claude" is present before the next line registers it again.
  AgentDir("claude", procrun::ProcessEnv());
  // EXPECT_DEATH runs the call in a child process, so this process and its registered hosts
  // survive. The text is a pattern searched for in the child's error output.
  EXPECT_DEATH(RegisterAgentDirectory("claude", ClaudeDir), "userdirs: duplicate agent directory: claude");
  EXPECT_DEATH(RegisterAgentDirectory("", ClaudeDir), "userdirs: invalid agent directory: ");
}

}  // namespace
}  // namespace yeld::userdirs
