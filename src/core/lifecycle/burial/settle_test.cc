// Settling one item: where its object is and what happens to it.
#include <chrono>

#include <gtest/gtest.h>

#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/engine_test_support.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using testing::Native;
using namespace std::chrono_literals;

// Answers Locate as a volume that can look objects up by identity would.
class LocatingFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  // A set answer is returned for whatever identity is asked about, so a test must change it before
  // locating something else. While it is empty the wrapped file system replies.
  Result<std::string> Locate(const fs::Identity& id) override {
    if (answer.empty()) return FSWrapper::Locate(id);
    return answer;
  }
  std::string answer;
};

class SettleTest : public EngineTest {
 protected:
  // Resolved from the ledger as it stands at the call, so the tests track their item first. They
  // keep the result in a local because settle takes the roots by non-const reference.
  std::vector<resolvedGraveyardRoot> roots() {
    return resolveGraveyardRoots(svc, {}, state());
  }
};

TEST_F(SettleTest, LocateTellsWhatBecameOfTheObject) {
  std::string gone = file("gone");
  std::string replaced = file("replaced");
  std::string kept = file("kept");
  ledger::Item g = track(gone, clock);
  ledger::Item r = track(replaced, clock);
  ledger::Item k = track(kept, clock);
  // The replacement is written before the other file is removed, so that it cannot take over the
  // identity which that removal frees.
  yeld::testing::ReplaceFileBytes(Native(replaced), "another");
  std::filesystem::remove(Native(gone));

  Located atPlace = locate(svc, k);
  EXPECT_TRUE(atPlace.action.empty());
  EXPECT_EQ(atPlace.path, kept);
  EXPECT_FALSE(atPlace.moved);
  // Whether or not the volume can look objects up by identity, an object that is gone is
  // settled by what stands at its path instead of being retried for ever.
  Located other = locate(svc, r);
  EXPECT_EQ(other.action, "replaced");
  EXPECT_EQ(other.detail, "a different object now sits at this path");
  // Asks the volume directly. Only "not found" and "unsupported" lead locate to judge by the
  // recorded path; another error would give "retry", so the last expectations would not hold.
  auto lookup = native().Locate(*g.Identity);
  if (lookup || !(Is(lookup.error(), fs::ErrNotFound) || Is(lookup.error(), fs::ErrUnsupported))) {
    GTEST_SKIP() << "OpenFileById of a deleted file is not reported as missing under Wine";
  }
  Located vanished = locate(svc, g);
  EXPECT_EQ(vanished.action, "vanished");
  // An empty detail means that the object was not found in a bin either; SettleVanished puts its
  // own text in that place.
  EXPECT_TRUE(vanished.detail.empty());
}

TEST_F(SettleTest, LocateFollowsAnObjectFoundElsewhere) {
  auto& locating = wrap<LocatingFS>();
  std::string a = file("a");
  ledger::Item item = track(a, clock);
  std::string moved = pathutil::Join({work, "sub", "a"});
  std::filesystem::create_directories(Native(pathutil::Dir(moved)));
  std::filesystem::rename(Native(a), Native(moved));
  locating.answer = moved;
  Located loc = locate(svc, item);
  EXPECT_TRUE(loc.action.empty());
  EXPECT_EQ(loc.path, moved);
  EXPECT_TRUE(loc.moved);

  // No file is created here. The path starts with the same volume root and bin name that
  // inRecycleBin joins, which is enough to turn the answer from "moved" into "vanished".
  locating.answer = pathutil::Join({pathutil::VolumeRoot(moved), "$Recycle.Bin", "S-1", "a"});
  Located binned = locate(svc, item);
  EXPECT_EQ(binned.action, "vanished");
  EXPECT_EQ(binned.detail, "already in the Recycle Bin");
}

TEST_F(SettleTest, MovedObjectIsBuriedFromItsNewPlace) {
  auto& locating = wrap<LocatingFS>();
  std::string a = file("a", "data");
  // An expiry one hour before the test clock makes the item already due, to match the "expired"
  // reason passed below.
  ledger::Item item = track(a, clock - 1h);
  std::string moved = pathutil::Join({work, "elsewhere"});
  std::filesystem::rename(Native(a), Native(moved));
  locating.answer = moved;
  auto rs = roots();
  Outcome out = settle(svc, false, "expired", rs, item);
  EXPECT_EQ(out.Action, "buried") << out.Detail;
  EXPECT_EQ(out.Detail, "moved from " + a);
  ASSERT_TRUE(out.Burial);
  // settlementTarget replaces the recorded path with the located one, so the burial names the new
  // place while the old one survives only in the detail.
  EXPECT_EQ(out.Burial->Path, moved);
  EXPECT_EQ(out.Burial->Reason, "expired");
  EXPECT_FALSE(out.Burial->Operation) << "the sweep's burials belong to no deletion batch";
}

