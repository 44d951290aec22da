/*
 * Checks the POSIX path rules without touching a real file system: the lookups they need are
 * lambdas over plain fixture data, a working directory, a list of mounts and a list of links. The
 * fixture tests drive Abs, LongAbs, KernelAgrees and VolumeRoot through those lookups, and the
 * link lookup also records what it was asked, so the amount of probing can be checked as well as
 * the answer. The purely lexical functions take no lookups and are tested from tables without the
 * fixture.
 */
#include "pathutil/posix.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace yeld::pathutil::posix {
namespace {

struct PathCase {
  std::string in, want;
};

// The lambdas capture this, so they read the members as they are at the time of the call, and a
// copy of ops still refers to the same fixture. Googletest builds a new object for each test, so
// examined starts empty.
class PosixPaths : public ::testing::Test {
 protected:
  std::string cwd = "/home/u/work";
  std::vector<std::string> mounts = {"/", "/home", "/mnt/data"};
  std::vector<std::string> links = {"/home/u/work/link", "/srv/link"};
  std::vector<std::string> examined;
  Ops ops{[this]() -> Result<std::string> { return cwd; },
          [this](const std::string& p) {
            std::string best = "/";
            for (const auto& m : mounts) {
              // The longest match wins, as with nested mounts. The added slash keeps `/mnt/data`
              // from claiming `/mnt/database`; for the mount `/` it gives `//`, which no cleaned
              // path begins with, so best starts as `/` instead.
              if ((p == m || p.starts_with(m + "/")) && m.size() > best.size()) best = m;
            }
            return best;
          },
          [this](const std::string& p) {
            examined.push_back(p);
            return std::find(links.begin(), links.end(), p) != links.end();
          }};
};

TEST_F(PosixPaths, AbsResolvesAgainstTheWorkingDirectoryAndCleans) {
  const PathCase cases[] = {
      {"", "/home/u/work"},
      {".", "/home/u/work"},
      {"a/b", "/home/u/work/a/b"},
      {"../x", "/home/u/x"},
      {"a/", "/home/u/work/a/"},
      {"/a//b/./c/../d", "/a/b/d"},
      {"/a/b/", "/a/b/"},
      {"/../..", "/"},
      {"/", "/"},
      {"//", "/"},
      // Backslashes, colons and device names are ordinary characters here.
      {R"(C:\x)", R"(/home/u/work/C:\x)"},
      {"/tmp/CON", "/tmp/CON"},
      {"/tmp/file:stream", "/tmp/file:stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Abs(c.in, ops);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*LongAbs(c.in, ops), c.want);
  }
}

TEST_F(PosixPaths, AbsRefusals) {
  // The explicit length 4 carries the NUL and the `b` into the string; built from the bare literal
  // it would end at `/a`.
  EXPECT_EQ(Abs(std::string("/a\0b", 4), ops).error().Message(),
            R"(path "/a\x00b" contains a NUL character and cannot be used safely; use an ID)");
  Ops no_cwd = ops;
  no_cwd.WorkingDir = []() -> Result<std::string> { return Fail(Error("getcwd: No such file or directory")); };
  EXPECT_EQ(Abs("rel", no_cwd).error().Message(),
            "working directory: getcwd: No such file or directory");
  // A failing working directory lookup must not matter to a path that is already absolute.
  EXPECT_EQ(*Abs("/abs", no_cwd), "/abs");
}

// What counts is whether a `..` cancels the link itself. In `link/sub/../../x` the first `..`
// removes `sub` and the second removes `link`, so it is refused; `link/sub/../x` removes only
// `sub` and is accepted.
TEST_F(PosixPaths, DotDotAfterASymbolicLinkIsRefused) {
  const struct {
    std::string in;
    std::string link;  // the link named in the refusal, or "" when the path is accepted
    std::string want;
  } cases[] = {
      {"link/../victim", "/home/u/work/link", ""},
      {"link/..", "/home/u/work/link", ""},
      {"link/./..", "/home/u/work/link", ""},
      {"link/sub/../../x", "/home/u/work/link", ""},
      {"a/../link/../x", "/home/u/work/link", ""},
      {"/srv/link/../etc", "/srv/link", ""},
      {"/srv//link/../etc", "/srv/link", ""},
      // Inside the link's target `..` agrees with the cleaned text again.
      {"link/sub/../x", "", "/home/u/work/link/x"},
      {"link", "", "/home/u/work/link"},
      {"link/./x", "", "/home/u/work/link/x"},
      {"dir/../victim", "", "/home/u/work/victim"},
      {"../../u/x", "", "/home/u/x"},
      {"/srv/dir/../link", "", "/srv/link"},
      {"/../srv/x", "", "/srv/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Abs(c.in, ops);
    Error agreed = KernelAgrees(c.in, ops);
    if (c.link.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      EXPECT_TRUE(agreed.ok()) << agreed.Message();
      continue;
    }
    // The streamed value is evaluated only when the assertion fails, which is when got does hold a
    // path.
    ASSERT_FALSE(got.has_value()) << *got;
    const std::string want = "path \"" + c.in + "\" uses .. after the symbolic link \"" + c.link +
                             "\", which the system resolves from the link's target; give the "
                             "real location instead";
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_EQ(agreed.Message(), want);
  }
}

TEST_F(PosixPaths, OnlyPathsWithDotDotAreExamined) {
  // `a..b/c` has two dots inside a name, which is no `..` component, and `/srv/link` is a link
  // that nothing climbs out of.
  for (const char* in : {"/home/u/work/link/x", "link/x", "", "a..b/c", "/srv/link"}) {
    ASSERT_TRUE(Abs(in, ops).has_value()) << in;
  }
  EXPECT_TRUE(examined.empty()) << examined.front();
  // The working directory is the kernel's own resolution; only the caller's part is examined.
  ASSERT_TRUE(Abs("../x", ops).has_value());
  ASSERT_TRUE(Abs("d/../x", ops).has_value());
  // The record covers both calls above: `../x` climbs out of the working directory and adds
  // nothing, while `d/../x` adds the one folder its `..` cancels.
  EXPECT_EQ(examined, std::vector<std::string>{"/home/u/work/d"});
}

// The path is made absolute and cleaned before the mount is looked up: `x` becomes
// `/home/u/work/x` under `/home`, and `/mnt/data/../x` becomes `/mnt/x`, which has left
// `/mnt/data`.
TEST_F(PosixPaths, VolumeRootIsTheMountPoint) {
  const PathCase cases[] = {
      {"/mnt/data/x/y", "/mnt/data/"},
      {"/mnt/data", "/mnt/data/"},
      {"/mnt/database", "/"},
      {"/home/u", "/home/"},
      {"x", "/home/"},
      {"/", "/"},
      {"/mnt/data/../x", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VolumeRoot(c.in, ops), c.want);
  }
}

TEST(PosixRules, LexicalOperations) {
  const PathCase clean[] = {
      {"", "."},        {"/", "/"},         {"//a//b//", "/a/b"}, {"a/./b/..", "a"},
      {"../../a", "../../a"}, {"a/../..", ".."}, {"/..", "/"},       {"./", "."},
      // Rooted paths that are clean already, and the near misses.
      {"/a/b.c/.d/..e/f..", "/a/b.c/.d/..e/f.."}, {"/a", "/a"}, {"/a/", "/a"},
      {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/.", "/a"}, {"/a/b/..", "/a"}, {"/.", "/"},
      {"//", "/"},
  };
  for (const auto& c : clean) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
    // The expected answer is derived from the table, so each row tests both functions. `../../a`
    // is left alone by Clean yet is not clean here, because it is relative.
    EXPECT_EQ(IsClean(c.in), IsAbs(c.in) && c.want == std::string_view(c.in));
  }
  const struct {
    const char* in;
    const char* dir;
    const char* base;
    const char* parent;
    bool abs, requires_dir;
  } cases[] = {
      {"/a/b", "/a", "b", "/a", true, false},
      {"/a/b/", "/a/b", "b", "/a", true, true},
      // The folder before the last name, clean or cleaned.
      {"/a/b/c", "/a/b", "c", "/a/b", true, false},
      {"/a//b/c", "/a/b", "c", "/a/b", true, false},
      {"/a/../b/c", "/b", "c", "/b", true, false},
      {"/a/./c", "/a", "c", "/a", true, false},
      {"/", "/", "/", "/", true, false},
      {"//", "/", "/", "/", true, false},
      {"a", ".", "a", ".", false, false},
      {"a/", "a", "a", ".", false, true},
      {"", ".", ".", ".", false, false},
      {R"(C:\)", ".", R"(C:\)", ".", false, false},
  };
  // Dir and Parent part ways on a trailing slash: for `/a/b/` Dir cuts after the last separator
  // and gives `/a/b`, while Parent ignores that slash and gives `/a`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(Parent(c.in), c.parent);
    EXPECT_EQ(IsAbs(c.in), c.abs);
    EXPECT_EQ(RequiresDirectory(c.in), c.requires_dir);
    EXPECT_EQ(VolumeName(c.in), "");
  }
  EXPECT_EQ(Split("/a/b"), std::make_pair(std::string_view("/a/"), std::string_view("b")));
  EXPECT_EQ(Split("b"), std::make_pair(std::string_view(""), std::string_view("b")));
  // Empty elements are skipped and the joined text is cleaned, so `/a/b/c/../d` becomes `/a/b/d`.
  // Joining nothing but empty elements stays empty, unlike Clean, which turns an empty path into a
  // dot.
  EXPECT_EQ(Join({"/a", "", "b/c", "../d"}), "/a/b/d");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join(std::vector<std::string>{"a", "/b"}), "a/b");
}

TEST(PosixRules, NamesAreTakenAsTheyAre) {
  EXPECT_FALSE(IsReservedLeaf("CON"));
  EXPECT_FALSE(IsReservedLeaf("nul.txt"));
  EXPECT_TRUE(WholeObject("/a/file:stream").ok());
  EXPECT_TRUE(Unchanged("/a/b.").ok());
  EXPECT_EQ(ComparisonPath("/A/b/"), "/A/b/");
  EXPECT_TRUE(IsExplorerMetadata("desktop.ini"));
  EXPECT_TRUE(IsExplorerMetadata(".yeld-labels-7.tmp"));
  EXPECT_FALSE(IsExplorerMetadata("Desktop.ini"));
  // The temporary label files need both the prefix and the `.tmp` ending.
  EXPECT_FALSE(IsExplorerMetadata(".yeld-labels-7.txt"));
}

}  // namespace
}  // namespace yeld::pathutil::posix
