#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fileio/fileio.h"
#include "support/temp_dir.h"

#include <windows.h>

namespace yeld::fileio {
namespace {

// A file symbolic link at link leading to target, or why none could be made.
std::string MakeFileLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  BOOL ok = CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attrs = GetFileAttributesW(link.wstring().c_str());
  if (ok && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return "";
  // Wine's CreateSymbolicLinkW reports success without making anything.
  if (ok) return "CreateSymbolicLinkW is missing under Wine";
  return "symbolic links need developer mode or the privilege to create them";
}

// A lock file is opened as itself: a reparse point in its place is refused, by path and beneath
// a folder, and nothing is made or locked at the link's target.
TEST(FileioWinTest, LockFilesRefuseAReparsePoint) {
  testing::TempDir dir;
  const auto target = dir / "target";
  const auto link = dir / "x.lock";
  if (std::string why = MakeFileLink(link, target); !why.empty()) GTEST_SKIP() << why;
  auto folder = OpenFolder(dir.str());
  ASSERT_TRUE(folder) << folder.error().Message();
  for (bool present : {false, true}) {
    if (present) testing::WriteFileBytes(target, "keep");
    auto by_path = LockFile(link.string(), true);
    ASSERT_FALSE(by_path);
    EXPECT_TRUE(Is(by_path.error(), ErrNotRegularFile)) << by_path.error().Message();
    auto beneath = TryLockFileAt(*folder, "x.lock", false);
    ASSERT_FALSE(beneath);
    EXPECT_TRUE(Is(beneath.error(), ErrNotRegularFile)) << beneath.error().Message();
    EXPECT_EQ(std::filesystem::exists(target), present) << "nothing made through the link";
  }
}

}  // namespace
}  // namespace yeld::fileio
