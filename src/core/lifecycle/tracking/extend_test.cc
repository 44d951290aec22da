/*
 * Checks Extend, Retry and Cancel through the results they return, the ledger they leave and the
 * audit events they write. Most cases track a file, apply one change and read the item back by ID,
 * since the copy returned by trackFor does not follow later updates. An unchanged Rev is the sign
 * that a refused item was not written. The last cases put burial manifests into the graveyard by
 * hand to see when a burial under way blocks a change.
 */
#include "core/lifecycle/tracking/extend.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/lifecycle/model/references.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::testing {
namespace {

using std::chrono::hours;
constexpr auto kDay = hours(24);

class LifespanChangeTest : public EngineTest {
 protected:
  // Gives a tracked item the marks of repeated failure, so a test can see them cleared. It returns
  // the item as stored after the update, which is the one to compare Rev and expiry with.
  ledger::Item Failing(const std::string& rel, Duration in) {
    ledger::Item item = trackFor(file(rel), in);
    Error err = svc.Store.UpdateHot([&](ledger::State& state) {
      ledger::Item& it = state.Items[state.Index(item.ID)];
      it.Attempts = 4;
      it.NextAttempt = clock + hours(3);
      it.LastError = "volume is busy";
      return Error();
    });
    EXPECT_FALSE(err) << Text(err);
    return *itemOf(item.ID);
  }
};

// The base is the later of now and the expiry. Expired yesterday plus 2 days gives now + 2; 5 days
// left plus 2 gives 7. With 1 day left only 3649 days remain below the limit, so 3650 lands on the
// limit, and Duration::max() does too because it is compared before anything is added.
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
    ItemResults r = Extend(svc, {"#" + std::to_string(item.ID)}, c.by);
    ASSERT_FALSE(r.err) << Text(r.err);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].Action, "extended");
    EXPECT_EQ(r.results[0].Error, "");
    auto after = itemOf(item.ID);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ExpiresAt, clock + c.want);
    EXPECT_EQ(after->Attempts, 0);
    EXPECT_TRUE(IsZero(after->NextAttempt));
    EXPECT_EQ(after->LastError, "");
    EXPECT_EQ(after->Rev, item.Rev + 1);
    ASSERT_TRUE(r.results[0].Item);
    EXPECT_EQ(*r.results[0].Item, *after);
  }
  auto found = events("extended");
  // The cases share one ledger and log, so the four changes add up to four events.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].Time, clock);
  // Only the start of the year is compared, because the rest is local time and depends on the zone
  // of the machine.
  EXPECT_TRUE(found[0].Detail.starts_with("expires 20")) << found[0].Detail;
}

// The item expired a day ago, but its next attempt lay three hours ahead. Clearing that makes it
// due at the current clock with the expiry untouched.
TEST_F(LifespanChangeTest, RetryClearsTheRetryStateAndKeepsTheExpiry) {
  ledger::Item item = Failing("parked.txt", -kDay);
  ItemResults r = Retry(svc, {std::to_string(item.ID)});
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_EQ(r.results[0].Action, "retry-requested");
  auto after = itemOf(item.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ExpiresAt, item.ExpiresAt);
  EXPECT_EQ(after->Attempts, 0);
  EXPECT_TRUE(IsZero(after->NextAttempt));
  EXPECT_EQ(after->Rev, item.Rev + 1);
  EXPECT_TRUE(after->Due(clock));
}

// Names one item three times in a single call, twice by ID and once by path. Canceled items stay
// in the list until the end of the update, so the repeats are refused by the set of leaving IDs,
// not by a failed look-up.
TEST_F(LifespanChangeTest, CancelRemovesTheItemOnceAndSparesItsObject) {
  std::string path = file("spare.txt");
  ledger::Item item = trackFor(path, kDay);
  ledger::Item other = trackFor(file("other.txt"), kDay);
  const std::string ref = "#" + std::to_string(item.ID);

  ledger::Item kept = trackFor(file("kept.txt"), kDay);
  // Named again by its path once canceled: no longer tracked either.
  ItemResults r = Cancel(svc, {ref, ref, "#" + std::to_string(other.ID), path});

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 4u);
  EXPECT_EQ(r.results[0].Action, "canceled");
  ASSERT_TRUE(r.results[0].Item);
  EXPECT_EQ(r.results[0].Item->ID, item.ID);
  EXPECT_EQ(r.results[1].Action, "");
  EXPECT_EQ(r.results[1].Error, ref + " is not tracked");
  const ReferenceError* refErr = As<ReferenceError>(r.results[1].Err);
  ASSERT_NE(refErr, nullptr);
  EXPECT_EQ(refErr->Kind, "untracked");
  EXPECT_EQ(r.results[2].Action, "canceled");
  EXPECT_EQ(r.results[3].Action, "");
  EXPECT_EQ(r.results[3].Error, path + " is not tracked");
  ledger::State st = state();
  // The item that was not named must survive the single pass that removes the canceled ones.
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].ID, kept.ID);
  // One exemption for each canceled item, in reference order; the refused repeats add none.
  ASSERT_EQ(st.AutoExemptions.size(), 2u);
  EXPECT_EQ(st.AutoExemptions[0].Identity, *item.Identity);
  EXPECT_TRUE(exists(path));
  auto found = events("canceled");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ID, item.ID);
  EXPECT_EQ(found[0].Path, path);

  // In a new update the item is really gone from the ledger, and the answer is the same as for a
  // repeat within one call.
  ItemResults twice = Cancel(svc, {ref});
  ASSERT_FALSE(twice.err) << Text(twice.err);
  EXPECT_EQ(twice.results[0].Error, ref + " is not tracked");
}

