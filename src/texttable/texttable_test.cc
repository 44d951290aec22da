#include "texttable/texttable.h"

#include <gtest/gtest.h>

#include <string>

namespace yeld::texttable {
namespace {

std::string Render(std::string_view language, std::string_view text) {
  std::string out;
  auto w = New(&out, language);
  w->Write(text);
  EXPECT_FALSE(w->Flush());
  return out;
}

TEST(TextTableTest, EnglishAlignsByCharacters) {
  EXPECT_EQ(Render("en", "ID\tPATH\tNOTE\n#1\t/tmp/文件\tx\n#12\t/a\t\n"),
            "ID   PATH     NOTE\n"
            "#1   /tmp/文件  x\n"
            "#12  /a       \n");
}

TEST(TextTableTest, OtherLanguagesAlignByDisplayWidth) {
  // The wide path counts two columns per character, so the columns after it line up.
  EXPECT_EQ(Render("zh-CN", "ID\tPATH\tNOTE\n#1\t/tmp/文件\tx\n#12\t/a\t\n"),
            "ID   PATH       NOTE\n"
            "#1   /tmp/文件  x\n"
            "#12  /a         \n");
}

TEST(TextTableTest, TheTailTakesNoPartInAlignment) {
  for (const char* lang : {"en", "ja"}) {
    EXPECT_EQ(Render(lang, "a\tb\nccc\ta very long tail that widens nothing\n"),
              "a    b\nccc  a very long tail that widens nothing\n")
        << lang;
  }
}

TEST(TextTableTest, ColumnBlocksOfTheElasticWriter) {
  // A line without the column ends the block; the width is decided again below it.
  EXPECT_EQ(Render("en", "aaaa\tb\nno tabs here\nc\td\n"), "aaaa  b\nno tabs here\nc  d\n");
  // The display-width writer decides every column over all lines.
  EXPECT_EQ(Render("zh-TW", "aaaa\tb\nno tabs here\nc\td\n"),
            "aaaa  b\nno tabs here\nc     d\n");
}

TEST(TextTableTest, MissingFinalNewline) {
  EXPECT_EQ(Render("zh-CN", "a\tb\nc\td"), "a  b\nc  d\n");
  EXPECT_EQ(Render("en", "a\tb\nc\td"), "a  b\nc  d");
}

TEST(TextTableTest, PadWideCountsDisplayColumns) {
  EXPECT_EQ(PadWide("已添加", 8, true), "已添加  ");
  EXPECT_EQ(PadWide("added", 8, false), "   added");
  EXPECT_EQ(PadWide("longer than width", 4, true), "longer than width");
}

}  // namespace
}  // namespace yeld::texttable

namespace yeld::texttable {
namespace {

TEST(IndentJSONTest, TwoSpacesPerLevel) {
  EXPECT_EQ(IndentJSON(R"([{"ref":"a","item":{"id":1,"tags":[]},"e":{}},{"ref":"b, \"c\": [d]"}])"),
            "[\n"
            "  {\n"
            "    \"ref\": \"a\",\n"
            "    \"item\": {\n"
            "      \"id\": 1,\n"
            "      \"tags\": []\n"
            "    },\n"
            "    \"e\": {}\n"
            "  },\n"
            "  {\n"
            "    \"ref\": \"b, \\\"c\\\": [d]\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(IndentJSON("[]"), "[]");
}

// Only the layout bytes outside strings are acted on: a string ending in an escaped backslash
// ends at the quote after it, escaped quotes and layout bytes inside strings are copied, and a
// text laid out deeper indents every line after its first.
TEST(IndentJSONTest, StringsAndRunsAreCopiedAsTheyStand) {
  const struct {
    std::string_view compact;
    int depth;
    std::string_view want;
  } cases[] = {
      {R"({"a\\":"x\"y","b":[-1.5e3,true,null]})", 0,
       "{\n  \"a\\\\\": \"x\\\"y\",\n  \"b\": [\n    -1.5e3,\n    true,\n    null\n  ]\n}"},
      {R"({"k":"{[,:]}","e":[{},[]]})", 1,
       "{\n    \"k\": \"{[,:]}\",\n    \"e\": [\n      {},\n      []\n    ]\n  }"},
      {"\"\xc3\xa9\\u2028\"", 0, "\"\xc3\xa9\\u2028\""},
      {"42", 3, "42"},
      // Not closed: the rest is copied.
      {R"(["ab,c)", 0, "[\n  \"ab,c"},
      {"[\"ab\\", 0, "[\n  \"ab\\"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    AppendIndentedJSON(out, c.compact, c.depth);
    std::string want = ">";
    want.append(c.want);
    EXPECT_EQ(out, want) << c.compact;
  }
}

}  // namespace
}  // namespace yeld::texttable
