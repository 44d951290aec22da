#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

class RegisterTest : public WatchFixture {
 protected:
  std::optional<ledger::Item> ItemAt(const std::string& path) {
    for (const auto& item : Read().Items) {
      if (item.Path == path) return item;
    }
    return std::nullopt;
  }
};

TEST_F(RegisterTest, ChildrenOfAnApprovedPolicyBecomeWatchItems) {
  ledger::WatchPolicy p = Approved("1s");
  std::string file = File("dl/report.pdf");
  std::string folder = Dir("dl/album");
  ASSERT_FALSE(RegisterWatchChild(s_, p, file));
  ASSERT_FALSE(RegisterWatchChild(s_, p, folder));
  for (const auto& path : {file, folder}) {
    auto item = ItemAt(path);
    ASSERT_TRUE(item) << path;
    EXPECT_EQ(item->Source, "watch");
    EXPECT_EQ(item->WatchID, p.ID);
    EXPECT_EQ(item->Rev, 1);
    EXPECT_EQ(item->CreatedAt, clock_);
    EXPECT_EQ(item->ExpiresAt, clock_ + std::chrono::seconds(1));
  }
  auto added = AuditOf("added");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].Detail, "folder policy 1s from first-seen");
  EXPECT_EQ(added[0].Path, file);
}

TEST_F(RegisterTest, MetadataShortcutsAndGitAreRefusedDownloadsPassedOver) {
  ledger::WatchPolicy p = Approved();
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
  for (const auto& c : cases) {
    std::string path = c.dir ? Dir("dl/" + c.name) : File("dl/" + c.name);
    Error err = RegisterWatchChild(s_, p, path);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << Text(err);
    } else {
      EXPECT_EQ(Reason(err), c.want) << c.name;
    }
  }
  EXPECT_TRUE(Read().Items.empty());
  EXPECT_TRUE(AuditOf("added").empty());
}

TEST_F(RegisterTest, ShortcutsAreProtectedOnlyOnTheDesktop) {
  std::string desktop = Dir("Desktop");
  s_.Guard.DesktopDirs = {desktop};
  auto [d, err] = SetWatchApproved(s_, desktop, "7d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(Reason(RegisterWatchChild(s_, d, File("Desktop/app.lnk"))),
            "desktop shortcut is protected by default");
  ledger::WatchPolicy dl = Approved();
  EXPECT_FALSE(RegisterWatchChild(s_, dl, File("dl/app.lnk")));
}

TEST_F(RegisterTest, OnlyAPolicyInForceUnderTheRevisionReadRegisters) {
  std::string file = File("dl/a.txt");
  ledger::WatchPolicy pending = Set();
  EXPECT_EQ(Reason(RegisterWatchChild(s_, pending, file)), "folder policy changed or awaits approval");
  ledger::WatchPolicy approved = Approved();
  // The consent word alone is not enough: an approval of an older revision does not hold.
  ASSERT_FALSE(s_.Store.UpdateHot([&](ledger::State& st) {
    st.Watches[0].ApprovedRev = st.Watches[0].Rev - 1;
    return Error();
  }));
  EXPECT_EQ(Reason(RegisterWatchChild(s_, Stored(approved.ID), file)),
            "folder policy changed or awaits approval");
  ledger::WatchPolicy again = Approved();
  ledger::WatchPolicy stale = again;
  stale.Rev--;
  EXPECT_EQ(Reason(RegisterWatchChild(s_, stale, file)), "folder policy changed or awaits approval");
  EXPECT_TRUE(Read().Items.empty());
}

