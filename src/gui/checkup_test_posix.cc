/*
 * Runs the space scan and the folder suggestions over files on disk and compares the outcome with
 * exact lists or JSON. Each test creates aged files, registers or watches some of them through the
 * API, and then looks at what is still offered. Offered runs the scan and also stores the scanned
 * folders in roots, so a check of roots speaks of the latest successful Offered call. Modification
 * times matter: they must be set after the content they belong to, because creating an entry
 * renews its folder's time.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "gui/test_env_posix.h"
#include "gui/test_fixture.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;
constexpr int64_t kMiB = 1024 * 1024;

// The checkup over a home of the test's own whose Downloads folder is the test's whole folder,
// so the data and configuration folders lie inside what is scanned.
class GuiCheckup : public testing::GuiTest {
 protected:
  // The environment and the folder configuration are in place before the base SetUp runs, so
  // whatever it starts finds them. The api member is used only after it.
  void SetUp() override {
    home = (tmp / "home").string();
    stdfs::create_directories(stdfs::path(home) / ".config");
    env.Home(home, (tmp / "data").string(), (tmp / "config").string());
    // Downloads is the test folder itself, which puts work, data, config and t below one scanned
    // root.
    yeld::testing::WriteFileBytes(stdfs::path(home) / ".config/user-dirs.dirs",
                                  "XDG_DOWNLOAD_DIR=\"" + tmp.str() + "\"\n");
    testing::GuiTest::SetUp();
    // A fixed default answer replaces the owner lookup, so results do not depend on the machine
    // running the tests.
    api->deps().Engine->Svc.Owner = [](const std::string&) { return lifecycle::OwnerAnswer{}; };
    api->SetTempDir((tmp / "t").string());
  }
  // A file (sparse) last changed in the spring, long before the window's clock.
  std::string Old(const std::string& rel, int64_t size = 10) {
    const stdfs::path p = tmp / rel;
    stdfs::create_directories(p.parent_path());
    yeld::testing::WriteFileBytes(p, "");
    stdfs::resize_file(p, static_cast<uintmax_t>(size));
    // Comes last, since writing and resizing both renew the modification time.
    Spring(rel);
    return p.string();
  }
  // Works for folders as well as files. A folder needs it again after anything is created in it.
  void Spring(const std::string& rel) {
    stdfs::last_write_time(tmp / rel, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                          std::chrono::sys_days{std::chrono::year{2026} / 3 / 1})));
  }
  std::map<std::string, std::string> Offered(bool temp) {
    auto r = api->ScanSpaceRadar({temp});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    std::map<std::string, std::string> out;
    // EXPECT_TRUE does not end the test, so a failed scan gives an empty map here and leaves roots
    // as it was.
    if (!r) return out;
    for (const auto& it : r->Items) {
      out[stdfs::path(it.Path).lexically_relative(tmp.path()).string()] = it.Category;
    }
    roots = r->ScannedRoots;
    return out;
  }
  // Paths are quoted by the same JSON encoder, so any escaped character in the test folder's name
  // matches the reply.
  static std::string Q(const std::string& s) { return *jsonio::Marshal(s); }

  testing::EnvGuard env;
  std::string home;
  std::vector<std::string> roots;
};

TEST_F(GuiCheckup, WhatTheLedgerKnowsIsKeptOut) {
  Old("work/keep.exe");
  Old("work/tracked.exe");
  Old("work/moved.exe");
  Old("work/proj/inner.exe");
  // These two have the same extension as keep.exe, so only the exclusion of the data and
  // configuration folders keeps them out.
  Old("data/left.exe");
  Old("config/left.exe");
  auto added = api->Add({tmp.str() + "/work/tracked.exe", tmp.str() + "/work/moved.exe",
                         tmp.str() + "/work/proj"},
                        "30d", "");
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(added->AddedCount, 3) << *jsonio::Marshal(*added);
  // A tracked file given a new name is still known by its identity.
  stdfs::rename(tmp / "work/moved.exe", tmp / "work/renamed.exe");
  // A file of two names, tracked or not, is refused by every burial: it is not offered.
  stdfs::create_hard_link(tmp / "work/tracked.exe", tmp / "work/linked.exe");
  Old("work/twice.exe");
  stdfs::create_hard_link(tmp / "work/twice.exe", tmp / "work/twice2.exe");
  EXPECT_EQ(Offered(false), (std::map<std::string, std::string>{{"work/keep.exe", "installers"}}));
  // Downloads is the only root: the temporary folder was not asked for, and the test sets up no
  // desktop or screenshots folder.
  EXPECT_EQ(roots, std::vector<std::string>{tmp.str()});
}

// A bind mount shows a tracked folder again, under a mount point of its own (the same device
// and inode, another volume path): what lies in it is still the tracked folder's.
TEST_F(GuiCheckup, ATrackedFolderShownAgainByABindMountIsKeptOut) {
  Old("work/proj/inner.exe");
  Old("work/free.exe");
  stdfs::create_directories(tmp / "work/view");
  ASSERT_EQ(api->Add({tmp.str() + "/work/proj"}, "30d", "")->AddedCount, 1);
  const std::string view = tmp.str() + "/work/view";
  // Mounting needs privileges that a test run often lacks, so a refusal skips the test instead of
  // failing it.
  if (::mount((tmp.str() + "/work/proj").c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  // The destructor detaches the mount when the test body ends, even on an early return, and so
  // before the fixture is torn down. MNT_DETACH works while the mount is still busy.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{view};
  EXPECT_EQ(Offered(false), (std::map<std::string, std::string>{{"work/free.exe", "installers"}}));
}

TEST_F(GuiCheckup, OnlyAnApprovedWatchesFiltersHideFiles) {
  // The small files create both folders before they are watched. At 10 bytes they are in none of
  // the expected results.
  Old("work/w/keep.bin");
  Old("work/p/keep.bin");
  auto approved = api->SetWatchApproved(tmp.str() + "/work/w", "30d", "");
  auto pending = api->SetWatch(tmp.str() + "/work/p", "30d", "");
  ASSERT_TRUE(approved.has_value() && pending.has_value());
  ASSERT_TRUE(approved->Error.empty()) << approved->Error;
  ledger::WatchFilters filters;
  filters.IgnoreExts = {".iso"};
  // The approved watch is updated with true and the pending one with false; only the first then
  // hides its .iso files.
  ASSERT_TRUE(api->UpdateWatchFilters(approved->Policy.ID, filters, true)->Error.empty());
  ASSERT_TRUE(api->UpdateWatchFilters(pending->Policy.ID, filters, false)->Error.empty());
  Old("work/w/disk.iso", 200 * kMiB);
  // One level deeper, the parent's identity is no longer the watched folder's, so this file is
  // matched by the watch's path.
  Old("work/w/sub/disk2.iso", 200 * kMiB);
  Old("work/p/disk.iso", 200 * kMiB);
  Spring("work/w");
  Spring("work/p");
  EXPECT_EQ(Offered(false), (std::map<std::string, std::string>{{"work/p/disk.iso", "large"}}));

  // A minimum size hides every smaller file under the watch.
  ledger::WatchFilters big;
  // The limit is 1 GiB, so the 200 MiB images and the 10-byte setup.exe under work/w all fall
  // below it.
  big.MinSizeBytes = int64_t{1} << 30;
  ASSERT_TRUE(api->UpdateWatchFilters(approved->Policy.ID, big, true)->Error.empty());
  Old("work/w/setup.exe");
  EXPECT_EQ(Offered(false), (std::map<std::string, std::string>{{"work/p/disk.iso", "large"}}));
}

TEST_F(GuiCheckup, TheTemporaryFolderIsScannedOnlyOnRequestAndNeverAWatchedFolder) {
  Old("t/old.log");
  // The folder holder is not watched itself but contains the watched w2, and it is as old as
  // plain. The watch is what sets the two apart in the last check on offers.
  Old("t/holder/w2/old.bin");
  Spring("t/holder/w2");
  ASSERT_TRUE(api->SetWatch(tmp.str() + "/t/holder/w2", "30d", "")->Error.empty());
  Spring("t/holder");
  Old("t/plain/old.bin");
  Spring("t/plain");
  auto off = Offered(false);
  EXPECT_TRUE(std::find(roots.begin(), roots.end(), tmp.str() + "/t") == roots.end());
  // The folder t lies below the scanned Downloads folder, yet its old log is offered only when t
  // is scanned as the temporary folder.
  EXPECT_EQ(off.count("t/old.log"), 0u);
  auto on = Offered(true);
  EXPECT_EQ(roots.back(), tmp.str() + "/t");
  EXPECT_EQ(on.at("t/old.log"), "temp");
  EXPECT_EQ(on.at("t/plain"), "temp");
  EXPECT_EQ(on.count("t/holder"), 0u);
  const std::string reply = Call("ScanSpaceRadar", R"([{"includeTemp": true}])");
  EXPECT_NE(reply.find(R"("includeTemp":true)"), std::string::npos) << reply;
  // A wrong type, an unknown field and a missing argument are each refused; rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(Call("ScanSpaceRadar", R"([{"includeTemp": 1}])").rfind("error: ScanSpaceRadar: argument 1: ", 0), 0u);
  EXPECT_EQ(Call("ScanSpaceRadar", R"([{"other": true}])").rfind("error: ", 0), 0u);
  EXPECT_EQ(Call("ScanSpaceRadar", "[]").rfind("error: ", 0), 0u);
}

TEST_F(GuiCheckup, ABrokenConfigurationStopsTheScanAndFillsTheSuggestionsError) {
  WriteConfig("[graveyard]\nshred = true\n");
  const std::string scan = Call("ScanSpaceRadar", R"([{"includeTemp": false}])");
  EXPECT_EQ(scan.rfind("error: ", 0), 0u) << scan;
  EXPECT_NE(scan.find("shred"), std::string::npos) << scan;
  // The same failure is not a call error here: SuggestedFolders puts the text in its reply, beside
  // an empty list.
  const std::string sug = Call("SuggestedFolders", "[]");
  EXPECT_EQ(sug.rfind(R"({"folders":[],"error":")", 0), 0u) << sug;
}

TEST_F(GuiCheckup, SuggestionsLeaveOutFoldersInsideAWatchAndMarkWatchedOnes) {
  // No known folder exists yet, and an empty error is left out of the JSON.
  EXPECT_EQ(Call("SuggestedFolders", "[]"), R"({"folders":[]})");
  const std::string tg = tmp.str() + "/Telegram Desktop";
  stdfs::create_directories(tg);
  yeld::testing::WriteFileBytes(stdfs::path(tg) / "a.bin", "abc");
  EXPECT_EQ(Call("SuggestedFolders", "[]"),
            R"({"folders":[{"id":"telegram","appKey":"telegram","path":)" + Q(tg) +
                R"(,"recommendedDays":30,"recommendedAge":"first-seen","fileCount":1,)"
                R"("totalBytes":3,"alreadyWatched":false}]})");
  // A pending watch of the folder itself marks it.
  ASSERT_TRUE(api->SetWatch(tg, "30d", "")->Error.empty());
  EXPECT_NE(Call("SuggestedFolders", "[]").find(R"("alreadyWatched":true)"), std::string::npos);
  // The same folder under its new name is still the watched one, by identity.
  ASSERT_TRUE(api->RemoveWatch(tg).has_value());
  const std::string lark = tmp.str() + "/Lark";
  ASSERT_TRUE(api->SetWatch(tg, "30d", "")->Error.empty());
  stdfs::rename(tg, lark);
  // The ledger still records the old path, so the mark can only come from the identity.
  EXPECT_NE(Call("SuggestedFolders", "[]").find(R"("alreadyWatched":true)"), std::string::npos);
  // A watch on the folder above: nothing inside it is suggested.
  const std::string above = tmp.str() + "/Downloads";
  stdfs::create_directories(above);
  stdfs::rename(lark, above + "/Lark");
  // Moves the user's home so that its Downloads folder is the one just created; the next reply
  // finds Lark there.
  env.Set("YELD_USER_HOME", tmp.str());
  ASSERT_TRUE(api->RemoveWatch(above + "/Lark").has_value());
  // Shows that the folder is suggested while unwatched, so the empty list further down is due to
  // the watch above it.
  EXPECT_NE(Call("SuggestedFolders", "[]").find(R"("id":"feishu")"), std::string::npos);
  auto watched = api->SetWatch(above, "30d", "");
  ASSERT_TRUE(watched->Error.empty()) << watched->Error;
  EXPECT_EQ(Call("SuggestedFolders", "[]"), R"({"folders":[]})");
  EXPECT_EQ(Call("SuggestedFolders", "[1]").rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace yeld::gui
