#include "watch/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace yeld::watch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A change source the test feeds, recording the watches it is asked for.
class fakeSource final : public ChangeSource {
 public:
  Error Add(const std::string& dir) override {
    std::lock_guard lock(mu_);
    calls.push_back("add " + dir);
    if (dir == failing) return Error("watch " + dir + ": no space left on device");
    return Error();
  }
  Error Remove(const std::string& dir) override {
    std::lock_guard lock(mu_);
    calls.push_back("remove " + dir);
    return Error();
  }
  Result<std::vector<FolderChange>> Next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // A wait this long is the task's wait for its next tick (the tests' interval is an hour):
    // with nothing left to take, it has nothing pending either.
    if (timeout >= 10min && queue_.empty()) {
      idle_ = true;
      idleAt_ = pushes_;
      idleCv_.notify_all();
    }
    cv_.wait_for(lock, timeout, [this] { return !queue_.empty() || interrupted_; });
    idle_ = false;
    interrupted_ = false;
    std::vector<FolderChange> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
  }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed = true;
    return Error();
  }
  void Push(FolderChange c) {
    std::lock_guard lock(mu_);
    ++pushes_;
    queue_.push_back(std::move(c));
    cv_.notify_all();
  }
  // Until the task has taken every change pushed so far, refreshed for them and waits again.
  bool WaitIdle(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return idleCv_.wait_for(lock, deadline, [this] { return idle_ && idleAt_ == pushes_; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    auto out = calls;
    calls.clear();
    return out;
  }

  std::string failing;
  std::vector<std::string> calls;
  bool closed = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FolderChange> queue_;
  bool interrupted_ = false;
  std::condition_variable idleCv_;
  uint64_t pushes_ = 0;
  bool idle_ = false;    // the task waits for its next tick
  uint64_t idleAt_ = 0;  // the changes pushed when it began that wait
};

ledger::WatchPolicy policy(int64_t id, const std::string& path, int64_t rev = 1,
                           const std::string& consent = "approved") {
  ledger::WatchPolicy p;
  p.ID = id;
  p.Rev = rev;
  p.Path = path;
  p.Consent = consent;
  return p;
}

// The task over a ledger the test edits; each refresh's reconciliations are recorded.
class TaskTest : public ::testing::Test {
 public:
  void SetUp() override {
    options.home = "/data";
    options.quiet = 20ms;
    options.ceiling = 200ms;
    options.interval = 1h;
    options.report = [this](const Error& err) {
      std::lock_guard lock(mu);
      reported.push_back(err.Message());
    };
    policies.read = [this]() -> Result<std::vector<ledger::WatchPolicy>> {
      std::lock_guard lock(mu);
      if (!readError.empty()) return Fail(Error(readError));
      return ledger;
    };
    policies.path = [this](const ledger::WatchPolicy& p) -> Result<std::string> {
      std::lock_guard lock(mu);
      if (replaced.count(p.ID)) return Fail(Errorf("watched directory was replaced: {}", p.Path));
      return p.Path;
    };
    policies.reconcile = [this](const ledger::WatchPolicy& p) {
      std::lock_guard lock(mu);
      reconciled.push_back(p.ID);
      return Error();
    };
  }
  void TearDown() override { stop(); }

  void start() {
    runner = std::thread([this] { result = watch::Run(ctx, source, policies, options); });
  }
  void stop() {
    if (!runner.joinable()) return;
    cancel();
    source.Interrupt();
    runner.join();
  }
  void set(std::vector<ledger::WatchPolicy> next) {
    std::lock_guard lock(mu);
    ledger = std::move(next);
  }
  // The ledger changes as another program would change it.
  void storeChanged() { source.Push({"/data", "store.json", false}); }
  std::vector<int64_t> Reconciled() {
    std::lock_guard lock(mu);
    auto out = reconciled;
    reconciled.clear();
    return out;
  }
  // Waits until the task has handled every change pushed so far, however slowly a loaded machine
  // runs it: its refresh has run and it waits for its next tick.
  void settle() { EXPECT_TRUE(source.WaitIdle(10s)) << "the task did not settle"; }

  fakeSource source;
  Policies policies;
  TaskOptions options;
  std::mutex mu;
  std::vector<ledger::WatchPolicy> ledger;
  std::set<int64_t> replaced;
  std::string readError;
  std::vector<int64_t> reconciled;
  std::vector<std::string> reported;
  std::pair<Context, Context::CancelFunc> made = Context::WithCancel(Context::Background());
  Context& ctx = made.first;
  Context::CancelFunc& cancel = made.second;
  std::thread runner;
  Error result;
};

TEST_F(TaskTest, PoliciesOnOneFolderShareItsWatchUntilTheLastGoes) {
  set({policy(1, "/dl"), policy(2, "/dl"), policy(3, "/pics", 1, "pending")});
  start();
  settle();
  EXPECT_THAT(source.Calls(), ElementsAre("add /data", "add /dl"));
  EXPECT_THAT(Reconciled(), ElementsAre(1, 2));

  set({policy(2, "/dl")});
  storeChanged();
  settle();
  EXPECT_THAT(source.Calls(), IsEmpty()) << "policy 2 still watches /dl";
  set({});
  storeChanged();
  settle();
  EXPECT_THAT(source.Calls(), ElementsAre("remove /dl"));
}

TEST_F(TaskTest, AFolderThatMovedLosesItsOldWatch) {
  set({policy(1, "/dl"), policy(2, "/dl")});
  start();
  settle();
  (void)source.Calls();
  (void)Reconciled();
  set({policy(1, "/dl"), policy(2, "/elsewhere")});
  storeChanged();
  settle();
  EXPECT_THAT(source.Calls(), ElementsAre("add /elsewhere"));
  EXPECT_THAT(Reconciled(), ElementsAre(2));
  set({policy(1, "/new"), policy(2, "/elsewhere")});
  storeChanged();
  settle();
  EXPECT_THAT(source.Calls(), ElementsAre("add /new", "remove /dl"));
}

TEST_F(TaskTest, WhatChangedDecidesWhatIsReconciled) {
  set({policy(1, "/dl"), policy(2, "/pics")});
  start();
  settle();
  EXPECT_THAT(Reconciled(), ElementsAre(1, 2));

  // A store change alone: only the new and the revised.
  set({policy(1, "/dl"), policy(2, "/pics", 2), policy(3, "/docs")});
  storeChanged();
  settle();
  EXPECT_THAT(Reconciled(), ElementsAre(2, 3));
  // Other files of the data directory are not the ledger.
  source.Push({"/data", "audit.jsonl", false});
  settle();
  EXPECT_THAT(Reconciled(), IsEmpty());
  // A change in one folder, or lost notifications: every folder.
  source.Push({"/pics", "new.jpg", false});
  settle();
  EXPECT_THAT(Reconciled(), ElementsAre(1, 2, 3));
  source.Push({"", "", true});
  settle();
  EXPECT_THAT(Reconciled(), ElementsAre(1, 2, 3));
  std::lock_guard lock(mu);
  EXPECT_THAT(reported, ElementsAre("folder change notifications overflowed"));
}

TEST_F(TaskTest, ABurstIsOneReconciliationAndALongOneIsCappedByTheCeiling) {
  // A quiet time well above the pushes' spacing, so that a loaded machine's late wake-ups do not
  // pass for a pause in the burst.
  options.quiet = 60ms;
  set({policy(1, "/dl")});
  start();
  settle();
  (void)Reconciled();
  // Changes every 10 ms for 500 ms never leave 60 ms of quiet: only the 200 ms ceiling ends them,
  // and the refreshes are those the burst's length allows, one more at its end. Where the machine
  // stalled the pushes so long that a pause may have been seen, that pause may end one more.
  const auto began = std::chrono::steady_clock::now();
  auto last = began;
  size_t pauses = 0;
  for (int i = 0; i < 50; ++i) {
    source.Push({"/dl", "part", false});
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= options.quiet - 20ms) ++pauses;
    last = now;
    std::this_thread::sleep_for(10ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last - began);
  settle();
  const auto n = Reconciled().size();
  const auto ceilings = static_cast<size_t>(took / options.ceiling);
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, ceilings + pauses + 2)
      << "the burst took " << took.count() << " ms with " << pauses << " pauses";
}

