/*
 * Runs Scan on real folder trees built under a temporary directory and compares the report with
 * hand-written expectations. The fixture holds one fixed clock that both dates the files and
 * answers the scan's Now, so an age of 7 days is exact and does not drift while a test runs. A
 * test creates its tree first, fills in Options from Base, scans, and reads the items through
 * Offered, which reduces a report to a map from name to a short verdict. The last test checks the
 * name and path helpers without touching the disk.
 */
#include "checkup/scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "checkup/dirfs.h"
#include "support/temp_dir.h"

namespace yeld::checkup {
namespace {

namespace stdfs = std::filesystem;
constexpr int64_t kMiB = 1024 * 1024;

// The limits under test are sharp (6.9 days refused, 7 accepted), so file times and the scan must
// share `now`; reading the system clock in either place would shift the ages.
class ScanTest : public ::testing::Test {
 protected:
  // 2026-12-25T10:00:00Z.
  Time now = FromUnix(1798192800);

  // Names as UTF-8 on both systems (a narrow path on Windows is in the ANSI code page).
  static stdfs::path u8(const std::string& s) { return stdfs::path(std::u8string(s.begin(), s.end())); }
  static std::string utf8(const stdfs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
  }
  // Returns the path with the system's own separators, since tests compare it as text with
  // ScannedRoots and join names onto it for expected paths.
  std::string Dir(const std::string& rel) {
    const stdfs::path p = (tmp / u8(rel)).make_preferred();
    stdfs::create_directories(p);
    return utf8(p);
  }
  // A file of `size` bytes (sparse) last changed `age_days` before now.
  std::string File(const std::string& rel, int64_t size, double age_days) {
    const stdfs::path p = (tmp / u8(rel)).make_preferred();
    stdfs::create_directories(p.parent_path());
    yeld::testing::WriteFileBytes(p, "");
    stdfs::resize_file(p, static_cast<uintmax_t>(size));
    // The time goes last because creating and resizing the file both set it to the present.
    Age(rel, age_days);
    return utf8(p);
  }
  // The assertion lives in a void helper, so a failure leaves Age but not the test that called it.
  void Age(const std::string& rel, double age_days) {
    std::error_code ec;
    ASSERT_TRUE(TryAge(rel, age_days, ec)) << rel << ": " << ec.message();
  }
  // False where the system refuses: the C++ library of the Windows build cannot set a folder's
  // time (it opens folders without backup semantics).
  bool TryAge(const std::string& rel, double age_days, std::error_code& ec) {
    // Days may be fractional or negative: 6.9 becomes 596160 seconds before now, and -30 gives a
    // time 30 days ahead.
    const auto at = now - std::chrono::duration_cast<Duration>(
                              std::chrono::duration<double, std::ratio<86400>>(age_days));
    stdfs::last_write_time(tmp / u8(rel),
                           std::chrono::file_clock::from_sys(
                               std::chrono::time_point_cast<std::chrono::system_clock::duration>(at)),
                           ec);
    return !ec;
  }
  // The lambda holds the fixture's address, so the options must not outlive the test. The 30
  // seconds replace the 3 second default, which a slow machine could exceed and so report a
  // truncated scan.
  Options Base() {
    Options o;
    o.Now = [this] { return now; };
    o.Timeout = std::chrono::seconds(30);
    return o;
  }
  // name -> "category/reason@source" of every offered item.
  static std::map<std::string, std::string> Offered(const Report& r) {
    // One entry is kept per file name, so two items with the same name in different folders
    // collapse into the later one. Trees either use distinct names or check the rest of the item
    // separately.
    std::map<std::string, std::string> out;
    for (const auto& it : r.Items) {
      out[it.Name] = it.Category + "/" + it.Reason + "@" + it.Source;
    }
    return out;
  }

