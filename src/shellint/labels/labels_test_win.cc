// desktop.ini labels on real files. Wine has no backup-read interface (BackupRead answers "not
// supported"), keeps no alternate streams and no read-only flag on folders; under it the streams
// are taken as the main data alone and the folder's flag is not looked at. What the stream copy
// and the descriptor checks decide is shown by the table tests of deskplan_test.cc; only real
// Windows shows an alternate stream or an ACL surviving the rewrite.
#include <windows.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/open.h"
#include "core/ledger/store.h"
#include "procrun/env.h"
#include "shellint/labels/deskini.h"
#include "shellint/labels/desktopini.h"
#include "support/temp_dir.h"
#include "winfs/winfs.h"

namespace yeld::shellint::labels {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// A missing path gives INVALID_FILE_ATTRIBUTES, so comparing two results also works for a file
// that is absent both times.
DWORD Attributes(const std::string& path) { return GetFileAttributesW(stdfs::path(path).wstring().c_str()); }
// The assertion returns from this helper only; the calling test is marked as failed but runs on.
void SetAttributes(const std::string& path, DWORD attrs) {
  ASSERT_TRUE(SetFileAttributesW(stdfs::path(path).wstring().c_str(), attrs));
}

// Evaluates the expression once and keeps the Error, so that its message can be printed. The loop
// makes the macro a single statement, and a failure returns from the enclosing function, which
// must therefore return void.
#define ASSERT_NO_ERROR(expr)            \
  do {                                   \
    const Error e_ = (expr);             \
    ASSERT_FALSE(e_) << e_.Message();    \
  } while (false)

// Wine's ntdll exports wine_get_version and the one in Windows does not.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The system's streams where the system has them; under Wine the main data stream alone.
StreamOps TestStreams() {
  if (!UnderWine()) return SystemStreams();
  StreamOps ops;
  ops.backup = [](void* source, void* target) -> Result<ini::StreamSnapshot> {
    LARGE_INTEGER zero{};
    // The handle may already have been read from, so the copy and the size must start from the
    // first byte.
    SetFilePointerEx(source, zero, nullptr, FILE_BEGIN);
    std::string data;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(source, buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
    // Without a target the call only takes the snapshot; with one it also copies the data.
    if (target != nullptr) {
      DWORD done = 0;
      if (!WriteFile(target, data.data(), DWORD(data.size()), &done, nullptr)) return Fail(Error("copy failed"));
    }
    ini::StreamSnapshot out;
    // One entry stands for the unnamed main stream and holds its size: a file of 20 bytes gives a
    // single state with 20.
    out[ini::StreamKey{1, "", 0}] = ini::StreamState{int64_t(data.size()), 0, {}};
    return out;
  };
  ops.onlyDefault = [](void*) { return true; };
  return ops;
}

// Whether this file system keeps a folder's read-only flag.
bool KeepsFolderReadOnly(const std::string& dir) {
  // Found by trying: the flag is set, read back, and the earlier attributes are put back, so that
  // the caller can still compare the folder's attributes afterwards.
  const std::wstring w = stdfs::path(dir).wstring();
  const DWORD was = GetFileAttributesW(w.c_str());
  SetFileAttributesW(w.c_str(), was | FILE_ATTRIBUTE_READONLY);
  const bool kept = GetFileAttributesW(w.c_str()) & FILE_ATTRIBUTE_READONLY;
  SetFileAttributesW(w.c_str(), was);
  return kept;
}

// A folder with one file, report.pdf, and no desktop.ini at the start. Labels are applied in two
// steps, a plan that may refuse and a commit that writes; the helpers let a test run both together
// or do something in between.
class DesktopIni : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = (tmp.path() / "Downloads").string();
    stdfs::create_directories(folder);
    ini = folder + "\\desktop.ini";
    item = folder + "\\report.pdf";
    WriteFileBytes(item, "x");
    labels = DesktopIniLabels(TestStreams());
  }
  // A failed lookup is recorded and gives a blank identity, so the caller can go on without
  // reading an empty result.
  fs::Identity Id(const std::string& path) {
    auto id = fsys.Identify(path);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id ? *id : fs::Identity{};
  }
  // With label set, report.pdf is wanted with its date and its present identity. Without it both
  // maps are empty, which asks for the removal of the labels.
  Result<std::function<Error()>> Plan(bool label) {
    std::map<std::string, Time> wanted;
    std::map<std::string, fs::Identity> items;
    if (label) {
      // Noon UTC is still 15 March in zones from UTC-12 up to, but not including, UTC+12; the
      // tests look for 03-15 in the label.
      wanted["report.pdf"] = Location::UTC().Date(2027, 3, 15, 12);
      items["report.pdf"] = Id(item);
    }
    return labels.plan(folder, Id(folder), wanted, items, "en");
  }
  // The commit is dropped without being run. The word "planned" shows in a failed comparison when
  // a plan was accepted that should have been refused.
  std::string PlanError(bool label) {
    auto commit = Plan(label);
    return commit ? std::string("planned") : commit.error().Message();
  }
  Error Run(bool label) {
    auto commit = Plan(label);
    if (!commit) return commit.error();
    return (*commit)();
  }

