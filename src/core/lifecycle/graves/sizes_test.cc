// Burial sizes and the summary.
#include <gtest/gtest.h>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service_schema.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/context.h"
#include "jsonio/codec.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using testing::Native;

class SizesTest : public EngineTest {};

// The tree holds 3 + 4 = 7 bytes and its folders add nothing. A missing path gives 0, so a caller
// cannot tell it from an empty folder by the size alone.
TEST_F(SizesTest, TreeSizeCountsRegularFilesOnly) {
  std::string f = file("f", "12345");
  std::string empty = dir("empty");
  std::string tree = dir("tree");
  file("tree/a", "123");
  file("tree/sub/b", "4567");
  std::string big = dir("big");
  file("big/huge", std::string(10000, 'x'));
  EXPECT_EQ(treeSize(f), 5);
  EXPECT_EQ(treeSize(empty), 0);
  EXPECT_EQ(treeSize(tree), 7);
  EXPECT_EQ(treeSize(pathutil::Join({work, "missing"})), 0);

  std::error_code ec;
  // The link is created only after the plain sizes have been checked, so a system without symbolic
  // links skips just the link checks. Following it would give 10007 instead of 7.
  std::filesystem::create_directory_symlink(Native(big), Native(pathutil::Join({tree, "link"})), ec);
  if (ec) GTEST_SKIP() << "symbolic links are unavailable here: " << ec.message();
  EXPECT_EQ(treeSize(tree), 7) << "a link to a large folder counts nothing";
  EXPECT_EQ(treeSize(pathutil::Join({tree, "link"})), 0);
}

// saveBurialSizes returns a change to apply to a ledger state, so the test runs it on a local
// state with no store behind it.
TEST(SaveBurialSizes, FollowsOnlyTheSameGrave) {
  fs::Identity grave{"/", 1, "0000000000000000000000000000000a"};
  fs::Identity other{"/", 1, "0000000000000000000000000000000b"};
  ledger::State state;
  ledger::Burial recorded;
  recorded.ID = 3;
  recorded.GraveID = grave;
  recorded.Size = 100;
  state.Burials = {recorded};
  state.Stats.BuriedBytes = 100;
  Service s;

  ledger::Burial measured = recorded;
  measured.Size = 40;
  // The lifetime total moves by the difference between the new and the recorded size: 100 + (40 -
  // 100) = 40. Applying the same change again adds 40 - 40 = 0.
  ASSERT_FALSE(saveBurialSizes(s, {measured})(state));
  EXPECT_EQ(state.Burials[0].Size, 40);
  EXPECT_EQ(state.Stats.BuriedBytes, 40);
  ASSERT_FALSE(saveBurialSizes(s, {measured})(state));
  EXPECT_EQ(state.Stats.BuriedBytes, 40) << "the same size twice changes nothing";

  // One entry has the recorded ID but another grave, the other has the right grave but an ID the
  // ledger lacks. Neither may alter the record or the total.
  ledger::Burial elsewhere = measured;
  elsewhere.GraveID = other;
  elsewhere.Size = 999;
  ledger::Burial unknown = measured;
  unknown.ID = 4;
  ASSERT_FALSE(saveBurialSizes(s, {elsewhere, unknown})(state));
  EXPECT_EQ(state.Burials[0].Size, 40);
  EXPECT_EQ(state.Stats.BuriedBytes, 40);

  state.Burials[0].GraveID.reset();
  ASSERT_FALSE(saveBurialSizes(s, {measured})(state));
  EXPECT_EQ(state.Stats.BuriedBytes, 40);
}

// Comparing the whole JSON text also proves that the due time, the purge time and the quota fields
// are left out when there is nothing to report.
TEST_F(SizesTest, EmptySummaryHasOnlyItsFixedFields) {
  auto sum = svc.Summarize();
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(jsonio::Marshal(*sum).value_or("?"),
            R"({"tracked":0,"graves":0,"graveBytes":0,"lifetime":{"buried":0,"buriedBytes":0,)"
            R"("purged":0,"purgedBytes":0,"resurrected":0,"resurrectedBytes":0}})");
}

TEST_F(SizesTest, SummaryCountsItemsAndGraves) {
  ledger::Item early = track(file("a"), clock + std::chrono::hours(1));
  track(file("b"), clock + std::chrono::hours(2));
  auto r = svc.Bury({file("c", "1234")}, false, "");
  ASSERT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
  auto sum = svc.Summarize();
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(sum->Tracked, 2);
  ASSERT_TRUE(sum->NextDue);
  // The next due time is the earlier of the two expiries, one hour ahead rather than two.
  EXPECT_EQ(*sum->NextDue, early.ExpiresAt);
  EXPECT_EQ(sum->Graves, 1);
  EXPECT_EQ(sum->GraveBytes, 4);
  EXPECT_EQ(sum->GraveQuotaBytes, 0) << "no limit set";
  ASSERT_TRUE(sum->NextPurge);
  EXPECT_EQ(*sum->NextPurge, r.results[0].Burial->PurgeAt);

  // Options are read at each call, so the limit applies to the same service at once. The 4 bytes
  // already buried now count against 1000.
  svc.options.GraveyardMaxBytes = 1000;
  auto limited = svc.Summarize();
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->GraveQuotaBytes, 4);
  EXPECT_EQ(limited->GraveMaxBytes, 1000);
}

}  // namespace
}  // namespace yeld::lifecycle