  // Relative paths given to Dir, File and TryAge are resolved under this folder.
  yeld::testing::TempDir tmp;
};

// Rows come mostly in pairs on both sides of a limit: 7 against 6.9 days for an installer, 6
// against 4 MiB for an old archive, 14 against 13.9 days for a large file. An archive of 1 day is
// offered only from 1 MiB up and with a folder of its name that has real content; the match
// ignores case, as Film.ZIP and film show.
TEST_F(ScanTest, UserFilesAreClassifiedByTheFirstRuleThatMatches) {
  Options o = Base();
  o.DownloadsDir = Dir("dl");
  o.ScreenshotsDir = Dir("shots");
  struct Case {
    std::string rel;
    int64_t size;
    double age;
    std::string want;  // empty: not offered
  } cases[] = {
      {"dl/setup.exe", 1024, 7, "installers/@downloads"},
      {"dl/young.msi", 1024, 6.9, ""},
      {"dl/small.zip", 4 * kMiB, 20, ""},
      {"dl/big.zip", 6 * kMiB, 20, "archives/@downloads"},
      {"dl/fresh.7z", 6 * kMiB, 13, ""},
      {"dl/Film.ZIP", 2 * kMiB, 1, "archives/extracted_archive@downloads"},
      {"dl/film/part.mkv", 10, 1, ""},
      {"dl/hollow.zip", 2 * kMiB, 1, ""},
      {"dl/meta.zip", 2 * kMiB, 1, ""},
      {"dl/meta/desktop.ini", 10, 1, ""},
      {"dl/meta/Thumbs.db", 10, 1, ""},
      {"dl/data.tar.gz", 2 * kMiB, 1, "archives/extracted_archive@downloads"},
      {"dl/data/x", 10, 1, ""},
      {"dl/pack.gz", 2 * kMiB, 1, ""},
      {"dl/pack/x", 10, 1, ""},
      {"dl/tiny.zip", kMiB - 1, 1, ""},
      {"dl/tiny/x", 10, 1, ""},
      {"dl/photo.png", 10, 40, ""},
      {"dl/Screenshot 2026.png", 10, 40, "screenshots/@downloads"},
      {"dl/截图_1.jpg", 10, 40, "screenshots/@downloads"},
      {"shots/any.png", 10, 30, "screenshots/@screenshots"},
      {"shots/recent.png", 10, 29, ""},
      {"dl/clip.mp4", 150 * kMiB, 13.9, ""},
      {"dl/movie.mp4", 150 * kMiB, 14, "large/@downloads"},
      {"dl/future.mp4", 150 * kMiB, -30, ""},
      {"dl/a/b/deep.exe", 10, 30, "installers/@downloads"},
      {"dl/a/b/c/deeper.exe", 10, 30, ""},
      {"dl/repo/old.exe", 10, 30, ""},
      {"dl/app.lnk", 10, 30, ""},
  };
  for (const auto& c : cases) File(c.rel, c.size, c.age);
  // The table can only describe files, so two folders are made here. The empty one shows that a
  // bare folder beside hollow.zip does not count as extraction; .git makes repo a folder whose
  // 30-day-old installer is left alone.
  Dir("dl/hollow");
  Dir("dl/repo/.git");
  const Report r = Scan(Context::Background(), o);
  const auto got = Offered(r);
  for (const auto& c : cases) {
    // Results are looked up by the last part of the path, so rows may share that part only when
    // they want the same verdict, as the three files named x do.
    const std::string name = utf8(u8(c.rel).filename());
    const auto it = got.find(name);
    EXPECT_EQ(it == got.end() ? "" : it->second, c.want) << c.rel;
  }
  EXPECT_EQ(r.ScannedRoots, (std::vector<std::string>{o.DownloadsDir, o.ScreenshotsDir}));
  EXPECT_FALSE(r.Truncated);
  for (const auto& it : r.Items) {
    if (it.Name == "future.mp4") ADD_FAILURE() << "a future file has no age";
    if (it.Name == "movie.mp4") {
      EXPECT_EQ(it.AgeDays, 14);
      EXPECT_EQ(it.Size, 150 * kMiB);
      EXPECT_FALSE(it.IsDir);
    }
  }
  // Largest first, then older, then by path.
  ASSERT_FALSE(r.Items.empty());
  EXPECT_EQ(r.Items.front().Name, "movie.mp4");
  // A category is present even with nothing in it: temp was not requested and still has an entry
  // with count 0.
  EXPECT_EQ(r.Categories.size(), 6u);
  EXPECT_EQ(r.Categories.at("large").Count, 1);
  EXPECT_EQ(r.Categories.at("temp").Count, 0);
}

TEST_F(ScanTest, AnEmptyScanSendsEveryListAndCategory) {
  Report r = Scan(Context::Background(), Base());
  // The duration is measured, so it is zeroed before the exact text is compared. The categories
  // appear in alphabetical order because they sit in a std::map.
  r.DurationMs = 0;
  EXPECT_EQ(*jsonio::Marshal(r),
            R"({"items":[],"totalBytes":0,"totalCount":0,"scannedEntries":0,"durationMs":0,)"
            R"("truncated":false,"includeTemp":false,"categories":{"app":{"count":0,"bytes":0},)"
            R"("archives":{"count":0,"bytes":0},"installers":{"count":0,"bytes":0},)"
            R"("large":{"count":0,"bytes":0},"screenshots":{"count":0,"bytes":0},)"
            R"("temp":{"count":0,"bytes":0}},"scannedRoots":[]})");
}

TEST_F(ScanTest, AFolderGivenTwiceIsWalkedOnceUnderItsFirstSource) {
  Options o = Base();
  o.DownloadsDir = Dir("dl");
  // Only the trailing slash differs, so a plain text comparison of the two folders would walk the
  // tree twice and count two entries.
  o.DesktopDir = o.DownloadsDir + "/";
  File("dl/setup.exe", 10, 8);
  const Report r = Scan(Context::Background(), o);
  EXPECT_EQ(r.ScannedRoots, std::vector<std::string>{o.DownloadsDir});
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Source, "downloads");
  EXPECT_EQ(r.ScannedEntries, 1);
  // The path goes through Marshal as well, because Windows separators need escaping in JSON.
  // appKey and reason are empty here and must be absent, not sent as empty strings.
  EXPECT_EQ(*jsonio::Marshal(r.Items[0]),
            R"({"path":)" + *jsonio::Marshal(dirfs::Join(o.DownloadsDir, "setup.exe")) +
                R"(,"name":"setup.exe",)"
            R"("category":"installers","size":10,"modTime":"2026-12-17T10:00:00Z","ageDays":8,)"
            R"("isDir":false,"source":"downloads"})");
}

TEST_F(ScanTest, LimitsCutTheScanAndTheList) {
  Options o = Base();
  o.DownloadsDir = Dir("dl");
  // The sizes run from 100 to 104, so the cut to three results has one right answer: f4, f3 and
  // f2.
  for (int i = 0; i < 5; ++i) File("dl/f" + std::to_string(i) + ".exe", 100 + i, 8);
  o.MaxResults = 3;
  Report r = Scan(Context::Background(), o);
  ASSERT_EQ(r.Items.size(), 3u);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Items[0].Name, "f4.exe");
  // Totals and category counts describe the list after the cut, 104 + 103 + 102 = 309 bytes, not
  // the five files that matched.
  EXPECT_EQ(r.TotalCount, 3);
  EXPECT_EQ(r.TotalBytes, 104 + 103 + 102);
  EXPECT_EQ(r.Categories.at("installers").Count, 3);