  testing::TempDir tmp;
  winfs::FS fsys;
  std::string folder, ini, item;
  FolderLabels labels;
};

// Marks and unmarks the folder for each starting state and compares the bytes. The UTF-8 case ends
// without a line break, which must not be added for good.
TEST_F(DesktopIni, MarkedAndUnmarkedFoldersGetTheirFileBackByteForByte) {
  const struct {
    const char* name;
    // No value means that there is no file at the start. The UTF-16 text needs its explicit length
    // of 12, since its zero bytes would otherwise end the string after the first bracket.
    std::optional<std::string> original;
    DWORD attrs;
  } cases[] = {
      {"no desktop.ini", std::nullopt, 0},
      {"the user's UTF-8 file with other sections",
       "[.ShellClassInfo]\r\nIconResource=x.ico,0\r\n[LocalizedFileNames]\r\nmine.txt=Mine\r\n[Other]\r\nk=v",
       FILE_ATTRIBUTE_ARCHIVE},
      {"a read-only UTF-16 file", std::string("\xFF\xFE[\0x\0]\0\r\0\n\0", 12),
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error code overload does not throw; in the first round there is nothing to remove.
    stdfs::remove(ini, ec);
    if (c.original) {
      WriteFileBytes(ini, *c.original);
      SetAttributes(ini, c.attrs);
    }
    const DWORD folderBefore = Attributes(folder);
    const DWORD fileBefore = Attributes(ini);

    ASSERT_NO_ERROR(Run(true));
    auto text = ini::decode(ReadFileBytes(ini));
    ASSERT_TRUE(text.has_value());
    // The label is built from the name without its extension and the month and day: report.pdf
    // becomes "report (03-15 burial)".
    EXPECT_THAT(*text, HasSubstr("report.pdf=report (03-15 burial)\r\n"));
    EXPECT_EQ(Attributes(ini) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
    // Explorer reads desktop.ini only in folders with the read-only or system attribute, so
    // marking sets the flag where the file system can keep it.
    if (KeepsFolderReadOnly(folder)) {
      EXPECT_TRUE(Attributes(folder) & FILE_ATTRIBUTE_READONLY);
    }
    // The rewrite must leave none of its temporary files in the user's folder.
    for (const auto& e : stdfs::directory_iterator(folder)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".yeld-labels-")) << e.path();
    }
    // A second run finds nothing to do.
    ASSERT_NO_ERROR(Run(true));

    ASSERT_NO_ERROR(Run(false));
    // A desktop.ini that exists only because of the labels is deleted with them; one that was
    // there before stays.
    EXPECT_EQ(stdfs::exists(ini), c.original.has_value());
    if (c.original) {
      SetAttributes(ini, Attributes(ini) & ~DWORD{FILE_ATTRIBUTE_READONLY});
      EXPECT_EQ(ReadFileBytes(ini), *c.original);
      SetAttributes(ini, fileBefore);
    }
    EXPECT_EQ(Attributes(ini), fileBefore);
    // The read-only flag that marking put on the folder must be gone again.
    EXPECT_EQ(Attributes(folder), folderBefore);
  }
}

