#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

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

TEST(ShellQuote, PastingTheCommandExpandsNothing) {
  EXPECT_EQ(posixShellQuote("a $(rm -rf ~) `x` it's"), "'a $(rm -rf ~) `x` it'\\''s'");
  EXPECT_EQ(powershellQuote("a $(x) it's \u2019q"), "'a $(x) it''s \u2019\u2019q'");
}

class ChecksTest : public WatchFixture {};

TEST_F(ChecksTest, DownloadSkipsListTemporariesAndSidecarsWithAQuotedCommand) {
  File("dl/video.mp4");
  File("dl/Video.MP4.aria2");
  File("dl/setup.exe.part");
  File("dl/$(touch pwned).txt");
  auto skips = WatchDownloadSkips(s_, folder_);
  ASSERT_TRUE(skips) << Text(skips);
  ASSERT_EQ(skips->size(), 3u);
  EXPECT_EQ((*skips)[0].Path, P("dl/Video.MP4.aria2"));
  EXPECT_EQ((*skips)[1].Path, P("dl/setup.exe.part"));
  EXPECT_EQ((*skips)[1].Reason, "因为像下载临时文件而跳过：download temporary name is still present: " +
                                    P("dl/setup.exe.part"));
  EXPECT_EQ((*skips)[1].Manage, "yeld add " + shownShellQuote(P("dl/setup.exe.part")) + " <lifespan>");
  EXPECT_EQ((*skips)[2].Path, P("dl/video.mp4"));
  EXPECT_EQ((*skips)[2].Reason, "因为像下载临时文件而跳过：download resume sidecar is still present: " +
                                    P("dl/Video.MP4.aria2"));
}

TEST_F(ChecksTest, WatchedFoldersAreRefusedWhereverTheyAre) {
  Approved();
  ledger::State st = Read();
  auto check = [&](const std::string& path) {
    auto id = s_.FS->Identify(path);
    return checkWatchedFolders(s_, st, path, id ? &*id : nullptr, true);
  };
  EXPECT_EQ(Reason(check(folder_)), "it is or contains a watched folder");
  EXPECT_EQ(Reason(check(work_)), "it is or contains a watched folder");
  EXPECT_FALSE(check(Dir("elsewhere")));
  // Moved into another folder: found by its identity where the system can find it so.
  std::filesystem::rename(Native(folder_), Native(P("elsewhere/dl")));
  wrap<LocatingFS>(work_);
  EXPECT_EQ(Reason(check(P("elsewhere"))), "it is or contains a watched folder");
  std::filesystem::remove_all(Native(P("elsewhere/dl")));
  EXPECT_FALSE(check(P("elsewhere")));
}

TEST_F(ChecksTest, ScopeOfAWatchItemBeforeItsAutomaticBurial) {
  ledger::WatchPolicy p = Approved();
  std::string file = File("dl/a.bin");
  ledger::Item item;
  item.ID = 50;
  item.Source = "watch";
  item.WatchID = p.ID;
  item.Path = file;
  item.Identity = *s_.FS->Identify(file);
  auto scope = [&](const ledger::State& st, const ledger::Item& it) {
    return checkWatchScope(s_, st, it.Path, kReasonExpired, it);
  };
  ledger::State st = Read();
  EXPECT_FALSE(scope(st, item)) << Text(scope(st, item));

  ledger::State pending = st;
  pending.Watches[0].Consent = "pending";
  EXPECT_EQ(Text(scope(pending, item)), "folder policy awaits approval; existing lifespan paused");
  EXPECT_EQ(As<guard::RefusedError>(scope(pending, item)), nullptr);
  // "approved" under a revision nobody approved is not in force either.
  ledger::State stale = st;
  stale.Watches[0].Rev++;
  EXPECT_EQ(Text(scope(stale, item)), "folder policy awaits approval; existing lifespan paused");
  ledger::State declined = st;
  declined.Watches[0].Consent = "declined";
  EXPECT_EQ(Reason(scope(declined, item)), "folder policy is no longer active");
  ledger::State removed = st;
  removed.Watches.clear();
  EXPECT_EQ(Reason(scope(removed, item)), "folder policy is no longer active");
  ledger::State spared = st;
  spareWatch(spared, p.ID, &*item.Identity, file, "spared", clock_);
  EXPECT_EQ(Reason(scope(spared, item)), "object was explicitly spared or restored");

  std::string thumbs = File("dl/Thumbs.db");
  ledger::Item meta = item;
  meta.Path = thumbs;
  meta.Identity = *s_.FS->Identify(thumbs);
  EXPECT_EQ(Reason(scope(st, meta)), "system metadata is never buried automatically");

  Dir("dl/sub");
  std::filesystem::rename(Native(file), Native(P("dl/sub/a.bin")));
  ledger::Item left = item;
  left.Path = P("dl/sub/a.bin");
  EXPECT_EQ(Reason(scope(st, left)), "it left the watched folder");

  if (!Remake(folder_)) GTEST_SKIP() << kReusedID;
  File("dl/a.bin");
  Error replaced = scope(st, item);
  EXPECT_TRUE(Is(replaced, fs::ErrUnsafeToRecycle)) << Text(replaced);
  EXPECT_EQ(Text(replaced), "watched directory was replaced: unsafe to recycle");
}

