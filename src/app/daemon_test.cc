/*
 * Exercises the daemon control functions on throwaway data directories, with child processes
 * playing the resident and the supervisor. A test usually starts a child, waits until it is ready,
 * calls the control function, and then compares the returned error text, the marker files and the
 * child's exit code. Launch tests replace members of the shared ops() table with lambdas, so the
 * made-up daemon path is never run; the table outlives each test, so the saved members have to be
 * put back. An Error converts to true when it holds a failure, so EXPECT_FALSE on one asserts
 * success.
 */
#include "app/daemon.h"

#include <vector>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "app/daemon_test_support.h"
#include "errors/error.h"
#include "procrun/procrun.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::app {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::DataDir;

TEST(DaemonNameTest, OneNamePerDataDirectory) {
  DataDir d;
  auto name = DaemonMutexName(d.home);
  ASSERT_TRUE(name) << name.error().Message();
  // The middle part has to accept hyphens because a Windows SID contains them (S-1-5-21-...),
  // while a Linux uid is a single group of digits. The anchor is the final group of exactly 32
  // lowercase hex digits.
  EXPECT_TRUE(std::regex_match(*name, std::regex(R"(Local\\Velmoria-yeldd-[^-]+(-[^-]+)*-[0-9a-f]{32})")))
      << *name;
  // The same directory spelled with a trailing separator must hash to the same name, otherwise two
  // programs given different spellings would each see no daemon running.
  auto trailing = DaemonMutexName(d.home + std::string(1, stdfs::path::preferred_separator));
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, *name);
  auto other = DaemonMutexName((d.dir / "other").string());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *name);

  // The symlink check stays last because GTEST_SKIP returns from the test; the checks above have
  // run by then even where links cannot be created.
  std::error_code ec;
  stdfs::create_directory_symlink(d.home, d.dir / "link", ec);
  if (ec) GTEST_SKIP() << "CreateSymbolicLinkW is missing under Wine: " << ec.message();
  auto linked = DaemonMutexName((d.dir / "link").string());
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, *name);
}

TEST(DaemonControlTest, NothingRunning) {
  DataDir d;
  EXPECT_FALSE(Running(d.home));
  // A zero timeout asks for the state right now. The absence of a daemon is a successful answer of
  // false, not an error, unlike a daemon that is still starting, which gives an error in the next
  // test.
  auto started = waitDaemonStartup(d.home, 0ms);
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  EXPECT_EQ(checkResidentHealth(d.home).Message(), "resident mutex not found");

  // A stop request left behind by an interrupted stop goes; nothing was stopped.
  d.Touch(kStopFile);
  auto stopped = stopForHandoff(d.home);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(d.Exists(kStopFile));
  // Stopping when nothing runs is a success, so callers need not check Running first.
  EXPECT_FALSE(Stop(d.home));
}

TEST(DaemonControlTest, StartupHealthAndAVerifiedStop) {
  DataDir d;
  auto child = d.StartResident("slow");
  ASSERT_TRUE(d.WaitRunning());
  // The starting thread still owns the mutex.
  EXPECT_EQ(waitDaemonStartup(d.home, 100ms).error().Message(), "daemon did not finish startup");
  EXPECT_EQ(checkResidentHealth(d.home).Message(), "daemon did not finish startup");
  ASSERT_TRUE(d.WaitReady());
  auto started = waitDaemonStartup(d.home, 1s);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(*started);
  EXPECT_FALSE(checkResidentHealth(d.home)) << checkResidentHealth(d.home).Message();
  // Pid 0 means there is no launched child to watch, so only the health probe and the window
  // decide.
  EXPECT_FALSE(waitResidentHealthy(d.home, 1s, 0));

  // A running daemon is not started again.
  int launches = 0;
  // Only EXPECT checks stand between this replacement and the restore below. A failing ASSERT
  // would return from the test and leave the shared table holding a lambda that refers to dead
  // locals.
  auto saved = ops().start_detached;
  ops().start_detached = [&](const std::string&, const std::vector<std::string>&)
      -> Result<std::unique_ptr<platform::Process>> {
    ++launches;
    return Fail(Error("should not start"));
  };
  EXPECT_FALSE(Start(d.home));
  EXPECT_EQ(launches, 0);
  ops().start_detached = saved;

  auto stopped = stopForHandoff(d.home);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(d.Exists(kStopFile));
  EXPECT_FALSE(Running(d.home));
  auto receipt = ReadDaemonProcess(d.File(kProcessFile));
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->Closed);
}

