#include "supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "jsonio/timefmt.h"
#include "support/temp_dir.h"

namespace yeld::supervisor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

Time at(std::string_view hhmm) { return *jsonio::ParseTime("2026-03-01T" + std::string(hhmm) + ":00Z"); }

class setClock : public Clock {
 public:
  Time Now() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }

 private:
  mutable std::mutex mu_;
  Time t_ = at("09:00");
};

// Events in memory: the test says whether one exists already and whether a wait sees one set;
// every wait is recorded with its limit.
class fakeEvents : public Events {
 public:
  struct fakeEvent : Event {
    bool set = false;
    bool IsSet() override { return set; }
  };
  bool supervisor_exists = false;
  bool supervisor_set = false;
  bool wait_sees_set = false;
  mutable std::vector<std::chrono::milliseconds> waits;

  Result<std::unique_ptr<Event>> Create(std::string_view suffix, bool* existed) const override {
    *existed = suffix == "-supervisor" && supervisor_exists;
    if (*existed) return std::unique_ptr<Event>();
    auto e = std::make_unique<fakeEvent>();
    e->set = suffix == "-supervisor" && supervisor_set;
    return std::unique_ptr<Event>(std::move(e));
  }
  Result<bool> Wait(Event&, Event&, std::chrono::milliseconds timeout) const override {
    waits.push_back(timeout);
    return wait_sees_set;
  }
};

struct supervisedHome {
  testing::TempDir tmp;
  std::string data = (tmp / "data").string();
  setClock clock;
  fakeEvents events;
  supervisedHome() { stdfs::create_directories(data); }
  Options options(RunFunc run) {
    Options o;
    o.data_dir = data;
    o.clock = &clock;
    o.events = &events;
    o.run = std::move(run);
    return o;
  }
  app::Supervision record() const { return *app::ReadSupervision(data + "/yeldd.supervision.json"); }
  std::string file(const std::string& name) const {
    return stdfs::exists(data + "/" + name) ? testing::ReadFileBytes(data + "/" + name) : "";
  }
  // The messages of yeldd.log, without their times.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    const std::string text = file("yeldd.log");
    for (size_t start = 0; start < text.size();) {
      const size_t nl = text.find('\n', start);
      const std::string line = text.substr(start, nl - start);
      out.push_back(line.substr(line.find(" supervisor: ") + 13));
      start = nl + 1;
    }
    return out;
  }
};

Error exitStatus(int code) { return Error::Typed(ExitStatusError{code}); }

TEST(SupervisorTest, TheCrashBudget) {
  const struct {
    std::string what;
    std::vector<std::string> failures;  // when each attempt fails; the attempt after them ends cleanly
    size_t attempts;
    std::vector<std::string> log;
    size_t kept;  // failures left in the record
    bool abandoned;
  } cases[] = {
      {"three within fifteen minutes", {"10:00", "10:05", "10:14"}, 3,
       {"exit status 1", "exit status 2", "exit status 3", "resident supervision gave up after 3 failures in 15m0s: exit status 3"},
       3, true},
      {"the first has left the window", {"10:00", "10:16", "10:17"}, 4,
       {"exit status 1", "exit status 2", "exit status 3", "resident stopped normally"}, 2, false},
      {"a failure exactly fifteen minutes old no longer counts", {"10:00", "10:05", "10:15"}, 4,
       {"exit status 1", "exit status 2", "exit status 3", "resident stopped normally"}, 2, false},
      // The clock was set back an hour before the third: the two failures it now shows ahead of
      // it are not within the last fifteen minutes.
      {"failures ahead of a clock set back no longer count", {"10:00", "10:05", "09:05"}, 4,
       {"exit status 1", "exit status 2", "exit status 3", "resident stopped normally"}, 1, false},
  };
  for (const auto& c : cases) {
    supervisedHome h;
    size_t attempts = 0;
    const Error ran = RunSupervisor(h.options([&] {
      ++attempts;
      if (attempts > c.failures.size()) {
        h.clock.Set(at(c.failures.back()) + 1min);
        return Error();
      }
      h.clock.Set(at(c.failures[attempts - 1]));
      return exitStatus(static_cast<int>(attempts));
    }));
    EXPECT_FALSE(ran) << c.what << ": " << ran.Message();
    EXPECT_EQ(attempts, c.attempts) << c.what;
    EXPECT_EQ(h.logged(), c.log) << c.what;
    const app::Supervision r = h.record();
    EXPECT_EQ(r.Failures.size(), c.kept) << c.what;
    EXPECT_EQ(r.Abandoned, c.abandoned) << c.what;
    EXPECT_FALSE(r.Open) << c.what;
    // Each retry waited the whole delay.
    EXPECT_EQ(h.events.waits, std::vector<std::chrono::milliseconds>(c.abandoned ? 2 : 3, kRetryDelay)) << c.what;
    if (c.abandoned) {
      EXPECT_EQ(r.Reason, "exit status 3") << c.what;
      EXPECT_EQ(r.LastExitCode, 3) << c.what;
    } else {
      EXPECT_EQ(r.Reason, "stopped normally") << c.what;
      EXPECT_EQ(r.LastExitCode, 0) << c.what;
    }
  }
}

