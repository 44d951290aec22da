// yeld-gui as a user starts it under Xvfb, with a GTK module of the tests (fake_page_posix.cc)
// that plays the page.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "errors/context.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::desktop {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built GUI program in a directory tree of the test's own and judges it by exit code and
// output. Env builds the variable list, and Run starts one process with it and returns what it
// printed. Successive runs share state through the folders under tmp_, so a later run with the
// same Env can report what an earlier one stored.
class WindowHostPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) {
      GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs xvfb)";
    }
    for (const char* d : {"home", "config", "user"}) stdfs::create_directories(tmp_ / d);
  }

  // The programs' own folders in the test's; the display is Xvfb's alone.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env;
    // PATH is the one variable taken from the test's own environment; a DISPLAY set there is not
    // passed along.
    if (auto path = procrun::ProcessEnv().Lookup("PATH")) env.push_back(fmt::format("PATH={}", *path));
    const std::pair<const char*, stdfs::path> vars[] = {
        {"YELD_HOME", tmp_ / "home"},
        {"YELD_CONFIG_DIR", tmp_ / "config"},
        {"YELD_USER_HOME", tmp_ / "user"},
        {"HOME", tmp_ / "user"},
        {"XDG_CONFIG_HOME", tmp_ / "user" / ".config"},
        {"XDG_DATA_HOME", tmp_ / "user" / ".local" / "share"},
        {"XDG_RUNTIME_DIR", tmp_.path()},
        {"YELD_LANG", "en"},
        {"YELD_TEST_NO_UPDATE", "1"},
        {"YELD_TELEMETRY", "0"},
        {"YELD_TEST_NO_DAEMON", "1"},
    };
    for (const auto& [name, value] : vars) env.push_back(fmt::format("{}={}", name, value.string()));
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
  }

  procrun::Output Run(std::string program, std::vector<std::string> args,
                      std::vector<std::string> env) const {
    procrun::Command cmd;
    cmd.path = std::move(program);
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    cmd.dir = tmp_.str();
    cmd.timeout = std::chrono::milliseconds(200s);
    return procrun::RealRunner().Run(Context::Background(), cmd);
  }

  yeld::testing::TempDir tmp_;
};

// A change the page asked for is finished when the window closes at the same moment.
TEST_F(WindowHostPosix, ClosingTheWindowLetsARunningCallFinish) {
  const stdfs::path tracked = tmp_ / "user" / "drafts";
  stdfs::create_directories(tracked);
  constexpr int kFiles = 400;
  // Each temporary stream closes at the end of its statement, so all the files, draft-0.txt to
  // draft-399.txt, are written out before the window starts.
  for (int i = 0; i < kFiles; ++i) std::ofstream(tracked / fmt::format("draft-{}.txt", i)) << i;
  // With -a, xvfb-run picks a free display number, so a display already in use does not stop the
  // run.
  auto ran = Run("/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1280x800x24", YELD_GUI_BINARY},
                 Env({fmt::format("GTK_MODULES={}", YELD_FAKE_PAGE),
                      fmt::format("YELD_FAKE_PAGE_ADD={}", tracked.string())}));
  // Checked before the exit code, since a clean exit proves nothing about a running call if the
  // page never asked for one.
  ASSERT_NE(ran.out.find("fake page: asked"), std::string::npos) << ran.out << ran.err << ran.error.Message();
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err << ran.error.Message();
  EXPECT_EQ(ran.err.find("still running"), std::string::npos) << ran.err;
  auto smoke = Run(YELD_GUI_BINARY, {"--smoke"}, Env());
  ASSERT_EQ(smoke.exit_code, 0) << smoke.err;
  // A fresh process counts what the closed one left behind: an add cut short would give fewer than
  // 400, and a missing key gives -1, which also fails.
  EXPECT_EQ(nlohmann::json::parse(smoke.out).value("trackedCount", -1), kFiles) << smoke.out;
}

}  // namespace
}  // namespace yeld::desktop
