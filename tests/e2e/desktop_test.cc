// The file managers' actions as `yeld init` writes them for the built programs, run as the file
// managers run them: each Nautilus script with the selection in NAUTILUS_SCRIPT_SELECTED_FILE_PATHS
// hands it to yeldd's receiver, which runs yeld and answers with one notification on a private
// session bus.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "procrun/procrun.h"
#include "shellint/labels/gvfs_testing.h"
#include "shellint/shellint.h"
#include "tray/testbus.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

TEST(DesktopActionsTest, NautilusScriptsMarkSpareBuryAndResurrectTheSelection) {
  tray::testing::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.error();
  tray::testing::NotificationServer server(bus.address());
  Home h;
  h.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  procrun::MapEnv env;
  for (const std::string& e : h.Environment()) env.Set(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
  shellint::Options o;
  o.program = stdfs::canonical(YELD_BINARY).string();
  o.dataDir = h.data();
  o.configDir = h.root() + "/config";
  o.env = &env;
  o.shortcuts = o.autostart = false;
  auto plan = shellint::PlanDesktop(o);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  ASSERT_FALSE(plan->Apply());

  const std::string scripts = h.user() + "/.local/share/nautilus/scripts/Cairnbox/";
  const std::string a = h.File("a.txt"), b = h.File("b c.txt", "bee");
  size_t shown = 0;
  const auto run = [&](const std::string& script, const std::string& selection) {
    procrun::Command cmd;
    cmd.path = scripts + script;
    std::vector<std::string> e = h.Environment();
    e.push_back("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" + selection);
    cmd.env = e;
    cmd.dir = h.work();
    cmd.timeout = 60s;
    procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
    EXPECT_EQ(out.exit_code, 0) << script << ": " << out.out << out.err;
    EXPECT_TRUE(server.WaitCount(++shown)) << script;
    return server.Received().back();
  };

  // Nautilus ends every path with a line break.
  auto marked = run("Add to Cairnbox: 7 days", a + "\n" + b + "\n");
  EXPECT_EQ(marked.title, "Cairnbox: operation completed");
  Ran list = h.Yeld({"list"});
  EXPECT_THAT(list.out, HasSubstr(a));
  EXPECT_THAT(list.out, HasSubstr(b));

  run("Spare (Keep forever)", a + "\n");
  EXPECT_THAT(h.Yeld({"list"}).out, Not(HasSubstr(a)));

  run("Bury now (recoverable)", b + "\n");
  EXPECT_FALSE(stdfs::exists(b));
  EXPECT_TRUE(stdfs::exists(a));

  auto raised = run("Resurrect the most recent burial", b + "\n");
  EXPECT_EQ(h.Read(b), "bee") << raised.body;

  // Arguments, as Nautilus also passes them (names relative to the shown folder), win over the
  // variable.
  procrun::Command cmd;
  cmd.path = scripts + "Add to Cairnbox: 1 day";
  cmd.args = {"a.txt"};
  cmd.env = h.Environment();
  cmd.dir = h.work();
  cmd.timeout = 60s;
  EXPECT_EQ(procrun::RealRunner().Run(Context::Background(), cmd).exit_code, 0);
  EXPECT_TRUE(server.WaitCount(++shown));
  EXPECT_THAT(h.Yeld({"list"}).out, HasSubstr(a));
}

// A folder holding a tracked item carries its emblem after one round of the daemon, and loses it
// after the round that follows the item's going, as `gio info` reads the folder.
TEST(DesktopLabelsTest, AFolderWithATrackedItemGetsItsEmblemForOneDaemonRound) {
  if (const std::string missing = shellint::labels::gvfstest::Gvfs::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  tray::testing::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.error();
  Home h;
  h.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  procrun::MapEnv env;
  for (const std::string& e : h.Environment()) env.Set(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
  shellint::labels::gvfstest::Gvfs gvfs(env);
  ASSERT_EQ(gvfs.error(), "");
  const std::string downloads = h.user() + "/Downloads";
  stdfs::create_directories(downloads);
  stdfs::create_directories(h.user() + "/Desktop");
  const std::string file = downloads + "/setup.iso";
  {
    std::ofstream(file) << "iso";
  }
  const auto emblems = [&] {
    procrun::Command cmd;
    cmd.path = "/usr/bin/gio";
    cmd.args = {"info", "-n", "-a", "metadata::emblems", downloads};
    cmd.env = h.Environment();
    cmd.timeout = 30s;
    procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
    EXPECT_FALSE(out.error) << out.err;
    const size_t at = out.out.find("metadata::emblems: ");
    return at == std::string::npos ? std::string() : out.out.substr(at + 19, out.out.find('\n', at) - at - 19);
  };
  const auto round = [&] {
    procrun::Command cmd;
    cmd.path = YELDD_BINARY;
    cmd.args = {"--once"};
    cmd.env = h.Environment();
    cmd.timeout = 60s;
    procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  };
  ASSERT_EQ(h.Yeld({"add", file, "7d"}).code, 0);
  EXPECT_EQ(emblems(), "");
  round();
  EXPECT_EQ(emblems(), "[emblem-important]");
  EXPECT_FALSE(h.Exists(h.data() + "/explorer.log")) << h.Read(h.data() + "/explorer.log");
  EXPECT_THAT(h.Read(h.data() + "/explorer.json"), HasSubstr("\"path\":\"" + downloads + "\""));
  ASSERT_EQ(h.Yeld({"cancel", file}).code, 0);
  round();
  EXPECT_EQ(emblems(), "");
  EXPECT_EQ(h.Read(h.data() + "/explorer.json"), "{}");
}

}  // namespace
}  // namespace yeld::e2e
