/*
 * Checks the pattern language from outside, through Compile, Matches, MatchesAt and Expression.
 * One table fixes which paths match, another the expression text, and a third set the error
 * messages. The remaining tests compare the one-pass prefix answers with separate matches and
 * bound the running time on a pattern with many stars.
 */
#include "rules/pattern.h"

#include <gtest/gtest.h>

#include <chrono>

namespace yeld::rules {
namespace {

// Each row compiles its own pattern, and a failure prints the expression too, which shows how the
// pattern was translated. The `a[.-0]x` rows use a range from 0x2E to 0x30 with the slash (0x2F)
// in its middle: both ends match and the slash does not.
TEST(Pattern, MatchTable) {
  struct Case {
    std::string pattern, path;
    bool match;
  } cases[] = {
      {"*.LOG", "build/x.log", true},
      {"build", "build", true},
      {"build", "a/b/build", true},
      {"**/build", "a/build", true},
      {"**/build", "build", true},
      {"/build", "build", true},
      {"/build", "a/build", false},
      {"src/build", "src/build", true},
      {"src/build", "x/src/build", false},
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/a.md", false},
      {"docs/*.md", "other/docs/a.md", false},
      {"docs/**/*.md", "docs/a.md", true},
      {"docs/**/*.md", "docs/sub/deeper/a.md", true},
      {"a/**", "a/x", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"a**b", "a/x/b", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c].txt", "b.txt", true},
      {"[a-c].txt", "B.TXT", true},
      {"[A-C].txt", "b.txt", true},
      {"[!a].txt", "b.txt", true},
      {"[!a].txt", "a.txt", false},
      {"[!a].txt", "A.txt", false},
      {"x/[!a].txt", "x//.txt", false},
      {"a[.-0]x", "a.x", true},
      {"a[.-0]x", "a0x", true},
      {"a[.-0]x", "a/x", false},
      {"[]]x", "]x", true},
      {"[!-z]", "a", false},  // the negated class becomes [^/-z]: '/' to 'z'
      {"[!-z]", "~", true},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"dir\\sub", "dirsub", true},
      {"dir\\sub", "dir/sub", false},
      {"trail\\", "trail\\", true},
      {"a.b", "axb", false},
      {"(x)+", "(x)+", true},
      {"ÄÖÜ", "äöü", true},
      {"[À-Þ]x", "éx", true},
      {"*", "a\nb", true},
      {"**", "a\nb", false},  // `.` never matches a line feed
      {"*~", "notes.txt~", true},
      {"LOG.old", "app/log.OLD", true},
  };
  for (const auto& c : cases) {
    auto p = Pattern::Compile(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern << ": " << p.error().Message();
    EXPECT_EQ(p->Matches(c.path), c.match) << c.pattern << " vs " << c.path << " (" << p->Expression() << ")";
  }
}

// Every prefix of a path, read in one pass, is answered as if it were matched alone; a pattern
// that stops matching midway, or matches again later, is answered per prefix.
TEST(Pattern, PrefixesMatchAsEachAlone) {
  // The ends are byte offsets: 1, 7, 13, 18, 26 and 31, the last counting `ä` as two bytes.
  // `build` matches at 7 alone, while `/a` matches at 1 and then runs out of states, leaving the
  // other five false.
  const std::string path = "a/build/x.log/deep/log.OLD/ä\nz";
  std::vector<size_t> ends;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') ends.push_back(i);
  }
  ends.push_back(path.size());
  for (const char* pattern : {"build", "a/build", "*.log", "a/**", "a**z", "**/deep", "LOG.old",
                              "[!x]", "a/?uild/*", "*", "**", "/a", "zzz"}) {
    auto p = Pattern::Compile(pattern);
    ASSERT_TRUE(p.has_value()) << pattern;
    std::vector<bool> together = p->MatchesAt(path, ends);
    // Stops here on a wrong size, before the loop indexes the answers.
    ASSERT_EQ(together.size(), ends.size());
    for (size_t k = 0; k < ends.size(); ++k) {
      std::string prefix = path.substr(0, ends[k]);
      EXPECT_EQ(together[k], p->Matches(prefix)) << pattern << " vs " << prefix;
    }
  }
}

TEST(Pattern, ExpressionsFollowTheLanguage) {
  struct Case {
    std::string pattern, expr;
  } cases[] = {
      {"build", "(?i)^(?:.*/)?build$"},
      {"/a/**", "(?i)^a/.+$"},
      {"docs/**/*.md", "(?i)^docs/(?:.*/)?[^/]*\\.md$"},
      {"[!a]?", "(?i)^(?:.*/)?[^/a][^/]$"},
      {"a[\\/b\\-\\d]", "(?i)^a[b\\-d]$"},  // the escaped / anchors it
  };
  for (const auto& c : cases) EXPECT_EQ(Pattern::Compile(c.pattern)->Expression(), c.expr) << c.pattern;
}

// The unclosed message comes from Compile's own scan. The other two come from parsing the
// rewritten class text, which is why `[/]` is quoted as `[]`, its slash already gone.
TEST(Pattern, ClassErrors) {
  EXPECT_EQ(Pattern::Compile("a[b").error().Message(), "unclosed [ in pattern \"a[b\"");
  EXPECT_EQ(Pattern::Compile("x/a[b").error().Message(), "unclosed [ in pattern \"x/a[b\"");
  EXPECT_EQ(Pattern::Compile("[z-a]").error().Message(),
            "error parsing regexp: invalid character class range: `z-a`");
  EXPECT_EQ(Pattern::Compile("[/]").error().Message(), "error parsing regexp: missing closing ]: `[]`");
}

TEST(Pattern, MatchingStaysLinearOnHostilePatterns) {
  // A backtracking engine takes exponential time on this; the automaton reads each character once.
  std::string pattern;
  // The program has 96 instructions: 4 for the optional folders, 3 for each of the 30 `*a`, then
  // `b` and the match. With 20,000 characters that is under two million state visits per match.
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "b";
  auto p = Pattern::Compile(pattern);
  ASSERT_TRUE(p.has_value());
  std::string path(20000, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->Matches(path));
  // One more character turns the failure into a match, so the pattern does run to its end.
  EXPECT_TRUE(p->Matches(path + "b"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace yeld::rules
