/*
 * Runs reconciliation, alone and as part of the tick, on the fixture's service and watched folder,
 * then checks the ledger's items and the error texts. The cases cover approval, refused and
 * failing children, a replaced folder, passes that change nothing, and a child's way from
 * registration to burial.
 */
#include "watch/reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/tracking/tick.h"
#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

class ReconcileTest : public WatchFixture {
 protected:
  size_t Tracked() { return state().Items.size(); }
};

TEST_F(ReconcileTest, OnlyPoliciesInForceAreReconciled) {
  file("dl/a.txt");
  setPolicy();
  ASSERT_FALSE(yeld::watch::Reconcile(svc));
  // The file is already there, so a count of zero shows that the unapproved policy was passed
  // over.
  EXPECT_EQ(Tracked(), 0u);
  approvePolicy();
  ASSERT_FALSE(yeld::watch::Reconcile(svc));
  EXPECT_EQ(Tracked(), 1u);
}

TEST_F(ReconcileTest, RefusedChildrenAreNoErrorsOtherFailuresNameTheEntry) {
  ledger::WatchPolicy p = approvePolicy();
  // This entry and the .part file below must leave neither an item nor an error behind.
  file("dl/Thumbs.db");
  file("dl/setup.exe.part");
  file("dl/b.txt");
  // An ownership question that fails is an error of that entry; the next one is still offered.
  svc.Owner = [](const std::string& path) {
    OwnerAnswer a;
    if (pathutil::Base(path) == "b.txt") a.Err = Error("git is slow");
    return a;
  };
  file("dl/c.txt");
  Error err = yeld::watch::reconcileFolder(svc, p);
  EXPECT_EQ(Text(err), "watch b.txt: git is slow");
  ledger::State st = state();
  ASSERT_EQ(st.Items.size(), 1u);
  // c.txt is registered although b.txt failed in the same pass.
  EXPECT_EQ(pathutil::Base(st.Items[0].Path), "c.txt");
}

TEST_F(ReconcileTest, AReplacedFolderFailsAloneAndTheOthersStillRun) {
  ledger::WatchPolicy first = approvePolicy();
  std::string second_dir = dir("second");
  file("second/x.txt");
  auto [second, err] = SetWatchApproved(svc, second_dir, "1d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  if (!remake(watched)) GTEST_SKIP() << kReusedID;
  file("dl/new.txt");
  Error joined = yeld::watch::Reconcile(svc);
  // The text names the first folder alone, and the one item below carries the second policy's ID,
  // so the failure did not stop the second folder.
  EXPECT_EQ(Text(joined),
            "watch " + watched + ": watched directory was replaced: unsafe to recycle");
  ledger::State st = state();
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].WatchID, second.ID);
}

TEST_F(ReconcileTest, AnEmptyFolderAndAQuietOneWriteNothing) {
  approvePolicy();
  ASSERT_FALSE(yeld::watch::Reconcile(svc));
  file("dl/a.txt");
  ASSERT_FALSE(yeld::watch::Reconcile(svc));
  // Taken after a.txt was registered, so the next pass meets an unchanged folder and must leave
  // the store's time as it is.
  Time written = svc.Store.ModTime();
  ASSERT_FALSE(yeld::watch::Reconcile(svc));
  EXPECT_EQ(svc.Store.ModTime(), written);
}

}  // namespace
}  // namespace yeld::lifecycle::testing

namespace yeld::lifecycle::testing {
namespace {

// The tick reconciles first, so a child that appeared is registered and, once expired and
// quiet, buried by a later tick.
TEST_F(ReconcileTest, TheTickRegistersThenBuriesAQuietExpiredChild) {
  approvePolicy("1s");
  std::string f = file("dl/a.txt");
  TickResults first = Tick(svc, {}, yeld::watch::Reconcile);
  ASSERT_FALSE(first.err) << Text(first.err);
  EXPECT_EQ(Tracked(), 1u);
  // Twenty minutes is far beyond the policy's one second, so the child has expired by the second
  // tick.
  clock += std::chrono::minutes(20);
  TickResults second = Tick(svc, {}, yeld::watch::Reconcile);
  ASSERT_FALSE(second.err) << Text(second.err);
  ASSERT_EQ(second.outcomes.size(), 1u);
  EXPECT_EQ(second.outcomes[0].Action, "buried") << second.outcomes[0].Detail;
  EXPECT_FALSE(exists(f));
}

}  // namespace
}  // namespace yeld::lifecycle::testing
