#include "errors/error.h"

#include <gtest/gtest.h>

#include "errors/quote.h"

namespace yeld {
namespace {

const Error ErrSentinel("sentinel");

struct Mismatch {
  std::string where;
  Error cause;
  std::string Message() const { return "mismatch at " + where + ": " + cause.Message(); }
  std::vector<Error> Causes() const { return {cause}; }
};

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(Wrap(ok, "context"));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, WrapPutsContextInFrontAndKeepsSentinelTestable) {
  Error err = Wrapf(Wrap(ErrSentinel, "inner"), "lock {}", "store.lock");
  EXPECT_EQ(err.Message(), "lock store.lock: inner: sentinel");
  EXPECT_TRUE(Is(err, ErrSentinel));
  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(Is(Error("sentinel"), ErrSentinel));
  EXPECT_TRUE(Is(ErrSentinel, ErrSentinel));
}

TEST(Error, AsFindsTypedRecordThroughWrappingAndJoin) {
  Error typed = Error::Typed(Mismatch{"C:\\x", ErrSentinel});
  Error err = Join({Error("first"), Wrap(typed, "bury")});
  EXPECT_EQ(err.Message(), "first\nbury: mismatch at C:\\x: sentinel");
  const Mismatch* m = As<Mismatch>(err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->where, "C:\\x");
  EXPECT_TRUE(Is(err, ErrSentinel));
  EXPECT_EQ(As<Mismatch>(Error("plain")), nullptr);
}

TEST(Error, JoinSkipsEmptyMembers) {
  Error one("one");
  Error joined = Join({Error(), one, Error()});
  EXPECT_EQ(joined.Message(), "one");
  EXPECT_TRUE(Is(joined, one));
}

TEST(Quote, GoStyle) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {" /a~b ", "\" /a~b \""},
      {"C:\\work\\x", "\"C:\\\\work\\\\x\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"日本語", "\"日本語\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\u2028", "\"\\u2028\""},
      {"\u00e9", "\"\u00e9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteRune('y'), "'y'");
  EXPECT_EQ(QuoteRune('.'), "'.'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
}

TEST(Quote, RuneRoundTrip) {
  std::string s;
  for (char32_t r : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x65E5}, char32_t{0x1F600}}) {
    s.clear();
    AppendRune(s, r);
    size_t len = 0;
    EXPECT_EQ(DecodeRune(s, 0, &len), r);
    EXPECT_EQ(len, s.size());
  }
  size_t len = 0;
  EXPECT_EQ(DecodeRune("\xed\xa0\x80", 0, &len), 0xFFFDu);  // an encoded surrogate
  EXPECT_EQ(len, 1u);
}

}  // namespace
}  // namespace yeld
