// yeld-gui.exe as a user starts it, with a stand-in for the WebView2 runtime beside it
// (fake_webview2_win.cc) that plays the browser and records what the window does.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "errors/context.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::desktop {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The build's paths are the Linux ones; Wine shows the Linux root as drive Z:.
stdfs::path built(std::string path) {
  if (!path.empty() && path.front() == '/') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    path = "Z:" + path;
  }
  return stdfs::path(path);
}

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool hasLine(const std::string& log, std::string_view prefix) {
  for (const auto& l : lines(log)) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

class WindowHostWin : public ::testing::Test {
 protected:
  void SetUp() override {
    HWND probe = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    if (probe == nullptr) {
      GTEST_SKIP() << "no top-level window can be made here (Wine without a display): error "
                   << GetLastError();
    }
    DestroyWindow(probe);
    app_ = tmp_ / "app";
    stdfs::create_directories(app_);
    stdfs::copy_file(built(YELD_GUI_BINARY), app_ / "yeld-gui.exe");
    stdfs::copy_file(built(YELD_FAKE_WEBVIEW2), app_ / "WebView2Loader.dll");
    for (const char* d : {"home", "config", "user"}) stdfs::create_directories(tmp_ / d);
  }

  std::vector<std::string> Env(const stdfs::path& log, std::vector<std::string> extra = {}) const {
    std::vector<std::string> env;
    for (auto& e : procrun::ProcessEnv().Entries()) {
      if (!e.starts_with("YELD_")) env.push_back(e);
    }
    env.push_back("YELD_HOME=" + (tmp_ / "home").string());
    env.push_back("YELD_CONFIG_DIR=" + (tmp_ / "config").string());
    env.push_back("YELD_USER_HOME=" + (tmp_ / "user").string());
    env.push_back("YELD_TEST_NO_UPDATE=1");
    env.push_back("YELD_FAKE_WEBVIEW2_LOG=" + log.string());
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
  }

  procrun::Output Gui(const stdfs::path& exe, std::vector<std::string> args,
                      std::vector<std::string> env) const {
    procrun::Command cmd;
    cmd.path = exe.string();
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    cmd.timeout = std::chrono::milliseconds(120s);
    return procrun::RealRunner().Run(Context::Background(), cmd);
  }

  yeld::testing::TempDir tmp_;
  stdfs::path app_;
};

TEST_F(WindowHostWin, WithoutTheRuntimeTheProgramSaysWhatIsMissingAndEnds) {
  struct Case {
    std::string name;
    bool loader_beside;
    std::vector<std::string> env;
    std::string want;
    bool started;  // whether the runtime was asked to start
  } cases[] = {
      {"no loader beside the program", false, {},
       "the window needs the WebView2 Runtime and its loader, and ", false},
      {"a loader but no installed runtime", true, {"YELD_FAKE_WEBVIEW2_VERSION=none"},
       "the window needs the WebView2 Runtime, which is not installed; install it from https://",
       false},
      {"a runtime that fails to start", true, {"YELD_FAKE_WEBVIEW2_FAIL=environment"},
       "start the WebView2 Runtime: HRESULT 0x80070002", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path log = tmp_ / (c.name + ".log");
    const stdfs::path exe = c.loader_beside ? app_ / "yeld-gui.exe" : built(YELD_GUI_BINARY);
    auto ran = Gui(exe, {}, Env(log, c.env));
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    EXPECT_NE(ran.err.find(c.want), std::string::npos) << ran.err;
    EXPECT_EQ(hasLine(readFile(log), "create"), c.started) << readFile(log);
    // Nothing of the window's own was made.
    if (!c.started) {
      EXPECT_FALSE(stdfs::exists(tmp_ / "home" / "webview"));
    }
  }
  // --smoke needs no runtime at all.
  auto smoke = Gui(built(YELD_GUI_BINARY), {"--smoke"}, Env(tmp_ / "smoke.log"));
  EXPECT_EQ(smoke.exit_code, 0) << smoke.err;
  EXPECT_TRUE(nlohmann::json::accept(smoke.out)) << smoke.out;
}

TEST_F(WindowHostWin, TheWindowServesItsPageAndAnswersItsCallsAndKeepsThePageAtHome) {
  // The taskbar button follows the configuration once the page is loaded, and a download never
  // replaces a file of the Downloads folder.
  std::ofstream(tmp_ / "config" / "config.toml") << "[ui]\ntaskbar = false\n";
  stdfs::create_directories(tmp_ / "user" / "Downloads");
  std::ofstream(tmp_ / "user" / "Downloads" / "cairnbox-space-card.png") << "earlier";
  auto smoke = Gui(app_ / "yeld-gui.exe", {"--smoke"}, Env(tmp_ / "smoke.log"));
  ASSERT_EQ(smoke.exit_code, 0) << smoke.err;

  const stdfs::path log = tmp_ / "fake.log";
  auto ran = Gui(app_ / "yeld-gui.exe", {}, Env(log));
  const std::string rec = readFile(log);
  ASSERT_EQ(ran.exit_code, 0) << ran.err << "\n" << rec;

  EXPECT_TRUE(hasLine(rec, "scheme yeld secure=1 authority=1 origins=yeld://app")) << rec;
  EXPECT_TRUE(hasLine(rec, "create profile=" + (tmp_ / "home" / "webview").string())) << rec;
  // The window of a data directory other than the default names it in its title.
  EXPECT_TRUE(hasLine(rec, "window class=VelmoriaManagementWindow")) << rec;
  EXPECT_NE(rec.find(" title=Cairnbox ("), std::string::npos) << rec;
  EXPECT_TRUE(hasLine(rec, "setting devtools=off")) << rec;
  EXPECT_TRUE(hasLine(rec, "setting host-objects=off")) << rec;
  EXPECT_TRUE(hasLine(rec, "filter yeld://app/*")) << rec;
  // The bootstrap script binds the back end over the runtime's message channel, and it is in
  // place before the page loads.
  std::string script;
  for (const auto& l : lines(rec)) {
    if (l.starts_with("script ")) script = l;
  }
  EXPECT_NE(script.find("window.chrome.webview"), std::string::npos) << script;
  EXPECT_NE(script.find("\"Summary\""), std::string::npos) << script;
  EXPECT_TRUE(hasLine(rec, "navigation yeld://app/index.html allowed after-script")) << rec;
  EXPECT_TRUE(hasLine(rec, "resource yeld://app/index.html 200 [Content-Type: text/html")) << rec;
  EXPECT_TRUE(hasLine(rec, "resource yeld://app/missing.js 404")) << rec;
  EXPECT_TRUE(hasLine(rec, "navigation file:///C:/windows/win.ini refused")) << rec;
  EXPECT_TRUE(hasLine(rec, "new-window ftp://example.com/popup handled")) << rec;

  // The page's call of Summary is answered with the reply --smoke prints; the same call from a
  // frame of another origin is not answered at all.
  std::string reply;
  for (const auto& l : lines(rec)) {
    EXPECT_FALSE(l.starts_with("reply {\"id\":2,")) << l;
    if (l.starts_with("reply {\"id\":1,")) reply = l.substr(6);
  }
  ASSERT_FALSE(reply.empty()) << rec;
  const auto answered = nlohmann::json::parse(reply);
  ASSERT_TRUE(answered.contains("value")) << reply;
  EXPECT_EQ(nlohmann::json::parse(answered["value"].get<std::string>()), nlohmann::json::parse(smoke.out));
  EXPECT_TRUE(hasLine(rec, "taskbar hidden")) << rec;
  EXPECT_TRUE(hasLine(rec, "download " +
                               (tmp_ / "user" / "Downloads" / "cairnbox-space-card (1).png").string() +
                               " handled"))
      << rec;
  EXPECT_EQ(readFile(tmp_ / "user" / "Downloads" / "cairnbox-space-card.png"), "earlier");
  // Files dropped on the window, and on the page (posted along with its message), reach the page
  // with their full paths.
  EXPECT_TRUE(hasLine(rec, "execute window.yeld && window.yeld.emit(\"yeld:files-dropped\", "
                           "[[\"C:\\\\page\\\\notes.md\"]]);"))
      << rec;
  EXPECT_TRUE(hasLine(rec, "execute window.yeld && window.yeld.emit(\"yeld:files-dropped\", "
                           "[[\"C:\\\\dropped\\\\a b.txt\",\"C:\\\\d\\\\\u4e2d\"]]);"))
      << rec;
  // The page's services, and the errors that reject its promises.
  for (const std::string want : {
           R"(reply {"id":4,"error":"no bound method API.Missing"})",
           R"(reply {"id":5,"error":"only http and https addresses open in the browser"})",
           R"(reply {"id":6,"value":"null"})",
           "clipboard copied \u4e2d",
           R"(reply {"id":7,"error":"unknown message teleport"})",
       }) {
    EXPECT_TRUE(hasLine(rec, want)) << want << "\n" << rec;
  }
  // The page's quit closed the window and the program ended normally.
  EXPECT_TRUE(hasLine(rec, "close")) << rec;
}

// A change the page asked for is finished when the window closes at the same moment.
TEST_F(WindowHostWin, ClosingTheWindowLetsARunningCallFinish) {
  const stdfs::path tracked = tmp_ / "user" / "drafts";
  stdfs::create_directories(tracked);
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) std::ofstream(tracked / ("draft-" + std::to_string(i) + ".txt")) << i;
  const stdfs::path log = tmp_ / "fake.log";
  auto ran = Gui(app_ / "yeld-gui.exe", {},
                 Env(log, {"YELD_FAKE_WEBVIEW2_QUIT=at-once", "YELD_FAKE_WEBVIEW2_ADD=" + tracked.string()}));
  ASSERT_EQ(ran.exit_code, 0) << ran.err << "\n" << readFile(log);
  auto smoke = Gui(app_ / "yeld-gui.exe", {"--smoke"}, Env(tmp_ / "smoke.log"));
  ASSERT_EQ(smoke.exit_code, 0) << smoke.err;
  EXPECT_EQ(nlohmann::json::parse(smoke.out).value("trackedCount", -1), kFiles) << smoke.out;
}

TEST_F(WindowHostWin, ASecondLaunchHandsItsPageToTheRunningWindowAndEnds) {
  const stdfs::path log = tmp_ / "first.log";
  procrun::Output first;
  std::thread running([&] {
    first = Gui(app_ / "yeld-gui.exe", {}, Env(log, {"YELD_FAKE_WEBVIEW2_QUIT=navigate"}));
  });
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!hasLine(readFile(log), "ready") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  const bool ready = hasLine(readFile(log), "ready");
  const stdfs::path second_log = tmp_ / "second.log";
  // A launch without a page only brings the window to the front; one with a page switches it.
  procrun::Output plain, second;
  if (ready) {
    plain = Gui(app_ / "yeld-gui.exe", {}, Env(second_log));
    second = Gui(app_ / "yeld-gui.exe", {"--page", " Radar "}, Env(second_log));
  }
  running.join();
  const std::string rec = readFile(log);
  ASSERT_TRUE(ready) << rec << first.err;
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(second.exit_code, 0) << second.err;
  int navigations = 0;
  for (const auto& l : lines(rec)) navigations += l.find("yeld:navigate") != std::string::npos;
  EXPECT_EQ(navigations, 1) << rec;
  // The later launches opened nothing of their own.
  EXPECT_FALSE(stdfs::exists(second_log)) << readFile(second_log);
  EXPECT_EQ(first.exit_code, 0) << first.err << "\n" << rec;
  EXPECT_TRUE(hasLine(rec, R"(execute window.yeld && window.yeld.emit("yeld:navigate", ["radar"]);)"))
      << rec;
}

}  // namespace
}  // namespace yeld::desktop
