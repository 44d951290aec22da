/*
 * Checks the Windows and the POSIX rule sets side by side by calling win:: and posix:: directly,
 * so neither depends on the rules the target itself uses. Pairs of paths sit in tables, and each
 * pair runs under a trace that prints it, so a failing row can be found. The MatchingPaths tests
 * hand in their own Ops, a fake Windows or two lambdas, which fixes the working directory that
 * relative entries are resolved against. The last test covers the mode bits that count as a link.
 */
#include "core/pathcheck/pathcheck.h"

#include <gtest/gtest.h>

#include "pathutil/fake_windows.h"
#include "unicode/fold.h"

namespace yeld::pathcheck {
namespace {

// The order of a and b matters in the containment tables: a is the path and b the directory it is
// looked for in.
struct PairCase {
  std::string a, b;
  bool want;
};

TEST(WinPathcheck, SamePathFoldsCaseAfterCleaning) {
  // Simple folding maps one character to one character, so the sharp s never equals "SS". The
  // verbatim prefix keeps the trailing dot of "a.", which the ordinary spelling loses, so those
  // two stay different. Invalid bytes such as 0xFF and 0xFE must not collapse into one value.
  const PairCase cases[] = {
      {R"(C:\A\b)", R"(c:\a\B)", true},
      {R"(C:\a\b\)", "C:/a/b", true},
      {R"(\\?\C:\a\b)", R"(C:\A\B)", true},
      {R"(\\?\C:\a.\b)", R"(C:\a.\b)", false},
      {R"(C:\a\..\b)", R"(C:\b)", true},
      {R"(\\host\share\x)", R"(\\HOST\SHARE\X)", true},
      {"C:\\\u00C4", "C:\\\u00E4", true},
      {"C:\\\u023A", "C:\\\u2C65", true},
      {"C:\\stra\u00DFe", R"(C:\STRASSE)", false},
      {R"(C:\a)", R"(C:\ab)", false},
      {"C:\\a\xff", "C:\\a\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(win::SamePath(c.a, c.b), c.want);
    // Equality may not depend on the order of the arguments, so each pair is also asked the other
    // way round.
    EXPECT_EQ(win::SamePath(c.b, c.a), c.want);
  }
}

TEST(WinPathcheck, IsInsideComparesCharactersNotBytes) {
  // A prefix counts only when it ends at a separator: C:\a\b is inside C:\a, while C:\ab is not. A
  // root already ends in its separator, and C:\x must still be found inside it.
  const PairCase cases[] = {
      {R"(C:\x)", R"(C:\)", true},
      {R"(C:\)", R"(C:\)", false},
      {R"(C:\a)", R"(C:\a)", false},
      {R"(C:\a\)", R"(C:\a)", false},
      {R"(C:\a\b)", R"(C:\A)", true},
      {R"(C:\a\b)", R"(C:\a\)", true},
      {"C:/a/b", R"(C:\a)", true},
      {R"(C:\ab)", R"(C:\a)", false},
      {R"(\\?\C:\a\b)", R"(C:\a)", true},
      {R"(C:\a\b)", R"(\\?\C:\A)", true},
      {R"(C:\a\..\b\c)", R"(C:\a)", false},
      {R"(\\host\share\x)", R"(\\HOST\share)", true},
      {R"(D:\a\b)", R"(C:\a)", false},
      // U+023A is two bytes long and folds to the three-byte U+2C65.
      {"C:\\\u2C65\\x", "C:\\\u023A", true},
      {"C:\\\u023A\\x", "C:\\\u2C65", true},
      {"C:\\\u2C65b\\x", "C:\\\u023A", false},
      {"C:\\\u023A", "C:\\\u2C65", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " in " + c.b);
    EXPECT_EQ(win::IsInside(c.a, c.b), c.want);
  }
}

TEST(WinPathcheck, IsInsideWithTheKelvinSign) {
  // The folding of this character is probed first, because the expectations below hold only where
  // it folds to k; elsewhere the test is skipped, not failed.
  if (unicode::FoldRune(U'\u212A') != U'k') GTEST_SKIP() << "icu.dll is missing under Wine";
  // U+212A KELVIN SIGN is three bytes long and folds to the one-byte k.
  EXPECT_TRUE(win::IsInside(R"(C:\k\x)", "C:\\\u212A"));
  EXPECT_TRUE(win::IsInside("C:\\\u212A\\x", R"(C:\K)"));
  // This folds to C:\kx, which starts with C:\k but goes on with a letter instead of a separator.
  EXPECT_FALSE(win::IsInside("C:\\\u212Ax", R"(C:\k)"));
  EXPECT_TRUE(win::SamePath("C:\\\u212Aelvin", R"(C:\kelvin)"));
}

TEST(WinPathcheck, MatchingPathsPrefersExactMatches) {
  pathutil::testing::FakeWindows fake;
  const auto ops = fake.Ops();
  const std::vector<std::string> paths = {R"(C:\A\x)", R"(c:\a\X)"};
  auto exact = win::MatchingPaths(paths, R"(C:\A\x)", ops);
  EXPECT_EQ(exact.Indexes, std::vector<std::size_t>({0}));
  EXPECT_TRUE(exact.Exact);
  // Neither entry equals this target byte for byte: the first differs in A, the second in c and X.
  // With no exact match, both come back as loose ones.
  auto loose = win::MatchingPaths(paths, R"(C:\a\x)", ops);
  EXPECT_EQ(loose.Indexes, std::vector<std::size_t>({0, 1}));
  EXPECT_FALSE(loose.Exact);

  // Empty and refused entries are skipped; entries are compared in their cleaned absolute form.
  const std::vector<std::string> mixed = {"", R"(\\.\x)", R"(C:\A\x\)", "C:/A/x", R"(..\A\x)"};
  // From this directory ..\A\x resolves to C:\A\x, which is why index 4 is among the exact
  // matches.
  fake.cwd = R"(C:\work)";
  auto cleaned = win::MatchingPaths(mixed, R"(C:\A\x)", ops);
  EXPECT_EQ(cleaned.Indexes, std::vector<std::size_t>({2, 3, 4}));
  EXPECT_TRUE(cleaned.Exact);

  // Only ASCII letters match loosely; a refused target matches nothing.
  auto accented = win::MatchingPaths({"C:\\\u00C4"}, "C:\\\u00E4", ops);
  // win::SamePath calls this same pair equal, so the two functions differ for letters outside
  // ASCII.
  EXPECT_TRUE(accented.Indexes.empty());
  EXPECT_FALSE(accented.Exact);
  auto refused = win::MatchingPaths(paths, R"(\\.\x)", ops);
  EXPECT_TRUE(refused.Indexes.empty());
  EXPECT_FALSE(refused.Exact);
}

TEST(PosixPathcheck, NamesCompareExactly) {
  // Only whole components "." and ".." are resolved; "..b" and "..." are ordinary names. Going up
  // from the root stays at the root, so "/.." equals "/".
  const PairCase same[] = {
      {"/a/b/", "/a/b", true},
      {"/A", "/a", false},
      {"/a/../b", "/b", true},
      {"//a", "/a", true},
      {"/a/./b", "/a/b", true},
      {"/a/b/..", "/a", true},
      {"/a/..b", "/a/.b", false},
      {"/a/...", "/a/...", true},
      {"/a/.", "/a", true},
      {"/..", "/", true},
      {"/a/b/.", "/a/b/..", false},
      {"a/b", "a/./b", true},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(posix::SamePath(c.a, c.b), c.want);
  }
  // Both sides are cleaned before the test: "/a/b/.." becomes "/a", which is inside "/" but not
  // inside "/a".
  const PairCase inside[] = {
      {"/x", "/", true},      {"/", "/", false},       {"/a/b", "/a", true},
      {"/a/b", "/A", false},  {"/ab", "/a", false},    {"/a/b", "/a/", true},
      {"/a", "/a", false},    {"/a/../b/c", "/a", false},
      {"/a/./b", "/a", true}, {"/a/b/..", "/a", false}, {"/a/.b", "/a", true},
      {"/a/..b", "/a", true}, {"/a/b", "/a/.", true},   {"/a/b", "/a//", true},
      {"/a/...", "/a", true}, {"/a/b/.", "/a/b", false}, {"/a/b/..", "/", true},
  };
  for (const auto& c : inside) {
    SCOPED_TRACE(c.a + " in " + c.b);
    EXPECT_EQ(posix::IsInside(c.a, c.b), c.want);
  }
}

TEST(PosixPathcheck, MatchingPathsHasNoLooseMatches) {
  // The first function supplies the working directory /w, so the relative entry "x" stands for
  // /w/x.
  pathutil::posix::Ops ops{[]() -> Result<std::string> { return std::string("/w"); },
                           [](const std::string&) { return std::string("/"); }};
  const std::vector<std::string> paths = {"/A/x", "/a/x", "x", "", "/w/x/", "/a//x", "/a/b/../x"};
  auto a = posix::MatchingPaths(paths, "/a/x", ops);
  EXPECT_EQ(a.Indexes, std::vector<std::size_t>({1, 5, 6})) << "entries are compared cleaned";
  EXPECT_EQ(posix::MatchingPaths(paths, "/a/./x/", ops).Indexes,
            std::vector<std::size_t>({1, 5, 6}));
  EXPECT_TRUE(a.Exact);
  auto rel = posix::MatchingPaths(paths, "/w/x", ops);
  EXPECT_EQ(rel.Indexes, std::vector<std::size_t>({2, 4}));
  auto none = posix::MatchingPaths(paths, "/a/X", ops);
  EXPECT_TRUE(none.Indexes.empty());
  EXPECT_FALSE(none.Exact);
}

TEST(IsLink, SymbolicLinksAndOtherReparsePoints) {
  EXPECT_FALSE(IsLink(0));
  EXPECT_FALSE(IsLink(fs::ModeDir));
  EXPECT_TRUE(IsLink(fs::ModeSymlink));
  EXPECT_TRUE(IsLink(fs::ModeIrregular));
  // A directory bit next to the link bit must not hide the link.
  EXPECT_TRUE(IsLink(fs::ModeDir | fs::ModeSymlink));
}

}  // namespace
}  // namespace yeld::pathcheck
