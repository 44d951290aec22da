/*
 * Exercises RegisterWatchChild and RegisterWatchChildren through the fixture's service. A test
 * obtains a policy, creates files or folders on disk, registers them and then reads back the
 * ledger's items and audit events. Three outcomes are told apart: an item is stored, an error with
 * a reason comes back, or the call succeeds and stores nothing. A policy held by a test is a copy,
 * so after the stored one has changed it must be read again before it can stand for the current
 * revision.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

class RegisterTest : public WatchFixture {
 protected:
  // Compares the path by exact spelling and returns a copy, so an item taken before a later
  // registration does not show what that registration changed. An empty result means no item has
  // this path.
  std::optional<ledger::Item> ItemAt(const std::string& path) {
    for (const auto& item : state().Items) {
      if (item.Path == path) return item;
    }
    return std::nullopt;
  }
};

TEST_F(RegisterTest, ChildrenOfAnApprovedPolicyBecomeWatchItems) {
  ledger::WatchPolicy p = approvePolicy("1s");
  std::string f = file("dl/report.pdf");
  std::string folder = dir("dl/album");
  // An Error converts to true when it carries a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(RegisterWatchChild(svc, p, f));
  ASSERT_FALSE(RegisterWatchChild(svc, p, folder));
  for (const auto& path : {f, folder}) {
    auto item = ItemAt(path);
    ASSERT_TRUE(item) << path;
    EXPECT_EQ(item->Source, "watch");
    EXPECT_EQ(item->WatchID, p.ID);
    EXPECT_EQ(item->Rev, 1);
    EXPECT_EQ(item->CreatedAt, clock);
    // The age basis is first-seen, so the lifespan of 1s is counted from CreatedAt, which is the
    // fixture's clock. The file's own modification time plays no part.
    EXPECT_EQ(item->ExpiresAt, clock + std::chrono::seconds(1));
  }
  auto added = events("added");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].Detail, "folder policy 1s from first-seen");
  EXPECT_EQ(added[0].Path, f);
}

TEST_F(RegisterTest, MetadataShortcutsAndGitAreRefusedDownloadsPassedOver) {
  ledger::WatchPolicy p = approvePolicy();
  struct Case {
    std::string name;
    bool dir;
    std::string want;  // empty: success without an item
  } cases[] = {
      {"Thumbs.db", false, "system metadata is never registered automatically"},
      {".DS_Store", false, "system metadata is never registered automatically"},
      {"desktop.ini", false, "Explorer label infrastructure is never registered automatically"},
      {".git", true, "Git metadata is never registered automatically"},
      {"setup.exe.part", false, ""},
      {"movie.CRDOWNLOAD", false, ""},
  };
  // Metadata must fail with its reason, while an unfinished download must succeed without an item.
  // The upper-case .CRDOWNLOAD shows that the suffix is matched without regard to case.
  for (const auto& c : cases) {
    std::string path = c.dir ? dir("dl/" + c.name) : file("dl/" + c.name);
    Error err = RegisterWatchChild(svc, p, path);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << Text(err);
    } else {
      EXPECT_EQ(reasonOf(err), c.want) << c.name;
    }
  }
  // Checked once after the loop, because none of the six names, refused or passed over, may leave
  // an item or an "added" event.
  EXPECT_TRUE(state().Items.empty());
  EXPECT_TRUE(events("added").empty());
}

TEST_F(RegisterTest, ShortcutsAreProtectedOnlyOnTheDesktop) {
  std::string desktop = dir("Desktop");
  // The refusal of app.lnk hangs on the folder being listed as a desktop. The same file name under
  // dl, which is not listed, registers below.
  svc.Guard.DesktopDirs = {desktop};
  auto [d, err] = SetWatchApproved(svc, desktop, "7d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(reasonOf(RegisterWatchChild(svc, d, file("Desktop/app.lnk"))),
            "desktop shortcut is protected by default");
  ledger::WatchPolicy dl = approvePolicy();
  EXPECT_FALSE(RegisterWatchChild(svc, dl, file("dl/app.lnk")));
}

TEST_F(RegisterTest, OnlyAPolicyInForceUnderTheRevisionReadRegisters) {
  std::string f = file("dl/a.txt");
  ledger::WatchPolicy pending = setPolicy();
  EXPECT_EQ(reasonOf(RegisterWatchChild(svc, pending, f)),
            "folder policy changed or awaits approval");
  ledger::WatchPolicy approved = approvePolicy();
  // The consent word alone is not enough: an approval of an older revision does not hold.
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    // Consent stays "approved", but ApprovedRev no longer equals Rev, and WatchApproved requires
    // both.
    st.Watches[0].ApprovedRev = st.Watches[0].Rev - 1;
    return Error();
  }));
  // The policy is read back from the store so that its Rev is current; the outdated approval is
  // then the one thing left to refuse.
  EXPECT_EQ(reasonOf(RegisterWatchChild(svc, storedPolicy(approved.ID), f)),
            "folder policy changed or awaits approval");
  // Approved afresh, so that the lowered Rev in the caller's copy is the sole cause of the last
  // refusal.
  ledger::WatchPolicy again = approvePolicy();
  ledger::WatchPolicy stale = again;
  stale.Rev--;
  EXPECT_EQ(reasonOf(RegisterWatchChild(svc, stale, f)),
            "folder policy changed or awaits approval");
  EXPECT_TRUE(state().Items.empty());
}

TEST_F(RegisterTest, UnchangedChildWritesOnceAndAChangeRefreshes) {
  ledger::WatchPolicy p = approvePolicy("30d", "modified");
  std::string f = file("dl/a.txt", "one");
  ASSERT_FALSE(RegisterWatchChild(svc, p, f));
  Time written = svc.Store.ModTime();
  // The clock moves on so that a call which rewrote the timing each time would be noticed. With
  // the file unchanged, neither the store's modification time nor Rev may move.
  clock += std::chrono::minutes(1);
  ASSERT_FALSE(RegisterWatchChild(svc, p, f));
  EXPECT_EQ(svc.Store.ModTime(), written);
  EXPECT_EQ(ItemAt(f)->Rev, 1);
  // The content grows from 3 to 11 bytes, so the snapshot differs by size even if the file system
  // gives both writes the same time. Rev goes from 1 to 2 and the quiet time starts again at the
  // moved clock.
  file("dl/a.txt", "one and two");
  ASSERT_FALSE(RegisterWatchChild(svc, p, f));
  auto item = ItemAt(f);
  EXPECT_EQ(item->Rev, 2);
  EXPECT_EQ(item->Watch->StableSince, clock);
}

TEST_F(RegisterTest, OtherRegistrationsExemptionsAndFiltersAreRespected) {
  ledger::WatchPolicy p = approvePolicy();
  std::string manual = file("dl/manual.txt");
  trackFor(manual, std::chrono::hours(1));
  // A path that already has an item from another source is left as it is: the call succeeds and
  // Source stays "cli" instead of becoming "watch".
  EXPECT_FALSE(RegisterWatchChild(svc, p, manual));
  EXPECT_EQ(ItemAt(manual)->Source, "cli");

  std::string spared = file("dl/spared.txt");
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    // The exemption is written with the file's identity as well as its path, so the file has to
    // exist before it is spared.
    auto id = svc.FS->Identify(spared);
    spareWatch(st, p.ID, &*id, spared, "rejected", clock);
    return Error();
  }));
  EXPECT_FALSE(RegisterWatchChild(svc, p, spared));
  EXPECT_FALSE(ItemAt(spared));

  // A tracked child the filters now refuse is dropped with an event.
  std::string log = file("dl/run.log");
  ASSERT_FALSE(RegisterWatchChild(svc, p, log));
  ASSERT_TRUE(ItemAt(log));
  ledger::WatchFilterPatch patch;
  patch.IgnoreExts = std::vector<std::string>{".log"};
  // Ignoring one more extension only tightens the filters, so the approved policy stays in force
  // at its next revision. Otherwise the call below would fail for want of approval and not because
  // of the filter.
  auto [tight, err] = SetWatchWithFilterPatch(svc, watched, "30d", "first-seen", patch);
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(reasonOf(RegisterWatchChild(svc, tight, log)),
            "extension .log is protected by folder policy ignore-ext");
  EXPECT_FALSE(ItemAt(log));
  auto canceled = events("canceled");
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0].Detail,
            "folder policy filter: extension .log is protected by folder policy ignore-ext");
}

TEST_F(RegisterTest, ChildMustStayTopLevelAndNotHoldAWatchedFolder) {
  ledger::WatchPolicy p = approvePolicy();
  std::string nested = dir("dl/box/inner");
  auto [inner, err] = SetWatchApproved(svc, nested, "1d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  // dl/box is itself a top-level child, but the folder inside it has a policy of its own, so
  // registering the box would put two policies over one tree.
  EXPECT_EQ(reasonOf(RegisterWatchChild(svc, storedPolicy(p.ID), workPath("dl/box"))),
            "it is or contains a watched folder");
  EXPECT_EQ(reasonOf(RegisterWatchChild(svc, storedPolicy(p.ID), file("dl/box/deep.txt"))),
            "not a top-level child of the watched folder");
}

TEST_F(RegisterTest, AChildHoldingATrackedObjectConflictsWithIt) {
  ledger::WatchPolicy p = approvePolicy();
  // The tracked file lies one level below the child to be registered. An item for dl/box would
  // cover it and give it a second lifespan.
  ledger::Item inner = trackFor(file("dl/box/inner.txt"), std::chrono::hours(1));
  std::vector<Error> results =
      RegisterWatchChildren(svc, p, {workPath("dl/box"), file("dl/free.txt")});
  ASSERT_EQ(results.size(), 2u);
  // Results stand in the order of the paths given, and the failure of the first does not keep the
  // second from being registered.
  EXPECT_EQ(reasonOf(results[0]),
            "conflicts with #" + std::to_string(inner.ID) + ", which already has a lifespan");
  EXPECT_FALSE(results[1]) << Text(results[1]);
  EXPECT_FALSE(ItemAt(workPath("dl/box")));
  EXPECT_TRUE(ItemAt(workPath("dl/free.txt")));
}

TEST_F(RegisterTest, GitOwnershipMustMatchThePolicy) {
  ledger::WatchPolicy p = approvePolicy();
  // The answer now names the work folder as the Git root, which differs from what the policy
  // recorded when it was set.
  svc.Owner = [&](const std::string&) { return OwnerAnswer{work, false, Error()}; };
  EXPECT_EQ(reasonOf(RegisterWatchChild(svc, p, file("dl/a.txt"))),
            "the folder's Git ownership changed; set its policy again");
  // Without an Owner function registration fails, whereas prepareWatchPolicy accepts its absence
  // and leaves Project unset.
  svc.Owner = nullptr;
  EXPECT_EQ(Text(RegisterWatchChild(svc, p, file("dl/b.txt"))),
            "folder policies require Git ownership checks");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