  // Zero brings back the default of 200 results, so from here only the entry limit can truncate.
  o.MaxResults = 0;
  o.MaxEntries = 2;
  r = Scan(Context::Background(), o);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.ScannedEntries, 2);
  EXPECT_EQ(r.Items.size(), 2u);

  // Reaching the limit exactly truncates even with nothing left to look at.
  o.MaxEntries = 5;
  r = Scan(Context::Background(), o);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Items.size(), 5u);

  // An ended context ends the scan with what it found.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // With the default of 5000 entries restored, the ended context is the one remaining cause of
  // truncation.
  o.MaxEntries = 0;
  r = Scan(ctx, o);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.ScannedEntries, 0);
}

TEST_F(ScanTest, TheCallbacksKeepPathsOutAndExclusionsStopTheWalk) {
  Options o = Base();
  o.DownloadsDir = Dir("dl");
  File("dl/kept.exe", 10, 8);
  File("dl/refused.exe", 10, 8);
  File("dl/skip/inner.exe", 10, 8);
  File("dl/tracked/inner.exe", 10, 8);
  File("dl/tracked.exe", 10, 8);
  File("dl/tracked-not.exe", 10, 8);
  File("dl/spared/deep/inner.exe", 10, 8);
  // tracked-not.exe begins with the text of a tracked path and must still be offered: a path is
  // kept out when it equals a tracked one or lies inside it, not when it merely shares a prefix.
  o.TrackedPaths = {dirfs::Join(o.DownloadsDir, "tracked"), dirfs::Join(o.DownloadsDir, "tracked.exe")};
  // Another spelling of a folder keeps out all it holds, and nothing beside it.
  o.SparedPaths = {dirfs::Join(dirfs::Join(o.DownloadsDir, "."), "spared") + "/"};
  std::vector<std::string> asked;
  // Recording the questions shows the order of checks as well as their outcome. A folder is
  // written with a trailing slash to tell it from a file.
  o.IsExcluded = [&](const Context&, const std::string& p, bool dir) {
    asked.push_back(p + (dir ? "/" : ""));
    return stdfs::path(p).filename() == "skip";
  };
  o.AllowPath = [](const Context&, const std::string& p, bool) {
    return stdfs::path(p).filename() != "refused.exe";
  };
  const Report r = Scan(Context::Background(), o);
  EXPECT_EQ(Offered(r), (std::map<std::string, std::string>{{"kept.exe", "installers/@downloads"},
                                                             {"tracked-not.exe", "installers/@downloads"}}));
  // Tracked and spared paths are missing because they are settled before the callback is asked.
  // skip appears once and its inner.exe not at all, so an excluded folder is not entered. The
  // sequence also fixes that entries are visited in name order.
  EXPECT_EQ(asked, (std::vector<std::string>{dirfs::Join(o.DownloadsDir, "kept.exe"),
                                             dirfs::Join(o.DownloadsDir, "refused.exe"),
                                             dirfs::Join(o.DownloadsDir, "skip") + "/",
                                             dirfs::Join(o.DownloadsDir, "tracked-not.exe")}));
}

