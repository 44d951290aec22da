#include "core/lifecycle/tracking/extend.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/lifecycle/model/references.h"
#include "core/lifecycle/testing/sweep_test_support.h"

namespace yeld::lifecycle::testing {
namespace {

using std::chrono::hours;
constexpr auto kDay = hours(24);

class LifespanChangeTest : public LifespanFixture {
 protected:
  ledger::Item Failing(const std::string& rel, Duration in) {
    ledger::Item item = Track(File(rel), in);
    Error err = s_.Store.UpdateHot([&](ledger::State& state) {
      ledger::Item& it = state.Items[state.Index(item.ID)];
      it.Attempts = 4;
      it.NextAttempt = clock_ + hours(3);
      it.LastError = "volume is busy";
      return Error();
    });
    EXPECT_FALSE(err) << Text(err);
    return *ItemOf(item.ID);
  }
};

TEST_F(LifespanChangeTest, ExtendSetsTheNewExpiryCappedAndClearsTheRetryState) {
  struct Case {
    const char* name;
    Duration expiresIn;
    Duration by;
    Duration want;  // from now
  } cases[] = {
      {"expired yesterday, from now", -kDay, 2 * kDay, 2 * kDay},
      {"live, from its expiry", 5 * kDay, 2 * kDay, 7 * kDay},
      {"past the limit, at the limit", kDay, 3650 * kDay, 3650 * kDay},
      {"a duration beyond any time", kDay, Duration::max(), 3650 * kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger::Item item = Failing(std::string(c.name) + ".txt", c.expiresIn);
    ItemResults r = Extend(s_, {"#" + std::to_string(item.ID)}, c.by);
    ASSERT_FALSE(r.err) << Text(r.err);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].Action, "extended");
    EXPECT_EQ(r.results[0].Error, "");
    auto after = ItemOf(item.ID);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ExpiresAt, clock_ + c.want);
    EXPECT_EQ(after->Attempts, 0);
    EXPECT_TRUE(IsZero(after->NextAttempt));
    EXPECT_EQ(after->LastError, "");
    EXPECT_EQ(after->Rev, item.Rev + 1);
    ASSERT_TRUE(r.results[0].Item);
    EXPECT_EQ(*r.results[0].Item, *after);
  }
  auto events = AuditOf("extended");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Time, clock_);
  EXPECT_TRUE(events[0].Detail.starts_with("expires 20")) << events[0].Detail;
}

TEST_F(LifespanChangeTest, RetryClearsTheRetryStateAndKeepsTheExpiry) {
  ledger::Item item = Failing("parked.txt", -kDay);
  ItemResults r = Retry(s_, {std::to_string(item.ID)});
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_EQ(r.results[0].Action, "retry-requested");
  auto after = ItemOf(item.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ExpiresAt, item.ExpiresAt);
  EXPECT_EQ(after->Attempts, 0);
  EXPECT_TRUE(IsZero(after->NextAttempt));
  EXPECT_EQ(after->Rev, item.Rev + 1);
  EXPECT_TRUE(after->Due(clock_));
}

TEST_F(LifespanChangeTest, CancelRemovesTheItemOnceAndSparesItsObject) {
  std::string path = File("spare.txt");
  ledger::Item item = Track(path, kDay);
  ledger::Item other = Track(File("other.txt"), kDay);
  const std::string ref = "#" + std::to_string(item.ID);

  ItemResults r = Cancel(s_, {ref, ref, "#" + std::to_string(other.ID)});

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[0].Action, "canceled");
  ASSERT_TRUE(r.results[0].Item);
  EXPECT_EQ(r.results[0].Item->ID, item.ID);
  EXPECT_EQ(r.results[1].Action, "");
  EXPECT_EQ(r.results[1].Error, ref + " is not tracked");
  const ReferenceError* refErr = As<ReferenceError>(r.results[1].Err);
  ASSERT_NE(refErr, nullptr);
  EXPECT_EQ(refErr->Kind, "untracked");
  EXPECT_EQ(r.results[2].Action, "canceled");
  ledger::State state = Read();
  EXPECT_TRUE(state.Items.empty());
  ASSERT_EQ(state.AutoExemptions.size(), 2u);
  EXPECT_EQ(state.AutoExemptions[0].Identity, *item.Identity);
  EXPECT_TRUE(Exists(path));
  auto events = AuditOf("canceled");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, item.ID);
  EXPECT_EQ(events[0].Path, path);

  ItemResults twice = Cancel(s_, {ref});
  ASSERT_FALSE(twice.err) << Text(twice.err);
  EXPECT_EQ(twice.results[0].Error, ref + " is not tracked");
}

TEST_F(LifespanChangeTest, AnItemBuriedInsideAFolderNamesThatBurial) {
  std::string folder = Dir("box");
  ledger::Item inside = Track(File("box/inner.txt"), -hours(1));
  auto buried = s_.Bury({folder}, false, "");
  ASSERT_FALSE(buried.err) << Text(buried.err);
  ASSERT_EQ(buried.results.size(), 1u);
  ASSERT_EQ(buried.results[0].Action, "buried") << buried.results[0].Error;
  const int64_t grave = buried.results[0].Burial->ID;
  ASSERT_NE(grave, inside.ID);

  for (const std::string& ref :
       {"#" + std::to_string(inside.ID), std::to_string(inside.ID)}) {
    SCOPED_TRACE(ref);
    ItemResults r = Extend(s_, {ref}, kDay);
    ASSERT_FALSE(r.err) << Text(r.err);
    EXPECT_EQ(r.results[0].Error, fmt::format("#{} was buried with #{}; yeld resurrect {}",
                                              inside.ID, grave, grave));
    const ReferenceError* refErr = As<ReferenceError>(r.results[0].Err);
    ASSERT_NE(refErr, nullptr);
    EXPECT_EQ(refErr->Kind, "already_buried");
    EXPECT_EQ(refErr->BurialID, std::to_string(grave));
  }
  ItemResults own = Cancel(s_, {"#" + std::to_string(grave)});
  EXPECT_EQ(own.results[0].Error,
            fmt::format("#{} was buried with #{}; yeld resurrect {}", grave, grave, grave));
}

TEST_F(LifespanChangeTest, AFailingReferenceLeavesTheOthersCommitted) {
  ledger::Item item = Track(File("ok.txt"), kDay);
  ItemResults r = Extend(s_, {"#999", "#" + std::to_string(item.ID)}, kDay);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_EQ(r.results[0].Error, "#999 is not tracked");
  EXPECT_EQ(r.results[1].Action, "extended");
  EXPECT_EQ(ItemOf(item.ID)->ExpiresAt, item.ExpiresAt + kDay);
  EXPECT_EQ(AuditOf("extended").size(), 1u);
}

TEST_F(LifespanChangeTest, AnItemWhoseBurialIsUnderWayIsNotTouched) {
  ledger::Item item = Track(File("pending.txt"), kDay);
  std::string root = pathutil::Join({home_, "graveyard"});
  std::filesystem::create_directories(Native(root));
  yeld::testing::WriteFileBytes(
      Native(pathutil::Join({root, std::to_string(item.ID) + "-20261221T100000Z-abcdef.json"})),
      "{}");
  ItemResults r = Extend(s_, {"#" + std::to_string(item.ID)}, kDay);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_EQ(r.results[0].Error,
            fmt::format("#{0} is being buried; yeld reap finishes it, then yeld resurrect {0}",
                        item.ID));
  EXPECT_EQ(ItemOf(item.ID)->Rev, item.Rev);
}

}  // namespace
}  // namespace yeld::lifecycle::testing