TEST(DaemonControlTest, HealthProbeReadsTheReceipt) {
  DataDir d;
  auto child = d.StartResident("ok");
  ASSERT_TRUE(d.WaitReady());
  auto receipt = ReadDaemonProcess(d.File(kProcessFile));
  ASSERT_TRUE(receipt);

  // One receipt to write over the resident's own, and the exact message the health check must then
  // give.
  struct Case {
    uint32_t pid;
    uint64_t created;
    bool closed;
    const char* startupError;
    const char* error;
  };
  // The resident stays alive throughout, so only the receipt's contents can cause these errors.
  // The same error text reads differently depending on closed: with it set the resident exited
  // during startup, without it there is a startup error. The last row keeps the live PID but
  // shifts the creation time by one, which is how a reused PID is told from the original process.
  const Case cases[] = {
      {receipt->PID, receipt->Created, true, "", "resident already closed"},
      {receipt->PID, receipt->Created, true, "port busy", "resident exited during startup: port busy"},
      {receipt->PID, receipt->Created, false, "half up", "resident startup error: half up"},
      {0, receipt->Created, false, "", "resident process receipt has empty PID"},
      {receipt->PID, receipt->Created + 1, false, "", "resident process identity changed"},
  };
  for (const Case& c : cases) {
    DaemonProcess written{.PID = c.pid, .Created = c.created, .Closed = c.closed};
    written.Error = std::string(c.startupError);
    ASSERT_FALSE(WriteDaemonProcess(d.File(kProcessFile), written));
    EXPECT_EQ(checkResidentHealth(d.home).Message(), c.error);
  }
  // Puts the genuine receipt back. Health passing again shows that the process itself was fine,
  // and the pipe cases below need a receipt that passes in order to reach the probe.
  ASSERT_FALSE(WriteDaemonProcess(d.File(kProcessFile), *receipt));
  EXPECT_FALSE(checkResidentHealth(d.home));

  // The pipe: unreachable does not count against health, an answer with an error does.
  auto saved = ops().list;
  // Wrap adds context but keeps ErrIPCUnavailable recognisable underneath; the plain Error in the
  // next replacement has no such cause and therefore counts as a real refusal.
  ops().list = [](const std::string&, std::chrono::milliseconds) -> Result<std::string> {
    return Fail(Wrap(ErrIPCUnavailable, "connect"));
  };
  EXPECT_FALSE(checkResidentHealth(d.home));
  ops().list = [](const std::string&, std::chrono::milliseconds) -> Result<std::string> {
    return Fail(Error("daemon refused"));
  };
  EXPECT_EQ(checkResidentHealth(d.home).Message(), "resident IPC probe: daemon refused");
  ops().list = saved;

  EXPECT_FALSE(Stop(d.home));
  EXPECT_EQ(child.Wait(), 0);
}

TEST(DaemonControlTest, StopReportsWhatItCouldNotVerify) {
  {
    DataDir d;
    auto child = d.StartResident("error");
    ASSERT_TRUE(d.WaitReady());
    EXPECT_EQ(Stop(d.home).Message(), "daemon shutdown was not confirmed: boom");
    child.Wait();
    // The stop request is removed even though Stop returned an error; left behind, it would still
    // read as a pending stop.
    EXPECT_FALSE(d.Exists(kStopFile));
  }
  {
    DataDir d;
    auto child = d.StartResident("noreceipt");
    ASSERT_TRUE(d.WaitReady());
    Error err = Stop(d.home);
    // Calling rfind with position 0 and comparing to 0 is a starts-with test. The text after the
    // last colon is the underlying cause and is left unchecked.
    EXPECT_EQ(err.Message().rfind("daemon stopped; legacy resident has no shutdown receipt; cannot "
                                  "verify exit code: cannot verify daemon process: ",
                                  0),
              0u)
        << err.Message();
    child.Wait();
    EXPECT_FALSE(Running(d.home));
    EXPECT_FALSE(d.Exists(kStopFile));
  }
}

// A developer who runs the suite with YELD_TEST_NO_DAEMON exported (as hand runs of the programs
// do) must still see the search next to the test program, which that variable would cut short.
class WithoutNoDaemonSwitch {
 public:
  WithoutNoDaemonSwitch() {
    // The value is copied before the variable is changed, since the pointer from getenv may stop
    // being valid once the environment is modified.
    if (const char* v = std::getenv(kName)) saved_ = v;
    set(nullptr);
  }
  ~WithoutNoDaemonSwitch() { set(saved_ ? saved_->c_str() : nullptr); }
  // A copy would restore the variable a second time, possibly while the original still needs it
  // unset.
  WithoutNoDaemonSwitch(const WithoutNoDaemonSwitch&) = delete;
  WithoutNoDaemonSwitch& operator=(const WithoutNoDaemonSwitch&) = delete;

