/*
 * Runs the daemon commands through the real command tree, with the control and scheduler functions
 * replaced by fakes. The fakes that would change something append to `calls`, so a test can check
 * both which steps ran and in what order, while the printed text is compared with the English
 * catalogue. Text that differs by platform is built from the same `sched` functions the command
 * uses.
 */
#include "cli/daemon/daemon.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/instance.h"
#include "support/temp_dir.h"
#include "textutil/textutil.h"

namespace yeld::cli::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sched = app::schedule;

// The text as a JSON string holds it, without the quotes.
std::string JSONText(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Backslash and quote are the two characters escaped, which suffices for ordinary paths: C:\a
    // becomes C:\\a. Control characters would not be handled.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The members below are initialized in declaration order, and several use earlier ones, so `tmp`,
// `base` and the strings built from it must keep their places.
class DaemonCommandTest : public ::testing::Test {
 protected:
  yeld::testing::TempDir tmp;
  // Canonical, so that expected paths contain no symbolic links even if the temporary directory is
  // reached through one.
  std::filesystem::path base = std::filesystem::canonical(tmp.path());
  std::string root = base.string();
  std::string data = (base / "data").string();
  std::string config = (base / "config").string();
  // The program and the daemon share a directory, because the preview derives the daemon's path
  // from the program's. Neither file is created here.
  std::string program = (base / "cairn" / "yeld").string();
  std::string daemon = (base / "cairn" / app::platform::DaemonFileName()).string();
  // The light sign-in start's words on this system.
  std::string entry = sched::LightStartIsRunValue() ? "HKCU Run" : "autostart entry";
  procrun::MapEnv env;
  StringOutput out, err;
  StringInput in;
  std::vector<std::string> calls;
  // Copied before `SetUp` overwrites the table, so it holds the functions `TearDown` puts back.
  Ops saved = ops();
  bool running = false;
  // Empty errors mean success. A test sets one of them to make the matching fake fail after it has
  // recorded its call.
  Error install_err, remove_err;
  sched::AutostartPlan plan;
  Error plan_err;

  void SetUp() override {
    env.Set("YELD_HOME", data);
    env.Set("YELD_CONFIG_DIR", config);
    env.Set("HOME", root + "/home");
    // Fixes the language, since the tests compare whole English sentences.
    env.Set("YELD_LANG", "en");
    Ops& o = ops();
    o.running = [this](const std::string&) { return running; };
    o.start = [this](const std::string& d) {
      calls.push_back("start " + d);
      running = true;
      return Error();
    };
    // Reports whether the daemon was running before the call, then marks it stopped.
    o.stop = [this](const std::string&) -> Result<bool> {
      calls.push_back("stop");
      bool was = running;
      running = false;
      return was;
    };
    o.autostart = [](const std::string&) { return std::string(); };
    o.set_autostart = [this](const std::string&, bool enable) {
      calls.push_back(enable ? "autostart on" : "autostart off");
      return Error();
    };
    // Ignores the direction and returns the shared `plan`, so a test has to set `after` and
    // `pending` to suit the command it runs.
    o.plan_autostart = [this](const std::string&, bool) -> Result<sched::AutostartPlan> {
      if (plan_err) return Fail(plan_err);
      return plan;
    };
    o.install_schedule = [this](const std::string&) {
      calls.push_back("install");
      return install_err;
    };
    o.remove_schedule = [this](const std::string&) {
      calls.push_back("remove");
      return remove_err;
    };
    o.schedule_installed = [] { return false; };
    o.schedule_target = [] { return sched::Target{}; };
    o.schedule_serves = [](const std::string&) { return false; };
    o.preview_removal = [](const std::string&) {
      return std::string("unchanged scheduled task \"Velmoria Runner\" (absent)");
    };
    // True here is why the expected texts say 60 minutes; false would give 5.
    o.resident_enabled = [](const std::string&) { return true; };
    plan.name = "/home/.config/autostart/Velmoria-x.desktop";
  }
  // The table lives as long as the process and the fakes capture `this`, so leaving them in place
  // would let later code call into a destroyed fixture.
  void TearDown() override { ops() = saved; }

  // Builds a fresh command tree for each run, but `out`, `err` and `calls` keep accumulating. A
  // test that runs twice clears what it wants to compare exactly.
  Error Run(std::vector<std::string> args) {
    Command top("yeld");
    top.AddCommand(NewCmdWithExecutable(cmdutil::Executable{
        [this]() -> Result<std::string> { return program; }}));
    IO io;
    io.out = &out;
    io.err = &err;
    io.in = &in;
    io.env = &env;
    args.insert(args.begin(), "daemon");
    return Execute(top, args, io, RootOptions{"2.4.0"}).err;
  }
};

// The second "install" is deliberate: the runner is set up again after the sign-in start is on.
TEST_F(DaemonCommandTest, EnableInstallsTheRunnerTheSignInStartAgainTheRunnerAndStarts) {
  ASSERT_FALSE(Run({"enable"}));
  EXPECT_THAT(calls, ElementsAre("install", "autostart on", "install", "start " + data));
  EXPECT_EQ(out.str(), "tray running and enabled at sign-in; hidden fallback (\"" + sched::RunnerName() +
                           "\") runs every 60 minutes\n");

  calls.clear();
  out.clear();
  ASSERT_FALSE(Run({"enable", "--resident"}));
  // `--resident` drops the first install and keeps the later one.
  EXPECT_THAT(calls, ElementsAre("autostart on", "install", "start " + data));
  EXPECT_EQ(out.str(), "tray daemon running; it also starts when you sign in; any scheduled fallback is preserved\n");

  // Where no user manager runs there is no runner: the sign-in start alone, said as such.
  calls.clear();
  out.clear();
  // Wrapped, to show that the command recognizes the cause inside another error and not just the
  // bare value. Enabling then still runs every step.
  install_err = Wrap(sched::ErrNoUserManager, "runner");
  ASSERT_FALSE(Run({"enable"}));
  EXPECT_THAT(calls, ElementsAre("install", "autostart on", "install", "start " + data));
  if (sched::LightStartIsRunValue()) {
    EXPECT_THAT(out.str(), ::testing::StartsWith("tray daemon running;"));
  } else {
    EXPECT_THAT(out.str(), ::testing::StartsWith("daemon running and enabled at sign-in through the "
                                                 "autostart entry "));
    EXPECT_THAT(out.str(), HasSubstr("there is no scheduled runner"));
  }

  calls.clear();
  // An ordinary install error ends the command at the first step: no autostart change and no
  // start.
  install_err = Error("preserving scheduled task \"Velmoria Runner\": foreign");
  EXPECT_EQ(Run({"enable"}).Message(), "preserving scheduled task \"Velmoria Runner\": foreign");
  EXPECT_THAT(calls, ElementsAre("install"));
}

TEST_F(DaemonCommandTest, DisableStopsAtAForeignRunnerAndOtherwiseRemovesEverything) {
  // A refused removal must leave the rest alone, so neither "autostart off" nor "stop" may follow.
  remove_err = Error("scheduled task \"Velmoria Runner\" is not owned by this installation; preserved");
  EXPECT_EQ(Run({"disable"}).Message(), remove_err.Message());
  EXPECT_THAT(calls, ElementsAre("remove"));

  calls.clear();
  remove_err = Error();
  running = true;
  ASSERT_FALSE(Run({"disable"}));
  EXPECT_THAT(calls, ElementsAre("remove", "autostart off", "stop"));
  EXPECT_EQ(out.str(), "background runner removed; expiries now wait for yeld reap or an agent hook\n");

  out.clear();
  // The daemon was already stopped by the disable above, and `stop` still succeeds with the same
  // message.
  ASSERT_FALSE(Run({"stop"}));
  EXPECT_EQ(out.str(), "daemon stopped\n");
}

// Covers disable with nothing to do, enable with a pending entry, enable with `--resident`, and a
// failing plan.
TEST_F(DaemonCommandTest, PreviewsChangeNothing) {
  ASSERT_FALSE(Run({"disable", "--dry-run"}));
  EXPECT_EQ(out.str(),
            "  unchanged scheduled task \"Velmoria Runner\" (absent)\n"
            "  unchanged " + entry + " /home/.config/autostart/Velmoria-x.desktop\n"
            "  unchanged resident yeldd for " + data + "\n");

  out.clear();
  plan.after = "Exec line";
  // With `pending` set, the entry is shown with verb "set" and its new value. "create" is padded
  // to nine columns, so the names line up with those after "unchanged".
  plan.pending = true;
  ASSERT_FALSE(Run({"enable", "--dry-run"}));
  EXPECT_EQ(out.str(),
            "  create    scheduled task \"" + sched::RunnerName() + "\" (every 60 minutes and at sign-in)\n"
            "    " + sched::RunnerCommandLine(daemon, data, config) + "\n"
            "  set       " + entry + " /home/.config/autostart/Velmoria-x.desktop\n"
            "    Exec line\n"
            "  start     resident yeldd for " + data + "\n");

  out.clear();
  ASSERT_FALSE(Run({"enable", "--dry-run", "--resident"}));
  EXPECT_THAT(out.str(), ::testing::StartsWith("  preserve  scheduled task \"" + sched::RunnerName() + "\"\n"));

  out.clear();
  plan_err = Error("preserving unowned Run value x: command differs from this installation");
  EXPECT_EQ(Run({"enable", "--dry-run"}).Message(), plan_err.Message());
  // The plan fails before anything is printed, so not even the scheduled task's lines appear.
  EXPECT_EQ(out.str(), "");
  // `calls` is never cleared in this test, so this covers the four runs together.
  EXPECT_TRUE(calls.empty());
}

// Whatever the previews show of the outside (a data directory or an entry's name that holds
// control characters, a foreign runner's command line) is escaped, never written to the terminal
// as it is.
TEST_F(DaemonCommandTest, PreviewsEscapeWhatTheyShow) {
  // An escape sequence that would set the terminal's title, ended by a bell character. `shown` is
  // the same text with both control bytes spelled out.
  const std::string odd = data + "\x1b]0;title\a";
  const std::string shown = data + "\\x1b]0;title\\a";
  env.Set("YELD_HOME", odd);
  plan.name = "/home/.config/autostart/\x1b[2JVelmoria-x.desktop";
  // This text arrives already escaped, as its doubled backslash shows, and the expected output
  // repeats it unchanged.
  ops().preview_removal = [](const std::string&) {
    return std::string("preserve scheduled task \"velmoria-runner.timer\": task belongs to another installation "
                       "(path, home, config)\n    /x/yeldd --home \\x1b[2J");
  };
  ASSERT_FALSE(Run({"disable", "--dry-run"}));
  EXPECT_EQ(out.str(),
            "  preserve scheduled task \"velmoria-runner.timer\": task belongs to another installation (path, home, "
            "config)\n    /x/yeldd --home \\x1b[2J\n"
            "  unchanged " + entry + " /home/.config/autostart/\\x1b[2JVelmoria-x.desktop\n"
            "  unchanged resident yeldd for " + shown + "\n");

  out.clear();
  ASSERT_FALSE(Run({"enable", "--dry-run"}));
  // A broad check that no raw escape byte gets out, followed by exact checks of the command line
  // and the directory.
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("    " + textutil::Escape(sched::RunnerCommandLine(daemon, odd, config)) + "\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("resident yeldd for " + shown + "\n"), std::string::npos) << out.str();
}

TEST_F(DaemonCommandTest, StatusNamesTheModeAndAForeignRunner) {
  // A schedule exists but the fixture's `schedule_serves` still says false, so the mode stays
  // "off" and the foreign command line is shown.
  ops().schedule_installed = [] { return true; };
  ops().schedule_target = [] { return sched::Target{"/elsewhere/yeldd --once --home /d2", Error()}; };
  ASSERT_FALSE(Run({"status"}));
  EXPECT_EQ(out.str(),
            "runner:    off (run `yeld daemon enable`)\n"
            "daemon:    not running\n"
            "data:      " + data + "\n"
            "tracked:   0\n"
            "pending recovery: 0\n"
            "schedule:  installed but does not serve this data directory: /elsewhere/yeldd --once --home /d2\n");

  out.clear();
  ASSERT_FALSE(Run({"status", "--json"}));
  // Autostart, the quota fields, the recovery warning and the next due time are empty, so their
  // keys are absent. `tracked` and `pendingRecovery` stay, as zeros.
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"mode\": \"off\",\n"
            "  \"running\": false,\n"
            "  \"home\": \"" + JSONText(data) + "\",\n"
            "  \"tracked\": 0,\n"
            "  \"pendingRecovery\": 0,\n"
            "  \"scheduleInstalled\": true,\n"
            "  \"scheduleServesHome\": false,\n"
            "  \"scheduleTarget\": \"/elsewhere/yeldd --once --home /d2\"\n"
            "}\n");

  out.clear();
  // The one changed answer moves the mode from "off" to "scheduled".
  ops().schedule_serves = [](const std::string&) { return true; };
  ASSERT_FALSE(Run({"status"}));
  EXPECT_THAT(out.str(), ::testing::StartsWith("runner:    scheduled task every 60 minutes (" + sched::RunnerName() + ")\n"));
}

}  // namespace
}  // namespace yeld::cli::daemon
