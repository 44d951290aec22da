// Restore intents: their validity, how a manifest with an intent is classified, and how each
// state is settled by the graveyard view and the explicit purge.
#include "core/lifecycle/graves/restore_intents.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/graves/restore_cleanup.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/resurrect/restore_parents.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/view/graveyard_view.h"
#include "errors/context.h"
#include "errors/quote.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using testing::Native;

// Both rule sets run on every build, since the flag picks the rules and not the host. The last two
// rows fix how length is counted: 253 letters and one four-byte character make 253 + 2 = 255 units
// and pass, although they take 257 bytes, while 254 letters and that character make 256 and fail
// under either rule set.
TEST(RestoreName, WindowsAndPosixRules) {
  const std::string orig = "C:\\work\\report.txt";
  const struct {
    std::string name;
    bool windows;
    bool posix;
  } cases[] = {
      {"report.txt", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"a\\b", false, true},
      {"a:b", false, true},
      {"what?", false, true},
      {"trailing.", false, true},
      {"trailing ", false, true},
      {"tab\there", false, true},
      {"bad\xFFutf8", false, false},
      {std::string(255, 'n'), true, true},
      {std::string(256, 'n'), false, false},
      // Four-byte characters count two UTF-16 units.
      {std::string(253, 'n') + "\xF0\x9F\x98\x80", true, true},
      {std::string(254, 'n') + "\xF0\x9F\x98\x80", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validRestoreNameFor(c.name, orig, true), c.windows) << Quote(c.name);
    // The POSIX rules get a POSIX path as the original. Its last part is report.txt as well, so
    // the first row gives the object its own name back in both checks.
    EXPECT_EQ(validRestoreNameFor(c.name, "/work/report.txt", false), c.posix) << Quote(c.name);
  }
}