TEST_F(ChecksTest, FiltersRefuseByExtensionAndSize) {
  ledger::WatchPolicy p = Approved();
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
    std::string path = c.dir ? Dir("dl/" + c.name) : File("dl/" + c.name, c.content);
    auto id = s_.FS->Identify(path);
    ASSERT_TRUE(id);
    Error err = checkWatchFilter(s_, path, *id, c.dir, p);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << Text(err);
    } else {
      EXPECT_EQ(Reason(err), c.want) << c.name;
    }
  }
  // Another object behind the name than the one inspected.
  std::string swapped = File("dl/swap.bin", "xx");
  auto old_id = s_.FS->Identify(swapped);
  std::filesystem::remove(Native(swapped));
  File("dl/swap.bin", "xx");
  if (sameObject(*s_.FS->Identify(swapped), *old_id)) GTEST_SKIP() << kReusedID;
  Error changed = checkWatchFilter(s_, swapped, *old_id, false, p);
  EXPECT_EQ(Text(changed), "object identity changed during filter check: unsafe to recycle");
}

TEST_F(ChecksTest, SparingWalksUpToEveryEnclosingPolicy) {
  ledger::WatchPolicy outer = Approved();
  std::string deep = File("dl/a/b/c.txt");
  auto id = s_.FS->Identify(deep);
  ledger::State st = Read();
  spareWatchObject(s_, st, 0, &*id, deep, "spared");
  ASSERT_EQ(st.WatchExemptions.size(), 1u);
  EXPECT_EQ(st.WatchExemptions[0].WatchID, outer.ID);
  EXPECT_EQ(st.WatchExemptions[0].Path, deep);
  // The first exemption stays; none for an unknown policy or a missing identity.
  spareWatchObject(s_, st, outer.ID, &*id, deep, "restored");
  spareWatch(st, 999, &*id, deep, "spared", clock_);
  spareWatchObject(s_, st, outer.ID, nullptr, deep, "spared");
  ASSERT_EQ(st.WatchExemptions.size(), 1u);
  EXPECT_EQ(st.WatchExemptions[0].Reason, "spared");
}

TEST_F(ChecksTest, ExemptionDetailsNameLegacyReasons) {
  ledger::WatchPolicy p = Approved();
  std::string file = File("dl/kept.txt");
  ASSERT_FALSE(s_.Store.UpdateHot([&](ledger::State& st) {
    ledger::WatchExemption e;
    e.WatchID = p.ID;
    e.Identity = *s_.FS->Identify(file);
    e.Path = file;
    st.WatchExemptions.push_back(e);
    return Error();
  }));
  auto details = WatchExemptionDetails(s_, Read(), p.ID);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].Reason, "unknown (legacy exemption)");
  EXPECT_EQ(details[0].Path, file);
}

}  // namespace
}  // namespace yeld::lifecycle::testing
