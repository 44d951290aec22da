// The daemon yeldd as users meet it: started in a temporary home, it buries what comes due with
// no command run, follows changes other programs make, stops on its stop file or SIGTERM, and
// `yeld daemon enable` and `disable` install and remove its user units through a fake systemctl.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ledger/store.h"
#include "e2e_support.h"
#include "procrun/procrun.h"

extern char** environ;

namespace yeld::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;
using steady = std::chrono::steady_clock;

// One yeldd started in the background; stopped (killed, if it must be) when the test ends.
class Daemon {
 public:
  Daemon(const Home& h, std::vector<std::string> args, std::string program = YELDD_BINARY) {
    std::vector<std::string> argv = {program};
    for (auto& a : args) argv.push_back(std::move(a));
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    env_ = h.Environment();
    std::vector<char*> cenv;
    for (auto& e : env_) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, h.work().c_str());
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once it ended within the time, else -1.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool Alive() { return Wait(0ms) == -1; }
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = steady::now() + limit;
  while (steady::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class DaemonTest : public ::testing::Test {
 protected:
  Home h;
  void SetUp() override {
    h.Set("YELD_TEST_NO_UPDATE", "1");
  }
  std::vector<std::string> Args() {
    return {"--tray=false", "--home", h.data(), "--config-dir", h.root() + "/config"};
  }
  std::string Log() {
    std::error_code ec;
    return stdfs::exists(h.data() + "/yeldd.log", ec) ? h.Read(h.data() + "/yeldd.log") : "";
  }
  nlohmann::json Receipt() { return nlohmann::json::parse(h.Read(h.data() + "/yeldd.process.json")); }
  void Started(Daemon& d) {
    ASSERT_TRUE(WaitFor([&] { return Log().find("yeldd started") != std::string::npos; }, 10s)) << Log();
    std::this_thread::sleep_for(100ms);
    (void)d;
  }
  Ran Once(std::vector<std::string> extra = {}) {
    procrun::Command cmd;
    cmd.path = YELDD_BINARY;
    cmd.args = {"--once", "--home", h.data(), "--config-dir", h.root() + "/config"};
    for (auto& a : extra) cmd.args.push_back(a);
    cmd.env = h.Environment();
    cmd.dir = h.work();
    cmd.timeout = 60s;
    procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
    return Ran{o.out, o.err, o.exit_code};
  }
};

TEST_F(DaemonTest, StartsOnceWithItsReceiptAndStopsOnItsStopFileOrSigterm) {
  for (const bool by_signal : {false, true}) {
    stdfs::remove(h.data() + "/yeldd.stop");
    stdfs::remove(h.data() + "/yeldd.log");
    Daemon d(h, Args());
    Started(d);
    nlohmann::json receipt = Receipt();
    EXPECT_EQ(receipt["pid"], d.pid());
    EXPECT_EQ(receipt["closed"], false);
    EXPECT_THAT(Log(), HasSubstr(fmt::format(" yeldd started (pid {}, home {})\n", d.pid(), h.data())));

    // A second daemon of the same data directory leaves at once, and leaves the receipt alone.
    const std::string before = h.Read(h.data() + "/yeldd.process.json");
    Daemon second(h, Args());
    EXPECT_EQ(second.Wait(5s), 0);
    EXPECT_EQ(h.Read(h.data() + "/yeldd.process.json"), before);

    const auto asked = steady::now();
    if (by_signal) {
      kill(d.pid(), SIGTERM);
    } else {
      h.File("../data/yeldd.stop", "");
    }
    EXPECT_EQ(d.Wait(5s), 0);
    EXPECT_LT(steady::now() - asked, 1500ms);
    EXPECT_EQ(Receipt()["closed"], true);
    EXPECT_FALSE(Receipt().contains("error"));
    EXPECT_THAT(Log(), ::testing::EndsWith(" yeldd stopped normally\n"));
  }
}

TEST_F(DaemonTest, BuriesWhatComesDueAndFollowsTheLedgerOfOtherPrograms) {
  Daemon d(h, Args());
  Started(d);
  const std::string f = h.File("f.log");
  // An hour, so that however long `add` takes on a loaded machine, only the moved clock brings
  // the file due.
  ASSERT_EQ(h.Yeld({"add", "f.log", "1h", "--no-daemon"}).code, 0);
  // The moved clock wakes the daemon: short of the lifespan it leaves the file, past it it
  // buries it soon.
  h.Advance(59min);
  EXPECT_FALSE(WaitFor([&] { return !h.Exists(f); }, 500ms)) << "buried before it was due";
  h.Advance(2min);
  const auto advanced = steady::now();
  ASSERT_TRUE(WaitFor([&] { return !h.Exists(f); }, 6s));
  const auto took = steady::now() - advanced;
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(WaitFor([&] { return Log().find(" #1 buried " + f + " ") != std::string::npos; }, 5s)) << Log();

  // An hour-long lifespan sets the wake-up an hour away; a shorter one added later moves it.
  const std::string slow = h.File("slow.log");
  const std::string quick = h.File("quick.log");
  ASSERT_EQ(h.Yeld({"add", "slow.log", "1h", "--no-daemon"}).code, 0);
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(h.Yeld({"add", "quick.log", "2s", "--no-daemon"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return !h.Exists(quick); }, 6s));
  EXPECT_TRUE(h.Exists(slow));
  EXPECT_TRUE(d.Alive());
}

// A running daemon follows the test clock: moving it on wakes the daemon, which buries what the
// moved time made due; a clock file it cannot read is logged and the time stays where it was.
TEST_F(DaemonTest, AMovedTestClockWakesTheDaemon) {
  Daemon d(h, Args());
  Started(d);
  const std::string f = h.File("f.log");
  const std::string g = h.File("g.log");
  ASSERT_EQ(h.Yeld({"add", "f.log", "1h", "--no-daemon"}).code, 0);
  ASSERT_EQ(h.Yeld({"add", "g.log", "3h", "--no-daemon"}).code, 0);
  // Time for the daemon to read the ledger and set its wake-up an hour away.
  std::this_thread::sleep_for(800ms);
  h.Advance(61min);
  EXPECT_TRUE(WaitFor([&] { return !h.Exists(f); }, 5s)) << Log();
  EXPECT_TRUE(h.Exists(g));

  yeld::testing::WriteFileBytes(h.data() + "/test-clock", "later\n");
  EXPECT_TRUE(WaitFor([&] { return Log().find(" test clock: ") != std::string::npos; }, 5s)) << Log();
  EXPECT_TRUE(h.Exists(g));
  EXPECT_TRUE(d.Alive());
}

// A clock set back a day does not hold the daemon's rounds back until it has caught up again:
// five minutes on, the round notices a tracked file that was deleted meanwhile.
TEST_F(DaemonTest, AClockSetBackKeepsTheRoundsComing) {
  Daemon d(h, Args());
  Started(d);
  const std::string f = h.File("f.log");
  ASSERT_EQ(h.Yeld({"add", "f.log", "1h", "--no-daemon"}).code, 0);
  std::this_thread::sleep_for(800ms);
  h.Advance(-24h);
  std::this_thread::sleep_for(800ms);
  stdfs::remove(f);
  h.Advance(301s);
  EXPECT_TRUE(WaitFor([&] { return Log().find(" #1 vanished " + f + " ") != std::string::npos; }, 5s))
      << Log();
  EXPECT_TRUE(d.Alive());
}

// The same failure is logged once in ten minutes, and a clock set back does not stretch that:
// the round at the jump logs it again.
TEST_F(DaemonTest, AClockSetBackDoesNotSilenceARepeatedFailure) {
  Daemon d(h, Args());
  Started(d);
  auto failures = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(" tick: "); at != std::string::npos; at = log.find(" tick: ", at + 1)) ++n;
    return n;
  };
  h.Config("[graveyard\n");
  h.Advance(301s);
  ASSERT_TRUE(WaitFor([&] { return failures() == 1; }, 6s)) << Log();
  h.Advance(-24h);
  EXPECT_TRUE(WaitFor([&] { return failures() == 2; }, 6s)) << Log();
  EXPECT_TRUE(d.Alive());
}

