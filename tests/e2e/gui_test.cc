// yeld-gui as a user starts it: --smoke without a display, then the window under Xvfb loading
// its page, answering the page's bound call, and taking a second launch's page.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "procrun/procrun.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;

Ran Gui(const Home& home, const std::vector<std::string>& args) {
  procrun::Command cmd;
  cmd.path = YELD_GUI_BINARY;
  cmd.args = args;
  cmd.env = home.Environment();
  cmd.dir = home.work();
  cmd.timeout = std::chrono::seconds(60);
  procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
  return Ran{o.out, o.err, o.exit_code};
}

TEST(GuiSmoke, PrintsTheSummaryLineWithoutAWindow) {
  Home home;
  Ran empty = Gui(home, {"--smoke"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "{\"trackedCount\":0,\"graveCount\":0,\"graveBytes\":0,\"pendingGraveCount\":0,"
            "\"decisionCount\":0,\"paused\":false,\"autoMode\":\"off\",\"mode\":\"graveyard\"}\n");
  ASSERT_EQ(home.Yeld({"add", home.File("a.txt"), "1d"}).code, 0);
  ASSERT_EQ(home.Yeld({"bury", home.File("b.txt", "12345")}).code, 0);
  home.Config("[graveyard]\nmode = \"recycle\"\n");
  Ran one = Gui(home, {"-smoke"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out,
            "{\"trackedCount\":1,\"graveCount\":1,\"graveBytes\":5,\"graveQuotaBytes\":5,"
            "\"pendingGraveCount\":0,\"decisionCount\":0,\"paused\":false,\"autoMode\":\"off\","
            "\"mode\":\"recycle\"}\n");
}

TEST(GuiSmoke, RefusesBadCommandLines) {
  Home home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--smoke", "--width", "500"}, "window must be at least 600x400\n"},
      {{"list"}, "unexpected arguments: [list]\n"},
      {{"--frobnicate"}, "flag provided but not defined: -frobnicate\nUsage of yeld-gui:\n"},
  };
  for (const auto& c : cases) {
    Ran r = Gui(home, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  home.Config("[graveyard]\nnope = 1\n");
  Ran bad = Gui(home, {"--smoke"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("nope"), std::string::npos) << bad.err;
}

// The user-dirs file is the user's: a FIFO left there neither holds the window up at its start
// nor keeps it from the folders' usual names.
TEST(GuiSmoke, AFifoForTheUserDirsFileDoesNotHoldUpTheStart) {
  Home home;
  stdfs::create_directories(home.user() + "/.config");
  ASSERT_EQ(::mkfifo((home.user() + "/.config/user-dirs.dirs").c_str(), 0600), 0);
  ASSERT_EQ(home.Yeld({"add", home.File("a.txt"), "1d"}).code, 0);
  Ran r = Gui(home, {"--smoke"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"trackedCount\":1,", 0), 0u) << r.out;
}

// A data directory that others may write is refused when it is read, and the window's start
// does not make it owner-only first, which would take over whatever they put in it.
TEST(GuiSmoke, AWorldWritableDataDirectoryIsNotTakenOver) {
  Home home;
  const std::string shared = home.root() + "/shared";
  stdfs::create_directories(shared);
  stdfs::permissions(shared, stdfs::perms::all);
  home.Set("YELD_HOME", shared);
  home.Unset("DISPLAY");
  home.Unset("WAYLAND_DISPLAY");
  Ran window = Gui(home, {});
  EXPECT_EQ(window.code, 1) << window.err;
  EXPECT_EQ(stdfs::status(shared).permissions() & stdfs::perms::others_write,
            stdfs::perms::others_write);
  Ran smoke = Gui(home, {"--smoke"});
  EXPECT_EQ(smoke.code, 1);
  EXPECT_NE(smoke.err.find("writable by other users"), std::string::npos) << smoke.err;
}

// A process of its own group with its output in a file, ended with the group.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The page's console reaches either stream, depending on the WebKit build.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], &actions, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Waits until the file holds the text; its content at the end.
std::string WaitForText(const std::string& path, const std::string& text) {
  std::string content;
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(path);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return content;
}

TEST(GuiWindow, LoadsItsPageAnswersABoundCallAndTakesALaterLaunchsPage) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs xvfb)";
  }
  Home home;
  ASSERT_EQ(home.Yeld({"add", home.File("a.txt"), "1d"}).code, 0);
  const std::string out = home.root() + "/window.log";
  std::vector<std::string> env = home.Environment();
  Background window({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", YELD_GUI_BINARY,
                     "--page", "Settings"},
                    env, out);
  ASSERT_TRUE(window.started());
  // The page asks for its first page and its summary at once, and either answer may come first.
  std::string log = WaitForText(out, "yeld-gui summary:");
  log = WaitForText(out, "yeld-gui page: settings");
  EXPECT_NE(log.find("yeld-gui page: settings"), std::string::npos) << log;
  ASSERT_NE(log.find("yeld-gui summary: {\"trackedCount\":1,"), std::string::npos)
      << log;

  // The second launch needs no display: it hands its page over and ends at once.
  Ran second = Gui(home, {"--page", "radar"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "");
  log = WaitForText(out, "yeld-gui page: radar");
  EXPECT_NE(log.find("yeld-gui page: radar"), std::string::npos) << log;

  // The logs page is one of the pages a launch can ask for.
  Ran third = Gui(home, {"--page=Logs"});
  EXPECT_EQ(third.code, 0) << third.err;
  log = WaitForText(out, "yeld-gui page: logs");
  EXPECT_NE(log.find("yeld-gui page: logs"), std::string::npos) << log;
}

}  // namespace
}  // namespace yeld::e2e
