/*
 * Runs recoverManifests over graves laid on disk and compares what it leaves in its report, the
 * ledger, the audit log and the graveyard. Most tests lay a grave with `lay`, which moves the
 * object in unless told move=false, then bend the files or the ledger into the state an
 * interruption leaves, run recovery and read everything again. The fixture's svc and clock are
 * shared by the helpers, and retry times are reached by moving clock forward by hand. The last
 * test calls reconcileChildren directly, on a ledger and an inventory built in memory.
 */
#include "core/lifecycle/graves/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ledger/audit.h"
#include "core/ledger/store.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/grave_cleanup.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/context.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::Text;
namespace stdfs = std::filesystem;

// Fails RealPath for one path, as for a volume that is not ready.
class OfflineFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  // Compared as an exact string, so it must be spelled as the caller passes it; other paths go on
  // to the wrapped file system.
  std::string offline;
  Result<std::string> RealPath(const std::string& path) override {
    if (path == offline) return Fail(Error("the device is not ready"));
    return FSWrapper::RealPath(path);
  }
};

class RecoveryTest : public testing::EngineTest {
 protected:
  void SetUp() override { clockAtSystemTime(); }

  // Reads a fresh snapshot on each call, so a check sees what was committed. A failed read fails
  // the test but yields an empty ledger, so the caller has no error value to dereference.
  ledger::State Ledger() {
    auto state = svc.Store.ReadSnapshot();
    EXPECT_TRUE(state) << Text(state);
    return state ? *state : ledger::State{};
  }
  // Writes straight into the ledger in one update. The ASSERT here returns from Seed alone, so a
  // test whose seed failed still runs on, already marked as failed.
  void Seed(const std::function<void(ledger::State&)>& change) {
    ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
      change(st);
      return Error();
    }));
  }
  // The object must still lie at `path`: its kind and identity are read from disk, so call this
  // before the burial moves it. The item expires a day ahead and is not due; a test that needs a
  // due one sets ExpiresAt itself.
  ledger::Item Tracked(int64_t id, const std::string& path) {
    ledger::Item item;
    item.ID = id;
    item.Rev = 1;
    item.Path = path;
    item.IsDir = (svc.FS->Inspect(path)->Mode & fs::ModeDir) != 0;
    item.Identity = *svc.FS->Identify(path);
    item.CreatedAt = clock - std::chrono::hours(2);
    item.ExpiresAt = clock + std::chrono::hours(24);
    return item;
  }
  // The audit log's last events; reading it must not fail.
  std::vector<ledger::Event> CheckedAudit() {
    // At most 100 events come back, so comparing counts before and after a run holds only while a
    // test stays below that.
    auto [events, err] = svc.Store.History(100);
    EXPECT_FALSE(err) << Text(err);
    return events;
  }
  static int Count(const std::vector<ledger::Event>& events, const std::string& action) {
    int n = 0;
    for (const auto& e : events) n += e.Action == action;
    return n;
  }
};

TEST_F(RecoveryTest, PendingFileManifestIsRecordedAndItsManifestRemoved) {
  // Five bytes, the size expected below in the outcome, the burial, the ledger and its statistics.
  file("report.txt", "hello");
  Laid laid = lay(workPath("report.txt"), 7);
  RecoveryResult r = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_FALSE(exists(laid.manifest));
  ASSERT_EQ(r.report.outcomes.size(), 1u);
  const Outcome& out = r.report.outcomes[0];
  EXPECT_EQ(out.Action, "buried");
  EXPECT_EQ(out.Detail, "recovered from " + laid.manifest);
  EXPECT_EQ(out.Item.ID, 7);
  EXPECT_EQ(out.Path, laid.burial.Path);
  EXPECT_EQ(out.Grave, laid.burial.Grave);
  EXPECT_EQ(out.GraveID, laid.burial.GraveID);
  EXPECT_EQ(out.Size, 5) << "measured after the lock";
  ASSERT_TRUE(out.Burial);
  EXPECT_EQ(out.Burial->Size, 5);
  ASSERT_EQ(r.report.burials.size(), 1u);

  // The report alone does not prove the commit, so the same facts are read back from the store.
  ledger::State state = Ledger();
  ASSERT_EQ(state.Burials.size(), 1u);
  EXPECT_TRUE(sameBurial(state.Burials[0], laid.burial));
  EXPECT_EQ(state.Burials[0].Size, 5);
  EXPECT_EQ(state.Stats.Buried, 1);
  EXPECT_EQ(state.Stats.BuriedBytes, 5);
  // The recovered burial holds ID 7, so the next ID to hand out must be at least 8, or a new item
  // could take the number of a grave.
  EXPECT_GE(state.NextID, 8);
  ASSERT_FALSE(svc.Store.FlushAudit());
  EXPECT_EQ(Count(CheckedAudit(), "buried"), 1);
}