TEST(SupervisorTest, TheRecordAsWritten) {
  supervisedHome h;
  h.clock.Set(at("10:00"));
  std::string during;
  ASSERT_TRUE(managedAttempt(h.data, h.clock, [&] {
    during = h.file("yeldd.supervision.json");
    return exitStatus(7);
  }));
  EXPECT_EQ(during, R"({"Open":true,"Abandoned":false,"Failures":[],"Reason":"","LastAttempt":"2026-03-01T10:00:00Z",)"
                    R"("LastExitCode":null,"LaunchFailed":false})");
  EXPECT_EQ(h.file("yeldd.supervision.json"),
            R"({"Open":false,"Abandoned":false,"Failures":["2026-03-01T10:00:00Z"],"Reason":"exit status 7",)"
            R"("LastAttempt":"2026-03-01T10:00:00Z","LastExitCode":7,"LaunchFailed":false})");
}

TEST(SupervisorTest, WhatEndsSupervisionWithoutARetry) {
  const std::string launch_failed = "could not launch tray: fork/exec /nowhere/yeldd: No such file or directory";
  const struct {
    std::string what;
    std::string before;  // yeldd.supervision.json, or yeldd.paused when "paused"
    Error run;
    std::vector<std::string> log;
    size_t attempts;
    std::string reason;
  } cases[] = {
      {"a launch failure", "", Error::Typed(TrayLaunchError{Error("fork/exec /nowhere/yeldd: No such file or directory")}),
       {launch_failed}, 1, launch_failed},
      {"paused", "paused", exitStatus(1), {"resident supervision paused"}, 0, "paused"},
      {"an earlier attempt left open",
       R"({"Open":true,"Abandoned":false,"Failures":["2026-03-01T09:55:00Z","2026-03-01T09:58:00Z"],"Reason":"",)"
       R"("LastAttempt":"2026-03-01T09:55:00Z","LastExitCode":null,"LaunchFailed":false})",
       Error(), {"resident stopped normally"}, 0, "stopped normally"},
      {"a record that does not parse", "{", exitStatus(1), {".+"}, 0, ""},
  };
  for (const auto& c : cases) {
    supervisedHome h;
    h.clock.Set(at("10:00"));
    if (c.before == "paused") {
      testing::WriteFileBytes(h.data + "/yeldd.paused", "");
    } else if (!c.before.empty()) {
      testing::WriteFileBytes(h.data + "/yeldd.supervision.json", c.before);
    }
    size_t attempts = 0;
    const Error ran = RunSupervisor(h.options([&] {
      ++attempts;
      return c.run;
    }));
    EXPECT_EQ(attempts, c.attempts) << c.what;
    EXPECT_TRUE(h.events.waits.empty()) << c.what;
    if (c.before == "{") {
      EXPECT_TRUE(ran) << c.what;
      EXPECT_EQ(h.file("yeldd.supervision.json"), "{") << c.what;
      continue;
    }
    // Supervision ends with the launch failure; every other way out is no error.
    EXPECT_EQ(ran.Message(), c.what == "a launch failure" ? launch_failed : "") << c.what;
    EXPECT_EQ(h.logged(), c.log) << c.what;
    const app::Supervision r = h.record();
    EXPECT_EQ(r.Reason, c.reason) << c.what;
    if (c.what == "a launch failure") {
      EXPECT_TRUE(r.LaunchFailed);
      EXPECT_FALSE(r.LastExitCode.has_value());
      EXPECT_TRUE(r.Failures.empty()) << "a launch failure is not counted";
    }
    if (c.what == "an earlier attempt left open") {
      // Its failure makes the third within the window: nothing is started.
      EXPECT_TRUE(r.Abandoned);
      EXPECT_EQ(r.Failures.size(), 3u);
    }
  }
}