// The first row is the valid one, and each later row spoils a single part of it: the serial, the
// volume root, the length of the ID (30 digits are 15 bytes) and its alphabet (32 characters, but
// "g" is no hex digit).
TEST(RestoreParent, MustLieOnTheBurialsVolume) {
  const fs::Identity object{"C:\\", 7, std::string(32, 'a')};
  auto intent = [](std::string volume, uint64_t serial, std::string id) {
    return ledger::RestoreIntent{fs::Identity{volume, serial, id}, "x"};
  };
  const struct {
    ledger::RestoreIntent intent;
    bool valid;
  } cases[] = {
      {intent("C:\\", 7, std::string(32, 'b')), true},
      {intent("C:\\", 8, std::string(32, 'b')), false},
      {intent("D:\\", 7, std::string(32, 'b')), false},
      {intent("C:\\", 7, std::string(30, 'b')), false},
      {intent("C:\\", 7, std::string(31, 'b') + "g"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validRestoreParent(&c.intent, &object), c.valid) << c.intent.Parent.Volume;
  }
  EXPECT_FALSE(validRestoreParent(nullptr, &object));
  // The first row passed above, so this refusal can come only from the absent burial identity.
  EXPECT_FALSE(validRestoreParent(&cases[0].intent, nullptr));
}

// Plays a resurrection in steps, so that a test can stop it between any two. The order is intend,
// then move, then inspected; a test that leaves out move has the object still in its grave.
class RestoreIntentTest : public EngineTest {
 protected:
  // Writes an intent for the burial's original folder, as a resurrection does before its move.
  ledger::RestoreIntent intend(const ledger::Burial& b) {
    // The fatal ASSERT macros need a function that returns void, so this helper, which returns the
    // intent, uses EXPECT.
    auto parent = native().OpenRestoreParent(pathutil::Dir(b.Path));
    EXPECT_TRUE(parent) << testing::Text(parent);
    // An Error tests true when it carries a failure, so EXPECT_FALSE on one means that the call
    // succeeded.
    EXPECT_FALSE(writeRestoreIntent(**parent, pathutil::Base(b.Path), b));
    // Built before the handle goes to parent_, because `parent` gives up its handle there.
    ledger::RestoreIntent intent{(*parent)->Identity(), pathutil::Base(b.Path)};
    // The move, when wanted, goes by the same handle.
    parent_ = std::move(*parent);
    return intent;
  }
  void move(const ledger::Burial& b) {
    // Needs the handle that intend left in parent_; without an earlier intend the pointer is
    // empty.
    auto moved = native().MovePinnedInto(b.Grave, *b.Identity, *parent_, pathutil::Base(b.Path));
    ASSERT_TRUE(moved) << testing::Text(moved);
  }
  PendingGrave inspected(const ledger::Burial& b) {
    // The ledger state is fetched at each call, so a test can edit the ledger and then inspect the
    // same burial against the edit.
    return inspectManifest(svc, graveyardRoot(svc, b.Path), manifestPath(b), state());
  }

  std::unique_ptr<fs::RestoreParent> parent_;
};

TEST_F(RestoreIntentTest, AnInvalidIntentIsNeverWritten) {
  std::string f = file("plain.txt");
  ledger::Burial b = buried(f);
  // The parent is the real folder the file was buried from, which leaves the name as the one
  // invalid part.
  auto parent = native().OpenRestoreParent(work);
  ASSERT_TRUE(parent);
  Error err = writeRestoreIntent(**parent, "a/b", b);
  EXPECT_EQ(err.Message(),
            "invalid resurrection destination identity or name; the intent was not written");
  // The intent is checked before anything reaches the disk, so a refusal leaves no manifest that a
  // later reader would have to settle.
  EXPECT_FALSE(exists(manifestPath(b)));
}

// Stops after intend: the manifest announces a resurrection, but the object never left its grave.
TEST_F(RestoreIntentTest, BeforeTheMoveTheIntentIsClearedAndTheBurialStays) {
  std::string f = file("ready.txt", "kept");
  ledger::Burial b = buried(f);
  intend(b);
  PendingGrave pg = inspected(b);
  EXPECT_EQ(pg.Status, "restore-ready") << pg.Error;
  EXPECT_NE(pendingRestoreHint(b).find("unfinished resurrection; first use yeld resurrect"),
            std::string::npos);

  // An explicit purge refuses: the grave still holds the object.
  GraveResult result;
  // A refusal is not an Error here. The call succeeds and reports "blocked" with its reason in
  // `result`, so callers must look at both.
  EXPECT_FALSE(purgeRestoreIntent(svc, false, b, pg, result));
  EXPECT_EQ(result.Action, "blocked");
  EXPECT_EQ(result.Error,
            fmt::format("grave is not empty; yeld reap or yeld resurrect {} retries the pending "
                        "intent: unsafe to recycle",
                        b.ID));

  // Reading the view settles the intent. As nothing was moved, nothing counts as restored, and the
  // burial is listed as if the resurrection had never begun.
  GraveyardRead view = ReadGraveyard(svc);
  ASSERT_TRUE(view.view);
  EXPECT_FALSE(view.err) << view.err.Message();
  EXPECT_TRUE(view.view->Pending.empty());
  EXPECT_TRUE(view.view->Restored.empty());
  ASSERT_EQ(view.view->Burials.size(), 1u);
  EXPECT_FALSE(exists(manifestPath(b))) << "settling removes only the manifest";
  EXPECT_EQ(read(b.Grave), "kept");
}

// Stops between the move and the commit: the ledger still lists the burial while the object is
// back at its path. The reader finishes the commit, with its statistics, audit event and clean-up.
TEST_F(RestoreIntentTest, AMovedObjectIsCommittedByTheNextReader) {
  std::string f = file("moved.txt", "content");
  ledger::Burial b = buried(f);
  intend(b);
  move(b);
  PendingGrave pg = inspected(b);
  EXPECT_EQ(pg.Status, "resurrected") << pg.Error;
  EXPECT_EQ(pg.Path, f);

  GraveyardRead view = ReadGraveyard(svc);
  ASSERT_TRUE(view.view);
  EXPECT_FALSE(view.err) << view.err.Message();
  ASSERT_EQ(view.view->Restored.size(), 1u);
  EXPECT_EQ(view.view->Restored[0].Ref, std::string("#") + std::to_string(b.ID));
  EXPECT_EQ(view.view->Restored[0].Path, f);
  EXPECT_TRUE(view.view->Burials.empty()) << "the burial is gone from the same view";
  EXPECT_EQ(audit().back().Detail, "recovered resurrection from " + manifestPath(b));
  // Both the grave folder and the manifest must go, as either would show up in this listing.
  EXPECT_TRUE(graveyardNames().empty());
  EXPECT_EQ(state().Stats.Resurrected, 1);
}

// The folder the object was restored into, renamed before the next reader came: it is followed
// by its identity and the resurrection is committed at the object's path in it.
TEST_F(RestoreIntentTest, AMovedObjectIsFoundInItsRenamedParent) {
  // The file gets a folder of its own below the work folder, so that its parent can be renamed
  // without moving everything else.
  std::string f = file("box/moved.txt", "content");
  ledger::Burial b = buried(f);
  intend(b);
  move(b);
  // The handle is released first, because on Windows an open handle can keep a folder from being
  // renamed.
  parent_.reset();
  const std::string renamed = pathutil::Join({work, "box-renamed"});
  std::filesystem::rename(Native(pathutil::Dir(f)), Native(renamed));
  PendingGrave pg = inspected(b);
  EXPECT_EQ(pg.Status, "resurrected") << pg.Error;
  EXPECT_EQ(pg.Path, pathutil::Join({renamed, "moved.txt"}));
}

TEST_F(RestoreIntentTest, ACommittedResurrectionWhoseObjectMovedAwayStillSettles) {
  std::string f = file("away.txt");
  ledger::Burial b = buried(f);
  ledger::RestoreIntent intent = intend(b);
  move(b);
  // The commit as it stood before its audit event and clean-up.
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    st.Burials.clear();
    st.RestoreCleanups.push_back(ledger::RestoreCleanup{"resurrected", b, f, intent, clock});
    return Error();
  }));
  // The object leaves the planned parent, so looking there can no longer prove the resurrection.
  // The cleanup record alone does, which is why the status is "restore-committed".
  std::filesystem::rename(Native(f), Native(pathutil::Join({dir("elsewhere"), "away.txt"})));
  PendingGrave pg = inspected(b);
  EXPECT_EQ(pg.Status, "restore-committed") << pg.Error;
  RestoreRecovery r = recoverRestoreIntent(svc, pg);
  // A lost path does not hold up the clean-up: the recovery settles and reports the path as a
  // warning, not as an error.
  EXPECT_TRUE(r.settled);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.warning.Message().starts_with(
      "resurrection already committed; actual restored path unavailable: "))
      << r.warning.Message();
  EXPECT_EQ(audit().back().Path, f) << "the burial's original path stands in";
  EXPECT_EQ(audit().back().Detail, "confirmed after an unconfirmed commit");
  EXPECT_TRUE(state().RestoreCleanups.empty());
  EXPECT_TRUE(graveyardNames().empty());
}