TEST_F(DaemonTest, OneShotRoundsBuryAndLogAndDoNothingWhilePaused) {
  const std::string f = h.File("f.log");
  ASSERT_EQ(h.Yeld({"add", "f.log", "1s", "--no-daemon"}).code, 0);
  h.Advance(1200ms);
  Ran once = Once();
  EXPECT_EQ(once.code, 0) << once.err;
  EXPECT_FALSE(h.Exists(f));
  EXPECT_THAT(Log(), HasSubstr(" once: #1 buried " + f + " "));
  EXPECT_THAT(Log(), ::testing::EndsWith(" yeldd one-shot completed\n"));

  const std::string g = h.File("g.log");
  ASSERT_EQ(h.Yeld({"add", "g.log", "1s", "--no-daemon"}).code, 0);
  h.File("../data/yeldd.paused", "");
  h.Advance(1200ms);
  EXPECT_EQ(Once().code, 0);
  EXPECT_TRUE(h.Exists(g));
  EXPECT_THAT(Log(), ::testing::EndsWith(" yeldd one-shot completed\n"));
}

// A one-shot round reconciles the approved watched folders: what landed there since is tracked.
TEST_F(DaemonTest, OneShotRoundsRegisterTheChildrenOfWatchedFolders) {
  const std::string downloads = h.Dir("downloads");
  Ran watched = h.Yeld({"watch", downloads, "30d"});
  ASSERT_EQ(watched.code, 0) << watched.err;
  std::smatch number;
  ASSERT_TRUE(std::regex_search(watched.out, number, std::regex("yeld approve ([0-9]+)"))) << watched.out;
  Ran approved = h.Yeld({"approve", number[1].str()});
  ASSERT_EQ(approved.code, 0) << approved.out << approved.err;
  const std::string child = h.File("downloads/report.pdf");

  Ran once = Once();
  EXPECT_EQ(once.code, 0) << once.err << Log();
  Ran listed = h.Yeld({"list", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const auto items = nlohmann::json::parse(listed.out);
  ASSERT_TRUE(items.is_array()) << listed.out;
  bool tracked = false;
  for (const auto& item : items) {
    tracked = tracked || (item.value("path", "") == child && item.value("source", "") == "watch");
  }
  EXPECT_TRUE(tracked) << listed.out;
}

TEST_F(DaemonTest, SurvivesALockedLedgerABrokenConfigurationAndALostDataDirectory) {
  Daemon d(h, Args());
  Started(d);

  // Another process holds store.lock while an item comes due: the round waits for it.
  const std::string a = h.File("a.log");
  ASSERT_EQ(h.Yeld({"add", "a.log", "1s", "--no-daemon"}).code, 0);
  {
    auto held = ledger::LockFile(h.data() + "/store.lock", true);
    ASSERT_TRUE(held);
    h.Advance(1200ms);
    // The moved clock wakes the daemon at once; its round then waits for the lock.
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(h.Exists(a));
    EXPECT_TRUE(d.Alive());
    (*held)();
  }
  EXPECT_TRUE(WaitFor([&] { return !h.Exists(a); }, 6s)) << Log();

  // A broken config.toml: the round fails and is logged; the next change retries it.
  h.Config("[graveyard\n");
  const std::string b = h.File("b.log");
  ASSERT_EQ(h.Yeld({"add", "b.log", "1h", "--no-daemon"}).code, 1);
  h.Config("");
  ASSERT_EQ(h.Yeld({"add", "b.log", "1h", "--no-daemon"}).code, 0);
  h.Config("[graveyard\n");
  h.Advance(61min);
  ASSERT_TRUE(WaitFor([&] { return Log().find(" tick: ") != std::string::npos; }, 6s)) << Log();
  EXPECT_TRUE(h.Exists(b));
  EXPECT_TRUE(d.Alive());
  h.Config("");
  const std::string c = h.File("c.log");
  ASSERT_EQ(h.Yeld({"add", "c.log", "1h", "--no-daemon"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return !h.Exists(b); }, 6s)) << Log();

  // The data directory removed under it: made again, with a receipt, and still served.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    stdfs::remove_all(h.data(), ec);
    return !ec;
  }, 5s));
  ASSERT_TRUE(WaitFor([&] { return h.Exists(h.data() + "/yeldd.process.json"); }, 6s));
  EXPECT_EQ(Receipt()["closed"], false);
  const std::string e = h.File("e.log");
  ASSERT_EQ(h.Yeld({"add", "e.log", "1s", "--no-daemon"}).code, 0);
  h.Advance(1200ms);
  EXPECT_TRUE(WaitFor([&] { return !h.Exists(e); }, 6s)) << Log();
  h.File("../data/yeldd.stop", "");
  EXPECT_EQ(d.Wait(5s), 0);
}

