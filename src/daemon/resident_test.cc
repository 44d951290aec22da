#include "daemon/resident.h"

#include <filesystem>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/daemon.h"
#include "core/ledger/store.h"
#include "core/lifecycle/tracking/register.h"
#include "core/fileio/fileio.h"
#include "daemon/test_home.h"
#include "supervisor/supervisor.h"
#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

using namespace std::chrono_literals;
using yeld::testing::ReadFileBytes;
using yeld::testing::WriteFileBytes;
namespace stdfs = std::filesystem;

class ResidentTest : public ::testing::Test {
 protected:
  testing::TestHome h;
  lifecycle::Service service = h.Service();
  Log log{h.Path("yeldd.log")};
  int ticks = 0;

  ResidentOptions Options() {
    ResidentOptions o;
    o.tick.env = &h.env;
    o.tick.reconcile = [this](const lifecycle::Service&) {
      ++ticks;
      return Error();
    };
    return o;
  }
  std::unique_ptr<Resident> Start(ResidentOptions o) {
    auto r = Resident::New(service, log, std::move(o));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  app::DaemonProcess Receipt() {
    auto r = app::ReadDaemonProcess(h.Path(app::kProcessFile));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : app::DaemonProcess{};
  }
};

TEST_F(ResidentTest, OneResidentPerDataDirectoryWithItsReceipts) {
  auto r = Start(Options());
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(Receipt().Closed);
  EXPECT_EQ(Receipt().PID, app::platform::CurrentPid());
  EXPECT_TRUE(app::Running(h.data));
  EXPECT_THAT(ReadFileBytes(h.Path("yeldd.log")),
              ::testing::HasSubstr(fmt::format(" yeldd started (pid {}, home {})\n",
                                               app::platform::CurrentPid(), service.Store.Home)));
  EXPECT_TRUE(stdfs::is_directory(h.Path("observations")));

  auto second = Resident::New(service, log, Options());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  const std::string receipt = ReadFileBytes(h.Path(app::kProcessFile));

  WriteFileBytes(h.Path(app::kStopFile), "");
  EXPECT_FALSE(r->Run(Context::Background()));
  r->Close();
  EXPECT_TRUE(Receipt().Closed);
  EXPECT_EQ(ReadFileBytes(h.Path(app::kProcessFile)).find("error"), std::string::npos);
  EXPECT_FALSE(app::Running(h.data));
}

TEST_F(ResidentTest, AStartClearsOnlyTheStopReasonOfTheSupervisionRecord) {
  const struct {
    std::string reason, after;
  } cases[] = {{"stopped normally", ""}, {"stopped intentionally", ""}, {"paused", "paused"}};
  for (const auto& c : cases) {
    app::Supervision record;
    record.Reason = c.reason;
    record.LastExitCode = 3;
    ASSERT_FALSE(ledger::createDataDir(h.data));
    ASSERT_FALSE(app::WriteSupervision(h.Path(app::kSupervisionFile), record));
    {
      auto r = Start(Options());
      ASSERT_NE(r, nullptr);
      r->Close();
    }
    auto read = app::ReadSupervision(h.Path(app::kSupervisionFile));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Reason, c.after) << c.reason;
    EXPECT_EQ(read->LastExitCode, 3);
  }
  // A supervisor holding its attempt owns the record: the resident it started leaves it alone.
  app::Supervision record;
  record.Reason = "stopped normally";
  ASSERT_FALSE(app::WriteSupervision(h.Path(app::kSupervisionFile), record));
  auto held = fileio::TryLockExclusive(h.Path(supervisor::kAttemptLock));
  ASSERT_TRUE(held && held->acquired);
  {
    auto r = Start(Options());
    ASSERT_NE(r, nullptr);
    r->Close();
  }
  held->release();
  auto read = app::ReadSupervision(h.Path(app::kSupervisionFile));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Reason, "stopped normally");
}

