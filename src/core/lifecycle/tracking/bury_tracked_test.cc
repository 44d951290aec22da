/*
 * Runs BuryTracked against the engine fixture and checks its rows together with the ledger left
 * behind. The cases cover a run longer than one batch, references that overlap, repeat or name
 * nothing tracked, and a run that can't get the sweep lock. Rows are compared by position, since
 * each must answer the reference at the same index.
 */
#include "core/lifecycle/tracking/bury_tracked.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/context.h"

namespace yeld::lifecycle::testing {
namespace {

using std::chrono::hours;

class BuryTrackedTest : public EngineTest {};

TEST_F(BuryTrackedTest, BuriesTrackedItemsNowInBatches) {
  std::vector<std::string> refs;
  // One more than a batch holds, so the last item is prepared from a ledger read again after the
  // first commit.
  for (int i = 0; i < 33; ++i) {
    refs.push_back(fmt::format("#{}", trackFor(file(fmt::format("f{}", i)), hours(24)).ID));
  }
  auto r = BuryTracked(svc, refs);
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 33u);
  for (const auto& row : r.results) EXPECT_EQ(row.Action, "buried") << row.Ref << row.Error;
  EXPECT_TRUE(state().Items.empty());
  EXPECT_EQ(state().Burials.size(), 33u);
}

TEST_F(BuryTrackedTest, EachReferenceGetsItsRow) {
  std::string folder = dir("box");
  std::string inner = file("box/inner.txt");
  ledger::Item box = trackFor(folder, hours(2));
  ledger::Item in = trackFor(inner, hours(1));
  std::string twice = file("twice.txt");
  ledger::Item dup = trackFor(twice, hours(24));
  clock += hours(3);  // both box items have expired: the folder may take its content
  const std::string boxRef = std::to_string(box.ID);

  // The inner file is still tracked when the references are resolved. It overlaps the folder, so
  // the folder is committed first and the reread ledger no longer has the item. The fourth
  // reference is the third item's path.
  auto r = BuryTracked(svc, {boxRef, fmt::format("#{}", in.ID), fmt::format("#{}", dup.ID), twice,
                             workPath("untracked.txt")});

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 5u);
  EXPECT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
  EXPECT_EQ(r.results[1].Action, "");
  EXPECT_EQ(r.results[1].Error,
            fmt::format("#{} was buried with #{}; yeld resurrect {}", in.ID, box.ID, box.ID));
  EXPECT_EQ(r.results[2].Action, "buried") << r.results[2].Error;
  EXPECT_EQ(r.results[3].Action, "");
  EXPECT_EQ(r.results[3].Error, fmt::format("#{} is already in this batch", dup.ID));
  EXPECT_EQ(r.results[4].Error, workPath("untracked.txt") + " is not tracked");
  EXPECT_FALSE(exists(folder));
}

TEST_F(BuryTrackedTest, WithoutTheSweepLockNothingRuns) {
  ledger::Item item = trackFor(file("wait.txt"), hours(24));
  // Called before the lock is taken below, so this checks only that no references give no rows.
  EXPECT_TRUE(BuryTracked(svc, {}).results.empty());
  auto held = lockSweep(svc);
  ASSERT_TRUE(held);
  // The short deadline ends the wait for the lock after 300 ms instead of the full ten seconds.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  Service waiting = svc.WithContext(ctx);
  auto r = BuryTracked(waiting, {fmt::format("#{}", item.ID)});
  cancel();
  (*held)();
  ASSERT_TRUE(r.err);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].Action, "not executed");
  EXPECT_TRUE(r.results[0].Error.starts_with("not executed: ")) << r.results[0].Error;
  EXPECT_TRUE(itemOf(item.ID));
}

}  // namespace
}  // namespace yeld::lifecycle::testing
