#include "unicode/fold.h"

#include <gtest/gtest.h>

#include "unicode/fold_test_platform.h"

namespace yeld::unicode {
namespace {

struct FoldCase {
  char32_t in, want;
};

void ExpectFolds(std::initializer_list<FoldCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.in));
    EXPECT_EQ(FoldRune(c.in), c.want);
  }
}

TEST(Fold, MapsEachCodePointToOne) {
  ExpectFolds({
      {U'A', U'a'},
      {U'z', U'z'},
      {U'0', U'0'},
      {U'\u00C4', U'\u00E4'},          // Ä
      {U'\u023A', U'\u2C65'},          // two bytes, folds to three
      {U'\u2C65', U'\u2C65'},
      {U'\u03A3', U'\u03C3'},          // capital sigma
      {U'\u0416', U'\u0436'},          // Cyrillic Zhe
      {U'\u00DF', U'\u00DF'},          // sharp s has no simple folding to "ss"
      {U'\U00010400', U'\U00010428'},  // Deseret, beyond the BMP
      {U'\u4E2D', U'\u4E2D'},
      {char32_t{0xD800}, char32_t{0xD800}},  // a lone surrogate stays
  });
}

TEST(Fold, MappingsOnlyFullCaseTablesHave) {
  if (!testing::FullCaseTables()) GTEST_SKIP() << "icu.dll is missing under Wine";
  ExpectFolds({
      {U'\u212A', U'k'},       // KELVIN SIGN, three bytes, folds to one
      {U'\u03C2', U'\u03C3'},  // final sigma folds with sigma
  });
  EXPECT_TRUE(EqualFold("\u212Aelvin", "kELVIN"));
}

TEST(Fold, TextsFoldCharacterByCharacter) {
  EXPECT_EQ(Fold("C:\\Users\\\u00C4RGER"), "c:\\users\\\u00E4rger");
  EXPECT_EQ(Fold("\u023A"), "\u2C65");
  EXPECT_EQ(FoldedRunes("aB\u023A"), (std::u32string{U'a', U'b', U'\u2C65'}));
  EXPECT_TRUE(EqualFold("\u023A\u0416", "\u2C65\u0436"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("stra\u00DFe", "strasse"));
}

TEST(Fold, InvalidBytesStayDistinct) {
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_FALSE(EqualFold("a\xff", "a\uFFFD"));
  EXPECT_TRUE(EqualFold("A\xff", "a\xff"));
  EXPECT_EQ(Fold("A\xff"), "a\xff");
  EXPECT_EQ(FoldedRunes("\xff").front(), kInvalidByte + 0xff);
}

}  // namespace
}  // namespace yeld::unicode