TEST_F(ResidentTest, WhatWakesTheLoop) {
  auto r = Start(Options());
  ASSERT_NE(r, nullptr);
  ASSERT_FALSE(r->step().err);  // reads the state, so store.json's time is known
  const std::string obs = service.Store.ObservationDir();
  const std::string data = service.Store.Home;
  const struct {
    std::string dir, name;
    ChangeOp op;
    bool wakes;
  } cases[] = {
      {obs, "1.json", ChangeOp::kCreate, true},
      {obs, "1.json", ChangeOp::kRemove, false},
      {obs, "1.json", ChangeOp::kWrite, false},
      {data, "yeldd.stop", ChangeOp::kRemove, true},
      {data, "yeldd.paused", ChangeOp::kCreate, true},
      {data, "update.json", ChangeOp::kWrite, true},
      {data, "observations.jsonl", ChangeOp::kWrite, true},
      {data, "observations.jsonl", ChangeOp::kRemove, false},
      {data, "store.json", ChangeOp::kWrite, false},  // the time the daemon last read
      {data, "explorer.json", ChangeOp::kWrite, false},
      {data, "Store.json", ChangeOp::kCreate, false},
      {data, "audit.jsonl", ChangeOp::kWrite, false},
  };
  for (const auto& c : cases) {
    ChangeEvent ev;
    ev.dir = c.dir;
    ev.name = c.name;
    ev.op = c.op;
    EXPECT_EQ(r->wakes(ev), c.wakes) << c.dir << " " << c.name;
  }
  ChangeEvent overflow;
  overflow.overflow = true;
  EXPECT_TRUE(r->wakes(overflow));

  // Another program's write moves store.json's time: now it wakes.
  WriteFileBytes(h.work + "/f", "x");
  lifecycle::AddOptions add;
  add.ExpiresAt = SystemClock().Now() + 1h;
  ASSERT_FALSE(lifecycle::Add(service, {h.work + "/f"}, add).err);
  ChangeEvent store;
  store.dir = data;
  store.name = "store.json";
  store.op = ChangeOp::kCreate;
  EXPECT_TRUE(r->wakes(store));
}

TEST_F(ResidentTest, StepsTickWhenDueAndOtherwiseWaitForTheNextDueTime) {
  auto r = Start(Options());
  ASSERT_NE(r, nullptr);
  Resident::Step first = r->step();
  EXPECT_EQ(ticks, 1) << "the first step always ticks";
  EXPECT_GT(first.wait, 299s) << "nothing due: the limit";
  EXPECT_LE(first.wait, 300s);

  WriteFileBytes(h.work + "/f", "x");
  lifecycle::AddOptions add;
  add.ExpiresAt = SystemClock().Now() + 2min;
  ASSERT_FALSE(lifecycle::Add(service, {h.work + "/f"}, add).err);
  Resident::Step second = r->step();
  EXPECT_EQ(ticks, 1);
  EXPECT_GT(second.wait, 119s) << "the nearer due time, not the limit";
  EXPECT_LE(second.wait, 120s);

  WriteFileBytes(h.Path(app::kPausedFile), "");
  Resident::Step paused = r->step();
  EXPECT_EQ(paused.wait, 300000ms);
  EXPECT_FALSE(paused.stop);
  EXPECT_EQ(ticks, 1);
}

TEST_F(ResidentTest, ADueTimeThatPassesDuringARoundIsTakenUpAtOnce) {
  ResidentOptions o = Options();
  // The notifications come after the sweep: an item that comes due then waits for no limit.
  o.tick.notify = [this](const lifecycle::Service& s, const config::Config&) {
    WriteFileBytes(h.work + "/late", "x");
    lifecycle::AddOptions add;
    add.ExpiresAt = SystemClock().Now() + 50ms;
    EXPECT_FALSE(lifecycle::Add(s, {h.work + "/late"}, add).err);
    std::this_thread::sleep_for(150ms);
  };
  auto r = Start(std::move(o));
  ASSERT_NE(r, nullptr);
  Resident::Step s = r->step();
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.wait, 1ms);
}

TEST_F(ResidentTest, AnItemThatStaysDueDoesNotMakeTheLoopSpin) {
  auto r = Start(Options());
  ASSERT_NE(r, nullptr);
  WriteFileBytes(h.work + "/stuck", "x");
  lifecycle::AddOptions add;
  add.ExpiresAt = SystemClock().Now() + 50ms;
  ASSERT_FALSE(lifecycle::Add(service, {h.work + "/stuck"}, add).err);
  std::this_thread::sleep_for(100ms);
  // Another program's sweep holds the lock: the item stays due through every round.
  auto held = service.Store.TryLock(ledger::kSweepLock);
  ASSERT_TRUE(held && held->acquired);
  for (int i = 0; i < 2; ++i) {
    Resident::Step s = r->step();
    EXPECT_GT(s.wait, 299s) << i;
  }
  EXPECT_EQ(ticks, 2);
  EXPECT_TRUE(stdfs::exists(h.work + "/stuck"));
}