TEST_F(RecoveryTest, EmptyUnrecordedGraveIsDiscardedWithoutATrace) {
  // The object stays at its source, so the manifest stands beside an empty grave: the state of a
  // crash before the move.
  Laid laid = lay(workPath("a.txt"), 8, /*move=*/false);
  RecoveryResult r = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_FALSE(exists(laid.manifest));
  EXPECT_FALSE(exists(pathutil::Dir(laid.burial.Grave)));
  EXPECT_TRUE(exists(workPath("a.txt")));
  EXPECT_TRUE(r.report.outcomes.empty());
  // A whole manifest with an empty grave is dropped silently, unlike the leftovers of a cut-short
  // write, which are logged as "discarded".
  EXPECT_TRUE(CheckedAudit().empty());
}

// A burial killed while it wrote its manifest leaves `<grave>.json.tmp` beside its grave
// directory. With nothing else there, both go and the audit log says so; anything that may
// still matter stays.
TEST_F(RecoveryTest, TemporaryManifestLeftByAKillIsRemovedWithItsEmptyGrave) {
  struct Case {
    const char* name;
    // Turns the laid grave (manifest beside an empty grave) into what the kill left.
    std::function<void(const Laid&)> leave;
    // True expects the leftover and its grave directory gone and one new audit event; false
    // expects the files kept and no event.
    bool removed;
  };
  // A rename keeps the full text, so this leftover is a complete manifest that merely never got
  // its final name.
  auto toTemp = [](const Laid& laid) {
    stdfs::rename(Native(laid.manifest), Native(laid.manifest + ".tmp"));
  };
  const Case cases[] = {
      {"complete temporary manifest", toTemp, true},
      {"half-written temporary manifest",
       [this](const Laid& laid) {
         stdfs::remove(Native(laid.manifest));
         // The text stops before the value of the ID. The event checked below still carries the
         // right ID, so recovery has to take it from the names on disk.
         fileAt(laid.manifest + ".tmp", "{\"version\":1,\"id\":");
       },
       true},
      {"grave directory already gone",
       [&](const Laid& laid) {
         toTemp(laid);
         stdfs::remove(Native(pathutil::Dir(laid.burial.Grave)));
       },
       true},
      // A rewrite of the manifest was cut short: the manifest is settled, then its leftover.
      {"beside its manifest",
       [](const Laid& laid) {
         stdfs::copy_file(Native(laid.manifest), Native(laid.manifest + ".tmp"));
       },
       true},
      {"beside a grave that holds something",
       [&](const Laid& laid) {
         toTemp(laid);
         fileAt(laid.burial.Grave, "not ours to judge");
       },
       false},
      // Killed between making the grave directory and writing its manifest.
      {"empty grave directory alone",
       [](const Laid& laid) { stdfs::remove(Native(laid.manifest)); }, true},
  };
  int64_t id = 20;
  // Each case takes the next ID, 21 to 26, and so its own grave. The kept one, 25, stays on disk
  // during the last case and must add no event there either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Laid laid = lay(workPath("a.txt"), ++id, /*move=*/false);
    const std::string grave = pathutil::Dir(laid.burial.Grave);
    c.leave(laid);
    // Taken after `leave`, because one case removes the directory itself; then it must simply
    // still be absent after the run.
    const bool graveThere = exists(grave);
    // The log grows across the cases, so only the increase is judged.
    const std::size_t before = CheckedAudit().size();

    RecoveryResult r = recoverManifests(svc, {}, commit);
    ASSERT_FALSE(r.err) << Text(r.err);
    EXPECT_TRUE(r.report.blocked.empty());
    EXPECT_EQ(exists(laid.manifest + ".tmp"), !c.removed);
    EXPECT_EQ(exists(grave), graveThere && !c.removed);
    EXPECT_FALSE(exists(laid.manifest));
    EXPECT_TRUE(exists(workPath("a.txt")));
    auto events = CheckedAudit();
    // One event even where the manifest and its temporary copy lie side by side: settling the
    // manifest of an empty grave logs nothing, so the event is the leftover's.
    ASSERT_EQ(events.size(), before + (c.removed ? 1 : 0));
    if (!c.removed) continue;
    const ledger::Event& e = events.back();
    EXPECT_EQ(e.Action, "discarded");
    EXPECT_EQ(e.ID, id);
    EXPECT_EQ(e.Path, grave);
    // The second wording belongs to the case with a bare grave directory, where there is no
    // temporary file to name.
    EXPECT_TRUE(e.Detail.starts_with("removed " + laid.manifest + ".tmp") ||
                e.Detail.starts_with("removed the empty grave directory " + grave))
        << e.Detail;
  }
  // A grave directory that holds something, or that a manifest explains, is not empty work.
  Laid kept = lay(workPath("k.txt"), ++id, /*move=*/false);
  // With an object inside and no manifest beside it, nothing tells whose object this is, so the
  // directory has to survive the run.
  fileAt(kept.burial.Grave, "not ours to judge");
  stdfs::remove(Native(kept.manifest));
  ASSERT_FALSE(recoverManifests(svc, {}, commit).err);
  EXPECT_TRUE(exists(kept.burial.Grave));
  // A file of another name ending the same way is not a burial's.
  fileAt(pathutil::Join({graveyard(), "notes.json.tmp"}), "mine");
  ASSERT_FALSE(recoverManifests(svc, {}, commit).err);
  EXPECT_TRUE(exists(pathutil::Join({graveyard(), "notes.json.tmp"})));
}

