// The tray as a desktop meets it: yeldd on a private session bus with a test panel (a
// StatusNotifierItem watcher), a notification server and menu clients; the menu's rows follow
// the ledger, its clicks do what they say, a peer that is not the user's panel changes nothing,
// and the item follows ui.tray.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "tray/testbus.h"

extern char** environ;

namespace yeld::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tray::testing::Row;
namespace stdfs = std::filesystem;
using steady = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = steady::now() + limit;
  while (steady::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::vector<std::string> Labels(const Row* row) {
  std::vector<std::string> out;
  if (row == nullptr) return out;
  for (const Row& c : row->children) out.push_back(c.label);
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.error();
    notes = std::make_unique<tray::testing::NotificationServer>(bus.address());
    h.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    h.Set("YELD_TEST_NO_UPDATE", "1");
    h.Set("YELD_TEST_NO_DAEMON", "1");
    // yeldd finds the window program beside itself: a copy of it in a folder with a yeld-gui
    // that records how it was started.
    const std::string bin = h.root() + "/bin";
    stdfs::create_directories(bin);
    yeldd = bin + "/yeldd";
    std::error_code ec;
    stdfs::create_hard_link(YELDD_BINARY, yeldd, ec);
    if (ec) stdfs::copy_file(YELDD_BINARY, yeldd);
    std::ofstream(bin + "/yeld-gui") << "#!/bin/sh\necho \"$*\" >> '" << gui_calls() << "'\n";
    stdfs::permissions(bin + "/yeld-gui", stdfs::perms::owner_all);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string gui_calls() const { return h.root() + "/gui-calls"; }
  std::string GuiCalls() const { return h.Exists(gui_calls()) ? h.Read(gui_calls()) : ""; }
  void Start() {
    std::vector<std::string> argv = {yeldd, "--home", h.data(), "--config-dir", h.root() + "/config"};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    env = h.Environment();
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, yeldd.c_str(), &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status once yeldd ended within the time, else -1.
  int Wait(std::chrono::milliseconds limit) {
    int code = -1;
    WaitFor(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) != pid) return false;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          pid = -1;
          return true;
        },
        limit);
    return code;
  }
  std::string ItemName() const { return fmt::format("org.kde.StatusNotifierItem-{}-1", pid); }
  // The menu once its status line shows the resident's counts.
  Row Menu(tray::testing::MenuClient& menu, const std::string& status_prefix = "Next 24 hours") {
    Row root;
    WaitFor([&] {
      root = menu.Layout();
      return tray::testing::FindPrefix(root, status_prefix) != nullptr;
    });
    return root;
  }
  // Clicks the entry whose label begins with prefix in the menu as it is now; a refresh in
  // between renumbers the rows, so the click is tried again on the new layout.
  std::string ClickLabel(tray::testing::MenuClient& menu, const std::string& prefix) {
    std::string error = "no entry " + prefix;
    for (int attempt = 0; attempt < 5; ++attempt) {
      Row root = menu.Layout();
      const Row* row = tray::testing::FindPrefix(root, prefix);
      if (row == nullptr) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      error = menu.Click(row->id);
      if (error.find("no menu entry") == std::string::npos) return error;
    }
    return error;
  }
  std::string Status(tray::testing::MenuClient& menu, const std::string& name) {
    GVariant* v = menu.ItemProperty("/StatusNotifierItem", name);
    if (v == nullptr) return "";
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  }

  tray::testing::SessionBus bus;
  std::unique_ptr<tray::testing::NotificationServer> notes;
  Home h;
  std::string yeldd;
  std::vector<std::string> env;
  pid_t pid = -1;
};

