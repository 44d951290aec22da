/*
 * Checks Parse on whole texts: the fields of each accepted rule, the line, kind and cause of each
 * failure, and the exact line length limit. Failure cases go through ParseFails, which returns a
 * pointer into an error it keeps between calls. The JSON form and the matching of a compiled rule
 * are checked on the parsed rules.
 */
#include "rules/rules.h"

#include <gtest/gtest.h>

namespace yeld::rules {
namespace {

using namespace std::chrono_literals;

// The static error keeps the returned pointer valid until the next failing call replaces it.
// Returns null, after recording a test failure, when the text parses.
const ParseError* ParseFails(std::string_view text) {
  static Error keep;
  auto r = Parse(text, "p/.yeldrules");
  EXPECT_FALSE(r.has_value()) << text;
  if (r) return nullptr;
  keep = r.error();
  return As<ParseError>(keep);
}

TEST(RulesParse, RulesAndTheirFields) {
  auto rules = Parse(
      "\xEF\xBB\xBF# header\n\noutput/** 7d # note\r\n!keep/\ncache/ 3d\ntmp OFF\nx never\na#b 1d\n"
      "\t  spaced\u3000  2h  \n",
      "src");
  ASSERT_TRUE(rules.has_value()) << rules.error().Message();
  ASSERT_EQ(rules->size(), 7u);
  struct Want {
    int line;
    std::string pattern;
    bool negate, dir_only;
    Duration lifespan;
  } want[] = {{3, "output/**", false, false, 7 * 24h}, {4, "keep/", true, true, 0s},
              {5, "cache/", false, true, 3 * 24h},     {6, "tmp", true, false, 0s},
              {7, "x", true, false, 0s},               {8, "a#b", false, false, 24h},
              {9, "spaced", false, false, 2h}};
  for (size_t i = 0; i < rules->size(); ++i) {
    const Rule& r = (*rules)[i];
    EXPECT_EQ(r.Source, "src");
    EXPECT_EQ(r.Line, want[i].line) << i;
    EXPECT_EQ(r.Pattern, want[i].pattern) << i;
    EXPECT_EQ(r.Negate, want[i].negate) << i;
    EXPECT_EQ(r.DirOnly, want[i].dir_only) << i;
    EXPECT_EQ(r.Lifespan, want[i].lifespan) << i;
  }
  // The rule is `cache/`, compiled without its slash. Matches looks at the path alone and leaves
  // the folder condition to the caller.
  EXPECT_TRUE((*rules)[2].Compiled.Matches("x/cache"));
  EXPECT_EQ(RuleJSON((*rules)[1]).dump(), R"({"source":"src","line":4,"pattern":"keep/","negate":true,"dirOnly":true})");
  // Seven days are 604,800 seconds, written here in nanoseconds.
  EXPECT_EQ(RuleJSON((*rules)[0]).dump(), R"({"source":"src","line":3,"pattern":"output/**","lifespan":604800000000000})");
  EXPECT_TRUE(Parse("", "s")->empty());
  EXPECT_TRUE(Parse("# only\n\n  \n", "s")->empty());
}

TEST(RulesParse, FailuresNameLineKindAndCause) {
  struct Case {
    std::string text;
    int line;
    std::string kind, cause;
  } cases[] = {
      {std::string("ok 1d\nbad\0 1d\n", 13), 1, "encoding", "rules must be UTF-8 (UTF-8 BOM is accepted)"},
      {"ok 1d\n\xff 1d\n", 1, "encoding", "rules must be UTF-8 (UTF-8 BOM is accepted)"},
      {"ok 1d\n!keep 3d\n", 2, "syntax", "a negated pattern takes no lifespan"},
      {"keep\n", 1, "syntax", "want `pattern lifespan` (for example `output/** 7d`)"},
      {"a b c\n", 1, "syntax", "want `pattern lifespan` (for example `output/** 7d`)"},
      {"output/** 7d\t# note\n", 1, "syntax", "want `pattern lifespan` (for example `output/** 7d`)"},
      {"!\n", 1, "pattern", "empty pattern"},
      {"/ 1d\n", 1, "pattern", "empty pattern"},
      {"# c\n\na[b 1d\n", 3, "pattern", "unclosed [ in pattern \"a[b\""},
      {"tmp 0s\n", 1, "lifespan", "duration \"0s\" must be positive"},
  };
  for (const auto& c : cases) {
    const ParseError* pe = ParseFails(c.text);
    ASSERT_NE(pe, nullptr) << c.text;
    EXPECT_EQ(pe->Line, c.line) << c.text;
    EXPECT_EQ(pe->Kind, c.kind) << c.text;
    EXPECT_EQ(pe->Cause.Message(), c.cause) << c.text;
    EXPECT_EQ(pe->Message(), fmt::format("p/.yeldrules:{}: {}", c.line, c.cause));
  }
}

TEST(RulesParse, LineLengthLimit) {
  std::string longest(65535, 'x');
  // 65,532 characters and the three of ` 1d` make 65,535; one more character is refused with or
  // without the line feed.
  EXPECT_TRUE(Parse(longest.substr(0, 65532) + " 1d\n", "s").has_value());  // 65,536 with the LF
  EXPECT_TRUE(Parse(longest.substr(0, 65532) + " 1d", "s").has_value());    // 65,535, no LF
  const ParseError* pe = ParseFails(longest.substr(0, 65533) + " 1d\n");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Kind, "read");
  EXPECT_EQ(pe->Line, 0);
  // Comes after the checks on pe, since this call replaces the error pe points into.
  EXPECT_NE(ParseFails(longest.substr(0, 65533) + " 1d"), nullptr);
}

}  // namespace
}  // namespace yeld::rules
