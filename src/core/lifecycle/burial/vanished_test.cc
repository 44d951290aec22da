#include "core/lifecycle/burial/vanished.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/fs/locator.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/engine_test_support.h"

namespace yeld::lifecycle::testing {
namespace {

using std::chrono::hours;

class VanishedTest : public EngineTest {};

// A pass rewrites the ledger while it looks objects up, and where file IDs are bare inode numbers
// (Wine) a new file can take a deleted one's ID and be found in its place. Tests of what the pass
// does with many deleted objects stand on a volume whose IDs are never reused, as NTFS's are not.
struct NeverReused : fs::FSWrapper {
  std::vector<fs::Identity> deleted;
  using FSWrapper::FSWrapper;
  Result<std::string> Locate(const fs::Identity& id) override {
    if (std::find(deleted.begin(), deleted.end(), id) != deleted.end()) {
      return Fail(fs::ErrNotFound);
    }
    return FSWrapper::Locate(id);
  }
};

TEST_F(VanishedTest, DropsOnlyLiveFileItemsWhoseObjectIsGone) {
  std::string deleted = file("deleted.txt");
  ledger::Item gone = trackFor(deleted, hours(24));
  std::string kept = file("kept.txt");
  ledger::Item present = trackFor(kept, hours(24));
  std::string expired = file("expired.txt");
  ledger::Item due = trackFor(expired, -hours(1));
  std::string replaced = file("replaced.txt");
  ledger::Item other = trackFor(replaced, hours(24));
  // A first pass finds nothing gone; it also makes the lock files, so that no file is created
  // after the deletions below to take a deleted file's identity (Wine's file IDs are inode
  // numbers). The replacement is made before anything is deleted for the same reason.
  Outcomes first = SettleVanished(svc);
  ASSERT_FALSE(first.err) << Text(first.err);
  EXPECT_TRUE(first.outcomes.empty());
  yeld::testing::ReplaceFileBytes(Native(replaced), "a new file at the same path");
  std::filesystem::remove(Native(deleted));
  std::filesystem::remove(Native(expired));
  if (!deletedIsMissing(*gone.Identity)) {
    GTEST_SKIP() << "OpenFileById of a deleted file is not reported as missing under Wine";
  }

  Outcomes r = SettleVanished(svc);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].Action, "vanished");
  EXPECT_EQ(r.outcomes[0].Path, deleted);
  EXPECT_EQ(r.outcomes[0].Detail, "deleted outside Velmoria before its lifespan ended");
  EXPECT_FALSE(itemOf(gone.ID));
  EXPECT_TRUE(itemOf(present.ID));
  EXPECT_TRUE(itemOf(due.ID)) << "the sweep settles expired items";
  EXPECT_TRUE(itemOf(other.ID)) << "the sweep settles a replaced object when it is due";
  EXPECT_EQ(state().Items.size(), 3u);
  auto audited = events("vanished");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].ID, gone.ID);
  EXPECT_EQ(audited[0].Path, deleted);
  EXPECT_EQ(audited[0].Detail, "deleted outside Velmoria before its lifespan ended");
  EXPECT_EQ(audited[0].Time, clock);
}

TEST_F(VanishedTest, AMovedObjectIsNotDropped) {
  std::string path = file("before.txt");
  ledger::Item item = trackFor(path, hours(24));
  std::filesystem::rename(Native(path), Native(workPath("after.txt")));
  if (auto found = fs::LocateNear(*svc.FS, *item.Identity, {item.Project, item.Path});
      !found && Is(found.error(), fs::ErrUnsupported)) {
    // Without a look-up by file ID a renamed object cannot be told from a deleted one.
    GTEST_SKIP() << "the file system cannot locate objects by identity";
  }
  Outcomes r = SettleVanished(svc);
  EXPECT_FALSE(r.err) << Text(r.err);
  EXPECT_TRUE(r.outcomes.empty());
  EXPECT_TRUE(itemOf(item.ID));
}

// Another process changed the item after the pass read the ledger: its change stays, and the
// item is neither reported nor audited as dropped.
TEST_F(VanishedTest, AnItemChangedMeanwhileIsNeitherReportedNorAudited) {
  std::string path = file("raced.txt");
  ledger::Item item = trackFor(path, hours(24));
  std::filesystem::remove(Native(path));
  struct Racing : fs::FSWrapper {
    std::function<void()> race;
    using FSWrapper::FSWrapper;
    Result<fs::Identity> Identify(const std::string& p) override {
      if (race) std::exchange(race, nullptr)();
      return FSWrapper::Identify(p);
    }
  } racing(native());
  racing.race = [&] {
    Error err = svc.Store.UpdateHot([&](ledger::State& state) {
      state.Items[state.Index(item.ID)].Rev++;
      return Error();
    });
    ASSERT_FALSE(err) << Text(err);
  };
  svc.FS = &racing;

  Outcomes r = SettleVanished(svc);

  EXPECT_FALSE(r.err) << Text(r.err);
  EXPECT_TRUE(r.outcomes.empty());
  auto after = itemOf(item.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Rev, item.Rev + 1);
  EXPECT_TRUE(events("vanished").empty());
}

