#include "watch/reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/tracking/tick.h"
#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

class ReconcileTest : public WatchFixture {
 protected:
  size_t Tracked() { return Read().Items.size(); }
};

TEST_F(ReconcileTest, OnlyPoliciesInForceAreReconciled) {
  File("dl/a.txt");
  Set();
  ASSERT_FALSE(yeld::watch::Reconcile(s_));
  EXPECT_EQ(Tracked(), 0u);
  Approved();
  ASSERT_FALSE(yeld::watch::Reconcile(s_));
  EXPECT_EQ(Tracked(), 1u);
}

TEST_F(ReconcileTest, RefusedChildrenAreNoErrorsOtherFailuresNameTheEntry) {
  ledger::WatchPolicy p = Approved();
  File("dl/Thumbs.db");
  File("dl/setup.exe.part");
  File("dl/b.txt");
  // An ownership question that fails is an error of that entry; the next one is still offered.
  s_.Owner = [](const std::string& path) {
    OwnerAnswer a;
    if (pathutil::Base(path) == "b.txt") a.Err = Error("git is slow");
    return a;
  };
  File("dl/c.txt");
  Error err = yeld::watch::reconcileFolder(s_, p);
  EXPECT_EQ(Text(err), "watch b.txt: git is slow");
  ledger::State st = Read();
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(pathutil::Base(st.Items[0].Path), "c.txt");
}

TEST_F(ReconcileTest, AReplacedFolderFailsAloneAndTheOthersStillRun) {
  ledger::WatchPolicy first = Approved();
  std::string second_dir = Dir("second");
  File("second/x.txt");
  auto [second, err] = SetWatchApproved(s_, second_dir, "1d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  if (!Remake(folder_)) GTEST_SKIP() << kReusedID;
  File("dl/new.txt");
  Error joined = yeld::watch::Reconcile(s_);
  EXPECT_EQ(Text(joined), "watch " + folder_ + ": watched directory was replaced: unsafe to recycle");
  ledger::State st = Read();
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].WatchID, second.ID);
}

TEST_F(ReconcileTest, AnEmptyFolderAndAQuietOneWriteNothing) {
  Approved();
  ASSERT_FALSE(yeld::watch::Reconcile(s_));
  File("dl/a.txt");
  ASSERT_FALSE(yeld::watch::Reconcile(s_));
  Time written = s_.Store.ModTime();
  ASSERT_FALSE(yeld::watch::Reconcile(s_));
  EXPECT_EQ(s_.Store.ModTime(), written);
}

}  // namespace
}  // namespace yeld::lifecycle::testing

namespace yeld::lifecycle::testing {
namespace {

// The tick reconciles first, so a child that appeared is registered and, once expired and
// quiet, buried by a later tick.
TEST_F(ReconcileTest, TheTickRegistersThenBuriesAQuietExpiredChild) {
  Approved("1s");
  std::string file = File("dl/a.txt");
  TickResults first = Tick(s_, {}, yeld::watch::Reconcile);
  ASSERT_FALSE(first.err) << Text(first.err);
  EXPECT_EQ(Tracked(), 1u);
  clock_ += std::chrono::minutes(20);
  TickResults second = Tick(s_, {}, yeld::watch::Reconcile);
  ASSERT_FALSE(second.err) << Text(second.err);
  ASSERT_EQ(second.outcomes.size(), 1u);
  EXPECT_EQ(second.outcomes[0].Action, "buried") << second.outcomes[0].Detail;
  EXPECT_FALSE(Exists(file));
}

}  // namespace
}  // namespace yeld::lifecycle::testing
