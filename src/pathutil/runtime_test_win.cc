/*
 * Runs the path functions against the real Windows calls, covering absolute paths, the exact
 * refusal texts and the expansion of short names. Expected values that depend on the machine are
 * built from the process's current directory or from a temporary folder.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "errors/utf16.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::pathutil {
namespace {

using utf16::Narrow;

std::string Cwd() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  // Clean gives the directory the form Abs returns, so the two compare as text.
  return Clean(Narrow(std::wstring(buf, n)));
}

TEST(Runtime, WindowsUsesTheWindowsRulesWithTheSystemCalls) {
  EXPECT_EQ(Separator(), '\\');
  EXPECT_EQ(*Abs(""), Cwd());
  // Join returns cleaned text without a final backslash, so the folder mark that Abs keeps is
  // added by hand.
  EXPECT_EQ(*Abs("rel/x/"), Join({Cwd(), "rel", "x"}) + "\\");
  // The system drops the dot and blank: the path would name another file, so it is refused.
  EXPECT_EQ(Abs(R"(C:\dir\..\trail. )").error().Message(),
            R"(Windows drops the dot or space that ends a name in "C:\\dir\\..\\trail. ", so )"
            R"(it names "C:\\trail"; give that exact name, or use an ID for a name that truly ends so)");
  // A folder name ending in a dot is refused just like a last name.
  EXPECT_FALSE(Abs(R"(C:\dir.\x)").has_value());
  // A reserved last name on a drive path gains the extended prefix, while an ordinary extended
  // path, as in `\\?\C:\dir\file` below, loses it.
  EXPECT_EQ(*Abs(R"(C:\work\CON)"), R"(\\?\C:\work\CON)");
  EXPECT_EQ(*Abs(R"(C:\work\nul.txt)"), R"(\\?\C:\work\nul.txt)");
  EXPECT_EQ(*Abs(R"(\\?\C:\dir\file)"), R"(C:\dir\file)");
  EXPECT_EQ(Abs(R"(\\?\C:\dir\file.)").error().Message(),
            R"(Windows normalization changes "\\\\?\\C:\\dir\\file." into another name; )"
            R"(this spelling cannot be used safely; use an ID)");
  EXPECT_EQ(Abs(R"(C:\dir\f:s)").error().Message(),
            R"("C:\\dir\\f:s" names a stream; Velmoria only handles whole files or directories)");
  // The system reads the pattern as a name it can never open.
  EXPECT_EQ(Abs(R"(C:\dir\*.txt)").error().Message(),
            R"(path "C:\\dir\\*.txt" holds a wildcard, which no Windows name can hold and )"
            R"(which Windows programs get unexpanded; name each path, or use yeld rm in bash, )"
            R"(where the shell expands patterns)");
  EXPECT_TRUE(Unchanged(R"(\\?\C:\dir\CON)").ok());
  EXPECT_FALSE(Unchanged(R"(C:\dir\CON)").ok());
  EXPECT_EQ(VolumeRoot(R"(C:\x\y)"), R"(C:\)");
  // `C:name` names the working directory of drive C:, which need not be the process's.
  EXPECT_FALSE(SharedWorkingDir());
}

TEST(Runtime, LongAbsKeepsTheMissingTail) {
  yeld::testing::TempDir dir;
  auto base = LongAbs(dir.str());
  ASSERT_TRUE(base.has_value()) << base.error().Message();
  // Neither `x` nor `missing` exists, so both are set aside until the existing folder expands,
  // then joined back in order.
  EXPECT_EQ(*LongAbs(dir.str() + R"(\missing\x)"), Join({*base, "missing", "x"}));
  EXPECT_EQ(*LongAbs(dir.str() + R"(\missing\)"), Join({*base, "missing"}) + "\\");

  std::wstring wide(dir.path().wstring());
  wchar_t shortened[MAX_PATH];
  const DWORD n = GetShortPathNameW(wide.c_str(), shortened, MAX_PATH);
  // Zero means the call failed and a larger value that the buffer was too small; either way there
  // is no short spelling to compare.
  if (n > 0 && n < MAX_PATH) {
    EXPECT_EQ(*LongAbs(Narrow(std::wstring(shortened, n))), *base);
  }
}

}  // namespace
}  // namespace yeld::pathutil
