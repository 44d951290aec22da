// yeld init on Windows as a user runs it, with the registry moved below a disposable test key:
// the plan listing shows each of Explorer's keys with what its entries do, on install from the
// plan and on removal from what the registry holds.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "cli/command/command.h"
#include "cli/command/run_for_test.h"
#include "cli/init/init.h"
#include "errors/utf16.h"
#include "integrate/hosts/registry.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "shellint/classic.h"
#include "shellint/shellint.h"
#include "support/temp_dir.h"

namespace yeld::cli::init {
namespace {

namespace fs = std::filesystem;

// The one environment map ties the fixture together. SetUp names the registry root and the folders
// in it, run() passes it to the command, and the test passes it to the registry classes, so both
// sides read and write below the same key.
class InitWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test a key of its own, so runs side by side or a key left by an
    // aborted run do not mix.
    root = "Software\\velmoria-test-init-" + std::to_string(std::random_device()());
    // The blank in the folder name means that the paths need quoting in a command line, so the
    // listing is checked with quoted programs.
    bin = dir.str() + "\\inst bin";
    fs::create_directories(fs::path(utf16::Widen(bin)));
    for (const char* p : {"yeld.exe", "yeldd.exe"}) {
      std::ofstream(fs::path(utf16::Widen(bin + "\\" + p)), std::ios::binary) << "MZ";
    }
    const std::string home = dir.str() + "\\home";
    for (const char* d : {"\\home", "\\local", "\\roaming", "\\data", "\\config"}) {
      fs::create_directories(fs::path(utf16::Widen(dir.str() + d)));
    }
    env.Set("YELD_TEST_REGISTRY_ROOT", root);
    env.Set("YELD_USER_HOME", home);
    env.Set("USERPROFILE", home);
    env.Set("LOCALAPPDATA", dir.str() + "\\local");
    env.Set("APPDATA", dir.str() + "\\roaming");
    env.Set("YELD_HOME", dir.str() + "\\data");
    env.Set("YELD_CONFIG_DIR", dir.str() + "\\config");
    env.Set("YELD_LANG", "en");
    // The hook keeps a pointer to a member of this fixture, so TearDown has to clear it before the
    // fixture is destroyed.
    integrate::hosts::SetHostEnv(&env);
  }
  void TearDown() override {
    integrate::hosts::SetHostEnv(nullptr);
    // The result is ignored because a test that wrote nothing has no key to delete.
    RegDeleteTreeW(HKEY_CURRENT_USER, utf16::Widen(root).c_str());
  }

  using Ran = TestRun;
  // Takes the arguments after "init" and builds a new command tree for each call, so flags set in
  // one run do not reach the next. In here root is the command and hides the member that holds the
  // registry path.
  Ran run(std::vector<std::string> args) {
    Command root("yeld");
    const std::string exe = bin + "\\yeld.exe";
    // The executable's path is supplied by the test, so the planned commands name the files in bin
    // and not the running test program.
    root.AddCommand(NewCmdWithExecutable({[exe] { return Result<std::string>(exe); }}));
    args.insert(args.begin(), "init");
    return RunForTest(root, args, env);
  }
  // The lines of the listing from "context-menu:" up to the next heading.
  static std::vector<std::string> menuLines(const std::string& out) {
    std::vector<std::string> lines;
    bool in = false;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      // A last line without a line feed still counts: at then moves past the end and the loop
      // stops.
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      if (line == "context-menu:") {
        in = true;
        continue;
      }
      // Entries are indented by at least two blanks, so the first line that is not ends the
      // section. Lines before the heading are passed over because in is still false.
      if (in && !line.starts_with("  ")) break;
      if (in) lines.push_back(line);
    }
    return lines;
  }

  yeld::testing::TempDir dir;
  procrun::MapEnv env;
  std::string root, bin;
};

TEST_F(InitWindowsTest, TheDryRunListsEachKeyWithItsEntriesAndRemovalWhatTheRegistryHolds) {
  Ran dry = run({"-g", "--agent", "claude", "--dry-run", "--no-shortcuts"});
  ASSERT_FALSE(dry.err) << dry.err.Message() << "\n" << dry.out;
  const std::vector<std::string> lines = menuLines(dry.out);
  const std::string classes = "HKCU\\" + root + "\\Classes\\";
  const std::string daemon = bin + "\\yeldd.exe", exe = bin + "\\yeld.exe";
  auto mark = std::find(lines.begin(), lines.end(), "  create    " + classes + "Directory\\shell\\Cairnbox.Mark");
  ASSERT_NE(mark, lines.end()) << dry.out;
  // The key's line and the two below it must exist before mark[1] and mark[2] are read.
  ASSERT_GE(lines.end() - mark, 3);
  EXPECT_EQ(mark[1], "    Add to Cairnbox");
  EXPECT_EQ(mark[2], "      shared submenu: Cairnbox.ContextMenu");
  auto policy = std::find(lines.begin(), lines.end(), "  create    " + classes + "Directory\\Background\\shell\\Cairnbox.Policy");
  ASSERT_NE(policy, lines.end()) << dry.out;
  ASSERT_GE(lines.end() - policy, 3);
  EXPECT_EQ(policy[1], "    Set folder policy");
  EXPECT_EQ(policy[2], "      " + procrun::WindowsCommandLine(daemon, {"--context-menu", exe, "policy"}) + " \"%V\\.\"");

  // Nothing was written by the dry run; the planned trees written as they are stand for an
  // installation (Wine has no kernel transactions).
  shellint::Options o;
  // The options repeat the paths that SetUp put in the environment, so this plan has the keys and
  // commands the command itself works out.
  o.program = exe;
  o.dataDir = dir.str() + "\\data";
  o.configDir = dir.str() + "\\config";
  o.env = &env;
  auto item = shellint::PlanContextMenu(o);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  ASSERT_EQ(item->registry.menu.size(), 16u);
  shellint::classic::WindowsRegistry registry(&env);
  for (const shellint::classic::Change& c : item->registry.menu) {
    ASSERT_FALSE(registry.WriteTree(c.Path, *c.After)) << c.Path;
  }
  // The removal lists the entries as the registry holds them.
  const shellint::classic::Keys held = *registry.ReadTree("*\\shell\\Cairnbox.Resurrect").value();
  // The command is taken from the registry and not from the plan, so the comparison below shows
  // that the removal prints what is stored.
  const std::string command = held.at("command").at("");

  Ran removal = run({"-g", "--agent", "claude", "--uninstall", "--dry-run", "--no-shortcuts"});
  ASSERT_FALSE(removal.err) << removal.err.Message() << "\n" << removal.out;
  const std::vector<std::string> gone = menuLines(removal.out);
  auto resurrect = std::find(gone.begin(), gone.end(), "  remove    " + classes + "*\\shell\\Cairnbox.Resurrect");
  ASSERT_NE(resurrect, gone.end()) << removal.out;
  ASSERT_GE(gone.end() - resurrect, 3);
  EXPECT_EQ(resurrect[1], "    Resurrect the most recent burial");
  EXPECT_EQ(resurrect[2], "      " + command);
  auto identity = std::find(gone.begin(), gone.end(), "  remove    " + classes + "AppUserModelId\\Cairnbox.ContextMenu");
  ASSERT_NE(identity, gone.end()) << removal.out;
  ASSERT_GE(gone.end() - identity, 3);
  EXPECT_EQ(identity[1], "    Cairnbox");
  // This key starts nothing, so the listing says so where other entries show their command.
  EXPECT_EQ(identity[2], "      application identity (no command)");
}

}  // namespace
}  // namespace yeld::cli::init