// A resurrection killed while it wrote its restore intent leaves the intent's temporary file
// beside the grave of a recorded burial: the burial stands, the leftover goes.
TEST_F(RecoveryTest, UnfinishedManifestWriteOfARecordedBurialLeavesTheGrave) {
  Laid laid = lay(workPath("a.txt"), 9);
  // The record in the ledger accounts for the grave, so only the temporary file may go. Without
  // this record the same files would match the kept case of the test above.
  Seed([&](ledger::State& st) { st.Burials.push_back(laid.burial); });
  stdfs::rename(Native(laid.manifest), Native(laid.manifest + ".tmp"));
  RecoveryResult r = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_FALSE(exists(laid.manifest + ".tmp"));
  EXPECT_TRUE(exists(laid.burial.Grave));
  ASSERT_EQ(Ledger().Burials.size(), 1u);
  ASSERT_FALSE(CheckedAudit().empty());
  EXPECT_EQ(CheckedAudit().back().Action, "discarded");
}

// The state after a commit whose manifest was not yet removed: ledger and manifest agree, so
// recovery adds no burial, logs the event once and takes the manifest away.
TEST_F(RecoveryTest, RecordedBurialIsConfirmedOnceAndItsManifestRemoved) {
  Laid laid = lay(workPath("a.txt"), 9);
  Seed([&](ledger::State& st) { st.Burials.push_back(laid.burial); });
  RecoveryResult r = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_FALSE(exists(laid.manifest));
  ASSERT_EQ(r.report.outcomes.size(), 1u);
  EXPECT_EQ(r.report.outcomes[0].Action, "buried");
  // "confirmed from" marks a burial the ledger already held, "recovered from" one that this run
  // recorded. The audit event has a wording of its own.
  EXPECT_EQ(r.report.outcomes[0].Detail, "confirmed from " + laid.manifest);
  auto events = CheckedAudit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "buried");
  EXPECT_EQ(events[0].ID, 9);
  EXPECT_EQ(events[0].Detail, "confirmed after an unconfirmed commit");
}

