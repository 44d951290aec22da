/*
 * Checks DisplayWidth with one table of texts, written mostly as UTF-8 bytes, against the columns
 * each should take.
 */
#include "unicode/width.h"

#include <gtest/gtest.h>

namespace yeld::unicode {
namespace {

struct WidthCase {
  const char* name;
  const char* text;
  int width;
};

class WidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(WidthTest, CountsColumnsPerGraphemeCluster) {
  EXPECT_EQ(DisplayWidth(GetParam().text), GetParam().width) << GetParam().name;
}

// The invalid byte's literal is split in two because a hex escape takes in every hex digit after
// it, and b is one. That text counts 3: a, the lone byte and b.
INSTANTIATE_TEST_SUITE_P(
    Cases, WidthTest,
    ::testing::Values(WidthCase{"empty", "", 0}, WidthCase{"ascii", "report.zip", 10},
                      WidthCase{"han", "\xe6\x96\x87\xe4\xbb\xb6", 4},        // 文件
                      WidthCase{"kana", "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab", 8},
                      WidthCase{"hangul", "\xed\x95\x9c", 2},                  // 한
                      WidthCase{"fullwidth digit", "\xef\xbc\x91", 2},          // １
                      WidthCase{"combining acute", "e\xcc\x81", 1},             // é decomposed
                      WidthCase{"mark alone", "\xcc\x81", 0},
                      WidthCase{"emoji with skin tone", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},
                      WidthCase{"mixed", "a文b", 4},
                      WidthCase{"invalid byte", "a\xff" "b", 3}),
    [](const ::testing::TestParamInfo<WidthCase>& p) {
      // GoogleTest allows no spaces in parameter names, so "mark alone" becomes mark_alone; names
      // must stay unique after this.
      std::string name = p.param.name;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace yeld::unicode