TEST_F(TaskTest, AFolderThatCannotBeResolvedOrWatchedIsRetriedAtTheNextRefresh) {
  set({policy(1, "/dl"), policy(2, "/pics")});
  replaced.insert(1);
  source.failing = "/pics";
  start();
  settle();
  EXPECT_THAT(Reconciled(), IsEmpty());
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(reported, ElementsAre("watched directory was replaced: /dl",
                                      "watch /pics: no space left on device"));
    replaced.clear();
  }
  source.failing.clear();
  (void)source.Calls();
  storeChanged();
  settle();
  EXPECT_THAT(source.Calls(), ElementsAre("add /dl", "add /pics"));
  EXPECT_THAT(Reconciled(), ElementsAre(1, 2));
}

TEST_F(TaskTest, TheIntervalReconcilesEverything) {
  options.interval = 100ms;
  set({policy(1, "/dl")});
  start();
  // The start-up refresh and three of the interval's, however late a loaded machine wakes them.
  size_t seen = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       seen < 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    seen += Reconciled().size();
  }
  EXPECT_GE(seen, 4u);
}

TEST_F(TaskTest, StartUpFailuresEndTheTask) {
  const struct {
    const char* name;
    std::function<void(TaskTest&)> arrange;
    std::string error;
  } cases[] = {
      {"interval", [](TaskTest& t) { t.options.interval = 0ms; },
       "watch reconciliation interval must be positive"},
      {"ledger", [](TaskTest& t) { t.readError = "read store.json: bad"; }, "read store.json: bad"},
      {"data directory", [](TaskTest& t) { t.source.failing = "/data"; },
       "watch /data: no space left on device"},
  };
  for (const auto& c : cases) {
    readError.clear();
    source.failing.clear();
    options.interval = 1h;
    source.closed = false;
    c.arrange(*this);
    Error err = watch::Run(ctx, source, policies, options);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_TRUE(source.closed) << c.name;
  }
  EXPECT_THAT(Reconciled(), IsEmpty());
}

TEST_F(TaskTest, StoppingEndsTheTaskAndClosesTheSource) {
  set({policy(1, "/dl")});
  start();
  settle();
  const auto began = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_FALSE(result);
  EXPECT_TRUE(source.closed);
}

}  // namespace
}  // namespace yeld::watch