// The commit compares the file with what the plan saw and refuses on a difference, so an edit made
// between the two steps survives. A file that appears where the plan saw none is refused with the
// same message.
TEST_F(DesktopIni, AFileChangedSinceThePlanIsKept) {
  // Changed after planning: edited, or created where there was none.
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    std::error_code ec;
    stdfs::remove(ini, ec);
    if (existed) WriteFileBytes(ini, "[.ShellClassInfo]\r\n");
    auto commit = Plan(true);
    ASSERT_TRUE(commit.has_value()) << commit.error().Message();
    WriteFileBytes(ini, "[.ShellClassInfo]\r\nedited=1\r\n");
    Error err = (*commit)();
    EXPECT_EQ(err.Message(), "desktop.ini or folder attributes changed since planning");
    EXPECT_EQ(ReadFileBytes(ini), "[.ShellClassInfo]\r\nedited=1\r\n");
  }
  // An edited block is never overwritten.
  stdfs::remove(ini);
  ASSERT_NO_ERROR(Run(true));
  // Marking leaves the file hidden and system, and Windows can deny creating a file over such a
  // one, so the attributes are cleared before the test's own write.
  SetAttributes(ini, FILE_ATTRIBUTE_NORMAL);
  auto text = ini::decode(ReadFileBytes(ini));
  ASSERT_TRUE(text.has_value());
  std::string edited = *text;
  // Only the date inside the block changes, and its length stays the same. The block can still be
  // found but no longer matches what was written, so its removal is refused at planning.
  edited.replace(edited.find("03-15"), 5, "12-24");
  WriteFileBytes(ini, ini::encode(edited));
  EXPECT_THAT(PlanError(false), HasSubstr("owned Explorer labels changed"));
}

// The identity is taken before the rename and goes with old.pdf. The new report.pdf has the same
// name but another file ID, so labelling it would put the date on the wrong file.
TEST_F(DesktopIni, AnItemReplacedSinceTheLedgerLookupStopsThePlan) {
  std::map<std::string, Time> wanted{{"report.pdf", Time{}}};
  std::map<std::string, fs::Identity> items{{"report.pdf", Id(item)}};
  stdfs::rename(item, folder + "\\old.pdf");
  WriteFileBytes(item, "other");
  auto plan = labels.plan(folder, Id(folder), wanted, items, "en");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Message(), "explorer child \"report.pdf\" changed since locating the ledger item");
  EXPECT_FALSE(stdfs::exists(ini));
}

TEST_F(DesktopIni, LinksAndOtherObjectsAtTheNameAreRefused) {
  const std::string other = (tmp.path() / "other.ini").string();
  WriteFileBytes(other, "[x]\r\n");
  // The first argument is the new name: desktop.ini becomes a second name for other.ini, and a
  // write through it would change that file too.
  ASSERT_TRUE(CreateHardLinkW(stdfs::path(ini).wstring().c_str(), stdfs::path(other).wstring().c_str(), nullptr));
  EXPECT_EQ(PlanError(true), "desktop.ini has multiple hard links");
  stdfs::remove(ini);
  stdfs::create_directory(ini);
  EXPECT_EQ(PlanError(true), "desktop.ini is not an ordinary file");
  stdfs::remove(ini);
  EXPECT_EQ(ReadFileBytes(other), "[x]\r\n");

  // Symbolic links, where the system lets this account make them.
  constexpr DWORD kUnprivileged = 0x2;
  // Windows may refuse this without the privilege or developer mode. The hard link and directory
  // cases have already run by then, so only the rest is skipped.
  if (!CreateSymbolicLinkW(stdfs::path(ini).wstring().c_str(), stdfs::path(other).wstring().c_str(),
                           kUnprivileged)) {
    GTEST_SKIP() << "symbolic links cannot be created here (error " << GetLastError() << ")";
  }
  if (UnderWine()) GTEST_SKIP() << "Wine's symbolic links are Unix links its handles do not show as reparse points";
  EXPECT_EQ(PlanError(true), "desktop.ini is not an ordinary file");
  const std::string linked = (tmp.path() / "linked").string();
  ASSERT_TRUE(CreateSymbolicLinkW(stdfs::path(linked).wstring().c_str(), stdfs::path(folder).wstring().c_str(),
                                  SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged));
  // The identity passed is that of the real folder, so it is the link at the path that must cause
  // the refusal.
  auto plan = labels.plan(linked, Id(folder), {}, {}, "en");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Message(), "explorer directory is a reparse point");
  EXPECT_EQ(ReadFileBytes(other), "[x]\r\n");
}

