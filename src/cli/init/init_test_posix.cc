/*
 * Runs the init command end to end against a temporary home, plus direct checks of the answer
 * parser and the command-line quoting. The fixture redirects home, data and configuration
 * directories through a map environment and moves the process into a directory outside any
 * project, so each run sees only what the test created. Both the working directory and the host
 * environment are process-wide, which is why SetUp and TearDown must stay paired.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/command/command.h"
#include "cli/command/run_for_test.h"
#include "cli/init/init.h"
#include "integrate/hosts/registry.h"
#include "procrun/env.h"
#include "setup/planner.h"
#include "support/temp_dir.h"

namespace yeld::cli::init {
namespace {

namespace fs = std::filesystem;

// Handed to the command in place of the running program, so the hook text written to the settings
// file is predictable.
const std::string kExe = "/opt/cairnbox/bin/yeld";

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened yields an
// empty string and no failure.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(outside);
    // Registers a pointer to a fixture member, so TearDown has to clear it before the fixture is
    // destroyed.
    integrate::hosts::SetHostEnv(&env);
    saved = fs::current_path();
    fs::current_path(outside);
  }
  void TearDown() override {
    // Leaves the temporary directory before the fixture's members, and the directory with them, go
    // away.
    fs::current_path(saved);
    integrate::hosts::SetHostEnv(nullptr);
  }

  using Ran = TestRun;
  Ran run(std::vector<std::string> args, const std::string& input = "", bool terminal = false) {
    // Each run builds a new command tree, so flags set in one run cannot leak into the next.
    Command root("yeld");
    root.AddCommand(NewCmdWithExecutable({[] { return Result<std::string>(kExe); }}));
    args.insert(args.begin(), "init");
    return RunForTest(root, args, env, input, terminal);
  }

  // Must be declared first: the paths and the environment below are initialized from it, and
  // members are built in declaration order.
  yeld::testing::TempDir dir;
  fs::path home = dir / "home", outside = dir / "outside";
  fs::path settings = home / ".claude" / "settings.json";
  fs::path saved;
  // The language is pinned to English because the tests compare message texts literally.
  procrun::MapEnv env{{"YELD_USER_HOME", home.string()},
                      {"HOME", home.string()},
                      {"YELD_HOME", (dir / "data").string()},
                      {"YELD_CONFIG_DIR", (dir / "config").string()},
                      {"YELD_LANG", "en"},
                      {"PATH", "/usr/bin:/bin"}};
};

TEST_F(InitTest, FlagsAreCheckedBeforeAnythingIsPlanned) {
  const std::vector<std::string> known = setup::AgentNames();
  std::string names;
  // Joins the names with ", " just as the command does, so the expected message follows the agent
  // list when it grows.
  for (const auto& n : known) names += (names.empty() ? "" : ", ") + n;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--show", "--format", "json"}, "unknown format \"json\" (supported: text, markdown)"},
      {{"--format", "text"}, "--format requires --show"},
      {{"--format", "markdown"}, "--format requires --show"},
      {{"--verbose"}, "--verbose only applies to --show"},
      {{"--context-menu", "--no-context-menu"}, "--context-menu conflicts with --no-context-menu"},
      {{"--skill", "--no-skill"}, "--skill conflicts with --no-skill"},
      {{"--agent", "Claude"}, "unknown agent \"Claude\" (supported: " + names + ")"},
      {{"--agent", ""}, "--agent requires at least one name"},
      {{"--show"}, "not inside a Git work tree; use -g for a user-wide install"},
      {{}, "not inside a Git work tree; use -g for a user-wide install"},
  };
  for (const Case& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.err.Message(), c.err);
    // Empty output shows that the run stopped before a plan was printed; the check after the loop
    // confirms that no settings directory appeared.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home / ".claude"));
}

// The fixture's working directory is not a project and -g is absent, so success here depends on
// the document being printed before the project lookup.
TEST_F(InitTest, CoverageDocumentNeedsNoProject) {
  Ran all = run({"--show", "--format", "markdown"});
  ASSERT_FALSE(all.err) << all.err.Message();
  EXPECT_TRUE(all.out.starts_with("<!-- 由 yeld init --show --format markdown 生成，不要手改。 -->\n"));
  EXPECT_NE(all.out.find("| claude |"), std::string::npos);
  Ran one = run({"--show", "--format", "markdown", "--agent", "codex"});
  ASSERT_FALSE(one.err);
  EXPECT_NE(one.out.find("| codex |"), std::string::npos);
  EXPECT_EQ(one.out.find("| claude |"), std::string::npos);
}

// The whole user-wide life: a dry run and a refused answer change nothing, a confirmed one
// installs once, a second run finds it installed, and removal gives the user's file back.
TEST_F(InitTest, UserWideInstallAndRemoval) {
  fs::create_directories(settings.parent_path());
  const std::string users =
      "{\n  \"theme\": \"dark\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"notify-send done\"\n          }\n        ]\n      }\n"
      "    ]\n  }\n}\n";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // first run.
  std::ofstream(settings, std::ios::binary) << users;

  // Names claude three times to cover both the comma list and the repeated flag.
  Ran dry = run({"-g", "--agent", "claude,claude", "--agent", "claude", "--dry-run"});
  ASSERT_FALSE(dry.err) << dry.err.Message();
  EXPECT_NE(dry.out.find("  update    " + settings.string()), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Privacy: https://"), std::string::npos);
  EXPECT_EQ(readFile(settings), users);

  Ran piped = run({"-g"});
  EXPECT_EQ(piped.err.Message(), "not a terminal: re-run with --yes to apply these changes");
  // "ye" guards against prefix matching, and the last, empty input stands for end of file at the
  // prompt.
  for (const std::string answer : {"n\n", "ye\n", "\n", ""}) {
    Ran refused = run({"-g"}, answer, true);
    EXPECT_EQ(refused.err.Message(), "nothing changed") << answer;
    EXPECT_NE(refused.out.find("Apply these changes (backups are kept as .bak for 30 days)? [y/N] "), std::string::npos);
  }
  EXPECT_EQ(readFile(settings), users);

  Ran applied = run({"-g"}, " YES \n", true);
  ASSERT_FALSE(applied.err) << applied.err.Message() << applied.out;
  EXPECT_NE(applied.out.find("installed; restart Claude Code\n"), std::string::npos) << applied.out;
  // The command quotes the program path, and JSON escapes those quotes. The search therefore
  // starts at the quote character of the opening \" and includes the whole closing \" after the
  // path.
  EXPECT_NE(readFile(settings).find("\"" + kExe + "\\\" hook claude"), std::string::npos);

  // Given neither a terminal nor --yes, this passes only if the run ends before the confirmation.
  Ran again = run({"-g"});
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_TRUE(again.out.ends_with("already installed\n")) << again.out;

  Ran shown = run({"-g", "--show"});
  ASSERT_FALSE(shown.err) << shown.err.Message();
  EXPECT_NE(shown.out.find("Installation summary:\n  claude: installed, current\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Claude Code integration: installed\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("delete guard: registered: no (opt-in with --guard-rm)"), std::string::npos);

  Ran removed = run({"-g", "--uninstall", "--yes"});
  ASSERT_FALSE(removed.err) << removed.err.Message() << removed.out;
  EXPECT_TRUE(removed.out.ends_with("removed; restart Claude Code\n")) << removed.out;
  // Equality of bytes, not just of meaning: removal has to restore the user's own hook, key order
  // and indentation.
  EXPECT_EQ(readFile(settings), users);
  // Removing twice is no error; the second run finds no work and says so.
  Ran nothing = run({"-g", "--uninstall", "--yes"});
  ASSERT_FALSE(nothing.err) << nothing.err.Message();
  EXPECT_TRUE(nothing.out.ends_with("nothing to remove\n")) << nothing.out;
}

TEST(InitText, AnswersAndCommandLines) {
  for (const std::string yes : {"y", "Y", " yes ", "YES", "Yes\t"}) EXPECT_TRUE(Confirmed(yes)) << yes;
  for (const std::string no : {"ye", "n", "", "yes please"}) EXPECT_FALSE(Confirmed(no)) << no;
  // Only the last word has characters that need quoting. Each inner single quote becomes '\'':
  // close the string, add an escaped quote, open it again.
  EXPECT_EQ(CommandText({"claude", "mcp", "add-json", "--scope", "user", "velmoria", "{\"a\": 'b'}"}),
            "claude mcp add-json --scope user velmoria '{\"a\": '\\''b'\\''}'");
}

}  // namespace
}  // namespace yeld::cli::init