 private:
  static constexpr const char* kName = "YELD_TEST_NO_DAEMON";
  static void set(const char* value) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, so null and the empty string come to the
    // same thing here.
    _putenv_s(kName, value ? value : "");
#else
    if (value) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
#endif
  }
  // Empty optional means the variable was not set, which on POSIX differs from being set to an
  // empty string.
  std::optional<std::string> saved_;
};

TEST(DaemonControlTest, StartWithoutTheDaemonProgram) {
  DataDir d;
  auto self = procrun::SelfExecutable();
  ASSERT_TRUE(self);
  WithoutNoDaemonSwitch no_switch;
  // Goes through Start rather than startAt because the search done by DaemonPath is what is under
  // test.
  Error err = Start(d.home);
  EXPECT_EQ(err.Message(), platform::DaemonFileName() + " not found next to " + *self);
}

TEST(DaemonControlTest, DirectLaunchWaitsForHealth) {
  DataDir d;
  // A stop request left from earlier must not keep the new daemon from becoming healthy.
  d.Touch(kStopFile);
  std::vector<std::string> seen;
  testing::LaunchCounter counter;
  auto saved = ops().start_detached;
  ops().start_detached = [&](const std::string&, const std::vector<std::string>& args) {
    seen = args;
    return d.LaunchResident("ok", counter);
  };
  Error err = startAt(d.home, "/path/to/yeldd");
  ops().start_detached = saved;
  ASSERT_FALSE(err) << err.Message();
  // At least three, not an exact count: the --config-dir pair follows only when that directory can
  // be determined.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "--tray");
  EXPECT_EQ(seen[1], "--home");
  EXPECT_EQ(seen[2], d.home);
  EXPECT_EQ(counter.launches, 1);
  // A launch that works the first time writes no supervision line, so the log is not even created.
  EXPECT_FALSE(d.Exists(kDaemonLog)) << d.Read(kDaemonLog);
  EXPECT_FALSE(Stop(d.home));
}