TEST_F(ScanTest, ChatApplicationFoldersFollowTheirOwnRules) {
  Options o = Base();
  o.DownloadsDir = Dir("dl");
  // The application's folder lies inside the downloads folder, so its files could be reached from
  // both roots; they must be reported once, under the application.
  const std::string tg = Dir("dl/Telegram Desktop");
  File("dl/Telegram Desktop/video.mp4", 12 * kMiB, 31);
  File("dl/Telegram Desktop/young.exe", 10, 8);
  File("dl/Telegram Desktop/chat.db-wal", 200 * kMiB, 90);
  File("dl/Telegram Desktop/settings.INI", 200 * kMiB, 90);
  File("dl/Telegram Desktop/Cache/big.bin", 200 * kMiB, 90);
  File("dl/Telegram Desktop/sub/one.bin", 12 * kMiB, 31);
  File("dl/Telegram Desktop/sub/deeper/two.bin", 12 * kMiB, 31);
  File("dl/Telegram Desktop/small.zip", 4 * kMiB, 90);
  File("dl/video.mp4", 12 * kMiB, 31);
  const std::string other = Dir("other");
  File("other/old.bin", 12 * kMiB, 31);
  // The repeated folder keeps its first key, so nothing carries qq. Keys are matched without
  // regard to case, and the unknown foo becomes app with the plain source "app".
  o.AppRoots = {{tg, "Telegram"}, {tg, "qq"}, {other, "foo"}};
  const Report r = Scan(Context::Background(), o);
  EXPECT_EQ(Offered(r), (std::map<std::string, std::string>{
                            {"video.mp4", "app/@app:telegram"},
                            {"young.exe", "app/@app:telegram"},
                            {"one.bin", "app/@app:telegram"},
                            {"old.bin", "app/@app"},
                        }));
  EXPECT_EQ(r.ScannedRoots, (std::vector<std::string>{o.DownloadsDir, tg, other}));
  for (const auto& it : r.Items) {
    // Offered would merge the two files named video.mp4. If the one directly in downloads were
    // offered too, its empty AppKey would fail here.
    EXPECT_EQ(it.AppKey, it.Name == "old.bin" ? "app" : "telegram") << it.Name;
  }
}

TEST_F(ScanTest, WeChatMonthFoldersAreWalkedNewestFirst) {
  Options o = Base();
  const std::string root = Dir("wx");
  // The last two names are not months (13 is out of range, 5 has one digit), so their files must
  // not appear. Each file carries its folder's name, which keeps the entries of Offered apart.
  for (const char* m : {"2024-05", "2024-11", "2025-01", "2024-13", "2024-5"}) {
    File(std::string("wx/") + m + "/f-" + m + ".mp4", 12 * kMiB, 31);
  }
  File("wx/2025-01/sub/deep.mp4", 12 * kMiB, 31);
  File("wx/top.mp4", 12 * kMiB, 31);
  o.AppRoots = {{root, "WeChat"}};
  Report r = Scan(Context::Background(), o);
  EXPECT_EQ(Offered(r), (std::map<std::string, std::string>{
                            {"f-2024-05.mp4", "app/@app:wechat"},
                            {"f-2024-11.mp4", "app/@app:wechat"},
                            {"f-2025-01.mp4", "app/@app:wechat"},
                            {"top.mp4", "app/@app:wechat"},
                        }));
  // Six entries at the root, then the newest month's two: nothing older is reached.
  o.MaxEntries = 8;
  r = Scan(Context::Background(), o);
  EXPECT_EQ(Offered(r), (std::map<std::string, std::string>{
                            {"f-2025-01.mp4", "app/@app:wechat"},
                            {"top.mp4", "app/@app:wechat"},
                        }));
  // The limit reached while listing the root: no month folder at all.
  o.MaxEntries = 3;
  r = Scan(Context::Background(), o);
  // The check also passes when top.mp4 was not among the three entries read.
  for (const auto& it : r.Items) EXPECT_EQ(it.Name, "top.mp4");
}

