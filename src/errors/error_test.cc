/*
 * Exercises the error values from making to searching: errors come from a text, a typed record or
 * a sentinel, are wrapped or joined, and are then looked up by identity with Is or by type with
 * As. The later tests cover quoting and the UTF-8 coding beneath it. The sentinels and the build
 * counter live at namespace scope, so the tests share them and the count covers the whole process.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "errors/quote.h"

namespace yeld {
namespace {

// Made from a string, so its identity is the shared representation; the kGone family below is
// compared by the sentinel's address instead.
const Error ErrSentinel("sentinel");

// Has both Message and Causes, so Typed copies the cause into the representation and Is can reach
// a sentinel through the record.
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
  // The pointer leads into the record that err shares, so it is good only while err or another
  // holder of that record lives.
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

TEST(Error, JoinDistinctSaysEachTextOnce) {
  // first and again have equal texts but are two values. Only the earlier one stays in the join,
  // so identity is checked for first and not for again.
  Error first("ledger unreadable"), again("ledger unreadable"), other("lock busy");
  Error joined = JoinDistinct({first, Error(), again, other, Error("lock busy")});
  EXPECT_EQ(joined.Message(), "ledger unreadable\nlock busy");
  EXPECT_TRUE(Is(joined, first));
  EXPECT_TRUE(Is(joined, other));
  EXPECT_TRUE(Is(JoinDistinct({first, again}), first));
  EXPECT_FALSE(JoinDistinct({Error(), Error()}));
}

// Sentinels made with no code at start, as the program's globals are made: one from a text,
// one built from another, counting its builds.
constinit const Error::Sentinel kGone("gone");
// Same text as kGone at another address: SameAs compares addresses, so the two must never match.
constinit const Error::Sentinel kAlsoGone("gone");
std::atomic<int> builds{0};
// A lambda without captures converts to the plain function pointer a Sentinel takes, which is what
// lets this be constinit; its body runs only when the text or causes are first needed.
constinit const Error::Sentinel kVanished([] {
  builds.fetch_add(1);
  return Wrap(Error(kGone), "container vanished");
});
const Error ErrGone(kGone);
const Error ErrVanished(kVanished);

TEST(Error, SentinelsAreOneValueEachAndKeepWhatTheyWrap) {
  const Error copy = ErrGone;
  EXPECT_TRUE(copy);
  EXPECT_FALSE(copy.ok());
  EXPECT_EQ(copy.Message(), "gone");
  EXPECT_TRUE(copy.SameAs(ErrGone));
  EXPECT_TRUE(Error(kGone).SameAs(ErrGone));
  // Another sentinel with the same text, or an error with its text, is not it.
  EXPECT_FALSE(Is(Error(kAlsoGone), ErrGone));
  EXPECT_FALSE(Is(ErrGone, Error(kAlsoGone)));
  EXPECT_FALSE(Is(Error("gone"), ErrGone));
  EXPECT_FALSE(Is(ErrGone, Error("gone")));
  // An empty Error has neither a sentinel nor a representation, and SameAs is false for it
  // whatever the other side is.
  EXPECT_FALSE(Error().SameAs(ErrGone));

  Error err = Wrapf(ErrVanished, "resurrect {}", "web");
  EXPECT_EQ(err.Message(), "resurrect web: container vanished: gone");
  EXPECT_TRUE(Is(err, ErrVanished));
  EXPECT_TRUE(Is(err, ErrGone));
  EXPECT_FALSE(Is(ErrGone, ErrVanished));
  ASSERT_EQ(ErrVanished.Causes().size(), 1u);
  EXPECT_TRUE(ErrVanished.Causes()[0].SameAs(ErrGone));
  EXPECT_TRUE(Error(kGone).Causes().empty());

  Error moved = ErrGone;
  // The move must clear the sentinel pointer as well as the shared representation, or moved would
  // still test as an error.
  Error taken = std::move(moved);
  EXPECT_TRUE(taken.SameAs(ErrGone));
  EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move): a moved-from error is empty
  moved = ErrVanished;
  Error assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.SameAs(ErrVanished));
  EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move)
}

TEST(Error, SentinelKeepsOneBuildWhenManyAskAtOnceAndBuildsNoMoreAfter) {
  // Static because an Error made from a sentinel holds only a pointer to it.
  constinit static const Error::Sentinel raced([] {
    return Error(std::string(64, 'x'), {Error(kGone)});
  });
  const Error err(raced);
  // Holds the threads back until all eight exist, so that their first requests for the text
  // overlap.
  std::atomic<bool> go{false};
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread makes its own Error and writes only its own slot, so no lock is needed; the
      // joins below make the slots visible here.
      seen[i] = &Error(raced).Message();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  // Equal addresses, not just equal texts, show that every thread was given the one build that was
  // kept.
  for (const std::string* s : seen) EXPECT_EQ(s, &err.Message());
  EXPECT_EQ(err.Message(), std::string(64, 'x'));
  EXPECT_TRUE(Is(err, ErrGone));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(ErrVanished.Message(), "container vanished: gone");
  // Holds whether or not an earlier test already forced the build, as the loop above asks for the
  // text anyway.
  EXPECT_EQ(builds.load(), 1);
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
  // One character for each encoded length, from one byte to four.
  for (char32_t r : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x65E5}, char32_t{0x1F600}}) {
    s.clear();
    AppendRune(s, r);
    size_t len = 0;
    EXPECT_EQ(DecodeRune(s, 0, &len), r);
    EXPECT_EQ(len, s.size());
  }
  size_t len = 0;
  // These bytes would decode to U+D800. The length is 1, not 3, so a caller goes on at the very
  // next byte.
  EXPECT_EQ(DecodeRune("\xed\xa0\x80", 0, &len), 0xFFFDu);  // an encoded surrogate
  EXPECT_EQ(len, 1u);
}

}  // namespace
}  // namespace yeld