TEST(DaemonControlTest, ASecondLaunchAfterAFailedOne) {
  DataDir d;
  testing::LaunchCounter counter;
  int calls = 0;
  auto saved = ops().start_detached;
  ops().start_detached = [&](const std::string&, const std::vector<std::string>&)
      -> Result<std::unique_ptr<platform::Process>> {
    // Only the first call is refused; the second starts a real child. calls counts attempts,
    // whereas counter sees only those that reach LaunchResident.
    if (++calls == 1) return Fail(Error("no memory"));
    return d.LaunchResident("ok", counter);
  };
  Error err = startAt(d.home, "/path/to/yeldd");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(calls, 2);
  const std::string log = d.Read(kDaemonLog);
  EXPECT_NE(log.find(" supervisor: tray launch attempt 1 failed: start /path/to/yeldd: no memory\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(Stop(d.home));

  // Both attempts failing: the second attempt's error.
  calls = 0;
  ops().start_detached = [&](const std::string&, const std::vector<std::string>&)
      -> Result<std::unique_ptr<platform::Process>> {
    // The counter goes into the message, so "refused 2" in the result proves that the second
    // attempt's error is returned and not the first's.
    return Fail(Errorf("refused {}", ++calls));
  };
  EXPECT_EQ(startAt(d.home, "/path/to/yeldd").Message(), "start /path/to/yeldd: refused 2");
  ops().start_detached = saved;
}

TEST(DaemonControlTest, ALaunchThatLosesTheRaceStillSucceeds) {
  DataDir d;
  auto first = d.StartResident("ok");
  ASSERT_TRUE(d.WaitReady());
  testing::LaunchCounter counter;
  auto saved = ops().start_detached;
  // The second daemon finds the mutex taken and ends at once; the probe passes for the first.
  ops().start_detached = [&](const std::string&, const std::vector<std::string>&) {
    return d.LaunchResident("ok", counter);
  };
  // startAt is called directly because Start would return early on seeing the first daemon, and no
  // second launch would happen.
  Error err = startAt(d.home, "/path/to/yeldd");
  ops().start_detached = saved;
  EXPECT_FALSE(err) << err.Message();
  // The probe can pass before the second has even looked at the mutex; were the first stopped
  // then, the second would find it free and take over.
  ASSERT_TRUE(yeld::testing::WaitForFile(std::filesystem::path(d.home) / "lost"));
  Error stopped = Stop(d.home);
  EXPECT_FALSE(stopped) << stopped.Message();
  EXPECT_EQ(first.Wait(), 0);
}

TEST(DaemonControlTest, AFailingLoginTaskFallsBackToTheDirectLaunch) {
  DataDir d;
  testing::LaunchCounter counter;
  // The whole table is saved because three of its members are replaced.
  Ops saved = ops();
  ops().login_task = [](const std::string&, const std::string&, const std::string&) -> Result<LoginTask> {
    return LoginTask{true, "Velmoria Resident"};
  };
  std::vector<std::string> task_args;
  ops().run_task = [&](const std::vector<std::string>& args, std::string* output) {
    task_args = args;
    *output = "ERROR: access denied\r\n";
    // The expected log line joins this error with the task's output, "exit status 1: ERROR: access
    // denied", with the trailing carriage return and newline trimmed so that the entry stays on
    // one line.
    return Error("exit status 1");
  };
  ops().start_detached = [&](const std::string&, const std::vector<std::string>&) {
    return d.LaunchResident("ok", counter);
  };
  Error err = startAt(d.home, "/path/to/yeldd");
  ops() = saved;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(task_args, (std::vector<std::string>{"/Run", "/TN", "Velmoria Resident", "/HRESULT"}));
  EXPECT_EQ(counter.launches, 1);
  const std::string log = d.Read(kDaemonLog);
  EXPECT_NE(log.find(" supervisor: supervised login task run failed; falling back to direct tray "
                     "launch: exit status 1: ERROR: access denied\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(Stop(d.home));
}

// The supervisor's event is gone a moment before its process: the stop waits for the process.
TEST(DaemonControlTest, AStopOfTheSupervisorWaitsUntilItsProcessHasEnded) {
  DataDir d;
  auto supervisor = d.StartSupervisor();
  ASSERT_TRUE(d.WaitReady());
  auto stopped = stopForHandoff(d.home);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(*stopped);
  // Must come before Wait, which would itself let the process end and hide a stop that returned
  // too early.
  EXPECT_FALSE(supervisor.running()) << "reported stopped while the supervisor still ran";
  EXPECT_EQ(supervisor.Wait(), 0);
}

TEST(SupervisorProblemTest, FirstMatchDecides) {
  DataDir d;
  auto problem = SupervisorProblem(d.home);
  ASSERT_TRUE(problem) << problem.error().Message();
  EXPECT_EQ(*problem, "");

  // Two failure times give failures=2/3, and LaunchFailed selects the message.
  d.Write(kSupervisionFile,
          R"({"Open":false,"Abandoned":false,"Failures":["2026-01-01T10:00:00Z","2026-01-01T10:01:00Z"],)"
          R"("Reason":"","LastAttempt":"0001-01-01T00:00:00Z","LastExitCode":null,"LaunchFailed":true})");
  EXPECT_EQ(*SupervisorProblem(d.home), "resident supervisor could not launch the tray (failures=2/3)");

  // Fields left out of the JSON take their defaults, hence failures=0/3 here. The exit code and
  // the reason appear in the parentheses only when present.
  d.Write(kSupervisionFile, R"({"Reason":"stopped normally","LastExitCode":3})");
  EXPECT_EQ(*SupervisorProblem(d.home),
            "resident daemon was intentionally stopped; fallback schedule remains independent "
            "(failures=0/3, last exit code=3, reason=stopped normally)");

  // With an empty record the stop marker alone gives the same verdict, without any parentheses.
  d.Write(kSupervisionFile, "{}");
  d.Touch(kStopFile);
  EXPECT_EQ(*SupervisorProblem(d.home),
            "resident daemon was intentionally stopped; fallback schedule remains independent");
  // The marker has to go, or it could decide the supervisor cases that follow.
  stdfs::remove(d.File(kStopFile));

  // A supervisor record that is not closed, with no supervisor running, means it ended without
  // recording its exit. Once closed is true with an error, as in the next record, the error itself
  // is reported.
  d.Write(kSupervisorFile, R"({"pid":1,"created":2,"closed":false})");
  EXPECT_EQ(*SupervisorProblem(d.home),
            "resident supervisor stopped unexpectedly; tray is not running; no restart until the "
            "next login; fallback schedule is independent (failures=0/3)");
  d.Write(kSupervisorFile, R"({"pid":1,"created":2,"closed":true,"error":"crashed"})");
  EXPECT_EQ(*SupervisorProblem(d.home), "resident supervisor exited: crashed (failures=0/3)");

  // Paused wins whatever the records say.
  d.Touch(kPausedFile);
  EXPECT_EQ(*SupervisorProblem(d.home),
            "resident supervision is paused; fallback maintenance is paused too");
}

}  // namespace
}  // namespace yeld::app