TEST_F(RecoveryTest, ConfirmationWhoseAuditEventFailedKeepsItsManifest) {
  Laid laid = lay(workPath("a.txt"), 9);
  Seed([&](ledger::State& st) { st.Burials.push_back(laid.burial); });
  // A folder in place of the audit log: the event cannot be written.
  const std::string log = svc.Store.PathOf(ledger::kAuditFile);
  stdfs::create_directories(Native(log));
  RecoveryResult r = recoverManifests(svc, {}, commit);
  stdfs::remove(Native(log));
  // The error holds audit failures and nothing else, so the confirmation stands and is still
  // reported as an outcome.
  EXPECT_TRUE(r.err && ledger::OnlyAuditErrors(r.err)) << Text(r.err);
  EXPECT_TRUE(exists(laid.manifest)) << "the next run writes the event";
  ASSERT_EQ(r.report.outcomes.size(), 1u);
  EXPECT_EQ(r.report.outcomes[0].Action, "buried");

  // The manifest that was kept is what makes this run take up the grave again. The total of one
  // event shows that the first run wrote none and this one did not write it twice.
  RecoveryResult again = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(again.err) << Text(again.err);
  EXPECT_FALSE(exists(laid.manifest));
  EXPECT_EQ(Count(CheckedAudit(), "buried"), 1);
}

TEST_F(RecoveryTest, GraveHoldingAnotherObjectIsKeptBlockedAndNeverRecorded) {
  Laid laid = lay(workPath("a.txt"), 10);
  // Someone swapped the content: same name, another file.
  yeld::testing::ReplaceFileBytes(Native(laid.burial.Grave), "not the buried file");
  file("b.txt");
  Seed([&](ledger::State& st) {
    // This item is another file but has the grave's ID, so the warning covers it. Being a minute
    // overdue, it must also be pushed back, or it would stay due while blocked.
    ledger::Item item = Tracked(10, workPath("b.txt"));
    item.ExpiresAt = clock - std::chrono::minutes(1);  // due
    st.Items.push_back(item);
    st.NextID = 11;
  });

  RecoveryResult r = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_TRUE(exists(laid.manifest));
  EXPECT_TRUE(exists(laid.burial.Grave));
  EXPECT_TRUE(r.report.burials.empty());
  EXPECT_TRUE(r.report.blocked.count(10));
  // One text serves as the blocked error, the outcome's detail, the item's last error and the
  // audit detail, so all four are compared with it.
  const std::string warning =
      "#10: " + laid.burial.Grave + " is not the object that was buried: unsafe to recycle";
  EXPECT_EQ(r.report.blockedErrors[10], warning);
  ASSERT_FALSE(r.report.outcomes.empty());
  EXPECT_EQ(r.report.outcomes[0].Action, "blocked");
  EXPECT_EQ(r.report.outcomes[0].Path, laid.manifest);
  EXPECT_EQ(r.report.outcomes[0].Detail, warning);

  ledger::State state = Ledger();
  EXPECT_TRUE(state.Burials.empty());
  ASSERT_EQ(state.Items.size(), 1u);
  EXPECT_EQ(state.Items[0].Attempts, 1) << "the due item is pushed back";
  EXPECT_EQ(state.Items[0].LastError, warning);
  // The first failed attempt waits 60 seconds, counted from the time of the run and not from the
  // expiry that had passed.
  EXPECT_EQ(state.Items[0].NextAttempt, clock + std::chrono::seconds(60));
  auto events = CheckedAudit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "recovery warning");
  EXPECT_EQ(events[0].ID, 10);
  EXPECT_EQ(events[0].Path, laid.manifest);
  EXPECT_EQ(events[0].Detail, warning);
}

