// Names that are bytes but not UTF-8, which only Linux lets a folder hold.
#include <gtest/gtest.h>

#include "core/lifecycle/watch/watch_fixture.h"
#include "watch/reconcile.h"

namespace yeld::lifecycle::testing {
namespace {

class ReconcilePosixTest : public WatchFixture {};

// Before, such a child failed every reconciliation of its folder, and with it every daemon
// round, until the user renamed it: the ledger can never record it, so it is passed over.
TEST_F(ReconcilePosixTest, AChildWhoseNameIsNotUTF8IsPassedOver) {
  ledger::WatchPolicy p = approvePolicy();
  file("dl/bad\xFF.txt");
  dir("dl/album\xFE");
  const std::string good = file("dl/good.txt");
  EXPECT_FALSE(yeld::watch::reconcileFolder(svc, p));
  EXPECT_FALSE(yeld::watch::Reconcile(svc));
  ledger::State st = state();
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].Path, good);
}

}  // namespace
}  // namespace yeld::lifecycle::testing
