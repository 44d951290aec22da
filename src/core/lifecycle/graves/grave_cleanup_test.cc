/*
 * Runs the clean-up functions against graves and manifests laid on disk and a real ledger store.
 * Each test lays a burial, records it or a changed copy where the case needs one, and then looks
 * at what is left: files, error text, ledger and audit events. The refusals matter as much as the
 * removals, so they also check that the manifest stayed.
 */
#include "core/lifecycle/graves/grave_cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ledger/store.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::Text;
namespace stdfs = std::filesystem;

class CleanupTest : public testing::EngineTest {
 protected:
  void SetUp() override { clockAtSystemTime(); }

  void Record(const ledger::Burial& burial) {
    ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
      st.Burials.push_back(burial);
      return Error();
    }));
  }
  // A failed read is reported and gives an empty state, so the test goes on without dereferencing
  // a missing one.
  ledger::State Ledger() {
    auto state = svc.Store.ReadSnapshot();
    EXPECT_TRUE(state) << Text(state);
    return state ? *state : ledger::State{};
  }
  size_t AuditLines() {
    auto [events, err] = svc.Store.History(100);
    return events.size();
  }
};

TEST_F(CleanupTest, DiscardRemovesTheManifestAndThenTheEmptyGrave) {
  Laid laid = lay(workPath("a.txt"), 3, /*move=*/false);
  ASSERT_FALSE(discardEmptyGrave(svc, laid.manifest, laid.burial));
  EXPECT_FALSE(exists(laid.manifest));
  EXPECT_FALSE(exists(pathutil::Dir(laid.burial.Grave)));
  EXPECT_TRUE(exists(workPath("a.txt")));

  // Without a manifest only the empty grave goes.
  Laid bare = lay(workPath("b.txt"), 4, /*move=*/false);
  // Takes the path where removing the manifest finds nothing and the directory must still go.
  stdfs::remove(Native(bare.manifest));
  EXPECT_FALSE(discardEmptyGrave(svc, bare.manifest, bare.burial));
  EXPECT_FALSE(exists(pathutil::Dir(bare.burial.Grave)));
}

TEST_F(CleanupTest, DiscardLeavesAGraveThatIsNotProvenEmpty) {
  Laid filled = lay(workPath("a.txt"), 5, /*move=*/false);
  // The stray entry is in the directory beside the place of the buried object, so any entry at all
  // must stop the removal.
  fileAt(pathutil::Join({pathutil::Dir(filled.burial.Grave), "arrived"}));
  Error err = discardEmptyGrave(svc, filled.manifest, filled.burial);
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle));
  EXPECT_EQ(Text(err), "grave is no longer empty: unsafe to recycle");
  EXPECT_TRUE(exists(filled.manifest));

  Laid replaced = lay(workPath("b.txt"), 6, /*move=*/false);
  // The record is altered rather than the directory, which gives the same mismatch as a directory
  // replaced under the same path.
  replaced.burial.GraveID->FileID = std::string(32, '0');
  err = discardEmptyGrave(svc, replaced.manifest, replaced.burial);
  EXPECT_EQ(Text(err), "grave directory changed: unsafe to recycle");
  EXPECT_TRUE(exists(replaced.manifest));
  EXPECT_TRUE(exists(pathutil::Dir(replaced.burial.Grave)));
}

TEST_F(CleanupTest, RecordedManifestIsConfirmedThenRemoved) {
  Laid laid = lay(workPath("a.txt"), 7);
  Record(laid.burial);
  // The ledger file's identity changes when a save puts a new file in its place, which shows a
  // save even where the contents would be equal.
  auto before = svc.FS->Identify(svc.Store.PathOf(ledger::kStoreFile));
  ASSERT_TRUE(before);

  ASSERT_FALSE(cleanRecordedManifest(svc, laid.burial, Ledger()));
  EXPECT_FALSE(exists(laid.manifest));
  EXPECT_TRUE(exists(laid.burial.Grave));
  auto after = svc.FS->Identify(svc.Store.PathOf(ledger::kStoreFile));
  ASSERT_TRUE(after);
  EXPECT_NE(before->FileID, after->FileID) << "a confirmation saves the ledger again";
  auto [events, err] = svc.Store.History(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "buried");
  EXPECT_EQ(events[0].Detail, "confirmed after an unconfirmed commit");

  // Nothing left to clean: no second confirmation.
  EXPECT_FALSE(cleanRecordedManifest(svc, laid.burial, Ledger()));
  // Still one event: the second call returned at the missing manifest, before any confirmation.
  EXPECT_EQ(AuditLines(), 1u);
}

TEST_F(CleanupTest, ManifestsThatDoNotMatchTheRecordStay) {
  Laid intent = lay(workPath("a.txt"), 8);
  Record(intent.burial);
  // Overwrites the plain manifest on disk with a resurrection intent for the same burial, while
  // the ledger's record stays as it was.
  burialManifest v2 = makeManifest(kManifestResurrect, intent.burial);
  v2.Resurrect = ledger::RestoreIntent{*svc.FS->Identify(work), "a.txt"};
  ASSERT_FALSE(writeGraveManifest(intent.manifest, v2));
  EXPECT_EQ(Text(cleanRecordedManifest(svc, intent.burial, Ledger())),
            "pending resurrection intent; yeld reap or yeld resurrect 8 retries it");
  EXPECT_TRUE(exists(intent.manifest));

  Laid other = lay(workPath("b.txt"), 9);
  ledger::Burial recorded = other.burial;
  // Only the ledger's copy gets the new reason, so manifest and record share an ID and differ in
  // one field.
  recorded.Reason = "expired";
  Record(recorded);
  EXPECT_EQ(Text(cleanRecordedManifest(svc, recorded, Ledger())),
            "cannot clean burial manifest " + other.manifest +
                ": manifest conflicts with the recorded burial");
  EXPECT_TRUE(exists(other.manifest));
  // Neither refusal reached the confirmation, which would have written an event.
  EXPECT_EQ(AuditLines(), 0u);
}

TEST_F(CleanupTest, ConfirmationRefusesABurialChangedMeanwhile) {
  Laid laid = lay(workPath("a.txt"), 10);
  ledger::Burial changed = laid.burial;
  changed.PurgeAt += std::chrono::hours(1);
  Record(changed);
  Confirmation c = confirmRecordedBurial(svc, laid.burial);
  // The refusal comes from inside the ledger update, so it is found in `ledger` and not in
  // `check`.
  EXPECT_EQ(Text(c.ledger), "burial #10 changed before confirmation; retry");
  EXPECT_EQ(AuditLines(), 0u);
  EXPECT_EQ(Ledger().Burials[0].PurgeAt, changed.PurgeAt);
}

}  // namespace
}  // namespace yeld::lifecycle