TEST_F(RecoveryTest, WarningOfARecordedGravePushesItsPurgeBackOnce) {
  Laid laid = lay(workPath("a.txt"), 12);
  ledger::Burial due = laid.burial;
  // Does two things: the purge is five minutes overdue, and the ledger's copy now differs from the
  // manifest in this one field, which is enough to count as a conflict.
  due.PurgeAt = clock - std::chrono::minutes(5);
  Seed([&](ledger::State& st) { st.Burials.push_back(due); });
  const std::string warning = "manifest conflicts with the recorded burial";

  RecoveryResult first = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(first.err) << Text(first.err);
  EXPECT_EQ(first.report.blockedErrors[12], warning);
  ledger::State state = Ledger();
  ASSERT_EQ(state.Burials.size(), 1u);
  EXPECT_EQ(state.Burials[0].PurgeAttempts, 1);
  EXPECT_EQ(state.Burials[0].NextPurgeAttempt, clock + std::chrono::seconds(60));
  EXPECT_EQ(state.Burials[0].LastPurgeError, warning);
  EXPECT_EQ(Count(CheckedAudit(), "recovery warning"), 1);

  // Before the next attempt the same warning is not written again.
  clock += std::chrono::seconds(30);
  // 30 of the 60 seconds have passed, so the purge is not due: no second event, and the attempt
  // count stays at 1.
  ASSERT_FALSE(recoverManifests(svc, {}, commit).err);
  EXPECT_EQ(Count(CheckedAudit(), "recovery warning"), 1);
  EXPECT_EQ(Ledger().Burials[0].PurgeAttempts, 1);

  // Once it is due again the purge goes back twice as far.
  clock += std::chrono::seconds(31);
  ASSERT_FALSE(recoverManifests(svc, {}, commit).err);
  EXPECT_EQ(Count(CheckedAudit(), "recovery warning"), 2);
  // The clock is now 61 seconds past the first attempt. The second wait is 60 doubled, counted
  // from this run.
  EXPECT_EQ(Ledger().Burials[0].NextPurgeAttempt, clock + std::chrono::seconds(120));
}

TEST_F(RecoveryTest, UnverifiableManifestBlocksEveryIDItCovers) {
  file("dir/inner.txt");
  file("elsewhere.txt");
  ledger::Item child = Tracked(21, workPath("dir/inner.txt"));
  ledger::Item holder = Tracked(22, workPath("elsewhere.txt"));
  Laid laid = lay(workPath("dir"), 20, /*move=*/false);
  burialManifest m = makeManifest(kManifestBurial, laid.burial);
  // Item 22 is named nowhere in the manifest. Child 23 carries the identity of elsewhere.txt,
  // which item 22 tracks, so 22 can be blocked only through the identity; 20 is the grave's own
  // ID, and 21 and 23 are listed as children.
  m.Children = {ledger::BuriedChild{0, 23, holder.Identity},
                ledger::BuriedChild{0, 21, child.Identity}};
  m.Contains = {21};
  m.Size = 1;  // invalid
  // Overwrites the manifest that `lay` wrote, so the grave keeps its place and only the content
  // turns invalid.
  ASSERT_FALSE(writeGraveManifest(laid.manifest, m));
  Seed([&](ledger::State& st) {
    st.Items = {child, holder};
    st.NextID = 30;
  });
  RecoveryResult r = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(r.err) << Text(r.err);
  // Blocking must work from a manifest that failed its checks: what it names is held back although
  // nothing in it is acted on.
  for (int64_t id : {20, 21, 22, 23}) EXPECT_TRUE(r.report.blocked.count(id)) << id;
  EXPECT_EQ(r.report.blockedErrors[22],
            "invalid manifest version, ID, identities, time or reason");
  EXPECT_TRUE(exists(laid.manifest));
}