// The synchronisation over a private home on this file system: a folder holding a tracked file
// gets its block, is remembered, and gets its file back when the item goes.
TEST_F(DesktopIni, SynchronisationMarksAndUnmarksAFolder) {
  // The program's data, its configuration and the user's profile all point into the temporary
  // directory, so the run does not touch the account's own files.
  const std::string home = (tmp.path() / "home").string();
  procrun::MapEnv env;
  for (const char* d : {"data", "config", "user"}) stdfs::create_directories(home + "\\" + d);
  env.Set("YELD_HOME", home + "\\data");
  env.Set("YELD_CONFIG_DIR", home + "\\config");
  env.Set("USERPROFILE", home + "\\user");
  env.Set("LOCALAPPDATA", home + "\\user");
  env.Set("APPDATA", home + "\\user");
  env.Set("PATH", procrun::ProcessEnv().Get("PATH"));
  auto service = app::Open(env);
  ASSERT_TRUE(service.has_value()) << service.error().Message();
  const std::string original = "[.ShellClassInfo]\r\nIconResource=x.ico,0\r\n";
  WriteFileBytes(ini, original);
  const Time now = FromUnix(1798000000);
  ASSERT_FALSE(service->Store.UpdateGraveyard([&](ledger::State& st) {
    ledger::Item it;
    it.ID = 1;
    it.Path = item;
    // Must be the file's present identity, since planning refuses a child whose identity differs
    // from the ledger's.
    it.Identity = Id(item);
    it.CreatedAt = now;
    it.ExpiresAt = now + std::chrono::hours(24 * 7);
    st.Items.push_back(it);
    return Error();
  }));
  SyncOptions o;
  // The test sets no folders and gives the item no watch, so this is what brings its folder into
  // scope.
  o.everywhere = true;
  o.inFolder = DesktopIniLabels(TestStreams());
  o.now = [&] { return now; };
  ASSERT_NO_ERROR(Sync(*service, o));
  auto text = ini::decode(ReadFileBytes(ini));
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("[.ShellClassInfo]"));
  EXPECT_THAT(*text, HasSubstr("report.pdf=report ("));
  const std::string record = ReadFileBytes(home + "\\data\\explorer.json");
  // JSON writes each backslash twice, so the raw Windows path would not be found in the text; the
  // key and the folder's name are looked for instead.
  EXPECT_THAT(record, HasSubstr("\"path\""));
  EXPECT_THAT(record, HasSubstr("Downloads"));

  ASSERT_FALSE(service->Store.UpdateGraveyard([&](ledger::State& st) {
    // With no items left, the folder is known only from the record, and the next synchronisation
    // must take its labels away.
    st.Items.clear();
    return Error();
  }));
  ASSERT_NO_ERROR(Sync(*service, o));
  SetAttributes(ini, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFileBytes(ini), original);
  EXPECT_EQ(ReadFileBytes(home + "\\data\\explorer.json"), "{}");
}

}  // namespace
}  // namespace yeld::shellint::labels
