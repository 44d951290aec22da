/*
 * Checks that a system error keeps its code, text and sentinel through wrapping, and that both
 * message forms end as promised.
 */
#include "errors/syserror.h"

#include <gtest/gtest.h>

namespace yeld {
namespace {

const Error ErrMeaning("meaning");

TEST(SystemError, RecordCarriesTheSystemTextAndItsSentinel) {
  // With no sentinel given, the record's Causes is empty and Is has nothing further to search.
  Error plain = SystemErrorOf(5);
  EXPECT_EQ(plain.Message(), SystemMessage(5));
  EXPECT_FALSE(plain.Message().empty());
  EXPECT_FALSE(Is(plain, ErrMeaning));

  Error meant = Wrap(SystemErrorOf(2, ErrMeaning), "open x");
  EXPECT_EQ(meant.Message(), "open x: " + SystemMessage(2));
  EXPECT_TRUE(Is(meant, ErrMeaning));
  ASSERT_NE(As<SystemError>(meant), nullptr);
  EXPECT_EQ(As<SystemError>(meant)->Code, 2);
}

TEST(SystemError, CodeIsFoundThroughWrappingAndIsZeroWithoutARecord) {
  EXPECT_EQ(SystemCode(Wrap(Wrap(SystemErrorOf(13), "inner"), "outer")), 13);
  EXPECT_EQ(SystemCode(Error("not the system's")), 0);
  // As returns null for an empty error, so success gives 0 just as an error without a record does.
  EXPECT_EQ(SystemCode(Error()), 0);
}

TEST(SystemError, MessagesEndWithoutALineBreakAndTheLineFormWithoutAFullStop) {
  for (std::int64_t code : {1, 2, 5, 13, 17, 22}) {
    const std::string text = SystemMessage(code);
    const std::string line = SystemMessageLine(code);
    ASSERT_FALSE(text.empty()) << code;
    // back() on an empty string is undefined, so these checks must stop the test before the ones
    // below.
    ASSERT_FALSE(line.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), ' ') << code;
    EXPECT_EQ(line.find('\n'), std::string::npos) << code;
    EXPECT_NE(line.back(), '.') << code;
  }
}

}  // namespace
}  // namespace yeld
