/*
 * Checks what a snapshot of a file or folder depends on and how an item's timing follows from it.
 * The tree tests build folders on disk and compare digests, or the error that ended the walk; one
 * of them puts a wrapper over the file system to alter what is observed. The timing test needs no
 * files: it feeds handmade snapshots to updateWatchTiming one after another, and each step builds
 * on the item left by the one before.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

class ObserveTest : public WatchFixture {
 protected:
  // Observes without a hold and without download checks, so nothing has to be released afterwards.
  // Passing the wrong `dir` provokes the kind mismatch.
  Result<observed> Tree(const std::string& path, bool dir = true) {
    auto id = svc.FS->Identify(path);
    EXPECT_TRUE(id) << Text(id);
    return observeObjectTree(svc, path, id ? *id : fs::Identity{}, dir, false, false);
  }
  std::string HashOf(const std::string& path) {
    auto o = Tree(path);
    EXPECT_TRUE(o) << Text(o);
    return o ? o->snapshot.Tree : "";
  }
};

TEST_F(ObserveTest, TreeHashFollowsNamesSizesAndTimesNotReads) {
  std::string folder = dir("dl/pkg");
  std::string f = file("dl/pkg/a.txt", "one");
  std::string h0 = HashOf(folder);
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(h0.size(), 64u);
  (void)yeld::testing::ReadFileBytes(Native(f));
  EXPECT_EQ(HashOf(folder), h0);
  // The size goes from 3 to 6 bytes, which changes the digest even on a file system with coarse
  // times.
  file("dl/pkg/a.txt", "onetwo");
  std::string h1 = HashOf(folder);
  EXPECT_NE(h1, h0);
  // A rename leaves the file's size and content alone; the relative name in the hashed line
  // changes from a.txt to b.txt.
  std::filesystem::rename(Native(f), Native(workPath("dl/pkg/b.txt")));
  EXPECT_NE(HashOf(folder), h1);
}

// Reports every observed object's volume under another spelling, as a grave path and the
// original path of one folder may spell it.
class RespellingFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  Result<fs::Observation> ObserveWatch(const std::string& path, bool hold) override {
    auto o = target().ObserveWatch(path, hold);
    // Only the volume's spelling is replaced; serial number and file ID stay, and those are what
    // the digest and sameObject use.
    if (o) o->Snapshot.Identity.Volume = "\\\\?\\other-spelling\\";
    return o;
  }
};

TEST_F(ObserveTest, SameFolderHashesAlikeUnderAnotherVolumeSpelling) {
  std::string folder = dir("dl/pkg");
  file("dl/pkg/a.txt");
  file("dl/pkg/b.txt");
  auto id = svc.FS->Identify(folder);
  // The identity is taken before the wrapper is put in place and serves both calls, so the second
  // also shows that the expected identity matches under the other spelling.
  auto plain = observeObjectTree(svc, folder, *id, true, false, false);
  wrap<RespellingFS>();
  auto respelled = observeObjectTree(svc, folder, *id, true, false, false);
  ASSERT_TRUE(plain && respelled) << Text(plain) << Text(respelled);
  EXPECT_EQ(plain->snapshot.Tree, respelled->snapshot.Tree);
  EXPECT_TRUE(sameWatchSnapshot(plain->snapshot, respelled->snapshot));
}

TEST_F(ObserveTest, WalkIsBoundedAt4096Objects) {
  std::string folder = dir("dl/many");
  // 4095 files and the folder itself make 4096 objects, exactly the bound. The one file added
  // afterwards makes 4097 and must fail.
  for (int i = 0; i < 4095; ++i) file("dl/many/f" + std::to_string(i), "");
  EXPECT_TRUE(Tree(folder)) << Text(Tree(folder));
  file("dl/many/last", "");
  EXPECT_EQ(Text(Tree(folder)), "folder stability observation exceeds 4096 objects; retry or spare it");
}

TEST_F(ObserveTest, IdentityAndKindMustBeTheExpectedOnes) {
  std::string folder = dir("dl/pkg");
  std::string path = file("dl/f.txt");
  // The first two calls give the right identity with the wrong kind; the last gives the right kind
  // with another object's identity. They share one error text.
  EXPECT_EQ(Text(Tree(folder, false)), "watch observation identity changed");
  EXPECT_EQ(Text(Tree(path, true)), "watch observation identity changed");
  auto other = svc.FS->Identify(folder);
  EXPECT_EQ(Text(observeObjectTree(svc, path, *other, false, false, false)),
            "watch observation identity changed");
}

TEST_F(ObserveTest, DownloadsInsideATreeStopTheWalk) {
  std::string folder = dir("dl/pkg");
  file("dl/pkg/movie.mkv.part");
  auto id = svc.FS->Identify(folder);
  // The last argument turns the download checks on. The message names the full path of the entry
  // found, not the folder being observed.
  EXPECT_EQ(Text(observeObjectTree(svc, folder, *id, true, false, true)),
            "download temporary name is still present: " + workPath("dl/pkg/movie.mkv.part"));
}

TEST_F(ObserveTest, TimingFollowsTheAgeBasisAndNeverMovesEarlier) {
  ledger::WatchPolicy p;
  p.Lifespan = "30d";
  p.Age = "modified";
  fs::WatchSnapshot snap;
  snap.Identity.FileID = "01";
  // Modified 40 days ago with a lifespan of 30 days gives an expiry 10 days in the past, which is
  // accepted as it is.
  snap.Modified = clock - std::chrono::hours(24 * 40);
  ledger::Item item;
  item.CreatedAt = clock;
  ASSERT_FALSE(updateWatchTiming(item, clock, p, snap));
  EXPECT_EQ(item.ExpiresAt, clock - std::chrono::hours(24 * 10));
  EXPECT_EQ(item.Rev, 1);

  // Re-timed with the same snapshot: nothing changes, not even the retry state.
  item.Attempts = 3;
  item.LastError = "busy";
  ASSERT_FALSE(updateWatchTiming(item, clock + std::chrono::minutes(5), p, snap));
  EXPECT_EQ(item.Rev, 1);
  EXPECT_EQ(item.Attempts, 3);
  EXPECT_EQ(item.Watch->StableSince, clock);

  // A later write moves the expiry later and restarts the quiet time.
  fs::WatchSnapshot written = snap;
  written.Modified = clock;
  ASSERT_FALSE(updateWatchTiming(item, clock + std::chrono::minutes(6), p, written));
  EXPECT_EQ(item.ExpiresAt, clock + std::chrono::hours(24 * 30));
  EXPECT_EQ(item.Watch->StableSince, clock + std::chrono::minutes(6));
  EXPECT_EQ(item.Rev, 2);
  EXPECT_EQ(item.Attempts, 0);
  // An earlier-dated modification never moves it back.
  ASSERT_FALSE(updateWatchTiming(item, clock + std::chrono::minutes(7), p, snap));
  // The candidate is again 10 days before the clock, lower than the stored Automatic, so the
  // expiry stays 30 days ahead.
  EXPECT_EQ(item.ExpiresAt, clock + std::chrono::hours(24 * 30));

  // A new item is needed because an item that has a timing keeps its own age basis. The snapshot's
  // date of 40 days ago no longer counts; the expiry runs from CreatedAt.
  ledger::Item first;
  first.CreatedAt = clock;
  p.Age = "first-seen";
  ASSERT_FALSE(updateWatchTiming(first, clock, p, snap));
  EXPECT_EQ(first.ExpiresAt, clock + std::chrono::hours(24 * 30));
  ledger::Item odd;
  p.Age = "created";
  EXPECT_EQ(Text(updateWatchTiming(odd, clock, p, snap)), "unknown watch age basis");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