// yeldd's own texts speak of what Linux has, and its version reads as yeld's does.
TEST_F(DaemonTest, HelpAndVersionSpeakOfThisSystem) {
  Ran help = Once({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_THAT(help.err, HasSubstr("  -home string\n    \tdata directory (default: YELD_HOME, else "
                                  "$XDG_DATA_HOME/velmoria or ~/.local/share/velmoria)\n"));
  EXPECT_THAT(help.err, HasSubstr("  -version\n    \tprint the version and exit\n"));
  for (const char* windows : {"%", "\\", "Explorer", "COM", "context-menu", "Windows"}) {
    EXPECT_THAT(help.err, Not(HasSubstr(windows))) << help.err;
  }

  procrun::Command version;
  version.path = YELDD_BINARY;
  version.args = {"--version"};
  version.env = h.Environment();
  version.timeout = 60s;
  procrun::Output v = procrun::RealRunner().Run(Context(), version);
  EXPECT_EQ(v.exit_code, 0);
  const std::string yeld = h.Yeld({"--version"}).out;
  ASSERT_THAT(yeld, ::testing::StartsWith("yeld version "));
  EXPECT_EQ(v.out, "yeldd" + yeld.substr(4));
  EXPECT_EQ(v.err, "");
}

// The build lays the programs out as an installation does: the dry run of enable plans the
// yeldd that lies beside the yeld that runs, and changes nothing.
TEST_F(DaemonTest, EnableDryRunPlansTheDaemonBesideTheBuiltProgram) {
  Ran plan = h.Yeld({"daemon", "enable", "--dry-run"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  std::smatch runner;
  // The runner is named as systemd names it, its command line quoted as its unit writes it.
  EXPECT_THAT(plan.out, ::testing::StartsWith("  create    scheduled task \"velmoria-runner.timer\" ("));
  ASSERT_TRUE(std::regex_search(plan.out, runner, std::regex(R"re(\n    "([^"]+)" --once --home ")re"))) << plan.out;
  const std::string daemon = runner[1].str();
  EXPECT_EQ(daemon, (stdfs::path(YELD_BINARY).parent_path() / "yeldd").string());
  EXPECT_TRUE(stdfs::is_regular_file(daemon)) << daemon;
  EXPECT_THAT(plan.out, HasSubstr("Exec=\"" + daemon + "\" --tray --home "));
  std::error_code ec;
  EXPECT_FALSE(stdfs::exists(h.user() + "/.config/autostart", ec));
  EXPECT_FALSE(stdfs::exists(h.data() + "/yeldd.process.json", ec));
}

// yeld and yeldd side by side, as an installation has them.
class InstalledTest : public DaemonTest {
 protected:
  std::string bin, calls;
  void SetUp() override {
    DaemonTest::SetUp();
    h.Unset("YELD_TEST_NO_DAEMON");
    bin = h.root() + "/bin";
    stdfs::create_directories(bin);
    stdfs::create_hard_link(YELD_BINARY, bin + "/yeld");
    stdfs::create_hard_link(YELDD_BINARY, bin + "/yeldd");
    calls = h.root() + "/systemctl.calls";
    const std::string fake = h.root() + "/fakebin/systemctl";
    stdfs::create_directories(h.root() + "/fakebin");
    h.File("../fakebin/systemctl",
           "#!/bin/sh\n"
           "echo \"$*\" >> '" + calls + "'\n"
           "case \"$2\" in\n"
           "  is-system-running) echo running ;;\n"
           "  is-enabled) echo enabled ;;\n"
           "esac\n"
           "exit 0\n");
    stdfs::permissions(fake, stdfs::perms::owner_all);
    h.Set("PATH", h.root() + "/fakebin:/usr/bin:/bin");
  }
  Ran Yeld(std::vector<std::string> args) {
    procrun::Command cmd;
    cmd.path = bin + "/yeld";
    cmd.args = std::move(args);
    cmd.env = h.Environment();
    cmd.dir = h.work();
    cmd.timeout = 60s;
    procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
    return Ran{o.out, o.err, o.exit_code};
  }
  std::string Units() { return h.user() + "/.config/systemd/user"; }
};

TEST_F(InstalledTest, EnableWritesTheUserUnitsAndDisableRemovesExactlyThem) {
  const std::string config = h.root() + "/config";
  h.File("../user/.config/systemd/user/other.service", "[Service]\nExecStart=/bin/true\n");
  Ran enabled = Yeld({"daemon", "enable"});
  ASSERT_EQ(enabled.code, 0) << enabled.err;
  EXPECT_EQ(enabled.out,
            "tray running and enabled at sign-in; hidden fallback (\"velmoria-runner.timer\") runs every 60 minutes\n");
  const std::string header = "# Written by yeld daemon enable; yeld daemon disable removes it.\n";
  EXPECT_EQ(h.Read(Units() + "/velmoria-runner.service"),
            header + "[Unit]\nDescription=Velmoria runner: one round of burying and purging\n\n"
                     "[Service]\nType=oneshot\nExecStart=\"" + bin + "/yeldd\" --once --home \"" +
                h.data() + "\" --config-dir \"" + config + "\"\n");
  EXPECT_EQ(h.Read(Units() + "/velmoria-runner.timer"),
            header + "[Unit]\nDescription=Velmoria: buries items whose lifespan ran out and purges "
                     "the graveyard. Runs hidden every 60 minutes.\n\n[Timer]\nOnStartupSec=1min\n"
                     "OnUnitActiveSec=60min\nUnit=velmoria-runner.service\n\n[Install]\n"
                     "WantedBy=timers.target\n");
  std::vector<std::string> resident;
  for (const auto& e : stdfs::directory_iterator(Units())) {
    if (e.path().filename().string().ends_with("-resident.service")) resident.push_back(e.path().string());
  }
  ASSERT_EQ(resident.size(), 1u);
  EXPECT_THAT(h.Read(resident[0]), HasSubstr("\nExecStart=\"" + bin + "/yeldd\" --tray=false --home \"" +
                                                 h.data() + "\" --config-dir \"" + config + "\"\n"));
  EXPECT_THAT(h.Read(calls), HasSubstr("--user enable --now velmoria-runner.timer\n"));
  EXPECT_THAT(h.Read(calls), HasSubstr("--user start " + stdfs::path(resident[0]).filename().string() + "\n"));

  // The fake systemctl starts nothing: yeld launched the daemon itself, which now serves.
  Ran status = Yeld({"daemon", "status", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  nlohmann::json s = nlohmann::json::parse(status.out);
  EXPECT_EQ(s["mode"], "resident");
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["scheduleServesHome"], true);

  Ran disabled = Yeld({"daemon", "disable"});
  ASSERT_EQ(disabled.code, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "background runner removed; expiries now wait for yeld reap or an agent hook\n");
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(Units())) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::ElementsAre("other.service"));
  EXPECT_EQ(Receipt()["closed"], true);
}

TEST_F(InstalledTest, WithTheDaemonBesideItYeldStartsItInsteadOfWarning) {
  h.File("f.log");
  Ran add = Yeld({"add", "f.log", "2h"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.err,
            "started a daemon for now; `yeld daemon enable` sets up a persistent runner (hourly with "
            "tray supervision, every 5 minutes otherwise)\n");
  EXPECT_EQ(Receipt()["closed"], false);
  Ran stop = Yeld({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon stopped\n");
  EXPECT_EQ(Receipt()["closed"], true);
}

}  // namespace
}  // namespace yeld::e2e