// Far more vanished items than one ledger update settles: every one is dropped, reported and
// audited once, in ledger order.
TEST_F(VanishedTest, ManyVanishedItemsAreAllSettledInLedgerOrder) {
  constexpr int kCount = 100;
  std::vector<ledger::Item> items;
  for (int i = 0; i < kCount; ++i) {
    items.push_back(trackFor(file("many/f" + std::to_string(i)), hours(24)));
  }
  std::string kept = file("kept.txt");
  ledger::Item present = trackFor(kept, hours(24));
  ASSERT_FALSE(SettleVanished(svc).err);
  std::filesystem::remove_all(Native(workPath("many")));
  NeverReused volume(native());
  for (const auto& item : items) volume.deleted.push_back(*item.Identity);
  svc.FS = &volume;

  Outcomes r = SettleVanished(svc);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), items.size());
  auto audited = events("vanished");
  ASSERT_EQ(audited.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(r.outcomes[i].Item.ID, items[i].ID);
    EXPECT_EQ(r.outcomes[i].Path, items[i].Path);
    EXPECT_EQ(audited[i].ID, items[i].ID);
    EXPECT_EQ(audited[i].Path, items[i].Path);
  }
  const ledger::State after = state();
  ASSERT_EQ(after.Items.size(), 1u);
  EXPECT_EQ(after.Items[0].ID, present.ID);
}

// Items found gone are removed together; one that another process changed after the pass read
// it keeps its change and stays out of the report, while the others of its batch are settled.
TEST_F(VanishedTest, AnItemChangedBeforeItsBatchCommitsIsLeftWhileTheOthersAreSettled) {
  std::vector<ledger::Item> items;
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    items.push_back(trackFor(file(name), hours(24)));
  }
  ASSERT_FALSE(SettleVanished(svc).err);
  for (const auto& item : items) std::filesystem::remove(Native(item.Path));
  NeverReused volume(native());
  for (const auto& item : items) volume.deleted.push_back(*item.Identity);
  struct Racing : fs::FSWrapper {
    std::string trigger;
    std::function<void()> race;
    using FSWrapper::FSWrapper;
    Result<fs::Identity> Identify(const std::string& p) override {
      if (race && p == trigger) std::exchange(race, nullptr)();
      return FSWrapper::Identify(p);
    }
  } racing(volume);
  racing.trigger = items[2].Path;
  racing.race = [&] {
    Error err = svc.Store.UpdateHot([&](ledger::State& state) {
      if (int i = state.Index(items[1].ID); i >= 0) state.Items[i].Rev++;
      return Error();
    });
    ASSERT_FALSE(err) << Text(err);
  };
  svc.FS = &racing;

  Outcomes r = SettleVanished(svc);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0].Item.ID, items[0].ID);
  EXPECT_EQ(r.outcomes[1].Item.ID, items[2].ID);
  auto changed = itemOf(items[1].ID);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Rev, items[1].Rev + 1);
  EXPECT_FALSE(itemOf(items[0].ID));
  EXPECT_FALSE(itemOf(items[2].ID));
  auto audited = events("vanished");
  ASSERT_EQ(audited.size(), 2u);
  EXPECT_EQ(audited[0].ID, items[0].ID);
  EXPECT_EQ(audited[1].ID, items[2].ID);
}

TEST_F(VanishedTest, APassWhileTheSweepLockIsHeldChangesNothing) {
  std::string path = file("x.txt");
  ledger::Item item = trackFor(path, hours(24));
  std::filesystem::remove(Native(path));
  auto held = lockSweep(svc);
  ASSERT_TRUE(held) << Text(held);
  Outcomes r = SettleVanished(svc);
  EXPECT_TRUE(Is(r.err, ErrSweepRunning)) << Text(r.err);
  EXPECT_TRUE(r.outcomes.empty());
  EXPECT_TRUE(itemOf(item.ID));
  (*held)();
}

TEST_F(VanishedTest, AWatchItemAwaitingItsBurialDecisionIsLeftAlone) {
  std::string path = file("watched.txt");
  ledger::Item item = trackFor(path, hours(24), "watch");
  Error err = svc.Store.UpdateHot([&](ledger::State& state) {
    ledger::Item& tracked = state.Items[state.Index(item.ID)];
    tracked.WatchID = 3;
    ledger::Proposal p;
    p.ID = state.NextID++;
    p.Kind = "watch-burial";
    p.WatchID = 3;
    p.WatchBurial = ledger::WatchBurialReview{};
    p.WatchBurial->ItemID = item.ID;
    p.WatchBurial->ItemRev = item.Rev;
    p.WatchBurial->Identity = *item.Identity;
    state.Proposals.push_back(p);
    return Error();
  });
  ASSERT_FALSE(err) << Text(err);
  std::filesystem::remove(Native(path));
  Outcomes r = SettleVanished(svc);
  EXPECT_FALSE(r.err) << Text(r.err);
  EXPECT_TRUE(r.outcomes.empty());
  EXPECT_TRUE(itemOf(item.ID));
}

}  // namespace
}  // namespace yeld::lifecycle::testing
