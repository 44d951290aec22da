/*
 * Checks the path functions on literal examples written with "/" and turned into the platform's
 * spelling by Native and Root. The first two tests run on both platforms; the last covers refusals
 * that exist only on Windows.
 */
#include "userdirs/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace yeld::userdirs {
namespace {

// Changes every "/" into "\" on Windows, so inputs and expected results stay in the same dialect.
std::string Native(std::string p) {
  if (Separator() == '\\') {
    for (auto& c : p) {
      if (c == '/') c = '\\';
    }
  }
  return p;
}

// The root the tests build absolute paths on: "/" on Linux, "C:\" on Windows.
std::string Root() { return Separator() == '\\' ? "C:\\" : "/"; }

TEST(Paths, CleanJoinParentAndRel) {
  EXPECT_EQ(CleanPath(Root() + Native("a//b/./c/../d/")), Root() + Native("a/b/d"));
  // Going up from the root stays at the root, whereas in the relative path below the surplus ".."
  // has to be kept.
  EXPECT_EQ(CleanPath(Root() + ".."), Root());
  EXPECT_EQ(CleanPath(Native("a/../../b")), Native("../b"));
  EXPECT_EQ(JoinPath(Root() + "x", Native("y/z")), Root() + Native("x/y/z"));
  EXPECT_EQ(ParentPath(Root() + Native("x/y")), Root() + "x");
  EXPECT_EQ(ParentPath(Root() + "x"), Root());
  EXPECT_EQ(ParentPath(Root()), Root());
  EXPECT_EQ(BaseName(Root() + Native("x/y/")), "y");

  auto rel = RelPath(Root() + "base", Root() + Native("base/a/b"));
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, Native("a/b"));
  EXPECT_EQ(RelPath(Root() + "base", Root() + "base").value_or("?"), ".");
  EXPECT_EQ(RelPath(Root() + "base", Root() + "other").value_or("?"), Native("../other"));
  // "..x" is an ordinary name below base. A containment check that only looks for a leading ".."
  // would wrongly reject it.
  EXPECT_EQ(RelPath(Root() + "base", Root() + Native("base/..x")).value_or("?"), "..x");
  // Paths longer than any small-string buffer.
  std::string deep = Root() + Native("some-long-folder-name/another-long-folder-name");
  EXPECT_EQ(RelPath(deep, deep + Native("/child-with-a-long-name/leaf.txt")).value_or("?"),
            Native("child-with-a-long-name/leaf.txt"));
}

// The trailing separator in the input also shows that the result is cleaned, not merely prefixed
// with the working directory.
TEST(Paths, AbsResolvesAgainstTheWorkingDirectory) {
  auto cwd = std::filesystem::current_path().u8string();
  std::string base(cwd.begin(), cwd.end());
  auto abs = AbsPath(Native("rel/x/"));
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, JoinPath(base, Native("rel/x")));
}

// Windows drops trailing dots and blanks, so "C:\dir." could reach a different folder than the one
// spelled. CheckUnchanged reports such spellings, while AbsPath itself refuses streams and device
// paths.
TEST(Paths, WindowsSpellingsThatNormalisationWouldChange) {
  if (Separator() != '\\') GTEST_SKIP() << "Linux names are never respelled";
  EXPECT_EQ(CheckUnchanged("C:\\dir.\\x").Message(),
            "Windows normalization changes \"C:\\\\dir.\\\\x\" into another name; this spelling "
            "cannot be used safely; use an ID");
  EXPECT_TRUE(CheckUnchanged("C:\\dir "));
  // The control case: a plain spelling must pass, or the check would refuse everything.
  EXPECT_FALSE(CheckUnchanged("C:\\dir\\x"));
  EXPECT_EQ(AbsPath("C:\\x\\file.txt:stream").error().Message(),
            "\"C:\\\\x\\\\file.txt:stream\" names a stream; Velmoria only handles whole files or "
            "directories");
  EXPECT_EQ(AbsPath("\\\\.\\pipe\\x").error().Message(),
            "device path \"\\\\\\\\.\\\\pipe\\\\x\" is not a file; use a drive or share path");
}

}  // namespace
}  // namespace yeld::userdirs
