/*
 * Checks the editor, the marker search and the reader on literal texts, comparing whole results so
 * that a stray change anywhere in the text shows up. toml++ serves as a second opinion on the
 * edited texts in the first test, and its own printer is tested last, because its line breaking
 * depends on digit counts.
 */
#include "integrate/toml/toml.h"

#include <gtest/gtest.h>

#include <sstream>

#include <toml++/toml.h>

namespace yeld::integrate {
namespace {

// A Codex-style config.toml: comments everywhere, a multi-line array, inline tables, arrays of
// tables and an owned block between markers.
constexpr std::string_view kCodex = R"(# Codex settings
model = "gpt-5"   # the default model
approval_policy = 'on-request'

[sandbox] # how commands run
mode = "workspace-write"
writable_roots = [
  "/tmp", # scratch
  "~/src",
]

[mcp_servers.docs]
command = "docs-server"
env = { TOKEN_FILE = "~/.docs", level = 2 }

[[profiles]]
name = "fast"

[[profiles]]
name = "careful"  # asks first
# yeld:hooks:begin
[[hooks]]
event = "Stop"
command = "yeld hook"
# yeld:hooks:end

[ui]
theme = "dark"
)";

// A missing from is recorded as a failure and the text comes back unchanged, so a mistyped case
// names its text instead of throwing.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Covers replacing a value, inserting below a header and appending a table in one long file. A
// value's range takes in everything between its brackets, so replacing the multi-line array also
// removes the comment inside it, while comments beside other values stay.
TEST(TOMLSetValue, CodexConfigChangesOnlyTheNamedValue) {
  struct Case {
    const char* name;
    const char* table;
    const char* key;
    const char* literal;
    std::string want;
  } cases[] = {
      {"in place", "sandbox", "mode", "\"read-only\"",
       replaced(kCodex, "mode = \"workspace-write\"", "mode = \"read-only\"")},
      {"multi-line array replaced whole", "sandbox", "writable_roots", "[]",
       replaced(kCodex, "[\n  \"/tmp\", # scratch\n  \"~/src\",\n]", "[]")},
      {"new key after the header", "ui", "language", "\"ja\"",
       replaced(kCodex, "[ui]\n", "[ui]\nlanguage = \"ja\"\n")},
      {"header with a comment", "sandbox", "network", "false",
       replaced(kCodex, "[sandbox] # how commands run\n",
                "[sandbox] # how commands run\nnetwork = false\n")},
      {"new table at the end", "graveyard", "max_size", "\"1GiB\"",
       std::string(kCodex) + "\n[graveyard]\nmax_size = \"1GiB\"\n"},
  };
  for (const Case& c : cases) {
    auto out = SetConfigValue(kCodex, c.table, c.key, c.literal);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.name;
    // toml++ must accept the edited text and still find both profiles, which shows that the edit
    // did not disturb the arrays of tables.
    toml::table parsed = toml::parse(*out);
    EXPECT_EQ(parsed["profiles"].as_array()->size(), 2u) << c.name;
  }
}

// The same call is made on texts that write the table in different ways, so the cases together
// walk through the choices in SetConfigValue(). Names match in any case, but an existing key keeps
// the user's spelling, since only the value's bytes are replaced.
TEST(TOMLSetValue, FindsTheTableWhereverItIsWritten) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"dotted key at the top", "graveyard.max_size = \"5GB\"\n[ui]\n",
       "graveyard.max_size = \"1GiB\"\n[ui]\n"},
      {"inline table", "Graveyard = { Max_Size = \"5GB\", mode = \"graveyard\" }\n",
       "Graveyard = { Max_Size = \"1GiB\", mode = \"graveyard\" }\n"},
      {"inline table without the key", "graveyard = { mode = \"graveyard\" }\n",
       "graveyard = {max_size = \"1GiB\",  mode = \"graveyard\" }\n"},
      {"empty inline table", "graveyard = {}\n", "graveyard = {max_size = \"1GiB\" }\n"},
      {"only a sub-table", "[graveyard.extra]\nx = 1\n",
       "graveyard.max_size = \"1GiB\"\n[graveyard.extra]\nx = 1\n"},
      {"header on the last line", "a = 1\n[graveyard]", "a = 1\n[graveyard]\nmax_size = \"1GiB\"\n"},
      {"header in other case", "[GRAVEYARD]\nMAX_SIZE = \"\"\n", "[GRAVEYARD]\nMAX_SIZE = \"1GiB\"\n"},
      {"every occurrence", "[[graveyard]]\nmax_size = \"1\"\n[[graveyard]]\nmax_size = \"2\"\n",
       "[[graveyard]]\nmax_size = \"1GiB\"\n[[graveyard]]\nmax_size = \"1GiB\"\n"},
      {"crlf and bom", "\xEF\xBB\xBF" "a = 1\r\n", "\xEF\xBB\xBF" "a = 1\r\n\r\n[graveyard]\r\nmax_size = \"1GiB\"\r\n"},
      {"empty file", "", "\n[graveyard]\nmax_size = \"1GiB\"\n"},
  };
  for (const Case& c : cases) {
    auto out = SetConfigValue(c.before, "graveyard", "max_size", "\"1GiB\"");
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.after) << c.name;
  }
  auto bad = SetConfigValue("[graveyard\n", "graveyard", "max_size", "\"\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "toml: line 1: expected ]");
}