TEST_F(ScanTest, TheTemporaryFolderOffersOnlyWhatIsOldIdleAndOurs) {
  Options o = Base();
  o.TempDir = Dir("tmp");
  File("tmp/old.log", 10, 10);
  File("tmp/empty.log", 0, 10);
  File("tmp/young.log", 10, 6);
  File("tmp/YELD-stage.bin", 10, 30);
  File("tmp/run.pid", 10, 30);
  File("tmp/whole/a", 5, 30);
  File("tmp/whole/in/b", 7, 12);
  std::error_code ec;
  // Folder times are set after the contents, since adding a file renews its parent's time. Where
  // that is impossible the folders would look freshly changed, so the test ends here.
  if (!TryAge("tmp/whole/in", 20, ec) || !TryAge("tmp/whole", 30, ec)) {
    GTEST_SKIP() << "a folder's time cannot be set here: " << ec.message();
  }
  File("tmp/mixed/a", 5, 30);
  File("tmp/mixed/new", 5, 3);
  // The folder itself now looks 30 days old, so only the 3-day-old file inside can keep it from
  // being offered.
  Age("tmp/mixed", 30);
  File("tmp/locked/a", 5, 30);
  File("tmp/locked/x.lock", 5, 30);
  Age("tmp/locked", 30);
  // Two chains bracket the depth limit: deep has four folders below it and is refused, four has
  // three and is offered.
  std::string deep = "tmp/deep";
  for (int i = 0; i < 4; ++i) deep += "/d";
  File(deep + "/f", 5, 30);
  // Works from the innermost folder up and stops below tmp, giving each folder of the chain an old
  // time.
  for (std::string p = deep; p != "tmp"; p = stdfs::path(p).parent_path().string()) Age(p, 30);
  std::string ok = "tmp/four";
  for (int i = 0; i < 3; ++i) ok += "/d";
  File(ok + "/f", 5, 30);
  for (std::string p = ok; p != "tmp"; p = stdfs::path(p).parent_path().string()) Age(p, 30);

  // A temporary folder that is merely named is not scanned; IncludeTemp has to be set as well.
  Report r = Scan(Context::Background(), o);
  EXPECT_TRUE(r.Items.empty());
  EXPECT_TRUE(r.ScannedRoots.empty());
  o.IncludeTemp = true;
  r = Scan(Context::Background(), o);
  EXPECT_TRUE(r.IncludeTemp);
  EXPECT_EQ(r.ScannedRoots, std::vector<std::string>{o.TempDir});
  EXPECT_EQ(Offered(r), (std::map<std::string, std::string>{{"old.log", "temp/@temp"},
                                                            {"whole", "temp/@temp"},
                                                            {"four", "temp/@temp"}}));
  for (const auto& it : r.Items) {
    if (it.Name != "whole") continue;
    EXPECT_TRUE(it.IsDir);
    // A folder is offered as one item: its size is the sum of its files, 5 + 7, and its age is
    // that of the newest thing inside, the 12-day-old b, though the folder itself is 30 days old.
    EXPECT_EQ(it.Size, 12);
    EXPECT_EQ(it.AgeDays, 12);
  }
}

TEST(ScanHelpers, NamesAndPaths) {
  EXPECT_TRUE(IsMonthName("2024-12"));
  for (const char* bad : {"2024-13", "2024-00", "2024-5", "24-12-1", "2024_12", "abcd-12"}) {
    EXPECT_FALSE(IsMonthName(bad)) << bad;
  }
  EXPECT_EQ(Extension("a.TAR.GZ"), ".gz");
  EXPECT_EQ(Extension("README"), "");
  EXPECT_TRUE(SameOrInside("/a/b/c", "/a/b"));
  EXPECT_TRUE(SameOrInside("/a/b/", "/a/b"));
  // The shared text prefix is not enough; a separator must follow the base. An empty base contains
  // nothing.
  EXPECT_FALSE(SameOrInside("/a/bc", "/a/b"));
  EXPECT_FALSE(SameOrInside("/a/b", ""));
  EXPECT_TRUE(ShouldSkipCommonName(".git"));
  EXPECT_TRUE(ShouldSkipCommonName("Thumbs.db"));
  EXPECT_TRUE(ShouldSkipCommonName("x.desktop"));
  EXPECT_FALSE(ShouldSkipCommonName("x.zip"));
}

}  // namespace
}  // namespace yeld::checkup