// The folder itself is untracked and gets a burial with an ID of its own, while the tracked file
// inside is listed among what that burial contains.
TEST_F(LifespanChangeTest, AnItemBuriedInsideAFolderNamesThatBurial) {
  std::string folder = dir("box");
  ledger::Item inside = trackFor(file("box/inner.txt"), -hours(1));
  auto buried = svc.Bury({folder}, false, "");
  ASSERT_FALSE(buried.err) << Text(buried.err);
  ASSERT_EQ(buried.results.size(), 1u);
  ASSERT_EQ(buried.results[0].Action, "buried") << buried.results[0].Error;
  const int64_t grave = buried.results[0].Burial->ID;
  // With equal IDs the hint would match the burial's own number and the search through its
  // contents would go untested.
  ASSERT_NE(grave, inside.ID);

  for (const std::string& ref :
       {"#" + std::to_string(inside.ID), std::to_string(inside.ID)}) {
    SCOPED_TRACE(ref);
    ItemResults r = Extend(svc, {ref}, kDay);
    ASSERT_FALSE(r.err) << Text(r.err);
    EXPECT_EQ(r.results[0].Error, fmt::format("#{} was buried with #{}; yeld resurrect {}",
                                              inside.ID, grave, grave));
    const ReferenceError* refErr = As<ReferenceError>(r.results[0].Err);
    ASSERT_NE(refErr, nullptr);
    EXPECT_EQ(refErr->Kind, "already_buried");
    EXPECT_EQ(refErr->BurialID, std::to_string(grave));
  }
  // Here the reference is the burial's own ID, so the same message names one number in all three
  // places.
  ItemResults own = Cancel(svc, {"#" + std::to_string(grave)});
  EXPECT_EQ(own.results[0].Error,
            fmt::format("#{} was buried with #{}; yeld resurrect {}", grave, grave, grave));
}

// The failing reference comes first, to show that it neither stops the loop nor undoes the update.
// Only the changed item leaves an event.
TEST_F(LifespanChangeTest, AFailingReferenceLeavesTheOthersCommitted) {
  ledger::Item item = trackFor(file("ok.txt"), kDay);
  ItemResults r = Extend(svc, {"#999", "#" + std::to_string(item.ID)}, kDay);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_EQ(r.results[0].Error, "#999 is not tracked");
  EXPECT_EQ(r.results[1].Action, "extended");
  EXPECT_EQ(itemOf(item.ID)->ExpiresAt, item.ExpiresAt + kDay);
  EXPECT_EQ(events("extended").size(), 1u);
}

TEST_F(LifespanChangeTest, AnItemWhoseBurialIsUnderWayIsNotTouched) {
  ledger::Item item = trackFor(file("pending.txt"), kDay);
  std::string root = pathutil::Join({home, "graveyard"});
  std::filesystem::create_directories(Native(root));
  // The manifest's content is an empty object, so its name, which starts with the item's ID, is
  // all that ties it to the item.
  yeld::testing::WriteFileBytes(
      Native(pathutil::Join({root, std::to_string(item.ID) + "-20261221T100000Z-abcdef.json"})),
      "{}");
  ItemResults r = Extend(svc, {"#" + std::to_string(item.ID)}, kDay);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_EQ(r.results[0].Error,
            fmt::format("#{0} is being buried; yeld reap finishes it, then yeld resurrect {0}",
                        item.ID));
  EXPECT_EQ(itemOf(item.ID)->Rev, item.Rev);
}

// The manifest is numbered 900 and is not named after the item being extended. Its JSON is cut
// short, so while it lies there the burial check fails and the change is refused; once it vanishes
// after being listed, the change goes through.
TEST_F(LifespanChangeTest, AnotherBurialsManifestBlocksOnlyWhileItIsThere) {
  const std::string root = pathutil::Join({home, "graveyard"});
  std::filesystem::create_directories(Native(root));
  auto& fs = wrap<VanishingManifestFS>();
  const struct {
    const char* name;
    bool removed;
  } cases[] = {{"unreadable where it lies", false}, {"removed once listed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger::Item item = trackFor(file(std::string(c.name) + ".txt"), kDay);
    const std::string manifest = pathutil::Join({root, "900-20261221T100000Z-abcdef.json"});
    yeld::testing::WriteFileBytes(Native(manifest), "{\"id\":");
    if (c.removed) fs.gone = manifest;
    ItemResults r = Extend(svc, {"#" + std::to_string(item.ID)}, kDay);
    ASSERT_FALSE(r.err) << Text(r.err);
    if (c.removed) {
      EXPECT_EQ(r.results[0].Error, "");
      EXPECT_EQ(r.results[0].Action, "extended");
      EXPECT_EQ(itemOf(item.ID)->ExpiresAt, item.ExpiresAt + kDay);
    } else {
      EXPECT_TRUE(r.results[0].Error.starts_with(fmt::format("check burial for #{}: ", item.ID)))
          << r.results[0].Error;
      EXPECT_EQ(itemOf(item.ID)->Rev, item.Rev);
      // Removed so that the next case tracks its file with no manifest around; that case then
      // writes its own at the same path.
      std::filesystem::remove(Native(manifest));
    }
  }
}

}  // namespace
}  // namespace yeld::lifecycle::testing