TEST_F(ResidentTest, ABurstOfChangesEndsTheWaitAtTheCeilingAndDeletionsDoNotWake) {
  ResidentOptions o = Options();
  // A quiet moment longer than any gap a loaded machine puts between the burst's writes, so
  // that only the ceiling can end the burst's wait (with the usual 0.3 s a stretched gap ended
  // it early).
  o.quiet = 1s;
  auto r = Start(std::move(o));
  ASSERT_NE(r, nullptr);
  using clock = std::chrono::steady_clock;

  // A deleted queue file does not end a wait.
  WriteFileBytes(h.Path("observations/old.json"), "{}");
  EXPECT_FALSE(r->wait(Context::Background(), 5s));  // its creation wakes
  auto begin = clock::now();
  std::thread remover([&] {
    std::this_thread::sleep_for(50ms);
    stdfs::remove(h.Path("observations/old.json"));
  });
  EXPECT_FALSE(r->wait(Context::Background(), 700ms));
  remover.join();
  EXPECT_GE(clock::now() - begin, 650ms);

  // Changes 50 ms apart that go on until the wait ends: it ends at the ceiling, about 2 s after
  // the first, rather than waiting for a quiet moment that never comes. (A loaded machine may
  // stretch the gaps, which only brings the quiet moment sooner: so the writes never stop.)
  begin = clock::now();
  std::atomic<bool> waited{false};
  std::thread writer([&] {
    for (int i = 0; i < 1200 && !waited.load(); ++i) {
      WriteFileBytes(h.Path("update.json"), std::to_string(i));
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_FALSE(r->wait(Context::Background(), 60s));
  const auto took = clock::now() - begin;
  waited.store(true);
  writer.join();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s) << "a burst that never pauses still ends the wait at its ceiling";
}

TEST_F(ResidentTest, ACancellationEndsAWaitAndTheRunWithoutError) {
  auto r = Start(Options());
  ASSERT_NE(r, nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
    r->Interrupt();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(r->Run(ctx));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(ResidentTest, ARemovedDataDirectoryIsMadeAndWatchedAgain) {
  auto r = Start(Options());
  ASSERT_NE(r, nullptr);
  ASSERT_FALSE(r->step().err);
  std::error_code removed;
  stdfs::remove_all(h.data, removed);
  if (removed) {
    GTEST_SKIP() << "the system keeps a watched folder from being removed while the daemon's "
                    "change watch holds it open: " << removed.message();
  }
  EXPECT_FALSE(r->wait(Context::Background(), 5s)) << "the removal wakes the loop";
  Resident::Step s = r->step();
  EXPECT_FALSE(s.err);
  EXPECT_FALSE(s.stop);
  EXPECT_FALSE(Receipt().Closed);
  // The new folder is watched: a stop request arrives.
  const auto begin = std::chrono::steady_clock::now();
  WriteFileBytes(h.Path(app::kStopFile), "");
  EXPECT_FALSE(r->wait(Context::Background(), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(r->step().stop);
}

// When the data directory cannot be made again at once (it went again while it was being made,
// or something stands in its place), nothing can wake the loop: the next step comes soon and
// tries again, not at the next round.
TEST_F(ResidentTest, ADataDirectoryThatCannotBeMadeAgainIsTriedAgainSoon) {
  ResidentOptions o = Options();
  o.limit = std::chrono::hours(1);
  auto r = Start(std::move(o));
  ASSERT_NE(r, nullptr);
  ASSERT_FALSE(r->step().err);
  std::error_code ec;
  stdfs::remove_all(h.data, ec);
  if (ec) GTEST_SKIP() << "the system keeps a watched folder from being removed: " << ec.message();
  EXPECT_FALSE(r->wait(Context::Background(), 5s)) << "the removal wakes the loop";
  // A link to nowhere in the folder's place: it cannot be made there.
  stdfs::create_symlink(h.data + ".nowhere/data", h.data, ec);
  if (ec) GTEST_SKIP() << "this system makes no link here: " << ec.message();
  Resident::Step s = r->step();
  EXPECT_FALSE(s.err);
  EXPECT_FALSE(s.stop);
  EXPECT_LE(s.wait, 1s);
  EXPECT_FALSE(stdfs::exists(h.Path(app::kProcessFile)));
  // Once the way is clear the next step makes it, watched, with its receipt.
  stdfs::remove(h.data, ec);
  ASSERT_FALSE(ec) << ec.message();
  s = r->step();
  EXPECT_FALSE(s.err);
  EXPECT_FALSE(Receipt().Closed);
  EXPECT_GT(s.wait, 1s);
  WriteFileBytes(h.Path(app::kStopFile), "");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(r->wait(Context::Background(), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(r->step().stop);
}

}  // namespace
}  // namespace yeld::daemon
