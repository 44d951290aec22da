/*
 * Checks the conversion of drive, slash, dotted, share and already extended paths, then of a
 * relative path longer than MAX_PATH.
 */
#include "errors/longpath_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "errors/utf16.h"

namespace yeld::utf16 {
namespace {

TEST(ExtendedPath, EveryFormBecomesTheExtendedLengthForm) {
  struct Case {
    std::string in;
    std::wstring want;
  } cases[] = {
      {"C:\\a\\b.txt", LR"(\\?\C:\a\b.txt)"},
      {"C:/a/b.txt", LR"(\\?\C:\a\b.txt)"},
      {"C:\\a\\..\\b\\.\\c", LR"(\\?\C:\b\c)"},
      {"\\\\server\\share\\x", LR"(\\?\UNC\server\share\x)"},
      {"\\\\?\\C:\\kept as it is.", LR"(\\?\C:\kept as it is.)"},
      {"C:\\donn\u00e9es", L"\\\\?\\C:\\donn\u00e9es"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtendedPath(c.in), c.want) << c.in;
}

// A relative path is made full against the working directory, past MAX_PATH too.
TEST(ExtendedPath, ARelativePathPastMaxPathIsMadeFull) {
  // MAX_PATH is 260, so the 300-letter name alone is past it, wherever the test runs.
  wchar_t cwd[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, cwd), 0u);
  std::wstring base = cwd;
  // The working directory ends in a backslash only at a drive's root, such as C:\, and a second
  // one would spoil the expected text.
  if (!base.ends_with(L'\\')) base += L'\\';
  const std::string name(300, 'n');
  EXPECT_EQ(ExtendedPath("sub\\" + name), L"\\\\?\\" + base + L"sub\\" + Widen(name));
}

}  // namespace
}  // namespace yeld::utf16
