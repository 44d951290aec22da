// The recovery view through the page's bindings: a grave whose purge was interrupted, restored
// from the view, and folders whose labels could not be written, from explorer.json and
// explorer.log as the label synchroniser leaves them, with their dismissal checked on disk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/ledger/store.h"
#include "gui/recovery.h"
#include "gui/test_env_posix.h"
#include "gui/test_fixture.h"
#include "jsonio/value.h"
#include "pathutil/pathutil.h"
#include "shellint/labels/labels.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;
namespace labels = shellint::labels;

// Replaces the API built by the base fixture with one whose emblem store reads from the two
// members below. The store's function captures this, so a test can change emblems or unreadable at
// any time and the next read sees it.
class GuiRecovery : public testing::GuiTest {
 protected:
  void SetUp() override {
    testing::GuiTest::SetUp();
    api->deps().Engine->Svc.Owner = [](const std::string&) { return lifecycle::OwnerAnswer{}; };
    // Copied before the old API is destroyed, since the new one is built from the same
    // dependencies.
    Dependencies deps = api->deps();
    // The bindings are built on *api, so they go before it here and are made again after it below.
    bindings = nullptr;
    api = nullptr;
    // The folder marks as the desktop's metadata service would give them.
    deps.Emblems = labels::EmblemStore{
        .read = [this](const std::string& path) -> Result<labels::Emblems> {
          // Stands for a folder whose marks can't be read, which the recovery code must treat as
          // possibly still marked.
          if (unreadable.contains(path)) return Fail(Error("gio info: metadata unavailable"));
          const auto it = emblems.find(path);
          if (it == emblems.end()) return labels::Emblems{};
          return labels::Emblems{it->second};
        }};
    api = std::move(*API::New(std::move(deps)));
    bindings = std::make_unique<Bindings>(*api);
  }
  std::string Folder(const std::string& name) {
    const stdfs::path p = stdfs::path(work) / name;
    stdfs::create_directories(p);
    return p.string();
  }
  // A record of the label synchroniser for the folder (which need not exist any more).
  labels::Directory Record(const std::string& path, std::string error = "", int64_t count = 0) {
    labels::Directory d;
    d.path = path;
    // The identity can be taken only while the folder exists. A test that wants a record of a
    // vanished folder calls this first and removes the folder afterwards.
    if (auto id = api->deps().Service->FS->Identify(path)) d.identity = *id;
    d.permissionError = std::move(error);
    d.failureCount = count;
    return d;
  }
  void SaveRecords(const std::vector<labels::Directory>& list) {
    std::map<std::string, labels::Directory> records;
    int n = 0;
    for (const auto& d : list) {
      // Records without an identity get numbered keys, "none:0", "none:1" and so on, so that they
      // don't overwrite one another in the map.
      records[d.identity.FileID.empty() ? fmt::format("none:{}", n++) : labels::DirectoryKey(d.identity)] = d;
    }
    // An Error converts to true on failure, so ASSERT_FALSE means that the save succeeded.
    ASSERT_FALSE(labels::saveDirectories(pathutil::Join({data, labels::kRecordFile}), records));
  }
  std::vector<std::string> RecordedPaths() {
    std::vector<std::string> out;
    auto records = labels::loadDirectories(pathutil::Join({data, labels::kRecordFile}));
    EXPECT_TRUE(records.has_value());
    if (records) {
      for (const auto& [key, d] : *records) out.push_back(d.path);
    }
    // The map is ordered by its keys, which come from identities, so the paths are sorted to give
    // a stable comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns the new item's ID, or 0 after a failed add; the expectation above it has then already
  // marked the test as failed.
  int64_t Track(const std::string& path) {
    auto added = api->Add({path}, "7d", "");
    EXPECT_TRUE(added.has_value() && added->AddedCount == 1)
        << (added ? *jsonio::Marshal(*added) : added.error().Message());
    return added && !added->Results.empty() && added->Results[0].Item ? added->Results[0].Item->ID : 0;
  }
  // Quotes a string as JSON, for use both in call arguments and in expected replies.
  static std::string Q(const std::string& s) { return *jsonio::Marshal(s); }

  // Emblem names by folder path; a folder missing here reads as having no emblems, which isn't an
  // error.
  std::map<std::string, std::vector<std::string>> emblems;
  // Folder paths whose emblem read fails. This is checked before the map above.
  std::set<std::string> unreadable;
};

// The second call checks that a surplus argument is refused by count.
TEST_F(GuiRecovery, NothingToRecoverIsTwoEmptyLists) {
  EXPECT_EQ(Call("RecoveryDiagnostics", "[]"), R"({"graves":[],"explorerConflicts":[]})");
  EXPECT_EQ(Call("RecoveryDiagnostics", "[0]"), "error: RecoveryDiagnostics takes 0 argument(s), got 1");
}

TEST_F(GuiRecovery, AnInterruptedPurgeIsDiagnosedAndItsObjectRestored) {
  const std::string path = File("report.txt", "keep me");
  auto buried = api->BuryPaths({path}, "");
  ASSERT_TRUE(buried.has_value() && buried->BuriedCount == 1) << *jsonio::Marshal(*buried);
  int64_t id = 0;
  {
    auto state = api->deps().Service->Store.ReadSnapshot();
    ASSERT_TRUE(state.has_value() && state->Burials.size() == 1);
    id = state->Burials[0].ID;
    // The intent a purge records before it starts, left as an interrupted purge leaves it.
    ASSERT_FALSE(api->deps().Service->Store.Update([&](ledger::State& st) -> Error {
      // Only the intent is written and no purge runs, so the buried object is still there to
      // restore.
      st.Burials[st.BurialIndex(id)].PurgeIntent =
          ledger::PurgeIntent{".yeld-purge-ABCDEFGHIJKLMNOPQRSTUVWXYZ", clock, "retention elapsed"};
      return Error();
    }));
  }
  // The file is still buried at this point, so its later return must come from the restore.
  ASSERT_FALSE(stdfs::exists(path));

  const std::string diagnosed = Call("RecoveryDiagnostics", "[]");
  EXPECT_NE(diagnosed.find(fmt::format(R"({{"graves":[{{"id":{},"path":{},)", id, Q(path))),
            std::string::npos)
      << diagnosed;
  EXPECT_NE(diagnosed.find(R"("kind":"purging_stuck")"), std::string::npos) << diagnosed;
  // The stuck purge may be undone but not forced, and the closing "}]" shows that it is the only
  // grave.
  EXPECT_NE(diagnosed.find(R"("canForcePurge":false,"canResurrect":true}])"), std::string::npos)
      << diagnosed;

  const std::string restored = Call("ResurrectStuckBurial", fmt::format("[{}]", id));
  // rfind with position 0 matches only at the start, so this tests the reply's beginning and
  // leaves the rest open.
  EXPECT_EQ(restored.rfind(fmt::format(R"({{"results":[{{"ref":"#{}","action":"resurrected")", id), 0),
            0u)
      << restored;
  EXPECT_EQ(yeld::testing::ReadFileBytes(path), "keep me");
  EXPECT_EQ(Call("RecoveryDiagnostics", "[]"), R"({"graves":[],"explorerConflicts":[]})");
  // The actions answer for a grave that is gone with their refusal, never a rejection.
  const std::string forced = Call("ForcePurgeInternalHardlink", fmt::format("[{}]", id));
  // The grave was restored above, so forcing it now has no target; the refusal arrives inside
  // results.
  EXPECT_EQ(forced.rfind(fmt::format(R"({{"results":[{{"ref":"#{}","error":)", id), 0), 0u) << forced;
  // An argument of the wrong type, a string for the ID, does fail the call, unlike a refusal for a
  // missing grave.
  EXPECT_EQ(Call("ResurrectStuckBurial", "[\"1\"]").rfind("error: ResurrectStuckBurial: argument 1: ", 0),
            0u);
}

// Five folders are recorded and four are reported: gone, Locked, logged and marked, in that order
// because sorting ignores case. By plain byte order Locked would come first.
TEST_F(GuiRecovery, LabelConflictsComeFromTheRecordsAndTheLog) {
  const std::string locked = Folder("Locked"), logged = Folder("logged"), shared = Folder("shared");
  const std::string marked = Folder("marked"), gone = Folder("gone");
  const int64_t inside = Track(File("Locked/b.txt"));
  const int64_t first = Track(File("Locked/A.txt"));
  Track(File("Locked/sub/deeper.txt"));  // not directly inside
  // Recorded before the folder is removed, so the record has an identity that can no longer be
  // found. That makes it dismissable.
  labels::Directory goneRecord = Record(gone, "Permission denied", 4);
  stdfs::remove(gone);
  labels::Directory markedRecord = Record(marked, "Access is denied.", 2);
  markedRecord.owned = true;
  // The failed emblem read is what makes hasOwnedLabel true and canDismiss false in the expected
  // reply.
  unreadable.insert(marked);
  // Locked is saved with a failure count of 0 but is expected to be reported with 1. The logged
  // and shared folders have no error in their records, so only the log can make them conflicts.
  SaveRecords({Record(locked, "open desktop.ini: Permission denied", 0), Record(logged), Record(shared),
               goneRecord, markedRecord});
  std::string log;
  // The logged folder gets three permission failures, so its count is 3 and its error is the last
  // one, "permission denied 3". The shared folder's lines describe a file in use, which isn't a
  // permission failure, so it isn't reported.
  for (int i = 1; i <= 3; ++i) {
    log += fmt::format("2026-12-2{}T10:00:00Z Explorer labels: {}: set emblems: permission denied {}\n", i,
                       logged, i);
    log += fmt::format("2026-12-2{}T10:00:00Z Explorer labels: {}: the file is in use\n", i, shared);
  }
  yeld::testing::WriteFileBytes(stdfs::path(data) / "explorer.log", log);

  EXPECT_EQ(Call("RecoveryDiagnostics", "[]"),
            fmt::format(
                R"({{"graves":[],"explorerConflicts":[)"
                R"({{"directory":{},"error":"Permission denied","failureCount":4,"hasOwnedLabel":false,"canDismiss":true,"items":[]}},)"
                R"({{"directory":{},"error":"open desktop.ini: Permission denied","failureCount":1,"hasOwnedLabel":false,"canDismiss":true,"items":[)"
                R"({{"id":{},"path":{},"name":"A.txt","source":"cli"}},{{"id":{},"path":{},"name":"b.txt","source":"cli"}}]}},)"
                R"({{"directory":{},"error":"set emblems: permission denied 3","failureCount":3,"hasOwnedLabel":false,"canDismiss":true,"items":[]}},)"
                R"({{"directory":{},"error":"Access is denied.","failureCount":2,"hasOwnedLabel":true,"canDismiss":false,"items":[]}}]}})",
                Q(gone), Q(locked), first, Q(locked + "/A.txt"), inside, Q(locked + "/b.txt"), Q(logged),
                Q(marked)));
  auto summary = api->Summary();
  ASSERT_TRUE(summary.has_value());
  // The summary must agree with the list: four conflicts and no graves.
  EXPECT_EQ(summary->RecoveryCount, 4);
}

TEST_F(GuiRecovery, DismissingStopsTrackingTheFolderItemsAndDropsItsRecord) {
  const std::string locked = Folder("locked"), marked = Folder("marked");
  const int64_t id = Track(File("locked/a.txt"));
  const int64_t deeper = Track(File("locked/sub/b.txt"));
  labels::Directory markedRecord = Record(marked, "Permission denied", 1);
  markedRecord.owned = true;
  // The emblem and the owned flag together cause the refusal; the locked folder has neither and
  // can be dismissed.
  emblems[marked] = {"emblem-important"};
  SaveRecords({Record(locked, "Permission denied", 1), markedRecord});

  // A path of blanks alone is treated as missing.
  EXPECT_EQ(Call("DismissExplorerConflict", "[\"  \"]"), "error: directory path is required");
  EXPECT_EQ(Call("DismissExplorerConflict", fmt::format("[{}]", Q(marked))),
            fmt::format("error: {} still carries the Cairnbox folder emblem or cannot be verified; refusing to "
                        "drop cleanup target",
                        marked));
  // The work folder exists but has no record, so the call succeeds with nothing cancelled or
  // removed.
  EXPECT_EQ(Call("DismissExplorerConflict", fmt::format("[{}]", Q(work))),
            fmt::format(R"({{"directory":{},"cancelledIds":[],"cancelledPaths":[],"removedTarget":false}})",
                        Q(work)));
  {
    // Holds the synchroniser's lock for this block only; it must be released before the real
    // dismissal below.
    auto held = ledger::TryLockExclusive(pathutil::Join({data, labels::kLockFile}));
    ASSERT_TRUE(held.has_value() && held->acquired);
    EXPECT_EQ(Call("DismissExplorerConflict", fmt::format("[{}]", Q(locked))),
              "error: explorer sync busy; try again");
  }
  // Neither the refusals nor the call for an unrecorded folder may have changed the records.
  EXPECT_EQ(RecordedPaths(), (std::vector<std::string>{locked, marked}));

  // The trailing slash must not prevent the match, and the reply gives the folder's path without
  // it.
  EXPECT_EQ(Call("DismissExplorerConflict", fmt::format("[{}]", Q(locked + "/"))),
            fmt::format(R"({{"directory":{},"cancelledIds":[{}],"cancelledPaths":[{}],"removedTarget":true}})",
                        Q(locked), id, Q(locked + "/a.txt")));
  EXPECT_EQ(RecordedPaths(), (std::vector<std::string>{marked}));
  auto state = api->deps().Service->Store.ReadHot();
  ASSERT_TRUE(state.has_value());
  std::vector<int64_t> tracked;
  for (const auto& item : state->Items) tracked.push_back(item.ID);
  // The file in the subfolder stays tracked, since only items directly inside the folder are
  // cancelled.
  EXPECT_EQ(tracked, (std::vector<int64_t>{deeper}));
  // Dismissing ends the tracking and leaves the file itself in place.
  EXPECT_TRUE(stdfs::exists(locked + "/a.txt"));
}

// The dismissal's refusals are in the configured language.
TEST_F(GuiRecovery, DismissalRefusalsAreInTheConfiguredLanguage) {
  testing::EnvGuard env;
  // Clears the variable so that the language comes from the configuration file written next.
  env.Set("YELD_LANG", std::nullopt);
  WriteConfig("[ui]\nlanguage = \"zh-CN\"\n");
  EXPECT_EQ(Call("DismissExplorerConflict", "[\"  \"]"), "error: 需要提供文件夹路径");
  const std::string locked = Folder("locked");
  SaveRecords({Record(locked, "Permission denied", 1)});
  // Held to the end of the test so that the dismissal meets a busy lock and has to word that
  // refusal too.
  auto held = ledger::TryLockExclusive(pathutil::Join({data, labels::kLockFile}));
  ASSERT_TRUE(held.has_value() && held->acquired);
  EXPECT_EQ(Call("DismissExplorerConflict", fmt::format("[{}]", Q(locked))), "error: 标签同步正在进行；请稍后再试");
}

// The middle line is 1,048,586 characters long, ten more than 1 << 20. The scan gives up there, so
// the matching line after it isn't counted and the first one remains the last seen.
TEST_F(GuiRecovery, TheLogScanStopsAtALineThatNeverEnds) {
  const std::string folder = Folder("f");
  std::map<std::string, labels::Directory> records{{"k", Record(folder)}};
  const std::string log = pathutil::Join({data, "explorer.log"});
  yeld::testing::WriteFileBytes(log, "Explorer labels: " + folder + ": permission denied\n" +
                                         std::string((1 << 20) + 10, 'x') + "\nExplorer labels: " +
                                         folder + ": permission denied again\n");
  LogEvidence e = scanExplorerPermissionLog(log, records);
  // Counts are keyed by the folder's path, not by the record's key "k".
  EXPECT_EQ(e.count[folder], 1);
  EXPECT_EQ(e.last[folder], "permission denied");
  // A link where the log should be is not followed.
  stdfs::remove(log);
  // The link's target is written on the next line, so the empty result isn't due to a dangling
  // link.
  stdfs::create_symlink(stdfs::path(work) / "elsewhere.log", log);
  yeld::testing::WriteFileBytes(stdfs::path(work) / "elsewhere.log", "Explorer labels: " + folder + ": denied\n");
  EXPECT_TRUE(scanExplorerPermissionLog(log, records).count.empty());
}

}  // namespace
}  // namespace yeld::gui
