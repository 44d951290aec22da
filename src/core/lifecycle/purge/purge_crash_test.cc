// Crash injection: a child process purges one grave and is killed at each step (after the
// intent, in the middle of the deletion, before the commit); the next purge finishes it under the
// same stage name and nothing outside the grave is touched.
#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/lifecycle/purge/purge_test_support.h"
#include "support/child.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::PurgeFixture;

// Stops the purge for good at the `at`-th call of its guard, once some entries are deleted.
struct StoppingFS : fs::FSWrapper {
  StoppingFS(fs::FS& target, int at, std::string signal)
      : FSWrapper(target), at(at), signal(std::move(signal)) {}
  // Each guarded deletion step passes through the replaced guard, so counting its calls counts
  // steps. At call `at` neither `inner` nor the step is entered: with at = 6, five calls go
  // through and the sixth step does not start.
  Error PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) override {
    fs::PurgeGuard inner = plan.Guard;
    plan.Guard = [this, inner](const fs::GuardStep& step) {
      if (++calls == at) {
        // The file tells the parent that the step is reached; the loop then keeps the child here
        // until it is killed. For a folder's grave the store's hold is taken inside `inner`, so
        // the child sleeps outside it.
        yeld::testing::Touch(Native(signal));
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      return inner(step);
    };
    return FSWrapper::PurgeGrave(path, id, std::move(plan));
  }
  int at;
  int calls = 0;
  std::string signal;
};

YELD_CHILD(purge_until_killed) {
  // args: data directory, "auto" or a reference, step to stop at, file to touch there.
  std::unique_ptr<fs::FS> native = testing::NativeFS();
  Service s = testing::ServiceStoppingAt(*native, args[0], args[2], args[3]);
  // The sixth call has to fall after a file is deleted and before the object is gone. The test
  // checks both, so a change to the victim's tree or to the order of the steps can call for
  // another number.
  StoppingFS stopping(*native, 6, args[3]);
  // deletePurgeBurial passes "purge-intent" and "purge-deleted" to afterStep; "deleting" is not
  // one of its steps, so a stop in the middle of the tree needs the file system wrapper.
  if (args[2] == "deleting") s.FS = &stopping;
  PurgeResults r = args[1] == "auto" ? AutoPurge(s) : PurgeRefs(s, {args[1]}, false);
  return r.err ? 1 : 0;
}

struct RecordingFS : fs::FSWrapper {
  using FSWrapper::FSWrapper;
  Error PurgeGrave(const std::string& path, const fs::Identity& id, fs::PurgePlan plan) override {
    stages.push_back(plan.Stage);
    return FSWrapper::PurgeGrave(path, id, std::move(plan));
  }
  std::vector<std::string> stages;
};

struct CrashCase {
  const char* step;
  bool automatic;
};

class PurgeCrashTest : public PurgeFixture, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(PurgeCrashTest, TheNextPurgeFinishesTheInterruptedOne) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  const CrashCase& c = GetParam();
  const std::string victim = dir("victim");
  file("victim/a", "1");
  file("victim/sub/b", "22");
  file("victim/sub/c", "333");
  const std::string outside = file("outside/keep", "keep");
  const ledger::Burial b = buryOne(victim);
  const ledger::Burial sibling = buryOne(file("sibling.txt", "sibling"));
  // The child reads the system clock: the victim is long due, the sibling not for decades.
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    st.Burials[st.BurialIndex(b.ID)].PurgeAt = FromUnix(1);
    st.Burials[st.BurialIndex(sibling.ID)].PurgeAt = FromUnix(4102444800);  // 2100
    return Error();
  }));

  const std::string signal = (tmp.path() / "reached").string();
  const std::string mode = c.automatic ? "auto" : std::to_string(b.ID);
  auto child = yeld::testing::ChildProcess::Start("purge_until_killed", {home, mode, c.step, signal});
  ASSERT_TRUE(child) << child.error().Message();
  // Without this wait the kill could land before the child has reached the step under test.
  ASSERT_TRUE(yeld::testing::WaitForFile(Native(signal))) << "the child never reached " << c.step;
  child->Kill();

  auto interrupted = burial(b.ID);
  ASSERT_TRUE(interrupted && interrupted->PurgeIntent) << "the intent is written before anything goes";
  const std::string stage = interrupted->PurgeIntent->Stage;
  EXPECT_EQ(interrupted->PurgeIntent->Basis, c.automatic ? "retention elapsed" : "explicit selection");
  if (std::string_view(c.step) == "deleting") {
    ASSERT_TRUE(exists(b.Grave)) << "killed before the object was gone";
    int left = 0;
    for (const char* rel : {"a", "sub/b", "sub/c"}) left += exists(pathutil::Join({b.Grave, rel}));
    EXPECT_LT(left, 3) << "killed before anything was deleted";
  }

  auto& fs = wrap<RecordingFS>();
  PurgeResults again = c.automatic ? AutoPurge(svc) : PurgeRefs(svc, {std::to_string(b.ID)}, false);

  ASSERT_FALSE(again.err) << again.err.Message();
  ASSERT_EQ(again.results.size(), 1u);
  // In the purge-deleted case the grave is already gone, and executePurge still reports it as
  // purged because the intent is on record.
  EXPECT_EQ(again.results[0].Action, "purged") << again.results[0].Error;
  for (const auto& used : fs.stages) EXPECT_EQ(used, stage);
  // After purge-deleted nothing is left to delete, so PurgeGrave must not be called. In the other
  // cases it must be, which also keeps the loop above from passing on an empty list.
  EXPECT_EQ(fs.stages.empty(), std::string_view(c.step) == "purge-deleted");
  EXPECT_FALSE(exists(graveDirOf(b)));
  EXPECT_FALSE(exists(graveDirOf(b) + ".json"));
  ledger::State st = state();
  EXPECT_EQ(st.BurialIndex(b.ID), -1);
  // The child was killed before commitPurge, so the count and the bytes come from this run alone:
  // 1 + 2 + 3 = 6 bytes for a, sub/b and sub/c.
  EXPECT_EQ(st.Stats.Purged, 1);
  EXPECT_EQ(st.Stats.PurgedBytes, 6);
  auto lines = events("purged");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].ID, b.ID);
  EXPECT_EQ(lines[0].Detail, b.Grave);
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(outside)), "keep");
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(sibling.Grave)), "sibling");
  EXPECT_GE(st.BurialIndex(sibling.ID), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, PurgeCrashTest,
    ::testing::Values(CrashCase{"purge-intent", false}, CrashCase{"deleting", false},
                      CrashCase{"purge-deleted", false}, CrashCase{"purge-intent", true},
                      CrashCase{"deleting", true}, CrashCase{"purge-deleted", true}),
    [](const ::testing::TestParamInfo<CrashCase>& p) {
      // GoogleTest does not accept hyphens in test names, so {"purge-intent", true} becomes
      // Batch_purge_intent.
      std::string name = std::string(p.param.automatic ? "Batch_" : "Single_") + p.param.step;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace yeld::lifecycle