// The burial is dropped as in a commit, but without a cleanup record and with the object still in
// the grave. Disk and ledger then disagree, and neither is taken as proof.
TEST_F(RestoreIntentTest, ANonemptyGraveTheLedgerNoLongerListsIsUnverifiable) {
  std::string f = file("contradiction.txt");
  ledger::Burial b = buried(f);
  intend(b);
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    st.Burials.clear();
    return Error();
  }));
  PendingGrave pg = inspected(b);
  EXPECT_EQ(pg.Status, "unverifiable");
  EXPECT_EQ(pg.Error,
            fmt::format("cannot verify resurrection: ledger contradicts the nonempty grave; "
                        "resurrection is not proven committed; unverifiable resurrection; yeld "
                        "purge {} explicitly abandons this record after verifying its empty grave",
                        b.ID));
  // The grave holds the object, so a contradiction must not lead to its removal.
  EXPECT_TRUE(exists(b.Grave));
}

TEST_F(RestoreIntentTest, AnExplicitPurgeAbandonsAnObjectThatIsNowhere) {
  std::string f = file("lost.txt");
  ledger::Burial b = buried(f);
  intend(b);
  move(b);
  // With the object deleted after its move, the grave is empty, the ledger still lists the burial
  // and the planned parent has nothing to find. Only the explicit purge can end this state.
  std::filesystem::remove(Native(f));
  PendingGrave pg = inspected(b);
  ASSERT_EQ(pg.Status, "unverifiable") << "the object is not in its planned parent";
  ASSERT_TRUE(pg.restoreValid);

  GraveResult dry;
  // The dry run names the action the real purge would take, and the burial count below shows that
  // it stopped there.
  EXPECT_FALSE(purgeRestoreIntent(svc, true, b, pg, dry));
  EXPECT_EQ(dry.Action, "abandoned");
  EXPECT_EQ(state().Burials.size(), 1u) << "a dry run changes nothing";

  GraveResult result;
  EXPECT_FALSE(purgeRestoreIntent(svc, false, b, pg, result));
  EXPECT_EQ(result.Action, "abandoned");
  ledger::State st = state();
  EXPECT_TRUE(st.Burials.empty());
  EXPECT_TRUE(st.RestoreCleanups.empty()) << "retired once grave and manifest are gone";
  // An abandoned record leaves the ledger without counting as a resurrection, since the object was
  // never found.
  EXPECT_EQ(st.Stats.Resurrected, 0);
  EXPECT_EQ(audit().back().Action, "abandoned");
  EXPECT_TRUE(audit().back().Detail.starts_with("restore parent={Volume:")) << audit().back().Detail;
  EXPECT_TRUE(graveyardNames().empty());
}

