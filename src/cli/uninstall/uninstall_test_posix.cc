/*
 * Runs the real command against a temporary home with the outside operations replaced by
 * recorders. The fixture's calls vector shows which services were touched and in what order, and
 * stopErr lets a test make the stop step fail. One test covers the answers that must change
 * nothing, the other the confirmed run and a failing one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/command/command.h"
#include "cli/command/run_for_test.h"
#include "cli/uninstall/uninstall.h"
#include "integrate/hosts/registry.h"
#include "procrun/env.h"
#include "support/temp_dir.h"

namespace yeld::cli::uninstall {
namespace {

namespace fs = std::filesystem;

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(outside);
    // The host registry is given the address of the fixture's own environment, so TearDown has to
    // clear it before that member is destroyed.
    integrate::hosts::SetHostEnv(&env);
    saved = fs::current_path();
    // Working from an empty temporary folder keeps the source tree the tests were started in from
    // being picked up as the current project.
    fs::current_path(outside);
  }
  void TearDown() override {
    fs::current_path(saved);
    integrate::hosts::SetHostEnv(nullptr);
  }

  Dependencies deps() {
    Dependencies d;
    d.executable.fn = [] { return Result<std::string>("/opt/cairnbox/bin/yeld"); };
    d.previewSchedule = [](const std::string&) { return std::string("unchanged scheduled task (absent)"); };
    d.removeSchedule = [this](const std::string&) {
      calls.push_back("schedule");
      return Error();
    };
    // Only the name is set. With no earlier entry and nothing marked pending, apply skips the
    // sign-in step, which is why "startup" is missing from the expected calls.
    d.planStartup = [](const std::string&) -> Result<app::schedule::AutostartPlan> {
      app::schedule::AutostartPlan p;
      p.name = "/autostart/yeldd.desktop";
      return p;
    };
    d.removeStartup = [this](const std::string&) {
      calls.push_back("startup");
      return Error();
    };
    d.stop = [this](const std::string&) {
      calls.push_back("stop");
      // Read when the command runs, so a test may set stopErr at any point before calling run.
      return stopErr;
    };
    return d;
  }

  using Ran = TestRun;
  // Builds a new command tree for each call, so flags from one run do not carry over into the
  // next.
  Ran run(std::vector<std::string> args, const std::string& input, bool terminal = true) {
    Command root("yeld");
    root.AddCommand(newCmd(deps()));
    args.insert(args.begin(), "uninstall");
    return RunForTest(root, args, env, input, terminal);
  }

  yeld::testing::TempDir dir;
  // Members are initialised in declaration order: dir must stay above these paths, and env below
  // them.
  fs::path home = dir / "home", outside = dir / "outside";
  fs::path saved;
  std::vector<std::string> calls;
  Error stopErr;
  procrun::MapEnv env{{"YELD_USER_HOME", home.string()},
                      {"HOME", home.string()},
                      {"YELD_HOME", (dir / "data").string()},
                      {"YELD_CONFIG_DIR", (dir / "config").string()},
                      {"YELD_LANG", "en"},
                      {"PATH", "/usr/bin:/bin"}};
};

TEST_F(UninstallTest, AnswersDecideWhetherAnythingChanges) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool terminal;
    std::string err;
  } cases[] = {
      {{"--purge-data"}, "y\nn\n", true, "nothing changed"},
      {{}, "ye\n", true, "nothing changed"},
      {{}, "\n", true, "nothing changed"},
      {{}, "", true, "confirmation not read; nothing changed: EOF"},
      {{}, "y\n", false, "not a terminal: re-run with --yes; deleting data also requires --purge-data"},
      {{"--dry-run", "--purge-data"}, "", false, ""},
  };
  // The plan must appear even when the command then fails, and no case may reach a service. "ye"
  // shows that a partial word is not a yes, and the dry run succeeds without a terminal.
  for (const Case& c : cases) {
    Ran r = run(c.args, c.input, c.terminal);
    EXPECT_EQ(r.err.Message(), c.err) << c.input;
    EXPECT_TRUE(r.out.starts_with("Uninstall plan (current data directory; global agents and current Git project):\n"
                                  "  agents global: [] (hooks / MCP / Skill)\n"
                                  "  unchanged scheduled task (absent)\n"))
        << r.out;
    EXPECT_TRUE(calls.empty());
  }
  Ran dry = run({"--dry-run", "--purge-data"}, "", false);
  EXPECT_NE(dry.out.find("  PURGE (permanent; requires confirmation) data "), std::string::npos) << dry.out;
}

TEST_F(UninstallTest, ConfirmedRunStopsTheServicesAndReportsTheirFailures) {
  // Letter case and surrounding spaces do not matter in an answer.
  for (const std::string yes : {"YES\n", " y \n", "Yes\n"}) {
    calls.clear();
    Ran r = run({}, yes);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(calls, (std::vector<std::string>{"schedule", "stop"}));
    EXPECT_TRUE(r.out.ends_with("Uninstalled integrations and background services. Remove binaries with your "
                                "installer or package manager.\n"));
  }
  calls.clear();
  stopErr = Error("resident did not stop");
  Ran failed = run({"--yes"}, "");
  EXPECT_EQ(failed.err.Message(), "resident did not stop");
  // The schedule was already removed when stop failed, so both calls are recorded, but the closing
  // success message must not appear.
  EXPECT_EQ(calls, (std::vector<std::string>{"schedule", "stop"}));
  EXPECT_EQ(failed.out.find("Uninstalled integrations"), std::string::npos);
}

}  // namespace
}  // namespace yeld::cli::uninstall
