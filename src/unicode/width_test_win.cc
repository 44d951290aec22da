#include <gtest/gtest.h>

#include "unicode/width.h"
#include "unicode/width_win.h"

namespace yeld::unicode {
namespace {

// CT_CTYPE3 flags as Windows reports them.
constexpr unsigned kNonSpacing = 0x0001, kDiacritic = 0x0002, kAlpha = 0x8000;

TEST(WidthWin, APrecomposedLetterIsNoMark) {
  const struct {
    char32_t c;
    unsigned type3;
    bool mark;
  } cases[] = {
      {0x00E9, kAlpha | kDiacritic | kNonSpacing, false},  // é as real Windows types it
      {0x00E9, kAlpha, false},                             // é as Wine types it
      {0x0301, kDiacritic | kNonSpacing, true},            // combining acute
      {0x0301, kAlpha | kNonSpacing, true},
      {0x20DD, 0, true},                                   // combining enclosing circle
      {0x0E31, kNonSpacing, true},                         // Thai vowel sign above
      {0x0041, kAlpha, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::NonSpacingByType(c.c, c.type3), c.mark) << std::hex << uint32_t(c.c);
  }
}

TEST(WidthWin, LettersWithMarksTakeOneColumn) {
  EXPECT_EQ(DisplayWidth("caf\u00e9"), 4);
  EXPECT_EQ(DisplayWidth("cafe\u0301"), 4);
  EXPECT_EQ(DisplayWidth("e\u0301\u0323x"), 2);
}

}  // namespace
}  // namespace yeld::unicode
