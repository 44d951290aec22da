// Which agents' paths are trusted, in which form, and the files an apply_patch text writes.
#include <gtest/gtest.h>

#include "hook/paths.h"

namespace yeld::hook {
namespace {

// Only a single letter after /mnt/ names a drive, so /mnt/cd/x and /mnt/1/x have no form. Dots are
// resolved before the answer: /mnt/d/x//y/../z loses the empty part and y and becomes D:\x\z,
// while /mnt/c/../../home/u climbs out of the mount and is refused. Text that does not begin with
// a slash passes through unchanged, except the empty path.
TEST(WindowsNativePathTest, WSLMountsBecomeDrives) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/mnt/c", "C:\\"},
      {"/mnt/c/", "C:\\"},
      {"/mnt/d/x//y/../z", "D:\\x\\z"},
      {"/mnt/D/Users/a b", "D:\\Users\\a b"},
      {"/mnt/c/../../home/u", std::nullopt},
      {"/home/u/p", std::nullopt},
      {"/mnt", std::nullopt},
      {"/mnt/cd/x", std::nullopt},
      {"/mnt/1/x", std::nullopt},
      {"C:\\work", "C:\\work"},
      {"src\\a.go", "src\\a.go"},
      {"\\\\host\\share\\x", "\\\\host\\share\\x"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsNativePath(c.in), c.want) << c.in;
}

// The two checks part only on shares, which are absolute but have no drive. "C:x" and "\w" fail
// both, since Windows completes them from the current folder or drive.
TEST(WindowsNativePathTest, AbsoluteAndDriveForms) {
  const struct {
    std::string path;
    bool abs, drive;
  } cases[] = {
      {"C:\\w", true, true},   {"c:/w", true, true},         {"C:", false, false},
      {"C:x", false, false},   {"\\\\host\\share", true, false}, {"//host/share", true, false},
      {"\\w", false, false},   {"/w", false, false},         {"w", false, false},
      {"1:\\w", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::IsAbs(c.path), c.abs) << c.path;
    EXPECT_EQ(win::DriveAbs(c.path), c.drive) << c.path;
  }
}

// Paths come back in the order of the text, duplicates included, and deleted files are left out. A
// file header counts only at the start of a line, and its name is trimmed. An unindented
// Environment ID line refuses the whole patch, even after files were found. An indented one does
// so only outside a file section, and Begin Patch closes the section again.
TEST(LocalPatchPathsTest, AddedUpdatedAndMovedFiles) {
  const struct {
    std::string what, text;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"add, update, delete",
       "*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: /mnt/c/p/b.txt\n@@\n*** Delete File: c.txt\n*** End Patch\n",
       {"a.txt", "/mnt/c/p/b.txt"}, ""},
      {"a move names both", "*** Begin Patch\n*** Update File: old.go\n*** Move to: new.go\n*** End Patch",
       {"old.go", "new.go"}, ""},
      {"carriage returns and blanks", "*** Begin Patch\r\n*** Add File:  src\\a.go \r\r\n*** Add File:   \n",
       {"src\\a.go"}, ""},
      {"an indented header names nothing", "*** Begin Patch\n  *** Add File: x\n", {}, ""},
      {"duplicates are kept", "*** Update File: a\n*** Update File: a\n", {"a", "a"}, ""},
      {"environment line", "*** Begin Patch\n*** Environment ID: cloud-1\n*** Add File: a\n", {},
       "apply_patch skipped: Environment ID cannot be verified as local"},
      {"indented environment line before the first file", "*** Begin Patch\n   *** Environment ID: x\n", {},
       "apply_patch skipped: Environment ID cannot be verified as local"},
      {"indented environment line inside a file", "*** Begin Patch\n*** Add File: a\n  *** Environment ID: x\n",
       {"a"}, ""},
      {"a new patch resets the file section", "*** Add File: a\n*** Begin Patch\n *** Environment ID: x\n", {},
       "apply_patch skipped: Environment ID cannot be verified as local"},
      {"unindented environment line anywhere", "*** Add File: a\n*** Environment ID: x\n", {},
       "apply_patch skipped: Environment ID cannot be verified as local"},
  };
  for (const auto& c : cases) {
    auto got = localPatchPaths(c.text);
    if (!c.error.empty()) {
      // Ends the test when a patch that should be refused is accepted, so error() below is read
      // only from a refusal.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Pins the longest line accepted, not counting its newline. Only the start of the message is
// compared, as the rest gives the underlying cause.
TEST(LocalPatchPathsTest, AnOverlongLineIsRefused) {
  std::string text = "*** Add File: a\n+" + std::string(4u << 20, 'x') + "\n";
  auto got = localPatchPaths(text);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("apply_patch skipped: execution environment could not be verified: "))
      << got.error().Message();
  // One "x" fewer brings the line to exactly 4194304 characters, which must still pass.
  EXPECT_TRUE(localPatchPaths("*** Add File: a\n+" + std::string((4u << 20) - 1, 'x') + "\n"));
}

}  // namespace
}  // namespace yeld::hook
