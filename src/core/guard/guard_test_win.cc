// The guard's rules in the Windows dialect: its table of refusals, the default lists and links.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <filesystem>
#include <system_error>

#include "core/guard/guard.h"
#include "support/temp_dir.h"
#include "winfs/winfs.h"

namespace yeld::guard {
namespace {

using yeld::testing::TempDir;
namespace stdfs = std::filesystem;

// Shared by the two table tests. C:\Data\yeld stands in both Keep and System, so one folder shows
// both rules: a path inside it is refused as a system location, while its parent C:\Data is
// refused for containing a kept folder. The Exempt entry lies inside that same System entry, to
// show what an exemption lifts.
Guard TableGuard() {
  Guard g;
  g.Keep = {"C:\\Users\\ann", "C:\\Users\\ann\\Documents", "C:\\Data\\yeld"};
  g.System = {"C:\\Windows", "C:\\Program Files", "C:\\Data\\yeld"};
  g.Exempt = {"C:\\Data\\yeld\\reports"};
  return g;
}

// An empty reason means the path is allowed. The path in brackets is spelled as in the guard's
// list, not as the caller wrote it: c:\windows\System32\drivers reports C:\Windows. C:\Windows2\x
// shows that a match must end at a separator. Keep covers a folder and its parents but not its
// contents, so Documents\project is allowed where C:\Users is not. An exemption covers what is
// inside the folder only: reports is still refused, Reports\doctor.html is not.
TEST(ProtectedReasonWinTest, TableOfLocationRules) {
  const std::string root = "it is a drive or share root";
  const std::string system = "it is inside a system or Velmoria location (";
  const std::string kept = "it is or contains a protected folder (";
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"C:\\", root},
      {"C:/", root},
      {"c:\\", root},
      {"\\\\server\\share", root},
      {"\\\\server\\share\\", root},
      {"\\\\?\\UNC\\server\\share\\", root},
      {"D:\\.velmoria", "it is inside Velmoria's graveyard (D:\\.velmoria)"},
      {"D:\\.VELMORIA\\g\\x", "it is inside Velmoria's graveyard (D:\\.velmoria)"},
      {"\\\\server\\share\\.velmoria\\x",
       "it is inside Velmoria's graveyard (\\\\server\\share\\.velmoria)"},
      {"C:\\Windows", system + "C:\\Windows)"},
      {"c:\\windows\\System32\\drivers", system + "C:\\Windows)"},
      {"C:\\Program Files\\App\\app.exe", system + "C:\\Program Files)"},
      {"C:\\Windows2\\x", ""},
      {"C:\\Data\\yeld\\store.json", system + "C:\\Data\\yeld)"},
      {"C:\\Data\\yeld\\reports", system + "C:\\Data\\yeld)"},
      {"C:\\Data\\yeld\\Reports\\doctor.html", ""},
      {"C:\\Data", kept + "C:\\Data\\yeld)"},
      {"C:\\Users", kept + "C:\\Users\\ann)"},
      {"C:\\users\\ANN", kept + "C:\\Users\\ann)"},
      {"C:\\Users\\ann\\Documents\\project\\build", ""},
      {"C:\\Users\\ann\\Documents\\project", ""},
  };
  Guard g = TableGuard();
  // EXPECT lets the rows after a mismatch run, and the streamed path tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(g.ProtectedReason(c.path), c.reason) << c.path;
}

// The first four rows are relative in Windows terms: C: and C:dir depend on the drive's current
// folder, \Windows on the current drive, and dir\file on the current folder. The others repeat
// location rules from the table above, this time through Check, to show that it passes the same
// reasons on.
TEST(CheckWinTest, RefusalsCarryTheCallersPathAndReason) {
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"C:", "path is not absolute"},
      {"C:dir", "path is not absolute"},
      {"\\Windows", "path is not absolute"},
      {"dir\\file", "path is not absolute"},
      {"C:\\", "it is a drive or share root"},
      {"\\\\server\\share", "it is a drive or share root"},
      {"C:\\Windows\\notepad.exe", "it is inside a system or Velmoria location (C:\\Windows)"},
      {"C:\\Users", "it is or contains a protected folder (C:\\Users\\ann)"},
  };
  Guard g = TableGuard();
  for (const auto& c : cases) {
    Error err = g.Check(c.path, true);
    const RefusedError* refused = As<RefusedError>(err);
    // ASSERT leaves the whole test on a null pointer, because the lines below dereference it;
    // later rows are then not tried.
    ASSERT_NE(refused, nullptr) << c.path << ": " << err.Message();
    // The path comes back exactly as the caller gave it, neither cleaned nor completed.
    EXPECT_EQ(refused->Path, c.path);
    EXPECT_EQ(refused->Reason, c.reason);
    // For the first row the full message is "refusing C:: path is not absolute"; the second colon
    // belongs to the message.
    EXPECT_EQ(err.Message(), "refusing " + c.path + ": " + c.reason);
  }
}

