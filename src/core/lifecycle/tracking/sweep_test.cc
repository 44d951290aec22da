/*
 * Runs sweeps, previews and ticks over files made by the fixture, then compares the returned
 * outcomes with what is left on disk and in the ledger. Tracking an item with a negative duration
 * makes it overdue from the start, so no test has to move the clock. Failures are produced by
 * pointing svc.FS at a wrapper that overrides a single file operation.
 */
#include "core/lifecycle/tracking/sweep.h"

#include <gtest/gtest.h>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/tracking/tick.h"
#include "errors/context.h"

namespace yeld::lifecycle::testing {
namespace {

using std::chrono::hours;

class SweepTest : public EngineTest {};

TEST_F(SweepTest, BuriesEveryDueItemInBatchesAndLeavesTheRest) {
  std::vector<ledger::Item> due;
  // 33 is one more than the batch size of 32, so the sweep has to carry on into a second batch.
  for (int i = 0; i < 33; ++i) {
    due.push_back(trackFor(file(std::string("due/f") + std::to_string(i) + ".txt",
                                std::string("n") + std::to_string(i)),
                           -hours(1)));
  }
  // Due in 24 hours: the one item that must still be in the ledger afterwards.
  ledger::Item later = trackFor(file("later.txt"), hours(24));
  int changes = 0;
  svc.AfterChange = [&](const Service&) { ++changes; };

  Outcomes r = Sweep(svc, false);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 33u);
  for (const auto& out : r.outcomes) {
    EXPECT_EQ(out.Action, "buried") << out.Path << ": " << out.Detail;
    ASSERT_TRUE(out.Burial);
    EXPECT_FALSE(exists(out.Path));
    EXPECT_TRUE(exists(out.Burial->Grave));
  }
  ledger::State st = state();
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].ID, later.ID);
  EXPECT_EQ(st.Burials.size(), 33u);
  EXPECT_EQ(events("buried").size(), 33u);
  // One callback for 33 burials: the notification belongs to the sweep as a whole, not to a batch
  // or an item.
  EXPECT_EQ(changes, 1);

  // Nothing due any more: a second sweep finds nothing and changes nothing.
  Outcomes again = Sweep(svc, false);
  EXPECT_FALSE(again.err) << Text(again.err);
  EXPECT_TRUE(again.outcomes.empty());
  EXPECT_EQ(changes, 1);
}

TEST_F(SweepTest, PreviewTakesNoLockAndChangesNothingWhileARealSweepIsRefused) {
  std::string a = file("a.txt");
  std::string d = dir("folder");
  // Not tracked itself, so the folder and a.txt give two outcomes, not three.
  file("folder/inside.txt");
  trackFor(a, -hours(1));
  trackFor(d, -hours(1));
  ledger::State before = state();

  // The test holds the sweep lock itself. The preview succeeding meanwhile shows that it does not
  // need the lock, and the real sweep must then be refused.
  auto held = lockSweep(svc);
  ASSERT_TRUE(held) << Text(held);

  Outcomes preview = Sweep(svc, true);
  ASSERT_FALSE(preview.err) << Text(preview.err);
  ASSERT_EQ(preview.outcomes.size(), 2u);
  for (const auto& out : preview.outcomes) EXPECT_EQ(out.Action, "buried") << out.Detail;
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(d));
  EXPECT_EQ(state(), before);

  Outcomes refused = Sweep(svc, false);
  EXPECT_TRUE(Is(refused.err, ErrSweepRunning)) << Text(refused.err);
  EXPECT_EQ(Text(refused.err), "another sweep is running, try again");
  EXPECT_TRUE(refused.outcomes.empty());
  // A tick hands the refusal on in its own error, with no outcomes.
  TickResults tick = Tick(svc, {});
  EXPECT_TRUE(Is(tick.err, ErrSweepRunning)) << Text(tick.err);
  EXPECT_TRUE(tick.outcomes.empty());
  EXPECT_EQ(state(), before);

  (*held)();
  // Both items are still due after the refused runs, which shows that a refusal uses up no
  // attempt.
  Outcomes real = Sweep(svc, false);
  EXPECT_FALSE(real.err) << Text(real.err);
  EXPECT_EQ(real.outcomes.size(), 2u);
  EXPECT_FALSE(exists(a));
}