TEST(SupervisorTest, ASecondSupervisorOrAStopRequestEndsAtOnce) {
  supervisedHome h;
  const std::string before = R"({"Open":false,"Abandoned":false,"Failures":null,"Reason":"x","LastAttempt":"0001-01-01T00:00:00Z","LastExitCode":null,"LaunchFailed":false})";
  testing::WriteFileBytes(h.data + "/yeldd.supervision.json", before);
  size_t attempts = 0;
  auto run = [&] {
    ++attempts;
    return Error();
  };
  h.events.supervisor_exists = true;
  EXPECT_FALSE(RunSupervisor(h.options(run)));
  EXPECT_EQ(attempts, 0u);
  EXPECT_EQ(h.file("yeldd.supervision.json"), before);
  EXPECT_EQ(h.file("yeldd.supervisor.json"), "") << "no receipt of a supervisor that did not run";

  h.events.supervisor_exists = false;
  h.events.supervisor_set = true;
  EXPECT_FALSE(RunSupervisor(h.options(run)));
  EXPECT_EQ(attempts, 0u);
  EXPECT_EQ(h.record().Reason, "stopped intentionally");
  EXPECT_EQ(h.logged(), std::vector<std::string>{"resident supervision stopped intentionally"});
  const app::DaemonProcess receipt = *app::ReadDaemonProcess(h.data + "/yeldd.supervisor.json");
  EXPECT_TRUE(receipt.Closed);
  EXPECT_EQ(receipt.Error, "");

  // A failure whose retry wait sees an event set ends without another attempt.
  h.events.supervisor_set = false;
  h.events.wait_sees_set = true;
  EXPECT_FALSE(RunSupervisor(h.options([&] {
    ++attempts;
    return exitStatus(1);
  })));
  EXPECT_EQ(attempts, 1u);
}

TEST(SupervisorTest, AStartingResidentClearsOnlyAStoppedReason) {
  const struct {
    std::string reason;
    bool open;
    std::string after;
  } cases[] = {
      {"stopped normally", false, ""},
      {"stopped intentionally", false, ""},
      {"paused", false, "paused"},
      {"exit status 1", false, "exit status 1"},
      {"stopped normally", true, "stopped normally"},
  };
  for (const auto& c : cases) {
    supervisedHome h;
    EXPECT_FALSE(clearStoppedSupervisionReason(h.data)) << "no record";
    EXPECT_FALSE(stdfs::exists(h.data + "/yeldd.supervision.json"));
    app::Supervision r;
    r.Reason = c.reason;
    r.Open = c.open;
    ASSERT_FALSE(app::WriteSupervision(h.data + "/yeldd.supervision.json", r));
    EXPECT_FALSE(clearStoppedSupervisionReason(h.data)) << c.reason;
    EXPECT_EQ(h.record().Reason, c.after) << c.reason;
  }
}

TEST(SupervisorTest, ManagedTrayKeepsTheSameBudget) {
  supervisedHome h;
  h.clock.Set(at("10:00"));
  EXPECT_TRUE(ManagedTray(h.options([] { return exitStatus(2); })));
  EXPECT_EQ(h.record().Failures.size(), 1u);
  EXPECT_FALSE(ManagedTray(h.options([] { return Error(); })));
  EXPECT_EQ(h.record().Reason, "stopped normally");
  testing::WriteFileBytes(h.data + "/yeldd.paused", "");
  size_t attempts = 0;
  EXPECT_FALSE(ManagedTray(h.options([&] {
    ++attempts;
    return Error();
  })));
  EXPECT_EQ(attempts, 0u);
}

}  // namespace
}  // namespace yeld::supervisor