// The values are untidy on purpose: a trailing backslash in USERPROFILE and forward slashes in
// APPDATA must both be gone from the lists. OneDrive points to another drive, yet the folder of
// that name under the profile is expected too.
TEST(DefaultGuardWinTest, ListsFromTheWindowsVariables) {
  procrun::MapEnv env{{"USERPROFILE", "C:\\Users\\ann\\"},
                      {"APPDATA", "C:/Users/ann/AppData/Roaming"},
                      {"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"},
                      {"OneDrive", "D:\\OneDrive"},
                      {"SystemRoot", "C:\\WINDOWS"},
                      {"ProgramFiles", "C:\\Program Files"},
                      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                      {"ProgramData", "C:\\ProgramData"}};
  Guard g = DefaultGuard("C:\\Users\\ann\\AppData\\Local\\Cairnbox\\.\\", {"E:\\Shots", ""}, env);
  const std::string data = "C:\\Users\\ann\\AppData\\Local\\Cairnbox";
  // Comparing vectors fixes the order as well as the contents: the caller's extra folder, the
  // folders named by variables, the data folder, then the folders derived from the profile.
  EXPECT_EQ(g.Keep, (std::vector<std::string>{
                        "E:\\Shots", "C:\\Users\\ann", "C:\\Users\\ann\\AppData\\Roaming",
                        "C:\\Users\\ann\\AppData\\Local", "D:\\OneDrive", data,
                        "C:\\Users\\ann\\Desktop", "C:\\Users\\ann\\Documents",
                        "C:\\Users\\ann\\Downloads", "C:\\Users\\ann\\Pictures",
                        "C:\\Users\\ann\\Videos", "C:\\Users\\ann\\Music",
                        "C:\\Users\\ann\\AppData", "C:\\Users\\ann\\OneDrive"}));
  // The data folder closes this list and is in Keep as well, the same double role that
  // C:\Data\yeld has in TableGuard. C:\WINDOWS keeps the case of its variable.
  EXPECT_EQ(g.System, (std::vector<std::string>{"C:\\WINDOWS", "C:\\Program Files",
                                                "C:\\Program Files (x86)", "C:\\ProgramData",
                                                data}));
  EXPECT_TRUE(g.Exempt.empty());

  // With no variables set, the data folder alone remains in both lists. Profile folders must not
  // turn up as bare names such as Desktop.
  Guard bare = DefaultGuard("C:\\Data", {}, procrun::MapEnv{});
  EXPECT_EQ(bare.Keep, std::vector<std::string>{"C:\\Data"}) << "no profile, no profile folders";
  EXPECT_EQ(bare.System, std::vector<std::string>{"C:\\Data"});
}

// Only the last element counts, also when a separator trails it (dir\..\) or when it directly
// follows a drive (C:.). The second list has dots elsewhere: C:\dir\..\x ends in x, and ..x is an
// ordinary name.
TEST(CheckGivenWinTest, DotNamesInEitherSeparatorAndAfterAVolume) {
  for (const std::string path : {"dir\\.", "dir\\..\\", "dir/..\\", "C:.", "C:..",
                                 "C:\\dir\\.", "\\\\host\\share\\.."}) {
    Error err = CheckGiven(path);
    const RefusedError* refused = As<RefusedError>(err);
    ASSERT_NE(refused, nullptr) << path << ": " << err.Message();
    EXPECT_EQ(refused->Reason, "its last element is . or ..; give the folder's own path instead");
  }
  // Windows itself removes `..` lexically, links or not.
  for (const std::string path : {"C:\\dir\\..\\x", "link\\..\\x", "C:x", "..x"}) {
    // An Error converts to true when it holds a failure, so false here means that the path was
    // accepted.
    EXPECT_FALSE(CheckGiven(path)) << path;
  }
}

// The repository lies two levels below the checked folder, so Check has to search the tree and not
// just the top folder.
TEST(CheckWinTest, GitNameIsMatchedInAnyCase) {
  TempDir tmp;
  stdfs::create_directories(tmp / "a" / "sub" / ".GIT");
  // A Guard with empty lists has no Keep or System entry that could match the temporary folder,
  // which leaves the repository as the reason.
  Error err = Guard{}.Check((tmp / "a").string(), false);
  const RefusedError* refused = As<RefusedError>(err);
  ASSERT_NE(refused, nullptr);
  // The reason shows the name as it is on disk, .GIT, and not the lower-case form.
  EXPECT_EQ(refused->Reason,
            "it contains a .git repository (" + (tmp / "a" / "sub" / ".GIT").string() + ")");
}