TEST_F(RegisterTest, UnchangedChildWritesOnceAndAChangeRefreshes) {
  ledger::WatchPolicy p = Approved("30d", "modified");
  std::string file = File("dl/a.txt", "one");
  ASSERT_FALSE(RegisterWatchChild(s_, p, file));
  Time written = s_.Store.ModTime();
  clock_ += std::chrono::minutes(1);
  ASSERT_FALSE(RegisterWatchChild(s_, p, file));
  EXPECT_EQ(s_.Store.ModTime(), written);
  EXPECT_EQ(ItemAt(file)->Rev, 1);
  File("dl/a.txt", "one and two");
  ASSERT_FALSE(RegisterWatchChild(s_, p, file));
  auto item = ItemAt(file);
  EXPECT_EQ(item->Rev, 2);
  EXPECT_EQ(item->Watch->StableSince, clock_);
}

TEST_F(RegisterTest, OtherRegistrationsExemptionsAndFiltersAreRespected) {
  ledger::WatchPolicy p = Approved();
  std::string manual = File("dl/manual.txt");
  Track(manual, std::chrono::hours(1));
  EXPECT_FALSE(RegisterWatchChild(s_, p, manual));
  EXPECT_EQ(ItemAt(manual)->Source, "cli");

  std::string spared = File("dl/spared.txt");
  ASSERT_FALSE(s_.Store.UpdateHot([&](ledger::State& st) {
    auto id = s_.FS->Identify(spared);
    spareWatch(st, p.ID, &*id, spared, "rejected", clock_);
    return Error();
  }));
  EXPECT_FALSE(RegisterWatchChild(s_, p, spared));
  EXPECT_FALSE(ItemAt(spared));

  // A tracked child the filters now refuse is dropped with an event.
  std::string log = File("dl/run.log");
  ASSERT_FALSE(RegisterWatchChild(s_, p, log));
  ASSERT_TRUE(ItemAt(log));
  ledger::WatchFilterPatch patch;
  patch.IgnoreExts = std::vector<std::string>{".log"};
  auto [tight, err] = SetWatchWithFilterPatch(s_, folder_, "30d", "first-seen", patch);
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(Reason(RegisterWatchChild(s_, tight, log)),
            "extension .log is protected by folder policy ignore-ext");
  EXPECT_FALSE(ItemAt(log));
  auto canceled = AuditOf("canceled");
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0].Detail,
            "folder policy filter: extension .log is protected by folder policy ignore-ext");
}

TEST_F(RegisterTest, ChildMustStayTopLevelAndNotHoldAWatchedFolder) {
  ledger::WatchPolicy p = Approved();
  std::string nested = Dir("dl/box/inner");
  auto [inner, err] = SetWatchApproved(s_, nested, "1d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(Reason(RegisterWatchChild(s_, Stored(p.ID), P("dl/box"))),
            "it is or contains a watched folder");
  EXPECT_EQ(Reason(RegisterWatchChild(s_, Stored(p.ID), File("dl/box/deep.txt"))),
            "not a top-level child of the watched folder");
}

TEST_F(RegisterTest, AChildHoldingATrackedObjectConflictsWithIt) {
  ledger::WatchPolicy p = Approved();
  ledger::Item inner = Track(File("dl/box/inner.txt"), std::chrono::hours(1));
  std::vector<Error> results =
      RegisterWatchChildren(s_, p, {P("dl/box"), File("dl/free.txt")});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(Reason(results[0]),
            "conflicts with #" + std::to_string(inner.ID) + ", which already has a lifespan");
  EXPECT_FALSE(results[1]) << Text(results[1]);
  EXPECT_FALSE(ItemAt(P("dl/box")));
  EXPECT_TRUE(ItemAt(P("dl/free.txt")));
}

TEST_F(RegisterTest, GitOwnershipMustMatchThePolicy) {
  ledger::WatchPolicy p = Approved();
  s_.Owner = [&](const std::string&) { return OwnerAnswer{work_, false, Error()}; };
  EXPECT_EQ(Reason(RegisterWatchChild(s_, p, File("dl/a.txt"))),
            "the folder's Git ownership changed; set its policy again");
  s_.Owner = nullptr;
  EXPECT_EQ(Text(RegisterWatchChild(s_, p, File("dl/b.txt"))),
            "folder policies require Git ownership checks");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