// ---- Restore cleanups.

TEST_F(RestoreIntentTest, CleanupReceiptsAreListedOnceAndChecked) {
  std::string f = file("receipt.txt");
  ledger::Burial b = buried(f);
  ledger::RestoreIntent intent = intend(b);
  move(b);
  // Without the manifest, the cleanup records in the ledger are the only trace from which the
  // pending grave can be listed.
  ASSERT_TRUE(std::filesystem::remove(Native(manifestPath(b))));
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    st.Burials.clear();
    ledger::RestoreCleanup c{"resurrected", b, f, intent, clock};
    // The same record is stored twice on purpose, to show that listing goes by ID.
    st.RestoreCleanups = {c, c};
    return Error();
  }));
  PendingList list = pendingGraves(svc, state());
  ASSERT_EQ(list.graves.size(), 1u) << "two records of one ID yield one pending grave";
  EXPECT_EQ(list.graves[0].Status, "restore-committed") << list.graves[0].Error;

  PendingGrave pg = list.graves[0];
  // Cleared so that retainCleanup starts from a pending grave that carries no record yet.
  pg.cleanup.reset();
  EXPECT_FALSE(retainCleanup(svc, "resurrected", f, pg));
  EXPECT_FALSE(retainCleanup(svc, "resurrected", f, pg));
  // Two equal records and two calls leave one record, so retaining may be repeated after an
  // interruption.
  EXPECT_EQ(state().RestoreCleanups.size(), 1u) << "retaining replaces the record";

  // A record whose ID is again a tracked item's is not a committed burial.
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    // Only the ID matters here: it equals the burial's, while the path is unrelated.
    ledger::Item item;
    item.ID = b.ID;
    item.Path = pathutil::Join({work, "other"});
    st.Items.push_back(item);
    return Error();
  }));
  // An ID belongs either to a tracked item or to a committed burial. The same record that was
  // "restore-committed" above therefore stops being proof once an item carries its ID.
  PendingGrave reused = inspectCleanup(svc, state().RestoreCleanups[0], state());
  EXPECT_EQ(reused.Status, "unverifiable");
  EXPECT_EQ(reused.Error,
            "cannot verify cleanup receipt: cleanup ID is not an allocated, committed burial");
}

}  // namespace
}  // namespace yeld::lifecycle