// In recycle mode files and folders are settled one by one, and every outcome but a burial is
// written into the ledger and audited.
TEST_F(SweepTest, RecycleModeSettlesEachItemAndAuditsWhatIsNotABurial) {
  struct NoRecycleBin : fs::FSWrapper {
    using FSWrapper::FSWrapper;
    Error Recycle(const std::string&, const fs::Identity&) override {
      return Error("the Recycle Bin is full");
    }
  } failing(native());
  // svc.FS holds a plain pointer, so the wrapper has to outlive the sweeps that use it.
  svc.FS = &failing;
  svc.options.Mode = "recycle";
  std::string d = dir("tree");
  file("tree/x.txt");
  std::string f = file("file.txt");
  ledger::Item kept = trackFor(f, -hours(2));
  ledger::Item folder = trackFor(d, -hours(1));

  Outcomes r = Sweep(svc, false);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 2u);
  // Outcomes follow the ledger's order: the file was tracked first and fails, then the folder. The
  // folder is buried although Recycle fails on every call, so its removal does not hang on that
  // operation.
  EXPECT_EQ(r.outcomes[0].Action, "retry");
  EXPECT_EQ(r.outcomes[1].Action, "buried") << r.outcomes[1].Detail;
  EXPECT_TRUE(exists(f));
  EXPECT_FALSE(exists(d));
  auto after = itemOf(kept.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Attempts, 1);
  // A buried item leaves the ledger, while the retried one stays with its attempt counted.
  EXPECT_FALSE(itemOf(folder.ID));
  auto audited = events("retry");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].ID, kept.ID);
  EXPECT_EQ(audited[0].Path, f);
  EXPECT_NE(audited[0].Detail.find("the Recycle Bin is full"), std::string::npos);
}

// A per-item failure is not an error of the sweep: the item is retried with back-off.
TEST_F(SweepTest, AFailedMoveIsRetriedWithBackoff) {
  struct NoMoves : fs::FSWrapper {
    using FSWrapper::FSWrapper;
    Error MovePinnedFrom(const std::string&, const fs::Identity&,
                         const std::vector<fs::InspectedParent>&, const std::string&) override {
      return Error("volume is busy");
    }
  } failing(native());
  svc.FS = &failing;
  std::string path = file("stuck.txt");
  ledger::Item item = trackFor(path, -hours(1));

  Outcomes r = Sweep(svc, false);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].Action, "retry");
  auto after = itemOf(item.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Attempts, 1);
  // The whole failed attempt, from claim to commit, raises the revision by exactly one.
  EXPECT_EQ(after->Rev, item.Rev + 1);
  // The first failure puts the next attempt 60 seconds after the test clock. The clock stands
  // still, so the sweep at the end finds the item not yet due.
  EXPECT_EQ(after->NextAttempt, clock + std::chrono::seconds(60));
  EXPECT_NE(after->LastError.find("volume is busy"), std::string::npos) << after->LastError;
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(state().Burials.empty());
  // Not due again before its next attempt.
  EXPECT_TRUE(Sweep(svc, false).outcomes.empty());
}

TEST_F(SweepTest, TickSweepsThenReportsNoPurgeOfAnEmptyGraveyard) {
  std::string path = file("t.txt");
  trackFor(path, -hours(1));
  // An empty TickPurge skips the purge step altogether, so `purged` stays empty even though this
  // tick has just made a grave.
  TickResults r = Tick(svc, {});
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].Action, "buried");
  EXPECT_TRUE(r.purged.empty());
  // Sweep opens an audit batch of its own inside the tick's; a single event shows that the burial
  // is not recorded twice.
  EXPECT_EQ(events("buried").size(), 1u);
}

}  // namespace
}  // namespace yeld::lifecycle::testing
