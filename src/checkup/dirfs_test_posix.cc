// The scan against what a Linux home holds: huge folders, link loops, FIFOs, unreadable folders,
// files another program holds locked and names that are not UTF-8, each within the scan's
// bounds.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "checkup/dirfs.h"
#include "checkup/scanner.h"
#include "checkup/suggest.h"
#include "support/temp_dir.h"

namespace yeld::checkup {
namespace {

namespace stdfs = std::filesystem;

Time Old() { return SystemClock().Now() + std::chrono::hours(24 * 60); }

TEST(ScanBounds, AHugeFolderEndsAtTheEntryLimitHavingReadNoMoreThanThat) {
  yeld::testing::TempDir tmp;
  const stdfs::path dl = tmp / "dl";
  stdfs::create_directories(dl);
  for (int i = 0; i < 3000; ++i) {
    const int fd = open((dl / fmt::format("f{}.exe", i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  Options o;
  o.DownloadsDir = dl.string();
  o.Now = Old;
  o.MaxEntries = 100;
  const Report r = Scan(Context::Background(), o);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.ScannedEntries, 100);
  EXPECT_EQ(r.Items.size(), 100u);
  // The listing itself is cut: at most the entries left are read into memory.
  EXPECT_EQ(dirfs::List(dl.string(), 100)->size(), 100u);
}

TEST(ScanBounds, TheTimeBudgetEndsAScanOfADeepTree) {
  yeld::testing::TempDir tmp;
  stdfs::path p = tmp / "dl";
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      stdfs::create_directories(tmp / "dl" / fmt::format("d{}", i) / fmt::format("e{}", j));
    }
  }
  Options o;
  o.DownloadsDir = p.string();
  o.Timeout = std::chrono::milliseconds(1);
  const auto start = std::chrono::steady_clock::now();
  usleep(2000);
  const Report r = Scan(Context::Background(), o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(r.Truncated);
}

TEST(ScanBounds, LinksFifosAndLockedFilesAreNeverOfferedOrEntered) {
  yeld::testing::TempDir tmp;
  const stdfs::path dl = tmp / "dl";
  stdfs::create_directories(dl / "inner");
  stdfs::create_directory_symlink(dl, dl / "inner" / "loop");
  stdfs::create_directory_symlink(dl, dl / "up");
  yeld::testing::WriteFileBytes(dl / "real.exe", "x");
  stdfs::create_symlink(dl / "real.exe", dl / "link.exe");
  ASSERT_EQ(mkfifo((dl / "pipe.exe").c_str(), 0600), 0);
  Options o;
  o.DownloadsDir = dl.string();
  o.Now = Old;
  Report r = Scan(Context::Background(), o);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "real.exe");
  EXPECT_EQ(r.ScannedEntries, 6);  // inner, link.exe, pipe.exe, real.exe, up and inner/loop

  // The temporary pass leaves a file another program holds locked, and a FIFO never blocks it.
  const stdfs::path t = tmp / "t";
  stdfs::create_directories(t);
  yeld::testing::WriteFileBytes(t / "held.bin", "x");
  yeld::testing::WriteFileBytes(t / "free.bin", "x");
  ASSERT_EQ(mkfifo((t / "pipe").c_str(), 0600), 0);
  const int fd = open((t / "held.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lk), 0);
  EXPECT_TRUE(dirfs::IsBusy((t / "held.bin").string()));
  EXPECT_FALSE(dirfs::IsBusy((t / "free.bin").string()));
  o = Options{};
  o.Now = Old;
  o.TempDir = t.string();
  o.IncludeTemp = true;
  r = Scan(Context::Background(), o);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "free.bin");
  close(fd);
  EXPECT_FALSE(dirfs::ReadHead((t / "pipe").string(), 16).has_value());
}

// Every user shares the temporary folder: what another user left there is never offered.
TEST(ScanBounds, TheTemporaryPassLeavesAnotherUsersFiles) {
  yeld::testing::TempDir tmp;
  const stdfs::path t = tmp / "t";
  stdfs::create_directories(t / "theirs");
  yeld::testing::WriteFileBytes(t / "mine.bin", "x");
  yeld::testing::WriteFileBytes(t / "their.bin", "x");
  yeld::testing::WriteFileBytes(t / "theirs" / "inner.bin", "x");
  if (::chown((t / "their.bin").c_str(), 65534, 65534) != 0 ||
      ::chown((t / "theirs" / "inner.bin").c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "files cannot be given to another user here: " << std::strerror(errno);
  }
  EXPECT_TRUE(dirfs::IsBusy((t / "their.bin").string()));
  Options o;
  o.Now = Old;
  o.TempDir = t.string();
  o.IncludeTemp = true;
  const Report r = Scan(Context::Background(), o);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "mine.bin");
}

TEST(ScanBounds, AnUnreadableFolderIsSkipped) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads folders whatever their mode";
  yeld::testing::TempDir tmp;
  const stdfs::path dl = tmp / "dl";
  stdfs::create_directories(dl / "closed");
  yeld::testing::WriteFileBytes(dl / "closed" / "x.exe", "x");
  yeld::testing::WriteFileBytes(dl / "open.exe", "x");
  stdfs::permissions(dl / "closed", stdfs::perms::none);
  Options o;
  o.DownloadsDir = dl.string();
  o.Now = Old;
  const Report r = Scan(Context::Background(), o);
  stdfs::permissions(dl / "closed", stdfs::perms::owner_all);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "open.exe");
}

// The page names what it buries or watches by the path it was sent as JSON text. A name that is
// not UTF-8 would reach it with U+FFFD in place of its bad bytes: the path of its namesake
// beside it, or of nothing. Such names are left out; their namesake is offered as it is.
TEST(ScanBounds, NamesThatAreNotUtf8AreNeitherOfferedNorSuggested) {
  yeld::testing::TempDir tmp;
  const stdfs::path dl = tmp / "dl";
  const std::string bad = "setup\xff.exe", namesake = "setup\xef\xbf\xbd.exe";
  stdfs::create_directories(dl / "sub\xfe");
  for (const stdfs::path& p : {dl / bad, dl / namesake, dl / "sub\xfe" / "inner.exe"}) {
    yeld::testing::WriteFileBytes(p, "x");
  }
  Options o;
  o.DownloadsDir = dl.string();
  o.Now = Old;
  const Report r = Scan(Context::Background(), o);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, namesake);
  EXPECT_EQ(r.ScannedEntries, 4);  // both files, the folder and the file inside it