// Makes `link` a junction to the folder `target` (both absolute); false when the system
// lacks reparse points.
bool MakeJunction(const stdfs::path& link, const stdfs::path& target) {
  // The mount-point layout of a reparse buffer, which the user-mode headers do not declare.
  struct MountPointBuffer {
    DWORD ReparseTag;
    // Counts the bytes after the first three fields, which take 4 + 2 + 2 = 8; hence the 8
    // subtracted below.
    WORD ReparseDataLength;
    WORD Reserved;
    // This and the next three fields are in bytes, not characters. Offsets count from the end of
    // this structure, where the names begin.
    WORD SubstituteNameOffset;
    WORD SubstituteNameLength;
    WORD PrintNameOffset;
    WORD PrintNameLength;
  };
  // A junction is an existing empty folder that is given a reparse point, so the folder has to be
  // made first.
  if (!CreateDirectoryW(link.wstring().c_str(), nullptr)) return false;
  // Backup semantics are required to open a folder at all, and the reparse flag opens the folder
  // itself and not what it may point to.
  HANDLE h = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + target.wstring();
  std::wstring print = target.wstring();
  WORD subBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  WORD printBytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  // Room for both names and a terminator after each. For the target C:\t the names take 16 and 8
  // bytes, so the buffer has 16 + 16 + 8 + 4 = 44, the data length is 36 and the print name starts
  // at offset 18. The vector starts zeroed, which supplies the terminators and the Reserved field.
  std::vector<char> buf(sizeof(MountPointBuffer) + subBytes + printBytes + 2 * sizeof(wchar_t));
  auto* head = reinterpret_cast<MountPointBuffer*>(buf.data());
  head->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  head->ReparseDataLength = static_cast<WORD>(buf.size() - 8);
  head->SubstituteNameOffset = 0;
  head->SubstituteNameLength = subBytes;
  head->PrintNameOffset = static_cast<WORD>(subBytes + sizeof(wchar_t));
  head->PrintNameLength = printBytes;
  char* names = buf.data() + sizeof(MountPointBuffer);
  std::memcpy(names, substitute.c_str(), subBytes);
  std::memcpy(names + head->PrintNameOffset, print.c_str(), printBytes);
  // Windows requires this pointer when no OVERLAPPED is passed, though the value is not used.
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                            nullptr, 0, &returned, nullptr);
  // The handle was opened with no sharing, so it has to be closed before others can open the
  // junction for reading or writing.
  CloseHandle(h);
  return ok != 0;
}

TEST(CheckWinTest, SymbolicLinkIsRefused) {
  TempDir tmp;
  stdfs::create_directories(tmp / "target");
  // Wine's CreateSymbolicLinkW reports success without making anything.
  if (!CreateSymbolicLinkW((tmp / "link").wstring().c_str(), (tmp / "target").wstring().c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY |
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      GetFileAttributesW((tmp / "link").wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Also reached when the call itself fails, for instance where the account may not create
    // links.
    GTEST_SKIP() << "CreateSymbolicLinkW is missing under Wine";
  }
  Error err = Guard{}.Check((tmp / "link").string(), true);
  const RefusedError* refused = As<RefusedError>(err);
  ASSERT_NE(refused, nullptr) << err.Message();
  EXPECT_EQ(refused->Reason, "it is a link or junction; give the real location instead");
}

// The only .git folder is outside the project and reachable through the junction alone. Checking
// the project would therefore report a repository if the search went through j.
TEST(CheckWinTest, JunctionIsRefusedAndNeverWalkedInto) {
  TempDir tmp;
  stdfs::create_directories(tmp / "elsewhere" / ".git");
  stdfs::create_directories(tmp / "project");
  if (!MakeJunction(tmp / "project" / "j", tmp / "elsewhere")) {
    GTEST_SKIP() << "FSCTL_SET_REPARSE_POINT is missing under Wine (error " << GetLastError()
                 << ")";
  }
  Error err = Guard{}.Check((tmp / "project" / "j").string(), true);
  const RefusedError* refused = As<RefusedError>(err);
  ASSERT_NE(refused, nullptr) << err.Message();
  EXPECT_EQ(refused->Reason, "it is a link or junction; give the real location instead");
  // The same guard settings and argument as in the .GIT test, so acceptance here shows that the
  // search stopped at the junction.
  err = Guard{}.Check((tmp / "project").string(), false);
  EXPECT_FALSE(err) << err.Message();
}

TEST(CheckWinTest, RealLocationsComeFromTheSystemResolver) {
  TempDir tmp;
  stdfs::create_directories(tmp / "Kept" / "inside");
  Guard g;
  g.Keep = {(tmp / "Kept").string()};
  g.DesktopDirs = {(tmp / "Kept").string()};
  // WithCanonical hands back a guard, so its result has to be assigned for the resolver to be
  // used.
  g = g.WithCanonical(winfs::Canonical);

  Error err = g.Check((tmp / "Kept").string(), false);
  const RefusedError* refused = As<RefusedError>(err);
  ASSERT_NE(refused, nullptr) << err.Message();
  EXPECT_EQ(refused->Reason, "it is or contains a protected folder (" + (tmp / "Kept").string() + ")");
  err = g.Check((tmp / "Kept" / "inside").string(), false);
  EXPECT_FALSE(err) << err.Message();
  // The name differs from the listed folder in case only.
  EXPECT_TRUE(g.IsDesktopDir((tmp / "kept").string()));

  std::string missing = (tmp / "missing" / "file").string();
  err = g.Check(missing, false);
  // A path that cannot be resolved is an ordinary failure and not a refusal. Only the start of the
  // message is compared, since the rest is the resolver's own text.
  EXPECT_EQ(As<RefusedError>(err), nullptr);
  EXPECT_TRUE(err.Message().starts_with("resolve real location of " + missing + ": "))
      << err.Message();
}

}  // namespace
}  // namespace yeld::guard