TEST_F(RecoveryTest, PendingFolderGraveRecordsTheChildrenStillInside) {
  file("dir/stays.txt");
  file("dir/leaves.txt");
  file("dir/deleted.txt");
  // The items are read while the files still lie in dir. Once the folder has moved, these paths
  // would no longer lead to them.
  ledger::Item stays = Tracked(31, workPath("dir/stays.txt"));
  ledger::Item leaves = Tracked(32, workPath("dir/leaves.txt"));
  ledger::Item deleted = Tracked(33, workPath("dir/deleted.txt"));
  ledger::Item folder = Tracked(30, workPath("dir"));
  // Laid without moving, since the manifest has to name the children first. It is rewritten below
  // and the folder moved afterwards, so the manifest precedes the move as in a burial.
  Laid laid = lay(workPath("dir"), 30, /*move=*/false);
  laid.burial.Children = {ledger::BuriedChild{0, 31, stays.Identity},
                          ledger::BuriedChild{0, 32, leaves.Identity},
                          ledger::BuriedChild{0, 33, deleted.Identity}};
  laid.burial.Contains = {31, 32, 33};
  ASSERT_FALSE(writeGraveManifest(laid.manifest, makeManifest(kManifestBurial, laid.burial)));
  ASSERT_FALSE(svc.FS->MovePinned(workPath("dir"), *laid.burial.Identity, laid.burial.Grave));
  Seed([&](ledger::State& st) { st.Items = {folder, stays, leaves, deleted}; });
  // After the move and before the record, one child left the grave and one was deleted.
  stdfs::rename(Native(pathutil::Join({laid.burial.Grave, "leaves.txt"})),
                Native(workPath("left")));
  stdfs::remove(Native(pathutil::Join({laid.burial.Grave, "deleted.txt"})));

  RecoveryResult r = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.report.burials.size(), 1u)
      << (r.report.outcomes.empty() ? "" : r.report.outcomes[0].Detail);
  // The manifest listed 31, 32 and 33. The inventory of the grave finds only 31, since 32 was
  // renamed out and 33 deleted.
  EXPECT_EQ(r.report.burials[0].Contains, std::vector<int64_t>{31});
  ledger::State state = Ledger();
  ASSERT_EQ(state.Burials.size(), 1u);
  EXPECT_EQ(state.Burials[0].Contains, std::vector<int64_t>{31});
  // Items 32 and 33 leave the tracked list as well, although Contains no longer names them: being
  // children of the burial is what counts here.
  EXPECT_TRUE(state.Items.empty()) << "the folder and its children leave the tracked list";
  EXPECT_FALSE(exists(laid.manifest));
}

TEST_F(RecoveryTest, FolderGraveWaitsWhileATrackedObjectLacksAnIdentity) {
  file("dir/inner.txt");
  ledger::Item folder = Tracked(40, workPath("dir"));
  Laid laid = lay(workPath("dir"), 40);
  file("loose.txt");
  ledger::Item loose = Tracked(42, workPath("loose.txt"));
  // Without an identity nobody can tell whether item 42 is an object inside the grave, so
  // recording the folder would be a guess. Its path outside the grave does not settle the
  // question.
  loose.Identity.reset();
  Seed([&](ledger::State& st) { st.Items = {folder, loose}; });

  RecoveryResult r = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(r.err) << Text(r.err);
  EXPECT_TRUE(r.report.burials.empty());
  EXPECT_EQ(r.report.blockedErrors[40],
            "cannot confirm grave #40 with unaccounted active item #42; retaining manifest");
  EXPECT_TRUE(exists(laid.manifest));
  EXPECT_TRUE(Ledger().Burials.empty());
}

TEST_F(RecoveryTest, RootThatCannotBeScannedBlocksWhatLiesOnIt) {
  OfflineFS offline(native());
  // Only the graveyard root fails to resolve; the work folder stays readable, so the item added
  // later can still be inspected.
  offline.offline = graveyard();
  svc.FS = &offline;
  const std::string warning = "scan " + graveyard() + ": the device is not ready";

  RecoveryResult nothing = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(nothing.err) << Text(nothing.err);
  // With nothing tracked there is no ID to block, so a single outcome with ID 0 and the root's
  // path carries the warning.
  ASSERT_EQ(nothing.report.outcomes.size(), 1u);
  EXPECT_EQ(nothing.report.outcomes[0].Action, "blocked");
  EXPECT_EQ(nothing.report.outcomes[0].Item.ID, 0);
  EXPECT_EQ(nothing.report.outcomes[0].Path, graveyard());
  EXPECT_EQ(nothing.report.blockedRoots[ledger::ProjectKey(graveyard())], warning);

  file("a.txt");
  Seed([&](ledger::State& st) { st.Items = {Tracked(50, workPath("a.txt"))}; });
  RecoveryResult r = recoverManifests(svc, {}, commit);
  ASSERT_FALSE(r.err) << Text(r.err);
  // Still one outcome: once an item on the root is blocked, it carries the warning and the entry
  // with ID 0 is not added.
  ASSERT_EQ(r.report.outcomes.size(), 1u);
  EXPECT_EQ(r.report.outcomes[0].Item.ID, 50);
  EXPECT_EQ(r.report.outcomes[0].Path, workPath("a.txt"));
  EXPECT_EQ(r.report.blockedErrors[50], warning);
}

