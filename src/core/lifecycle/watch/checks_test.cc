/*
 * Checks the verdicts of the folder policy checks, mostly down to the exact message. The download
 * name and sidecar rules run on literal paths, while the ChecksTest cases create real files in the
 * fixture's watched folder, since identities decide there. Policy states are varied on copies of
 * the ledger state, so one case does not affect the next. Cases that need a replaced object to
 * have a new identity are skipped where the system hands out the old one again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

// The near misses matter as much as the hits: x.cfg passes because only .td.cfg is listed, and
// DwnlDatax because a folder name must match as a whole.
TEST(WatchDownload, SuffixesAndDownloadFolders) {
  struct Case {
    const char* path;
    bool download;
  } cases[] = {
      {"/d/report.PDF.CRDOWNLOAD", true}, {"/d/setup.exe.part", true},
      {"/d/notes.td.cfg", true},          {"/d/Video.MP4.aria2", true},
      {"/d/archive.tar", false},          {"/d/x.cfg", false},
      {"/d/DwnlData", true},              {"/d/dwnldata/a/b.txt", true},
      {"/d/DwnlDatax/b.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(watchDownload(c.path), c.download) << c.path;
}

TEST(WatchSidecar, MatchesTheNameWithAria2InAnyCase) {
  const std::string video = pathutil::Join({"/d", "video.mp4"});
  EXPECT_EQ(Text(watchSidecar(video, {"a", "Video.MP4.aria2"})),
            "download resume sidecar is still present: " + pathutil::Join({"/d", "Video.MP4.aria2"}));
  EXPECT_FALSE(watchSidecar(video, {"video.mp4", "video.aria2"}));
}

class ChecksTest : public WatchFixture {};

TEST_F(ChecksTest, DownloadSkipsListTemporariesAndSidecarsWithAQuotedCommand) {
  file("dl/video.mp4");
  file("dl/Video.MP4.aria2");
  file("dl/setup.exe.part");
  file("dl/$(touch pwned).txt");
  auto skips = WatchDownloadSkips(svc, watched);
  ASSERT_TRUE(skips) << Text(skips);
  // Four files give three skips, as the name with $( ) fits no download rule. The indexes below
  // rely on the listing order, in which the capital V comes before s and v.
  ASSERT_EQ(skips->size(), 3u);
  EXPECT_EQ((*skips)[0].Path, workPath("dl/Video.MP4.aria2"));
  EXPECT_EQ((*skips)[1].Path, workPath("dl/setup.exe.part"));
  EXPECT_EQ((*skips)[1].Reason,
            "因为像下载临时文件而跳过：download temporary name is still present: " +
                workPath("dl/setup.exe.part"));
  EXPECT_EQ((*skips)[1].Manage,
            "yeld add " + shownShellQuote(workPath("dl/setup.exe.part")) + " <lifespan>");
  EXPECT_EQ((*skips)[2].Path, workPath("dl/video.mp4"));
  EXPECT_EQ((*skips)[2].Reason,
            "因为像下载临时文件而跳过：download resume sidecar is still present: " +
                workPath("dl/Video.MP4.aria2"));
}

TEST_F(ChecksTest, WatchedFoldersAreRefusedWhereverTheyAre) {
  approvePolicy();
  ledger::State st = state();
  // Passes a null identity when the path cannot be identified, which leaves checkWatchedFolders
  // with the path comparisons.
  auto check = [&](const std::string& path) {
    auto id = svc.FS->Identify(path);
    return checkWatchedFolders(svc, st, path, id ? &*id : nullptr, true);
  };
  EXPECT_EQ(reasonOf(check(watched)), "it is or contains a watched folder");
  EXPECT_EQ(reasonOf(check(work)), "it is or contains a watched folder");
  EXPECT_FALSE(check(dir("elsewhere")));
  // Moved into another folder: found by its identity where the system can find it so.
  std::filesystem::rename(Native(watched), Native(workPath("elsewhere/dl")));
  wrap<LocatingFS>(work);
  EXPECT_EQ(reasonOf(check(workPath("elsewhere"))), "it is or contains a watched folder");
  // With the folder gone there is nothing left to locate, so the policy is passed over and its
  // former parent is free again.
  std::filesystem::remove_all(Native(workPath("elsewhere/dl")));
  EXPECT_FALSE(check(workPath("elsewhere")));
}

TEST_F(ChecksTest, ScopeOfAWatchItemBeforeItsAutomaticBurial) {
  ledger::WatchPolicy p = approvePolicy();
  std::string f = file("dl/a.bin");
  ledger::Item item;
  item.ID = 50;
  item.Source = "watch";
  item.WatchID = p.ID;
  item.Path = f;
  item.Identity = *svc.FS->Identify(f);
  // The expired reason is what makes watchMove true here; with another reason and no approved
  // watch, checkWatchScope would return before testing anything.
  auto scope = [&](const ledger::State& st, const ledger::Item& it) {
    return checkWatchScope(svc, st, it.Path, kReasonExpired, it);
  };
  ledger::State st = state();
  EXPECT_FALSE(scope(st, item)) << Text(scope(st, item));

  ledger::State pending = st;
  pending.Watches[0].Consent = "pending";
  EXPECT_EQ(Text(scope(pending, item)), "folder policy awaits approval; existing lifespan paused");
  // A paused item must not look refused, or a caller could drop it instead of waiting for
  // approval.
  EXPECT_EQ(As<guard::RefusedError>(scope(pending, item)), nullptr);
  // "approved" under a revision nobody approved is not in force either.
  ledger::State stale = st;
  // Consent still reads "approved", but the revision has moved past the approved one.
  stale.Watches[0].Rev++;
  EXPECT_EQ(Text(scope(stale, item)), "folder policy awaits approval; existing lifespan paused");
  ledger::State declined = st;
  declined.Watches[0].Consent = "declined";
  EXPECT_EQ(reasonOf(scope(declined, item)), "folder policy is no longer active");
  ledger::State removed = st;
  removed.Watches.clear();
  EXPECT_EQ(reasonOf(scope(removed, item)), "folder policy is no longer active");
  ledger::State spared = st;
  spareWatch(spared, p.ID, &*item.Identity, f, "spared", clock);
  EXPECT_EQ(reasonOf(scope(spared, item)), "object was explicitly spared or restored");

  std::string thumbs = file("dl/Thumbs.db");
  ledger::Item meta = item;
  meta.Path = thumbs;
  meta.Identity = *svc.FS->Identify(thumbs);
  EXPECT_EQ(reasonOf(scope(st, meta)), "system metadata is never buried automatically");

  // The file is still below the watched folder, but its parent is now dl/sub, and only direct
  // children are in scope.
  dir("dl/sub");
  std::filesystem::rename(Native(f), Native(workPath("dl/sub/a.bin")));
  ledger::Item left = item;
  left.Path = workPath("dl/sub/a.bin");
  EXPECT_EQ(reasonOf(scope(st, left)), "it left the watched folder");

  // A new folder at the old path must not pass for the approved one. This comes last because it
  // replaces the folder that the cases above use.
  if (!remake(watched)) GTEST_SKIP() << kReusedID;
  file("dl/a.bin");
  Error replaced = scope(st, item);
  EXPECT_TRUE(Is(replaced, fs::ErrUnsafeToRecycle)) << Text(replaced);
  EXPECT_EQ(Text(replaced), "watched directory was replaced: unsafe to recycle");
}

TEST_F(ChecksTest, FiltersRefuseByExtensionAndSize) {
  ledger::WatchPolicy p = approvePolicy();
  // Both limits are inclusive: with 2 and 4, files of 1 and 5 bytes are refused while 2 and 4
  // bytes pass. The directory x.log shows that the extension is judged before the size rule for
  // directories, and that ignored extensions apply to directories too.
  p.IgnoreExts = {".log"};
  p.MinSizeBytes = 2;
  p.MaxSizeBytes = 4;
  struct Case {
    std::string name, content;
    bool dir;
    std::string want;  // empty: passes
  } cases[] = {
      {"report.LOG", "xxx", false, "extension .log is protected by folder policy ignore-ext"},
      {"x.log", "", true, "extension .log is protected by folder policy ignore-ext"},
      {"small.bin", "x", false, "size (1 bytes) is below folder policy min-size (2 bytes)"},
      {"big.bin", "xxxxx", false, "size (5 bytes) exceeds folder policy max-size (4 bytes)"},
      {"low.bin", "xx", false, ""},
      {"high.bin", "xxxx", false, ""},
      {"folder", "", true, "directories are skipped when folder policy size filter is active"},
  };
  for (const auto& c : cases) {
    std::string path = c.dir ? dir("dl/" + c.name) : file("dl/" + c.name, c.content);
    auto id = svc.FS->Identify(path);
    ASSERT_TRUE(id);
    Error err = checkWatchFilter(svc, path, *id, c.dir, p);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << Text(err);
    } else {
      EXPECT_EQ(reasonOf(err), c.want) << c.name;
    }
  }
  // Another object behind the name than the one inspected.
  std::string swapped = file("dl/swap.bin", "xx");
  // Taken before the file is replaced. The new file has the same name and the same two bytes,
  // which the filters allow, so only the identity can cause the error.
  auto old_id = svc.FS->Identify(swapped);
  std::filesystem::remove(Native(swapped));
  file("dl/swap.bin", "xx");
  if (sameObject(*svc.FS->Identify(swapped), *old_id)) GTEST_SKIP() << kReusedID;
  Error changed = checkWatchFilter(svc, swapped, *old_id, false, p);
  EXPECT_EQ(Text(changed), "object identity changed during filter check: unsafe to recycle");
}

TEST_F(ChecksTest, SparingWalksUpToEveryEnclosingPolicy) {
  ledger::WatchPolicy outer = approvePolicy();
  std::string deep = file("dl/a/b/c.txt");
  auto id = svc.FS->Identify(deep);
  ledger::State st = state();
  // Policy 0 makes the direct call do nothing, so the exemption can only come from the climb
  // through dl/a/b and dl/a to dl.
  spareWatchObject(svc, st, 0, &*id, deep, "spared");
  ASSERT_EQ(st.WatchExemptions.size(), 1u);
  EXPECT_EQ(st.WatchExemptions[0].WatchID, outer.ID);
  EXPECT_EQ(st.WatchExemptions[0].Path, deep);
  // The first exemption stays; none for an unknown policy or a missing identity.
  spareWatchObject(svc, st, outer.ID, &*id, deep, "restored");
  spareWatch(st, 999, &*id, deep, "spared", clock);
  spareWatchObject(svc, st, outer.ID, nullptr, deep, "spared");
  ASSERT_EQ(st.WatchExemptions.size(), 1u);
  EXPECT_EQ(st.WatchExemptions[0].Reason, "spared");
}

TEST_F(ChecksTest, ExemptionDetailsNameLegacyReasons) {
  ledger::WatchPolicy p = approvePolicy();
  std::string f = file("dl/kept.txt");
  // Stored without a reason, as the details must then show the fallback text. The file has not
  // moved, so the path shown is the recorded one.
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    ledger::WatchExemption e;
    e.WatchID = p.ID;
    e.Identity = *svc.FS->Identify(f);
    e.Path = f;
    st.WatchExemptions.push_back(e);
    return Error();
  }));
  auto details = WatchExemptionDetails(svc, state(), p.ID);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].Reason, "unknown (legacy exemption)");
  EXPECT_EQ(details[0].Path, f);
}

}  // namespace
}  // namespace yeld::lifecycle::testing
