/*
 * Checks the Windows side in two parts: system messages and the last error code, then conversion
 * between UTF-8 and UTF-16. The lenient conversions replace ill-formed input, while the strict
 * ones return an error whose code SystemCode can read.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "errors/syserror.h"
#include "errors/utf16.h"

namespace yeld {
namespace {

TEST(SystemErrorWin, TextIsTheSystemsMessageAndTheLastCodeIsGetLastError) {
  // The system's sentence keeps its full stop; the line form is the same without it.
  const std::string text = SystemMessage(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '.') << text;
  EXPECT_EQ(SystemMessageLine(ERROR_FILE_NOT_FOUND), text.substr(0, text.size() - 1));
  // A code the system has no text for.
  EXPECT_EQ(SystemMessage(0x2FFFFFFF), "Windows error 805306367");
  // 0x2FFFFFFF is 805306367 in decimal. The fallback has no full stop, so both forms agree.
  EXPECT_EQ(SystemMessageLine(0x2FFFFFFF), "Windows error 805306367");
  // The last error belongs to the thread and other system calls may change it, so it is set right
  // before it is read.
  SetLastError(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(LastSystemCode(), ERROR_SHARING_VIOLATION);
}

struct Conversion {
  std::string utf8;
  std::wstring utf16;
};

TEST(Utf16, WellFormedTextRoundTripsBothWays) {
  const Conversion cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"C:\\Users\\\xc3\xa9t\xc3\xa9", L"C:\\Users\\\u00e9t\u00e9"},
      {"\xe4\xb8\xad\xe6\x96\x87", L"\u4e2d\u6587"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},  // outside the basic plane: a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16::Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16::Narrow(c.utf16), c.utf8) << c.utf8;
    ASSERT_TRUE(utf16::WidenStrict(c.utf8)) << c.utf8;
    EXPECT_EQ(*utf16::WidenStrict(c.utf8), c.utf16) << c.utf8;
    ASSERT_TRUE(utf16::NarrowStrict(c.utf16)) << c.utf8;
    EXPECT_EQ(*utf16::NarrowStrict(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf16, IllFormedTextIsReplacedLenientlyAndRefusedStrictly) {
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  const std::string badUtf8 = "a\xff" "b";
  EXPECT_EQ(utf16::Widen(badUtf8), L"a\ufffd" L"b");
  auto strictWide = utf16::WidenStrict(badUtf8);
  ASSERT_FALSE(strictWide);
  EXPECT_EQ(SystemCode(strictWide.error()), ERROR_NO_UNICODE_TRANSLATION);

  const std::wstring lone = L"a\xd800" L"b";  // an unpaired surrogate
  // EF BF BD is U+FFFD in UTF-8, so one unpaired unit becomes one replacement character.
  EXPECT_EQ(utf16::Narrow(lone), "a\xef\xbf\xbd" "b");
  auto strictNarrow = utf16::NarrowStrict(lone);
  ASSERT_FALSE(strictNarrow);
  EXPECT_EQ(SystemCode(strictNarrow.error()), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(Utf16, EmbeddedNulIsCarriedAcross) {
  // The length is given because construction from a bare literal would stop at the NUL.
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(utf16::Widen(withNul), std::wstring(L"a\0b", 3));
  EXPECT_EQ(utf16::Narrow(std::wstring(L"a\0b", 3)), withNul);
}

}  // namespace
}  // namespace yeld