TEST_F(TrayTest, TheMenuShowsTheLedgerAndItsClicksDoWhatTheySay) {
  tray::testing::ItemWatcher panel(bus.address());
  const std::string first = h.File("first.txt"), second = h.File("second.txt"), kept = h.File("kept.txt");
  ASSERT_EQ(h.Yeld({"bury", first}).code, 0);
  ASSERT_EQ(h.Yeld({"bury", second}).code, 0);
  ASSERT_EQ(h.Yeld({"add", kept, "2h"}).code, 0);
  Start();
  ASSERT_TRUE(panel.WaitCount(1));
  EXPECT_EQ(panel.Items()[0], ItemName());
  tray::testing::MenuClient menu(bus.address(), ItemName());
  Row root = Menu(menu);
  EXPECT_NE(tray::testing::Find(root, "Next 24 hours: 1 to bury · 2 in the graveyard"), nullptr);
  const Row* recent = tray::testing::Find(root, "Recently buried (click one to resurrect)");
  ASSERT_NE(recent, nullptr);
  EXPECT_EQ(recent->children_display, "submenu");
  const auto recent_rows = Labels(recent);
  ASSERT_EQ(recent_rows.size(), 3u);
  // The burials are seconds old, but a run across midnight sees them as yesterday's (the words for
  // each day are checked against a fixed clock in the menu's own tests).
  EXPECT_THAT(recent_rows[0], ::testing::MatchesRegex("(Today|Yesterday) [0-9][0-9]:[0-9][0-9]   second\\.txt  ·  work"));
  EXPECT_THAT(recent_rows[1], ::testing::MatchesRegex("(Today|Yesterday) [0-9][0-9]:[0-9][0-9]   first\\.txt  ·  work"));
  EXPECT_EQ(recent_rows[2], "Open graveyard in window…");
  const auto upcoming_rows = Labels(tray::testing::Find(root, "Expiring soon (within 24 hours)"));
  ASSERT_EQ(upcoming_rows.size(), 2u);
  EXPECT_THAT(upcoming_rows[0], HasSubstr("   kept.txt  ·  work"));

  // The item due within 24 hours is told once, as the daily digest.
  ASSERT_TRUE(notes->WaitCount(1));
  std::this_thread::sleep_for(1s);
  const auto told = notes->Received();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0].title, HasSubstr("Cairnbox"));
  EXPECT_EQ(told[0].actions, (std::vector<std::string>{"default", "Open"}));

  // A peer that is not the panel: clicks of entries that are not on offer, of entries that do
  // not exist, events other than clicks and layouts of entries that do not exist change nothing.
  {
    tray::testing::MenuClient stranger(bus.address(), ItemName());
    const Row* status = tray::testing::FindPrefix(root, "Next 24 hours");
    EXPECT_EQ(stranger.Click(status->id), "");
    EXPECT_THAT(stranger.Click(99999), HasSubstr("no menu entry 99999"));
    EXPECT_THAT(stranger.Click(-1), HasSubstr("no menu entry"));
    const Row* quit = tray::testing::Find(root, "Quit");
    ASSERT_NE(quit, nullptr);
    std::string error;
    GVariant* r = stranger.Call(ItemName(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", quit->id, "hovered", g_variant_new_int32(0), 0u), &error);
    if (r) g_variant_unref(r);
    const char* none[] = {nullptr};
    r = stranger.Call(ItemName(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii^as)", 424242, -1, none), &error);
    EXPECT_EQ(r, nullptr);
    EXPECT_THAT(error, HasSubstr("no menu entry 424242"));
    r = stranger.Call(ItemName(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(iis)", 0, -1, "label"), &error);
    EXPECT_EQ(r, nullptr);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Wait(0ms), -1) << "yeldd ended";
    EXPECT_FALSE(h.Exists(h.data() + "/yeldd.paused"));
    EXPECT_EQ(GuiCalls(), "");
    EXPECT_FALSE(h.Exists(first));
  }

  // A recent burial's row resurrects it.
  EXPECT_EQ(ClickLabel(menu, recent_rows[1]), "");
  ASSERT_TRUE(WaitFor([&] { return h.Exists(first); }));
  root = Menu(menu, "Next 24 hours: 1 to bury · 1 in the graveyard");
  EXPECT_EQ(Labels(tray::testing::Find(root, "Recently buried (click one to resurrect)")).size(), 2u);
  ASSERT_TRUE(notes->WaitCount(2));
  EXPECT_EQ(notes->Received()[1].title, "Resurrected");
  EXPECT_EQ(notes->Received()[1].body, first);

  // The window opens at the row's page, and at the digest's page when its balloon is clicked.
  EXPECT_EQ(ClickLabel(menu, "Open upcoming in window…"), "");
  ASSERT_TRUE(WaitFor([&] { return GuiCalls() == "--page upcoming\n"; })) << GuiCalls();
  notes->Invoke(told[0].id, "default");
  ASSERT_TRUE(WaitFor([&] { return GuiCalls() == "--page upcoming\n--page upcoming\n"; })) << GuiCalls();
  EXPECT_EQ(ClickLabel(menu, "Open Cairnbox"), "");
  ASSERT_TRUE(WaitFor([&] { return GuiCalls() == "--page upcoming\n--page upcoming\n\n"; })) << GuiCalls();

  // Pause and resume.
  EXPECT_EQ(ClickLabel(menu, "Pause"), "");
  ASSERT_TRUE(WaitFor([&] { return h.Exists(h.data() + "/yeldd.paused"); }));
  root = Menu(menu, "Paused, nothing is buried · 1 in the graveyard");
  EXPECT_EQ(Status(menu, "Status"), "Active");
  EXPECT_EQ(ClickLabel(menu, "Resume"), "");
  ASSERT_TRUE(WaitFor([&] { return !h.Exists(h.data() + "/yeldd.paused"); }));
  root = Menu(menu, "Next 24 hours: 1 to bury");

  // Quit ends the daemon.
  EXPECT_EQ(ClickLabel(menu, "Quit"), "");
  EXPECT_EQ(Wait(15s), 0);
}

// Folders whose labels could not be written count among the recovery alerts of the menu's
// decisions entry, as the window counts them: one by its record's own error, one by the log's
// evidence; a folder the log names for another failure does not count.
TEST_F(TrayTest, LabelConflictsCountAmongTheRecoveryAlerts) {
  tray::testing::ItemWatcher panel(bus.address());
  const std::string denied = h.Dir("denied"), logged = h.Dir("logged"), other = h.Dir("other");
  stdfs::create_directories(h.data());
  yeld::testing::WriteFileBytes(
      h.data() + "/explorer.json",
      fmt::format(R"({{"a":{{"path":"{}","identity":{{"volume":"1","fileId":"a"}},"permissionError":"open: permission denied","failureCount":3}},)"
                  R"("b":{{"path":"{}","identity":{{"volume":"1","fileId":"b"}}}},)"
                  R"("c":{{"path":"{}","identity":{{"volume":"1","fileId":"c"}}}}}})",
                  denied, logged, other));
  yeld::testing::WriteFileBytes(h.data() + "/explorer.log",
                                "2026/12/01 10:00:00 Explorer labels: " + logged + ": set emblems: Permission denied\n" +
                                    "2026/12/01 10:05:00 Explorer labels: " + other + ": no space left on device\n");
  Start();
  ASSERT_TRUE(panel.WaitCount(1));
  tray::testing::MenuClient menu(bus.address(), ItemName());
  const Row root = Menu(menu);
  EXPECT_NE(tray::testing::Find(root, "⚠ Needs attention (2 · 2 recovery)"), nullptr) << ::testing::PrintToString(Labels(&root));
}

TEST_F(TrayTest, TheItemRegistersWithALatePanelAndFollowsTheSetting) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return h.Exists(h.data() + "/yeldd.log") && h.Read(h.data() + "/yeldd.log").find("yeldd started") != std::string::npos; }));
  tray::testing::MenuClient menu(bus.address(), ItemName());
  Menu(menu);
  // A panel that starts after the daemon still gets the item.
  tray::testing::ItemWatcher panel(bus.address());
  ASSERT_TRUE(panel.WaitCount(1));
  EXPECT_EQ(panel.Items()[0], ItemName());

  EXPECT_EQ(Status(menu, "Status"), "Active");
  h.Config("[ui]\ntray = false\n");
  EXPECT_TRUE(WaitFor([&] { return Status(menu, "Status") == "Passive"; }));
  // A file that does not parse leaves the item as it is.
  h.Config("[ui\ntray = true\n");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Status(menu, "Status"), "Passive");
  stdfs::remove(h.root() + "/config/config.toml");
  EXPECT_TRUE(WaitFor([&] { return Status(menu, "Status") == "Active"; }));
  EXPECT_THAT(h.Read(h.data() + "/yeldd.log"), HasSubstr("tray visibility: "));
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(15s), 0);
}

}  // namespace
}  // namespace yeld::e2e
