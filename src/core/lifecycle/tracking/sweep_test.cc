#include "core/lifecycle/tracking/sweep.h"

#include <gtest/gtest.h>

#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/sweep_test_support.h"
#include "core/lifecycle/tracking/tick.h"

namespace yeld::lifecycle::testing {
namespace {

using std::chrono::hours;

class SweepTest : public LifespanFixture {};

TEST_F(SweepTest, BuriesEveryDueItemInBatchesAndLeavesTheRest) {
  std::vector<ledger::Item> due;
  for (int i = 0; i < 33; ++i) {
    due.push_back(Track(File(std::string("due/f") + std::to_string(i) + ".txt", std::string("n") + std::to_string(i)),
                        -hours(1)));
  }
  ledger::Item later = Track(File("later.txt"), hours(24));
  int changes = 0;
  s_.AfterChange = [&](const Service&) { ++changes; };

  Outcomes r = Sweep(s_, false);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 33u);
  for (const auto& out : r.outcomes) {
    EXPECT_EQ(out.Action, "buried") << out.Path << ": " << out.Detail;
    ASSERT_TRUE(out.Burial);
    EXPECT_FALSE(Exists(out.Path));
    EXPECT_TRUE(Exists(out.Burial->Grave));
  }
  ledger::State state = Read();
  ASSERT_EQ(state.Items.size(), 1u);
  EXPECT_EQ(state.Items[0].ID, later.ID);
  EXPECT_EQ(state.Burials.size(), 33u);
  EXPECT_EQ(AuditOf("buried").size(), 33u);
  EXPECT_EQ(changes, 1);

  // Nothing due any more: a second sweep finds nothing and changes nothing.
  Outcomes again = Sweep(s_, false);
  EXPECT_FALSE(again.err) << Text(again.err);
  EXPECT_TRUE(again.outcomes.empty());
  EXPECT_EQ(changes, 1);
}

TEST_F(SweepTest, PreviewTakesNoLockAndChangesNothingWhileARealSweepIsRefused) {
  std::string a = File("a.txt");
  std::string d = Dir("folder");
  File("folder/inside.txt");
  Track(a, -hours(1));
  Track(d, -hours(1));
  ledger::State before = Read();

  auto held = lockSweep(s_);
  ASSERT_TRUE(held) << Text(held);

  Outcomes preview = Sweep(s_, true);
  ASSERT_FALSE(preview.err) << Text(preview.err);
  ASSERT_EQ(preview.outcomes.size(), 2u);
  for (const auto& out : preview.outcomes) EXPECT_EQ(out.Action, "buried") << out.Detail;
  EXPECT_TRUE(Exists(a));
  EXPECT_TRUE(Exists(d));
  EXPECT_EQ(Read(), before);

  Outcomes refused = Sweep(s_, false);
  EXPECT_TRUE(Is(refused.err, ErrSweepRunning)) << Text(refused.err);
  EXPECT_EQ(Text(refused.err), "another sweep is running, try again");
  EXPECT_TRUE(refused.outcomes.empty());
  TickResults tick = Tick(s_, {});
  EXPECT_TRUE(Is(tick.err, ErrSweepRunning)) << Text(tick.err);
  EXPECT_TRUE(tick.outcomes.empty());
  EXPECT_EQ(Read(), before);

  (*held)();
  Outcomes real = Sweep(s_, false);
  EXPECT_FALSE(real.err) << Text(real.err);
  EXPECT_EQ(real.outcomes.size(), 2u);
  EXPECT_FALSE(Exists(a));
}

// In recycle mode files and folders are settled one by one, and every outcome but a burial is
// written into the ledger and audited.
TEST_F(SweepTest, RecycleModeSettlesEachItemAndAuditsWhatIsNotABurial) {
  struct NoRecycleBin : fs::FSWrapper {
    using FSWrapper::FSWrapper;
    Error Recycle(const std::string&, const fs::Identity&) override {
      return Error("the Recycle Bin is full");
    }
  } failing(*native_);
  s_.FS = &failing;
  s_.Mode = "recycle";
  std::string d = Dir("tree");
  File("tree/x.txt");
  std::string file = File("file.txt");
  ledger::Item kept = Track(file, -hours(2));
  ledger::Item folder = Track(d, -hours(1));

  Outcomes r = Sweep(s_, false);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0].Action, "retry");
  EXPECT_EQ(r.outcomes[1].Action, "buried") << r.outcomes[1].Detail;
  EXPECT_TRUE(Exists(file));
  EXPECT_FALSE(Exists(d));
  auto after = ItemOf(kept.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Attempts, 1);
  EXPECT_FALSE(ItemOf(folder.ID));
  auto audited = AuditOf("retry");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].ID, kept.ID);
  EXPECT_EQ(audited[0].Path, file);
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
  } failing(*native_);
  s_.FS = &failing;
  std::string path = File("stuck.txt");
  ledger::Item item = Track(path, -hours(1));

  Outcomes r = Sweep(s_, false);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].Action, "retry");
  auto after = ItemOf(item.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Attempts, 1);
  EXPECT_EQ(after->Rev, item.Rev + 1);
  EXPECT_EQ(after->NextAttempt, clock_ + std::chrono::seconds(60));
  EXPECT_NE(after->LastError.find("volume is busy"), std::string::npos) << after->LastError;
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(Read().Burials.empty());
  // Not due again before its next attempt.
  EXPECT_TRUE(Sweep(s_, false).outcomes.empty());
}

TEST_F(SweepTest, TickSweepsThenReportsNoPurgeOfAnEmptyGraveyard) {
  std::string path = File("t.txt");
  Track(path, -hours(1));
  TickResults r = Tick(s_, {});
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].Action, "buried");
  EXPECT_TRUE(r.purged.empty());
  EXPECT_EQ(AuditOf("buried").size(), 1u);
}

}  // namespace
}  // namespace yeld::lifecycle::testing