  const stdfs::path docs = tmp / "Documents";
  for (const char* account : {"wxid\xff", "wxid\xef\xbf\xbd"}) {
    stdfs::create_directories(docs / "xwechat_files" / account / "msg" / "file");
  }
  auto [found, err] = DiscoverSuggestedFolders(
      Context::Background(),
      [&](const Context&) -> Result<std::vector<ProbeCandidate>> {
        return std::vector<ProbeCandidate>{{"wechat-file", "wechat", 30, "modified", docs.string(),
                                            {"xwechat_files", "*", "msg", "file"}, 1}};
      },
      ShallowFolderStats);
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, (docs / "xwechat_files" / "wxid\xef\xbf\xbd" / "msg" / "file").string());
  EXPECT_EQ(found[0].ID, "wechat-file");
}

// A folder swapped for a link while the walk goes on (here from the exclusion callback, which
// the walk asks right before it enters a folder) leads nothing outside the scanned folders into
// the report.
TEST(ScanBounds, AFolderSwappedForALinkDuringTheWalkLeadsNothingOutOfTheRoot) {
  struct Case {
    const char* name;
    const char* asked;    // the folder whose question swaps
    const char* swapped;  // the folder then replaced by a link to the outside folder
    bool temp;
  } cases[] = {
      {"the folder about to be entered", "sub", "sub", false},
      {"the folder above it", "a/b", "a", false},
      {"a folder inside a temporary folder", "old/sub", "old/sub", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    yeld::testing::TempDir tmp;
    const stdfs::path root = tmp / "root", out = tmp / "outside";
    for (const char* d : {"sub", "a/b", "old/sub"}) stdfs::create_directories(root / d);
    for (const char* f : {"secret.iso", "b/secret.iso", "sub/secret.iso"}) {
      stdfs::create_directories((out / f).parent_path());
      yeld::testing::WriteFileBytes(out / f, "");
      stdfs::resize_file(out / f, 200u << 20);
    }
    yeld::testing::WriteFileBytes(root / "old/sub/mine.bin", "x");
    Options o;
    o.Now = Old;
    if (c.temp) {
      o.TempDir = root.string();
      o.IncludeTemp = true;
    } else {
      o.DownloadsDir = root.string();
    }
    bool swapped = false;
    o.IsExcluded = [&](const Context&, const std::string& path, bool) {
      if (!swapped && path == (root / c.asked).string()) {
        swapped = true;
        stdfs::rename(root / c.swapped, tmp / "moved");
        stdfs::create_directory_symlink(c.temp ? out / "sub" : out, root / c.swapped);
      }
      return false;
    };
    const Report r = Scan(Context::Background(), o);
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(r.Items.empty()) << (r.Items.empty() ? "" : r.Items[0].Path);
  }
}

// A mount point is a folder's reparse point on Linux: a bind mount of a folder inside itself
// neither shows its files twice nor hides a mount inside an old temporary folder.
TEST(ScanBounds, MountPointsAreNotEnteredAndMakeATemporaryFolderUnsafe) {
  yeld::testing::TempDir tmp;
  const stdfs::path dl = tmp / "dl", t = tmp / "t";
  stdfs::create_directories(dl / "sub" / "view");
  stdfs::create_directories(t / "old" / "view");
  yeld::testing::WriteFileBytes(dl / "setup.exe", "x");
  yeld::testing::WriteFileBytes(t / "old" / "a.bin", "x");
  if (::mount(dl.c_str(), (dl / "sub" / "view").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  struct Unmount {
    std::vector<std::string> at;
    ~Unmount() {
      for (const auto& p : at) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{{(dl / "sub" / "view").string()}};
  ASSERT_EQ(::mount(dl.c_str(), (t / "old" / "view").c_str(), nullptr, MS_BIND, nullptr), 0);
  unmount.at.push_back((t / "old" / "view").string());
  Options o;
  o.Now = Old;
  o.DownloadsDir = dl.string();
  o.TempDir = t.string();
  o.IncludeTemp = true;
  const Report r = Scan(Context::Background(), o);
  ASSERT_EQ(r.Items.size(), 1u) << (r.Items.size() > 1 ? r.Items[1].Path : "");
  EXPECT_EQ(r.Items[0].Path, (dl / "setup.exe").string());
}

// Sparse files may each claim nearly the largest size there is: totals stop at the limit
// instead of wrapping round to a negative number.
TEST(ScanBounds, TotalsOfHugeSparseFilesStopAtTheLimit) {
  yeld::testing::TempDir tmp;
  const stdfs::path m = tmp / "m";
  stdfs::create_directories(m);
  if (::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{m.string()};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const char* f : {"dl/a.iso", "dl/b.iso", "dl/c.zip", "t/old/a", "t/old/b", "tg/a", "tg/b"}) {
    stdfs::create_directories((m / f).parent_path());
    const int fd = open((m / f).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kMax), 0) << std::strerror(errno);
    close(fd);
  }
  Options o;
  o.Now = Old;
  o.DownloadsDir = (m / "dl").string();
  o.TempDir = (m / "t").string();
  o.IncludeTemp = true;
  const Report r = Scan(Context::Background(), o);
  ASSERT_EQ(r.Items.size(), 4u);
  EXPECT_EQ(r.TotalBytes, kMax);
  EXPECT_EQ(r.Categories.at("large").Bytes, kMax);
  EXPECT_EQ(r.Categories.at("large").Count, 2);
  EXPECT_EQ(r.Categories.at("temp").Bytes, kMax);

  auto [found, err] = DiscoverSuggestedFolders(
      Context::Background(),
      [&](const Context&) -> Result<std::vector<ProbeCandidate>> {
        return std::vector<ProbeCandidate>{
            {"telegram", "telegram", 30, "first-seen", m.string(), {"tg"}, -1}};
      },
      ShallowFolderStats);
  ASSERT_EQ(found.size(), 1u) << err.Message();
  EXPECT_EQ(found[0].FileCount, 2);
  EXPECT_EQ(found[0].TotalBytes, kMax);
}

// File systems keep times far beyond the nanosecond clock's few centuries round 1970: a file
// stamped in the year 2400 lies in the future, not in the distant past.
TEST(ScanBounds, AFileStampedCenturiesAheadIsNotOld) {
  yeld::testing::TempDir tmp;
  const stdfs::path dl = tmp / "dl";
  stdfs::create_directories(dl);
  yeld::testing::WriteFileBytes(dl / "future.exe", "x");
  yeld::testing::WriteFileBytes(dl / "old.exe", "x");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {13574563200, 0}};  // 2400-03-01
  if (utimensat(AT_FDCWD, (dl / "future.exe").c_str(), times, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no such time: " << std::strerror(errno);
  }
  struct stat st {};
  ASSERT_EQ(stat((dl / "future.exe").c_str(), &st), 0);
  if (st.st_mtim.tv_sec != 13574563200) GTEST_SKIP() << "this file system keeps no such time";
  Options o;
  o.DownloadsDir = dl.string();
  o.Now = Old;
  const Report r = Scan(Context::Background(), o);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "old.exe");
}

// The user-dirs file is sourced by the shell: of two lines naming the Documents folder the
// last one counts, as it does for every other program reading the file.
TEST(ScanBounds, TheLastDocumentsLineOfTheUserDirsFileIsTheWeChatRoot) {
  yeld::testing::TempDir tmp;
  const stdfs::path home = tmp / "home";
  stdfs::create_directories(home / ".config");
  yeld::testing::WriteFileBytes(home / ".config" / "user-dirs.dirs",
                                "XDG_DOCUMENTS_DIR=\"$HOME/Old\"\n"
                                "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  procrun::MapEnv env{{"HOME", home.string()}};
  auto candidates = PlatformSuggestedCandidates(Context::Background(), env);
  ASSERT_TRUE(candidates.has_value());
  ASSERT_FALSE(candidates->empty());
  EXPECT_EQ((*candidates)[0].AppKey, "wechat");
  EXPECT_EQ((*candidates)[0].Root, (home / "Docs").string());
}

// A volume's trash holds what was thrown away already, this system's recycled items among it:
// neither a scanned folder that is a volume's top (here the Downloads folder) nor the temporary
// folder offers it, file by file or whole.
TEST(ScanBounds, AVolumesTrashIsNeverOffered) {
  yeld::testing::TempDir tmp;
  const stdfs::path dl = tmp / "dl", t = tmp / "t";
  for (const stdfs::path& f : {dl / ".Trash-1000/files/old.iso", dl / ".Trash/1000/files/old.iso",
                               dl / ".Trash-x/old.iso", t / ".Trash-1000/files/a.bin",
                               t / "plain/a.bin"}) {
    stdfs::create_directories(f.parent_path());
    yeld::testing::WriteFileBytes(f, "");
    stdfs::resize_file(f, 200u << 20);
  }
  Options o;
  o.Now = Old;
  o.DownloadsDir = dl.string();
  o.TempDir = t.string();
  o.IncludeTemp = true;
  const Report r = Scan(Context::Background(), o);
  std::vector<std::string> offered;
  for (const auto& it : r.Items) {
    offered.push_back(stdfs::path(it.Path).lexically_relative(tmp.path()));
  }
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"dl/.Trash-x/old.iso", "t/plain"}));
}

}  // namespace
}  // namespace yeld::checkup