TEST_F(RecoveryTest, ALockThatCannotBeHadEndsTheRunUntouched) {
  Laid laid = lay(workPath("a.txt"), 60, /*move=*/false);
  // Taken apart from the run, so recovery finds graveyard.lock occupied. The deadline 100
  // milliseconds ahead keeps it from waiting for a lock that this same test releases only
  // afterwards.
  auto held = ledger::LockFile(svc.Store.PathOf(ledger::kGraveyardLock), true);
  ASSERT_TRUE(held);
  Service limited = svc;
  limited.Store = svc.Store.WithDeadline(clock + std::chrono::milliseconds(100));
  RecoveryResult r = recoverManifests(limited, {}, commit);
  (*held)();
  EXPECT_TRUE(r.err);
  // A caller may carry on after pure audit failures, so a lock that was not obtained must not look
  // like one.
  EXPECT_FALSE(ledger::OnlyAuditErrors(r.err));
  EXPECT_TRUE(exists(laid.manifest));
  EXPECT_TRUE(r.report.outcomes.empty());
}

// A long ledger's files are looked up in the grave's inventory in parts: the item answered is
// the first unaccounted one in the items' own order, wherever the parts divide them.
TEST(ReconcileChildren, ALongLedgerIsJudgedInItsOrderWhereverItsPartsDivideIt) {
  constexpr int kItems = 7000;
  constexpr std::uint64_t kSerial = 4;
  const auto fileID = [](int i) { return fmt::format("{:032x}", 0x5000 + i); };
  // All identities share volume and serial, so objects differ by file ID alone: index 3 gives
  // 0x5003 as 32 hex digits.
  const auto identity = [&](int i) { return fs::Identity{"/", kSerial, fileID(i)}; };
  struct Case {
    const char* name;
    std::vector<int> unaccounted;  // inside the grave, and no child of it
    std::vector<int> blind;        // no identity, and no child of it
    // An index like those in the two lists above; the message names the item's ID, which is 100
    // higher.
    int answered;                  // the item named, or -1
  };
  const std::vector<Case> cases = {
      {"all accounted", {}, {}, -1},
      {"the first in a middle part", {6500, 2100, 4200}, {}, 2100},
      {"one at a part's first item", {4096}, {}, 4096},
      {"a blind one before an inventoried one", {6000}, {5000}, 5000},
      {"an inventoried one before a blind one", {3000}, {6999}, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger::State st;
    Inventory inventory;
    for (int i : c.unaccounted) inventory.insert(fileID(i));
    for (int i = 0; i < kItems; ++i) {
      ledger::Item item;
      item.ID = 100 + i;
      item.Path = fmt::format("/elsewhere/f{}", i);
      if (std::find(c.blind.begin(), c.blind.end(), i) == c.blind.end()) item.Identity = identity(i);
      st.Items.push_back(item);
    }
    ledger::Burial burial;
    burial.ID = 1;
    burial.IsDir = true;
    // Index -1 gives file ID 0x4fff, just below the items' range, so the folder never matches one
    // of them.
    burial.Identity = identity(-1);
    // Two children of the grave, one in the first part and one in the last, both inside it.
    for (int i : {3, 6998}) {
      // In the inventory and also listed as children, these two are accounted for and must not
      // trigger the error. Their IDs are 103 and 7098, which Contains has to hold in that order.
      burial.Children.push_back(ledger::BuriedChild{0, 100 + i, identity(i)});
      inventory.insert(fileID(i));
    }
    Error err = internal::reconcileChildren(st, burial, &inventory);
    if (c.answered < 0) {
      ASSERT_FALSE(err) << Text(err);
      EXPECT_EQ(std::vector<int64_t>(burial.Contains.begin(), burial.Contains.end()),
                (std::vector<int64_t>{103, 7098}));
      continue;
    }
    EXPECT_EQ(Text(err), fmt::format("cannot confirm grave #1 with unaccounted active item #{}; "
                                     "retaining manifest",
                                     100 + c.answered));
  }
}

}  // namespace
}  // namespace yeld::lifecycle