TEST_F(SettleTest, HardLinkedFileIsRefused) {
  std::string a = file("a");
  ledger::Item item = track(a, clock);
  std::error_code ec;
  // The link is added after tracking, so the refusal has to come from settling and not from
  // recording the item.
  std::filesystem::create_hard_link(Native(a), Native(a + ".link"), ec);
  if (ec) GTEST_SKIP() << "hard links are unavailable here: " << ec.message();
  auto rs = roots();
  Outcome out = settle(svc, false, "bury", rs, item);
  EXPECT_EQ(out.Action, "refused");
  EXPECT_TRUE(exists(a));
}

TEST_F(SettleTest, ItemWithoutIdentityIsRefused) {
  // Built by hand instead of through track, so Identity stays unset. The file does exist, which
  // shows that the record alone causes the refusal.
  ledger::Item item;
  item.ID = 5;
  item.Path = file("a");
  auto rs = roots();
  Outcome out = settle(svc, false, "bury", rs, item);
  EXPECT_EQ(out.Action, "refused");
  EXPECT_EQ(out.Detail, "record has no file identity; add the path again");
}

TEST_F(SettleTest, ObjectInsideTheGraveyardIsNeverMovedAgain) {
  std::string stray = pathutil::Join({graveyard(), "stray.txt"});
  std::filesystem::create_directories(Native(graveyard()));
  yeld::testing::WriteFileBytes(Native(stray), "x");
  ledger::Item item = track(stray, clock - 1h);
  auto rs = roots();
  // The preview runs first against the same item. Both must answer alike, yet the audit count of
  // one below proves that the preview wrote nothing.
  Outcome preview = settle(svc, true, "expired", rs, item);
  Outcome real = settle(svc, false, "expired", rs, item);
  for (const Outcome* out : {&preview, &real}) {
    EXPECT_EQ(out->Action, "retry");
    EXPECT_EQ(out->Detail,
              "recovery warning: tracked object is in the graveyard without a verified manifest; "
              "see yeld doctor");
  }
  auto events = audit();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const ledger::Event& e) { return e.Action == "recovery warning"; }),
            1)
      << "only the real attempt records its warning";
  EXPECT_TRUE(exists(stray));
}

TEST_F(SettleTest, PreviewAnswersWithoutMoving) {
  std::string a = file("a");
  ledger::Item item = track(a, clock - 1h);
  auto rs = roots();
  // The same item is settled twice. The second answer is possible only because the first preview
  // left both the file and the record in place.
  EXPECT_EQ(settle(svc, true, "expired", rs, item).Action, "buried");
  svc.options.Mode = "recycle";
  EXPECT_EQ(settle(svc, true, "expired", rs, item).Action, "recycled");
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(audit().empty());
}

TEST_F(SettleTest, LifespanChangedBeforeRecyclingIsSkipped) {
  std::string a = file("a");
  ledger::Item item = track(a, clock - 1h);
  svc.options.Mode = "recycle";
  auto rs = roots();
  // Calls the two halves of settle separately, to leave a gap in which the ledger can change. The
  // empty Action proves that every check passed before the change.
  Outcome prepared = prepareSettlement(svc, false, "expired", rs, nullptr, item);
  ASSERT_TRUE(prepared.Action.empty()) << prepared.Detail;
  Error err = svc.Store.UpdateHot([&](ledger::State& st) {
    st.Items[0].ExpiresAt = clock + 24h;
    // Expiry and revision change together, as in a real edit by another process. The prepared
    // outcome still holds the old revision, so the checks inside recyclePrepared must notice.
    st.Items[0].Rev++;
    return Error();
  });
  ASSERT_FALSE(err);
  Outcome out = recyclePrepared(svc, "expired", prepared);
  EXPECT_EQ(out.Action, "skipped");
  // A lifespan that changed is an outcome of this one item, so no error may be set that would read
  // as a failure of the call.
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.Detail, "lifespan changed before burial; left in place");
  EXPECT_TRUE(exists(a));
}

TEST_F(SettleTest, ADirectoryIsNeverRecycled) {
  std::string d = dir("d");
  ledger::Item item = track(d, clock - 1h);
  // Only the local copy is altered. settle works from the item it is handed, and settlementTarget
  // raises IsDir again from the inspected mode, so recycle mode still ends in "buried".
  item.IsDir = false;  // recorded as a file; the object found on disk decides
  svc.options.Mode = "recycle";
  auto rs = roots();
  Outcome out = settle(svc, false, "bury", rs, item);
  EXPECT_EQ(out.Action, "buried") << out.Detail;
  EXPECT_TRUE(out.Item.IsDir);
}

}  // namespace
}  // namespace yeld::lifecycle