TEST(TOMLMarkers, FindTheBlockRangeAndRefuseBrokenPairs) {
  auto r = TOMLMarkedRange(kCodex, "# yeld:hooks:begin", "# yeld:hooks:end");
  ASSERT_TRUE(r) << r.error().Message();
  std::string without(kCodex);
  // The range includes the line break before the begin marker and the one after the end marker.
  // The empty line that follows the block then supplies the break that ends the line above it.
  without.erase(r->start, r->end - r->start);
  EXPECT_EQ(without, replaced(kCodex,
                              "\n# yeld:hooks:begin\n[[hooks]]\nevent = \"Stop\"\ncommand = \"yeld "
                              "hook\"\n# yeld:hooks:end\n",
                              ""));
  // With error null the call must succeed and give the range. The first text has lines of 5, 7 and
  // 5 bytes with their breaks, so its block runs from 0 to 17. A marker with a blank after it is
  // not equal to "# b", which leaves the end marker without a partner.
  struct Case {
    const char* text;
    long start, end;
    const char* error;
  } cases[] = {
      {"# b\r\nx = 1\r\n# e\r\n", 0, 17, nullptr},
      {"a = 1\n # b\n# e\n", -1, -1, "unpaired TOML ownership marker"},  // indented: no marker
      {"a = 1 # b\n", -1, -1, nullptr},
      {"# b \n# e\n", -1, -1, "unpaired TOML ownership marker"},
      {"# b\n# b\n# e\n", -1, -1, "duplicate TOML ownership marker"},
      {"# b\n# e\n# e\n", -1, -1, "unpaired TOML ownership marker"},
      {"# b\na = 1\n", -1, -1, "unclosed TOML ownership block"},
  };
  for (const Case& c : cases) {
    auto got = TOMLMarkedRange(c.text, "# b", "# e");
    if (c.error) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << got.error().Message();
      EXPECT_EQ(got->start, c.start) << c.text;
      EXPECT_EQ(got->end, c.end) << c.text;
    }
  }
}

// Ranges must take in the quotes and stop before a trailing comment. The first value ends in four
// quotes, of which one is content, and the date has a blank inside that must not end it.
TEST(TOMLReader, ReadsTheRangesOfStringsOfEveryForm) {
  constexpr std::string_view text =
      "a = \"\"\"x\n\"y\"\"\"\"\nb = '''\nraw'''\nc.\"d e\" = 'lit' # note\nt = 1979-05-27 07:32:00Z\n";
  auto exprs = ReadTOMLExpressions(text);
  ASSERT_TRUE(exprs) << exprs.error().Message();
  std::vector<std::string> values, keys;
  for (const auto& e : *exprs) {
    // The note behind the third value comes as an expression of its own and is skipped here.
    if (e.kind != TOMLExpression::kKeyValue) continue;
    values.emplace_back(text.substr(e.kv.value_start, e.kv.value_end - e.kv.value_start));
    // Only the last part is kept, so c."d e" is listed as d e.
    keys.push_back(e.kv.keys.back());
  }
  EXPECT_EQ(values, (std::vector<std::string>{"\"\"\"x\n\"y\"\"\"\"", "'''\nraw'''", "'lit'",
                                              "1979-05-27 07:32:00Z"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "d e", "t"}));
}

// Arrays recurse from value() straight into itself, inline tables by way of keyValue(), so both
// paths are tried. With a million levels the reader must stop at its limit of 256, long before the
// text ends.
TEST(TOMLReader, AValueNestedDeeperThanAnyFileNeedsFailsInsteadOfOverflowingTheStack) {
  const auto repeated = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const size_t deep = 1000000;
  for (const std::string& text : {"a = " + repeated("[", deep) + repeated("]", deep) + "\n",
                                  "a = " + repeated("{b = ", deep) + "1" + repeated("}", deep) + "\n"}) {
    auto exprs = ReadTOMLExpressions(text);
    // Only the first 40 bytes go into the message, as the whole text runs to millions.
    ASSERT_FALSE(exprs) << text.substr(0, 40);
    EXPECT_EQ(exprs.error().Message(), "toml: line 1: nested too deeply");
  }
  // A hundred levels are well inside the limit and must still be read, so the guard does not
  // refuse ordinary nesting.
  EXPECT_TRUE(ReadTOMLExpressions("a = " + repeated("[", 100) + repeated("]", 100) + "\n"));
}

// The printer keeps an array on one line while its elements, weighed by their digits, fit in a
// line of 120 columns: nine ten-digit numbers fit, ten do not. A digit count off by one either
// way, or none at all, moves that line.
TEST(TOMLPrinter, BreaksAnArrayWhereItsNumbersDigitsPassTheLine) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    toml::array (*make)(int);
    int count;
    bool one_line;
  };
  const auto integers = [](int n) {
    toml::array a;
    for (int i = 0; i < n; ++i) a.push_back(int64_t{1234567890});
    return a;
  };
  const auto negatives = [](int n) {
    toml::array a;
    // Nine digits and the minus sign make ten columns, the same width as the positive numbers;
    // 12345678.5 also takes ten with its point. The break is therefore expected between nine and
    // ten elements for the three kinds alike.
    for (int i = 0; i < n; ++i) a.push_back(int64_t{-123456789});
    return a;
  };
  const auto floats = [](int n) {
    toml::array a;
    for (int i = 0; i < n; ++i) a.push_back(12345678.5);
    return a;
  };
  const Case cases[] = {
      {"integers", integers, 9, true},   {"integers", integers, 10, false},
      {"negatives", negatives, 9, true}, {"negatives", negatives, 10, false},
      {"floats", floats, 9, true},       {"floats", floats, 10, false},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << toml::table{{"a", c.make(c.count)}};
    // The table has a single entry, so a line feed anywhere in the output means that the array was
    // split over several lines.
    EXPECT_EQ(out.str().find('\n') == std::string::npos, c.one_line) << c.name << " x" << c.count << ":\n" << out.str();
  }
}

}  // namespace
}  // namespace yeld::integrate
