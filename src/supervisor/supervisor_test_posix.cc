// The supervisor with real children and the platform's events: the resident started as a child
// with --tray and the daemon arguments, its exit status recorded, and a wait for the retry that
// the pause or the stop command ends within moments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "support/temp_dir.h"
#include "supervisor/supervisor.h"

namespace yeld::supervisor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Each reading a minute later than the one before.
class ticking : public Clock {
 public:
  Time Now() const override { return t_ += std::chrono::minutes(1); }

 private:
  mutable Time t_ = FromUnix(1772359200);
};

struct childHome {
  testing::TempDir tmp;
  std::string data = (tmp / "data").string();
  childHome() {
    stdfs::create_directories(data);
    ::setenv("XDG_RUNTIME_DIR", tmp.str().c_str(), 1);
    ::setenv("YELD_CONFIG_DIR", (tmp / "config").string().c_str(), 1);
  }
  // A resident that records its arguments and exits with the status.
  std::string resident(int status) const {
    const std::string path = (tmp / "resident.sh").string();
    testing::WriteFileBytes(path, "#!/bin/sh\necho \"$@\" >> " + (tmp / "runs").string() + "\nexit " +
                                      std::to_string(status) + "\n");
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path;
  }
  std::string runs() const { return stdfs::exists(tmp / "runs") ? testing::ReadFileBytes(tmp / "runs") : ""; }
};

TEST(SupervisorChildTest, TheResidentRunsAsAChildUntilTheBudgetIsSpent) {
  childHome h;
  ticking clock;
  Options o;
  o.data_dir = h.data;
  o.clock = &clock;
  o.program = h.resident(3);
  o.retry_delay = 10ms;
  ASSERT_FALSE(RunSupervisor(o));
  const std::string once = "--tray --home " + h.data + " --config-dir " + (h.tmp / "config").string() + "\n";
  EXPECT_EQ(h.runs(), once + once + once);
  const app::Supervision r = *app::ReadSupervision(h.data + "/yeldd.supervision.json");
  EXPECT_TRUE(r.Abandoned);
  EXPECT_EQ(r.LastExitCode, 3);
  EXPECT_EQ(r.Reason, "exit status 3");
  const app::DaemonProcess receipt = *app::ReadDaemonProcess(h.data + "/yeldd.supervisor.json");
  EXPECT_TRUE(receipt.Closed);

  // A missing program is a launch failure: no failure counted, no retry.
  childHome missing;
  o.data_dir = missing.data;
  o.program = (missing.tmp / "nowhere").string();
  const Error launch = RunSupervisor(o);
  ASSERT_NE(As<TrayLaunchError>(launch), nullptr) << launch.Message();
  const app::Supervision m = *app::ReadSupervision(missing.data + "/yeldd.supervision.json");
  EXPECT_TRUE(m.LaunchFailed);
  EXPECT_FALSE(m.LastExitCode.has_value());
  EXPECT_TRUE(m.Failures.empty());
}

TEST(SupervisorChildTest, RunTrayProcessReadsTheExitStatus) {
  EXPECT_FALSE(runTrayProcess("/bin/sh", {"-c", "exit 0"}));
  const Error failed = runTrayProcess("/bin/sh", {"-c", "exit 4"});
  ASSERT_NE(As<ExitStatusError>(failed), nullptr);
  EXPECT_EQ(As<ExitStatusError>(failed)->code, 4);
  EXPECT_EQ(failed.Message(), "exit status 4");
}

TEST(SupervisorChildTest, PausingOrStoppingEndsTheWaitWithinMoments) {
  for (std::string how : {"pause", "stop"}) {
    childHome h;
    Options o;
    o.data_dir = h.data;
    o.program = h.resident(1);
    // The real delay: only an event can end the wait in time.
    auto ran = std::async(std::launch::async, [&] { return RunSupervisor(o); });
    auto backoff = [&] { return app::signalSupervisor(h.data, "-backoff", false).value_or(false); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!backoff() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(backoff()) << how << ": the supervisor waits to retry";
    const auto asked = std::chrono::steady_clock::now();
    if (how == "pause") {
      testing::WriteFileBytes(h.data + "/yeldd.paused", "");
      ASSERT_TRUE(*app::signalSupervisor(h.data, "-backoff", true));
    } else {
      ASSERT_TRUE(*app::signalSupervisor(h.data, "-supervisor", true));
    }
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready) << how;
    EXPECT_FALSE(ran.get()) << how;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << how;
    EXPECT_EQ(h.runs().size(), h.runs().find('\n') + 1) << how << ": one attempt only";
    EXPECT_FALSE(*app::signalSupervisor(h.data, "-backoff", false)) << how << ": the backoff event is gone";
    EXPECT_FALSE(*app::signalSupervisor(h.data, "-supervisor", false)) << how << ": so is the supervisor's";
  }
}

}  // namespace
}  // namespace yeld::supervisor
