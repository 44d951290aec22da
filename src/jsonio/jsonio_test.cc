#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/quote.h"
#include "jsonio/codec.h"

namespace yeld::jsonio {

struct Inner {
  std::string Name;
  int64_t Count = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
  std::string Kind;
  int64_t ID = 0;
  uint64_t Key = 0;
  bool Flag = false;
  Time At{};
  Time Later{};
  std::optional<Inner> Opt;
  std::optional<Inner> Nullable;
  List<std::string> Always;
  std::vector<int64_t> Numbers;
  std::map<std::string, Time> Receipts;
  Raw Payload;
  Duration Wait{};
  Boxed<Inner> Rare;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Records that name a base's members, as twins of a record do.
struct Derived : Inner {
  bool Extra = false;
};

template <>
struct Schema<Inner> {
  static constexpr auto fields = std::tuple{
      Field("name", &Inner::Name),
      Field("count", &Inner::Count, kOmitEmpty),
  };
};

template <>
struct Schema<Sample> {
  static constexpr auto fields = std::tuple{
      Field("kind", &Sample::Kind, kOmitEmpty),
      Field("id", &Sample::ID),
      Field("key", &Sample::Key, kOmitEmpty),
      Field("flag", &Sample::Flag, kOmitEmpty),
      Field("at", &Sample::At),
      Field("later", &Sample::Later, kOmitZero),
      Field("opt", &Sample::Opt, kOmitEmpty),
      Field("nullable", &Sample::Nullable),
      Field("always", &Sample::Always),
      Field("numbers", &Sample::Numbers, kOmitEmpty),
      Field("receipts", &Sample::Receipts, kOmitEmpty),
      Field("payload", &Sample::Payload, kOmitEmpty),
      Field("wait", &Sample::Wait, kOmitEmpty),
      Field("rare", &Sample::Rare, kOmitEmpty),
  };
};

struct Batch {
  std::vector<Sample> Records;
  friend bool operator==(const Batch&, const Batch&) = default;
};

template <>
struct Schema<Batch> {
  static constexpr auto fields = std::tuple{Field("records", &Batch::Records)};
};

// A record that knows none of Batch's keys: its records are skipped.
struct NoRecords {
  std::string Other;
};

template <>
struct Schema<NoRecords> {
  static constexpr auto fields = std::tuple{Field("other", &NoRecords::Other, kOmitEmpty)};
};

// Sample's table in two, for records read split into two lists: the first fields, then the rest.
inline constexpr auto kSampleFirst = std::tuple{
    Field("kind", &Sample::Kind, kOmitEmpty), Field("id", &Sample::ID),
    Field("key", &Sample::Key, kOmitEmpty),   Field("flag", &Sample::Flag, kOmitEmpty),
    Field("at", &Sample::At),                 Field("later", &Sample::Later, kOmitZero),
    Field("opt", &Sample::Opt, kOmitEmpty),
};
inline constexpr auto kSampleSecond = std::tuple{
    Field("nullable", &Sample::Nullable),        Field("always", &Sample::Always),
    Field("numbers", &Sample::Numbers, kOmitEmpty), Field("receipts", &Sample::Receipts, kOmitEmpty),
    Field("payload", &Sample::Payload, kOmitEmpty), Field("wait", &Sample::Wait, kOmitEmpty),
    Field("rare", &Sample::Rare, kOmitEmpty),
};

struct SplitSamples {
  std::vector<Sample> first, second;
  // Each record as one: its first fields from `first`, the rest from `second`.
  std::vector<Sample> Joined() const {
    std::vector<Sample> out = first;
    for (size_t k = 0; k < out.size() && k < second.size(); ++k) {
      std::apply([&](const auto&... f) { ((out[k].*(f.member) = second[k].*(f.member)), ...); },
                 kSampleSecond);
    }
    return out;
  }
};

struct SplitBatch {
  SplitSamples Records;
};

template <>
struct Codec<SplitSamples> {
  static constexpr std::string_view kName = "array";
  static bool Empty(const SplitSamples& v) { return v.first.empty(); }
  static Error Read(Decoder& d, const Value& j, SplitSamples& v) {
    if (Error err = Codec<std::vector<Sample>>::Read(d, j, v.first)) return err;
    v.second = v.first;
    return Error();
  }
  static bool Stream(Reader& r, SplitSamples& v) {
    return StreamSplitArray<kSampleFirst, kSampleSecond>(r, v.first, v.second);
  }
};

template <>
struct Schema<SplitBatch> {
  static constexpr auto fields = std::tuple{Field("records", &SplitBatch::Records)};
};

// Integers of every width the records use.
struct Widths {
  int64_t Signed = 0;
  uint64_t Unsigned = 0;
  int32_t Narrow = 0;
  friend bool operator==(const Widths&, const Widths&) = default;
};

template <>
struct Schema<Widths> {
  static constexpr auto fields = std::tuple{
      Field("s", &Widths::Signed),
      Field("u", &Widths::Unsigned),
      Field("n", &Widths::Narrow),
  };
};

template <>
struct Schema<Derived> {
  static constexpr auto fields = std::tuple{
      Field("extra", &Derived::Extra),
      Field("name", &Inner::Name),
  };
};

// A record's rarely set members, as plain values and as kept behind a pointer.
struct Sparse {
  std::string Text;
  std::vector<Inner> List;
};
struct SparseBoxed {
  BoxedString Text;
  BoxedVector<Inner> List;
};

template <>
struct Schema<Sparse> {
  static constexpr auto fields = std::tuple{
      Field("text", &Sparse::Text, kOmitEmpty),
      Field("list", &Sparse::List, kOmitEmpty),
  };
};
template <>
struct Schema<SparseBoxed> {
  static constexpr auto fields = std::tuple{
      Field("text", &SparseBoxed::Text, kOmitEmpty),
      Field("list", &SparseBoxed::List, kOmitEmpty),
  };
};

namespace {

Time T(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  return Location::UTC().Date(y, mo, d, h, mi, s, ns);
}

std::string Str(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

TEST(JsonWriter, EscapesForSafeEmbeddingAndRepairsInvalidUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"bad\xFFutf8\xC3", R"("bad\ufffdutf8\ufffd")"},
      {"C:\\x \"q\"", R"("C:\\x \"q\"")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"\xEF\xBF\xBD \xE7\x9F\xB3", "\"\xEF\xBF\xBD \xE7\x9F\xB3\""},  // a real U+FFFD stays
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
  // Keys are written as texts are.
  for (const auto& c : cases) {
    Writer w;
    w.BeginObject();
    w.Key(c.in);
    w.Int(1);
    w.EndObject();
    EXPECT_EQ(w.Take(), "{" + c.want + ":1}") << c.in;
  }
  // Plain runs are passed over several bytes at a time: a byte to escape is found wherever it
  // stands among them, in a text or a key.
  for (const auto& c : cases) {
    const std::string body = c.want.substr(1, c.want.size() - 2);
    for (size_t at = 0; at <= 40; ++at) {
      for (const size_t trailing : {9, 24}) {
        const std::string before(at, 'a'), after(trailing, 'z');
        EXPECT_EQ(Str(before + c.in + after), "\"" + before + body + after + "\"")
            << Quote(c.in) << " at " << at;
        Writer w;
        w.BeginObject();
        w.Key(before + c.in + after);
        w.Int(1);
        w.EndObject();
        EXPECT_EQ(w.Take(), "{\"" + before + body + after + "\":1}")
            << Quote(c.in) << " at " << at;
      }
    }
  }
}

TEST(JsonWriter, TellsValidUTF8FromEveryKindOfBadByte) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain/ascii", true},
      {"\xC3\xA9 \xE7\x9F\xB3 \xF0\x9F\x98\x80 \xEF\xBF\xBD", true},
      {"bad\xFF.txt", false},
      {"\x80", false},              // a stray continuation byte
      {"\xC3", false},              // a cut-off sequence
      {"\xC0\xAF", false},          // an overlong slash
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << Quote(c.text);
    // Plain text before it is passed over several bytes at a time.
    for (size_t at = 1; at <= 17; ++at) {
      EXPECT_EQ(ValidUTF8(std::string(at, 'a') + c.text + "tail"), c.valid)
          << Quote(c.text) << " at " << at;
    }
  }
}

// Integers are written as std::to_chars writes them, at every length and at the edges of the
// blocks of eight digits they are worked out in.
TEST(JsonWriter, IntegersAreWrittenAsToCharsWritesThem) {
  std::vector<uint64_t> values = {0, 18446744073709551615u, 9223372036854775807u,
                                  9223372036854775808u};
  for (uint64_t p = 1; p <= 10000000000000000000u; p *= 10) {
    for (uint64_t v : {p - 1, p, p + 1, 2 * p - 1, 9 * p}) values.push_back(v);
    if (p == 10000000000000000000u) break;
  }
  for (uint64_t k : {uint64_t{100000000}, uint64_t{10000000000000000}}) {
    for (uint64_t v : {k - 1, k, k + 1, k * 99 + 12345678, k * 10 - 1}) values.push_back(v);
  }
  // And numbers of every length with digits of every kind, as a safety index's keys are.
  std::mt19937_64 random(49);
  for (int i = 0; i < 4000; ++i) {
    const uint64_t v = random();
    values.push_back(v >> (v & 63));
  }
  auto chars = [](auto v) {
    char text[24];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
  };
  Writer unsigned_writer, signed_writer;
  std::string unsigned_want, signed_want;
  unsigned_writer.BeginArray();
  signed_writer.BeginArray();
  for (uint64_t v : values) {
    unsigned_writer.Uint(v);
    if (!unsigned_want.empty()) unsigned_want += ',';
    unsigned_want += chars(v);
    for (int64_t s : {static_cast<int64_t>(v), -static_cast<int64_t>(v >> 1) - 1}) {
      signed_writer.Int(s);
      if (!signed_want.empty()) signed_want += ',';
      signed_want += chars(s);
    }
  }
  unsigned_writer.EndArray();
  signed_writer.EndArray();
  EXPECT_EQ(unsigned_writer.str(), "[" + unsigned_want + "]");
  EXPECT_EQ(signed_writer.str(), "[" + signed_want + "]");
}

// What the exact writer refuses is what the plain one would have changed; nothing is partly
// accepted, in a value, a nested record or a map key.
TEST(JsonWriter, TheExactWriterRefusesTextItCouldNotWriteBackUnchanged) {
  Sample good;
  good.Kind = "caf\xC3\xA9";
  good.Receipts["\xE7\x9F\xB3"] = Time{};
  auto exact = MarshalExact(good);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(*exact, *Marshal(good));
  Sample back;
  ASSERT_FALSE(Unmarshal(*exact, back));
  EXPECT_EQ(back, good);

  struct Case {
    std::string name;
    std::function<void(Sample&)> spoil;
  } cases[] = {
      {"value", [](Sample& s) { s.Kind = "bad\xFF.txt"; }},
      {"nested", [](Sample& s) { s.Opt = Inner{"bad\xFF.txt", 1}; }},
      {"key", [](Sample& s) { s.Receipts["bad\xFF.txt"] = Time{}; }},
  };
  for (const auto& c : cases) {
    Sample spoilt = good;
    c.spoil(spoilt);
    auto refused = MarshalExact(spoilt);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(),
              R"(text "bad\xff.txt" is not valid UTF-8 and cannot be recorded exactly)")
        << c.name;
    EXPECT_TRUE(Marshal(spoilt)) << "the plain writer still repairs: " << c.name;
  }
}

TEST(JsonWriter, CompactsRawTextAndRefusesInvalidOne) {
  std::string out;
  ASSERT_FALSE(AppendCompact(out, " { \"a\" : [1, 2],\n \"b\":\"x y<\" } "));
  EXPECT_EQ(out, R"({"a":[1,2],"b":"x y\u003c"})");

  std::string bad;
  Error err = AppendCompact(bad, "{\"a\":");
  ASSERT_TRUE(err);
  EXPECT_EQ(bad, "");
  EXPECT_TRUE(err.Message().starts_with("invalid raw JSON: ")) << err.Message();
}

// The indented writer lays a value out as the compact text of the same writes is laid out, at
// any depth: empty containers, keys that need escapes, raw text, and pieces of the text forgotten
// as it goes.
TEST(JsonWriter, IndentedWritingIsTheCompactTextLaidOut) {
  auto write = [](Writer& w) {
    w.BeginArray();
    w.BeginObject();
    w.Key("id");
    w.Int(-7);
    w.Key("tab\tkey<");
    w.String("a \"q\" \\ , : [ ] { }");
    w.Key("empty");
    w.BeginObject();
    w.EndObject();
    w.Key("none");
    w.BeginArray();
    w.EndArray();
    w.Key("raw");
    w.Raw(R"( {"x" : [1, {"y": []}], "z":"s,:"} )");
    w.Key("at");
    w.Time(FromUnix(1'800'000'000));
    w.EndObject();
    w.Null();
    w.BeginArray();
    w.Bool(true);
    w.Uint(18446744073709551615u);
    w.EndArray();
    w.EndArray();
  };
  Writer compact;
  write(compact);
  ASSERT_FALSE(compact.error());
  for (int depth : {0, 1, 3}) {
    Writer indented(WriteOptions{.indent = depth});
    write(indented);
    ASSERT_FALSE(indented.error());
    std::string want;
    AppendIndented(want, compact.str(), depth);
    EXPECT_EQ(indented.str(), want) << depth;
  }
  std::string laid;
  AppendIndented(laid, compact.str(), 0);
  EXPECT_TRUE(laid.starts_with("[\n  {\n    \"id\": -7,\n    \"tab\\tkey\\u003c\": ")) << laid;
  EXPECT_NE(laid.find("\"empty\": {},\n    \"none\": [],"), std::string::npos) << laid;

  // Text handed on in pieces leaves the rest as it would have been.
  Writer pieces(WriteOptions{.indent = 0});
  std::string joined;
  pieces.BeginArray();
  for (int i = 0; i < 5; ++i) {
    pieces.String("x");
    joined += pieces.str();
    pieces.ForgetText(pieces.str().size());
  }
  pieces.EndArray();
  joined += pieces.str();
  EXPECT_EQ(joined, "[\n  \"x\",\n  \"x\",\n  \"x\",\n  \"x\",\n  \"x\"\n]");
  Writer scalar(WriteOptions{.indent = 2});
  scalar.String("alone");
  EXPECT_EQ(scalar.str(), "\"alone\"");
}

TEST(JsonTime, FormatsWithNanosecondsAndNoTrailingZeros) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {kFarFuture, "9999-01-01T00:00:00Z"},
      {T(2024, 5, 1, 10, 0, 0), "2024-05-01T10:00:00Z"},
      {T(2024, 5, 1, 10, 0, 0, 500'000'000), "2024-05-01T10:00:00.5Z"},
      {T(2024, 5, 1, 10, 0, 0, 120), "2024-05-01T10:00:00.00000012Z"},
      {T(1969, 12, 31, 23, 59, 59, 1), "1969-12-31T23:59:59.000000001Z"},
      // The earliest instant, to which earlier file dates are clamped, and its second's end.
      {Time::min(), "1677-09-21T00:12:43.145224192Z"},
      {FromUnix(-9'223'372'037, 999'999'999), "1677-09-21T00:12:43.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.want);
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

// Times written one after another, as a file writes them: the same second, the same day at
// another second, the day after or before, midnight, across years and before 1970. Each reads
// as the civil time it is, whatever was written before it.
TEST(JsonTime, EachTimeOfASequenceIsItsOwnCivilTime) {
  const Location utc = Location::UTC();
  auto civil = [&](Time t) {
    const Civil c = utc.CivilOf(t);
    std::string want = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                                   c.day, c.hour, c.minute, c.second);
    if (c.nanosecond != 0) {
      std::string frac = fmt::format(".{:09d}", c.nanosecond);
      while (frac.back() == '0') frac.pop_back();
      want += frac;
    }
    return want + "Z";
  };
  const std::vector<Time> times = {
      T(2024, 5, 1, 10, 0, 0, 5),       T(2024, 5, 1, 10, 0, 0, 500'000'000),
      T(2024, 5, 1, 23, 59, 59, 999'999'999), T(2024, 5, 2),
      T(2024, 5, 1, 0, 0, 1),           T(2024, 2, 29, 12, 30, 5),
      T(2023, 12, 31, 23, 59, 59),      T(2024, 1, 1),
      T(1969, 12, 31, 23, 59, 59, 1),   T(1970, 1, 1),
      T(1969, 12, 31),                  FromUnix(-1),
      FromUnix(-86'400),                FromUnix(-86'401, 7),
      T(1700, 3, 1, 1, 2, 3),           T(2262, 1, 1, 4, 5, 6, 70),
      Time{},                           T(2024, 5, 1, 10, 0, 0),
      kFarFuture,                       T(2024, 5, 1, 10, 0, 1),
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Time t : times) {
      if (IsZero(t) || t == kFarFuture) continue;
      EXPECT_EQ(FormatTime(t), civil(t));
    }
    EXPECT_EQ(FormatTime(Time{}), "0001-01-01T00:00:00Z");
    EXPECT_EQ(FormatTime(kFarFuture), "9999-01-01T00:00:00Z");
  }
  // Another thread keeps a date of its own.
  std::string other;
  std::thread([&] { other = FormatTime(T(2030, 7, 4, 1, 1, 1)) + FormatTime(T(2024, 5, 1)); })
      .join();
  EXPECT_EQ(other, "2030-07-04T01:01:01Z2024-05-01T00:00:00Z");
  EXPECT_EQ(FormatTime(T(2024, 5, 2, 3)), "2024-05-02T03:00:00Z");
}

// Times read one after another, as a file holds them: each reads as it does on a thread that
// has read nothing before it, a date that is not valid after a valid one on the same day of the
// month (another year, another month) included.
TEST(JsonTime, EachTimeOfASequenceReadsAsItDoesAlone) {
  const std::vector<std::string> texts = {
      "2024-02-29T10:00:00Z",           "2023-02-29T10:00:00Z",
      "2024-02-29T23:59:59.5Z",         "2024-02-29T24:00:00Z",
      "2024-02-29T23:60:00Z",           "2024-02-29T23:59:60Z",
      "2024-04-31T00:00:00Z",           "2024-03-31T00:00:00Z",
      "2024-04-31T00:00:00Z",           "2024-02-29T10:00:00+02:00",
      "2024-02-29t10:00:00-01:30",      "2024-13-29T10:00:00Z",
      "2024-00-29T10:00:00Z",           "2024-02-00T10:00:00Z",
      "1970-01-01T00:00:00Z",           "1969-12-31T23:59:59.999999999Z",
      "1969-12-31T23:59:59.000000001Z", "1969-12-31T23:59:59.1Z",
      "0001-01-01T00:00:00Z",           "0001-01-01T00:00:00.000000001Z",
      "0001-01-01T00:00:01Z",           "0000-02-29T00:00:00Z",
      "9999-12-31T23:59:59Z",           "2024-02-29T10:00:0xZ",
      "2024-02-29T10:00:00.12345678xZ", "2024-02-29T10:00:00.123456789Z",
  };
  auto read = [](const std::string& text) {
    auto t = ParseTime(text);
    return t ? fmt::format("{}", t->time_since_epoch().count()) : t.error().Message();
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) {
      std::string alone;
      std::thread([&] { alone = read(text); }).join();
      EXPECT_EQ(read(text), alone) << text;
    }
  }
}

TEST(JsonTime, ParsesOffsetsAndTheEdgesOfTheRange) {
  struct Case {
    std::string in;
    Time want;
  } cases[] = {
      {"2024-05-01T12:30:00+02:30", T(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T05:00:00-05:00", T(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01t10:00:00.1234567891z", T(2024, 5, 1, 10, 0, 0, 123456789)},
      {"9999-01-01T00:00:00Z", kFarFuture},
      {"3000-06-01T00:00:00+01:00", kFarFuture},
      {"0001-01-01T00:00:00Z", Time{}},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string bad :
       {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z",
        "2023-02-29T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z",
        "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00Zjunk", "0001-01-02T00:00:00Z", ""}) {
    auto got = ParseTime(bad);
    EXPECT_FALSE(got) << bad;
  }
  EXPECT_EQ(ParseTime("2024-13-01T10:00:00Z").error().Message(),
            R"(parsing time "2024-13-01T10:00:00Z": not an RFC 3339 time)");
}

// Times in the form our files write are read by fixed places; the same time written with the
// offset +00:00 instead of Z takes the general reading, and both must agree on every text.
TEST(JsonTime, TheWrittenFormAgreesWithTheGeneralReading) {
  std::vector<std::string> texts = {
      "2024-02-29T23:59:59Z", "2023-02-28T00:00:00Z", "1970-01-01T00:00:00Z",
      "2262-04-11T23:47:16Z", "2262-04-11T23:47:15.999999999Z", "1677-09-21T00:12:44Z",
      "1677-09-21T00:12:43Z", "1600-01-01T00:00:00Z", "0001-01-01T00:00:00Z",
      "0001-01-01T00:00:00.5Z", "9999-12-31T23:59:59Z", "2023-02-29T10:00:00Z",
      "2024-04-31T10:00:00Z", "2024-00-10T10:00:00Z", "2024-05-00T10:00:00Z",
      "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z", "2024-05-01T10:00:60Z",
      "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00,5Z",
      "20a4-05-01T10:00:00Z", "2024-05-01T1:00:00.5Z", "2024-05-01T10:00:00.12x4Z",
      "1900-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
      "2024-02-30T00:00:00Z", "2024-12-31T00:00:00Z", "2024-12-32T00:00:00Z",
  };
  for (size_t digits = 1; digits <= 9; ++digits) {
    texts.push_back("2026-12-27T11:26:50." + std::string("224756349").substr(0, digits) + "Z");
  }
  for (const std::string& text : texts) {
    auto fast = ParseTime(text);
    auto general = ParseTime(text.substr(0, text.size() - 1) + "+00:00");
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (fast) {
      EXPECT_EQ(*fast, *general) << text;
    } else {
      std::string message = general.error().Message();
      message.replace(message.find("+00:00"), 6, "Z");
      EXPECT_EQ(fast.error().Message(), message) << text;
    }
  }
}

Sample Full() {
  Sample s;
  s.Kind = "k";
  s.ID = std::numeric_limits<int64_t>::min();
  s.Key = std::numeric_limits<uint64_t>::max();
  s.Flag = true;
  s.At = T(2024, 1, 2, 3, 4, 5, 6);
  s.Later = T(2024, 1, 3);
  s.Opt = Inner{"in", 3};
  s.Always = {"b", "a"};
  s.Numbers = {1, -2};
  s.Receipts = {{"zeta", T(2024, 1, 1)}, {"Alpha", T(2024, 1, 2)}, {"beta", T(2024, 1, 3)}};
  s.Payload.bytes = R"({"engine":"x","n":12345678901234567890})";
  s.Wait = Duration(1500);
  s.Rare = Inner{"box", 0};
  return s;
}

TEST(JsonRecord, EncodesInDeclaredOrderWithOmissionRules) {
  auto empty = Marshal(Sample{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"id":0,"at":"0001-01-01T00:00:00Z","nullable":null,"always":null})");

  Sample present;
  present.Always.SetPresent();
  present.Nullable = Inner{};
  EXPECT_EQ(*Marshal(present),
            R"({"id":0,"at":"0001-01-01T00:00:00Z","nullable":{"name":""},"always":[]})");

  auto full = Marshal(Full());
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            R"({"kind":"k","id":-9223372036854775808,"key":18446744073709551615,"flag":true,)"
            R"("at":"2024-01-02T03:04:05.000000006Z","later":"2024-01-03T00:00:00Z",)"
            R"("opt":{"name":"in","count":3},"nullable":null,"always":["b","a"],)"
            R"("numbers":[1,-2],"receipts":{"Alpha":"2024-01-02T00:00:00Z",)"
            R"("beta":"2024-01-03T00:00:00Z","zeta":"2024-01-01T00:00:00Z"},)"
            R"("payload":{"engine":"x","n":12345678901234567890},"wait":1500,"rare":{"name":"box"}})");
}

TEST(JsonRecord, RoundTripsExactlyIncludingRawBytesAndListPresence) {
  for (Sample s : {Sample{}, Full()}) {
    auto bytes = Marshal(s);
    ASSERT_TRUE(bytes);
    Sample back;
    ASSERT_FALSE(Unmarshal(*bytes, back)) << *bytes;
    EXPECT_EQ(back, s) << *bytes;
    EXPECT_EQ(*Marshal(back), *bytes);
  }
  // A raw value keeps its bytes as read, spaces and all, and is compacted only when written.
  Sample s;
  ASSERT_FALSE(Unmarshal(R"({"payload": { "a" : 1.50 }, "always": []})", s));
  EXPECT_EQ(s.Payload.bytes, R"({ "a" : 1.50 })");
  EXPECT_FALSE(s.Always.IsNull());
  EXPECT_TRUE(s.Always.empty());
  ASSERT_FALSE(Unmarshal(R"({"payload": null})", s));
  EXPECT_EQ(s.Payload.bytes, "null");
}

TEST(JsonBoxed, CopiesDeeplyAndComparesAsAnOptional) {
  Boxed<Inner> a = Inner{"a", 1};
  Boxed<Inner> b = a;
  b->Count = 2;
  EXPECT_EQ(a->Count, 1);
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == std::optional<Inner>(Inner{"a", 1}));
  EXPECT_FALSE(a == std::optional<Inner>());
  const std::optional<Inner> back = a;
  EXPECT_EQ(back, (Inner{"a", 1}));

  Boxed<Inner> none;
  EXPECT_TRUE(none == std::nullopt);
  EXPECT_FALSE(none == a);
  EXPECT_EQ(none.value_or(Inner{"fallback", 0}).Name, "fallback");
  a = none;
  EXPECT_FALSE(a.has_value());
  a = std::optional<Inner>(Inner{"c", 3});
  EXPECT_EQ(a->Name, "c");
  Boxed<Inner> moved = std::move(a);
  EXPECT_EQ(moved->Name, "c");
}

// A boxed string or list decodes every text as the plain one does, over what it held before, and
// is written back to the same bytes: an empty string or list, a null and an absent member alike.
TEST(JsonBoxed, BoxedStringsAndListsReadAndWriteAsPlainOnes) {
  const std::string cases[] = {
      "{}",
      R"({"text":"","list":[]})",
      R"({"text":null,"list":null})",
      R"({"text":"a","list":[{"name":"x","count":2}]})",
      R"({"text":"esc\"aped\u00e9","list":[{"name":""},{"name":"y"}]})",
      R"({"text":"a","text":"","list":[{"name":"x"}],"list":[]})",
      R"({"text":"","text":"b","list":[],"list":[{"name":"z"}]})",
      R"({"text":5})",
      R"({"text":["a"]})",
      R"({"list":{}})",
      R"({"list":"x"})",
      R"({"list":[{"name":"x"},{"count":true}]})",
      R"({"list":[{"name":"x"},null]})",
      R"({"text":"cut)",
  };
  for (const std::string& text : cases) {
    Sparse plain{"before", {Inner{"kept", 1}}};
    SparseBoxed boxed{"before", std::vector<Inner>{Inner{"kept", 1}}};
    Error plain_err = Unmarshal(text, plain);
    Error boxed_err = Unmarshal(text, boxed);
    EXPECT_EQ(boxed_err.Message(), plain_err.Message()) << text;
    EXPECT_EQ(boxed.Text.str(), plain.Text) << text;
    EXPECT_EQ(boxed.List.list(), plain.List) << text;
    EXPECT_EQ(boxed.Text.empty(), plain.Text.empty()) << text;
    EXPECT_EQ(boxed.List.empty(), plain.List.empty()) << text;
    EXPECT_EQ(*Marshal(boxed), *Marshal(plain)) << text;

    Sparse plain_streamed;
    SparseBoxed boxed_streamed;
    ASSERT_EQ(StreamInto(text, boxed_streamed), StreamInto(text, plain_streamed)) << text;
    if (!plain_err) {
      EXPECT_EQ(*Marshal(boxed_streamed), *Marshal(plain_streamed)) << text;
    }
  }
}

TEST(JsonBoxed, BoxedStringsAndListsCopyDeeply) {
  BoxedString a = "a";
  BoxedString b = a;
  b = "b";
  EXPECT_EQ(a, "a");
  EXPECT_EQ(b, std::string("b"));
  b = std::string();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b, BoxedString());
  EXPECT_EQ(fmt::format("[{}][{}]", a, b), "[a][]");

  BoxedVector<Inner> list{Inner{"x", 1}, Inner{"y", 2}};
  BoxedVector<Inner> copy = list;
  copy[0].Count = 5;
  copy.push_back(Inner{"z", 3});
  EXPECT_EQ(list, (std::vector<Inner>{Inner{"x", 1}, Inner{"y", 2}}));
  copy = list;
  EXPECT_EQ(copy, list);
  copy.Edit().clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, BoxedVector<Inner>());
  EXPECT_EQ(list.size(), 2u);
  BoxedVector<Inner> none;
  for (Inner& inner : none) inner.Count = 9;
  EXPECT_TRUE(none.empty());
}

TEST(JsonRecord, KeysMatchIgnoringCaseWithExactMatchPreferred) {
  Sample s;
  ASSERT_FALSE(Unmarshal(R"({"ID":7,"KIND":"upper","kind":"exact","Unknown":[1,{}]})", s));
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.Kind, "exact");
  // Null leaves plain values alone and clears optional ones.
  s.Opt = Inner{"x", 1};
  s.Rare = Inner{"y", 2};
  ASSERT_FALSE(Unmarshal(R"({"id":null,"kind":null,"opt":null,"numbers":null,"rare":null})", s));
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.Kind, "exact");
  EXPECT_FALSE(s.Opt);
  EXPECT_FALSE(s.Rare);
}

TEST(JsonRecord, StrictDecodingRefusesUnknownKeysAtEveryLevel) {
  Sample s;
  Error err = Unmarshal(R"({"id":1,"extra":true})", s, DecodeOptions{.strict = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: unknown field "extra")");
  err = Unmarshal(R"({"opt":{"name":"a","size":1}})", s, DecodeOptions{.strict = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: unknown field "size" in opt)");
  EXPECT_FALSE(Unmarshal(R"({"ID":1,"opt":{"Name":"a"}})", s, DecodeOptions{.strict = true}));
}

TEST(JsonRecord, ErrorsNameTheFieldAndLeaveTheTargetUnchanged) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"id":"7"})", "json: cannot unmarshal string into field id of type integer"},
      {R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field id of type integer"},
      {R"({"id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field id of type integer"},
      {R"({"key":-1})", "json: cannot unmarshal number -1 into field key of type unsigned integer"},
      {R"({"opt":{"count":true}})",
       "json: cannot unmarshal bool into field opt.count of type integer"},
      {R"({"always":{}})", "json: cannot unmarshal object into field always of type array"},
      {R"({"at":"yesterday"})", R"(parsing time "yesterday": not an RFC 3339 time)"},
      {R"([1])", "json: cannot unmarshal array into a value of type object"},
  };
  for (const auto& c : cases) {
    Sample s = Full();
    Error err = Unmarshal(c.in, s);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(s, Full()) << c.in;
  }
}

TEST(JsonRecord, SyntaxErrorsComeFromTheParser) {
  Sample s;
  Error err = Unmarshal("{\"id\":", s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("parse error at line 1, column 7")) << err.Message();
  EXPECT_TRUE(Unmarshal("", s));
  EXPECT_TRUE(Unmarshal("{} {}", s));

  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  auto parsed = Parse(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "exceeded max depth");
}

// The one-pass reader decodes what the tree decodes, and refuses every text the full parser
// refuses, which Unmarshal then reports in the parser's words.
TEST(JsonReader, DecodesAsTheTreeDoes) {
  const std::string full = *Marshal(Full());
  const std::string cases[] = {
      full,
      R"({"id":1,"at":"2024-01-02T03:04:05Z","always":[]})",
      " {\n\t\"ID\" : 7 , \"KIND\":\"upper\", \"kind\":\"exact\" , \"Unknown\":[1,{\"a\":[]}]} \r\n",
      R"({"\u006bind":"esc\"aped\u00e9\ud83d\ude00\/","numbers":[0,-0,12,-3],"numbers":[5]})",
      R"({"opt":{"name":"a"},"opt":{"count":2},"nullable":null,"receipts":{"b":null,"a":"2024-01-01T00:00:00Z"}})",
      R"({"payload": { "a" : [ 1.5e3 , true, null ] }, "key": 18446744073709551615, "wait": 1500})",
      R"({"id":null,"kind":null,"opt":null,"numbers":null,"always":null})",
      R"({"rare":{"name":"a"},"rare":{"count":2}})",
      R"({"rare":null})",
      // Keys where the one expected next is spelled otherwise, cut short or run on.
      R"({"kind":"a","\u0069d":5,"key":2})",
      R"({"kind":"a","ID":5,"Key":2,"flag":true})",
      R"({"kind":"a","i":1,"idx":2,"id":3,"kindx":4})",
      " {\"kind\" \n: \"a\" , \"id\"\t:\t3 }",
      R"({"id":1,"id":2,"kind":"b","kind":"c"})",
      R"({"rare":{"count":1,"name":"x"},"id":4})",
  };
  for (const std::string& text : cases) {
    Sample streamed = Full(), tree = Full();
    ASSERT_TRUE(StreamInto(text, streamed)) << text;
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_FALSE(Decode(*parsed, tree)) << text;
    EXPECT_EQ(streamed, tree) << text;
  }
}

TEST(JsonReader, RefusesWhatTheParserRefuses) {
  const std::string cases[] = {
      "",
      " ",
      R"({"kind":"bad)" "\xFF" R"("})",
      R"({"kind":"cut)" "\xC3" R"("})",
      R"({"kind":"\ud83d"})",
      R"({"kind":"\ud83dx"})",
      R"({"kind":"\ude00"})",
      R"({"kind":"\ud83d\u0041"})",
      R"({"kind":"\x41"})",
      R"({"kind":"\u12G4"})",
      "{\"kind\":\"tab\there\"}",
      std::string("{\"kind\":\"nul\0\"}", 15),
      R"({"id":01})",
      R"({"id":1.})",
      R"({"id":-})",
      R"({"id":1e})",
      R"({"id":.5})",
      R"({"id":+1})",
      R"({"payload":1e400})",
      R"({"payload":-1e999})",
      R"({"id":1,})",
      R"({"id" 1})",
      R"({,"id":1})",
      R"({"id":1} x)",
      R"({"id":1}{})",
      R"({"id":tru})",
      R"({"id":NaN})",
      R"({'id':1})",
      R"({"always":[1 2]})",
      R"({"always":[1,]})",
      R"({"id":1)",
      "\xEF\xBB\xBF{\"id\":1}",
      R"({"kind")",
      R"({"kind":"a","id")",
      R"({"kind":"a","id" 1})",
      R"({"kind":"a","id":})",
  };
  for (const std::string& text : cases) {
    Sample s;
    EXPECT_FALSE(StreamInto(text, s)) << Quote(text);
    auto parsed = Parse(text);
    Sample unchanged = Full();
    Error err = Unmarshal(text, unchanged);
    EXPECT_EQ(unchanged, Full()) << Quote(text);
    if (!parsed) {
      ASSERT_TRUE(err) << Quote(text);
      EXPECT_EQ(err.Message(), parsed.error().Message()) << Quote(text);
    }
  }
}

// Parse takes exactly the texts the library takes, whichever of its two readers settles it, and
// refuses the others in the library's words.
TEST(JsonValue, ParseTakesWhatTheLibraryTakesAndRefusesInItsWords) {
  // The one-pass reader leaves texts nested 1001 deep to the library; the tree takes them, and
  // refuses one level more.
  const std::string nested = std::string(1001, '[') + std::string(1001, ']');
  const std::string deeper = "[" + nested + "]";
  const std::string long_integer = std::string(309, '1');
  const std::string too_long_integer = std::string(309, '9');
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"a":[1,-0,0.5,1E+2,1e-2,true,false,null,"x"],"b":{}})", true},
      {" \t\r\n[] \n", true},
      {R"("\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00")", true},
      {"\"\x7f \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"", true},
      {"1.7976931348623157e308", true},
      {"1e-400", true},  // too small for a double: the library takes it as zero
      {long_integer, true},
      {"18446744073709551616", true},
      {nested, true},
      {deeper, true},  // by the library; the tree then refuses it for its depth
      {"", false},
      {"\f[]", false},
      {"[]\x0b", false},
      {"[] x", false},
      {"{} {}", false},
      {"\"\xC0\xAF\"", false},
      {"\"\xE0\x80\xAF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\xE2\x82\"", false},
      {"\"\x01\"", false},
      {R"("\ud800")", false},
      {R"("\udc00\ud800")", false},
      {R"("\u00G0")", false},
      {R"("\a")", false},
      {"1.8e308", false},
      {too_long_integer, false},
      {"-", false},
      {"01", false},
      {"1.e5", false},
      {"[1,]", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {"nul", false},
      {"[", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(nlohmann::json::accept(c.text.begin(), c.text.end()), c.taken) << Quote(c.text);
    auto parsed = Parse(c.text);
    if (c.taken) {
      if (c.text == deeper) {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().Message(), "exceeded max depth");
      } else {
        EXPECT_TRUE(parsed) << Quote(c.text) << ": " << parsed.error().Message();
      }
      continue;
    }
    ASSERT_FALSE(parsed) << Quote(c.text);
    std::string words;
    try {
      const nlohmann::json parsed_by_library = nlohmann::json::parse(c.text.begin(), c.text.end());
      ADD_FAILURE() << "the library took " << Quote(c.text) << ": " << parsed_by_library.dump();
    } catch (const nlohmann::json::exception& e) {
      words = e.what();
      words.erase(0, words.find("] ") + 2);
    }
    EXPECT_EQ(parsed.error().Message(), words) << Quote(c.text);
  }
}

// The library skips a byte order mark and stops reading at a NUL byte; Parse refuses both, as the
// one-pass reader does, rather than take a value the text does not hold.
TEST(JsonValue, ParseRefusesAByteOrderMarkAndANulByteThatTheLibraryLetsThrough) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF{\"id\":1}", "invalid JSON: a byte order mark before the value"},
      {"\xEF\xBB\xBF 7", "invalid JSON: a byte order mark before the value"},
      {std::string("[]\0 x", 5), "invalid JSON: a NUL byte at offset 2"},
      {std::string("{\"id\":1}\0{\"id\":2}", 17), "invalid JSON: a NUL byte at offset 8"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(nlohmann::json::accept(c.text.begin(), c.text.end())) << Quote(c.text);
    EXPECT_FALSE(Valid(c.text)) << Quote(c.text);
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed) << Quote(c.text) << " taken as " << std::string(parsed->raw());
    EXPECT_EQ(parsed.error().Message(), c.message);
    Sample unchanged = Full();
    Error err = Unmarshal(c.text, unchanged);
    ASSERT_TRUE(err) << Quote(c.text);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(unchanged, Full());
    std::string out = "[";
    EXPECT_TRUE(AppendCompact(out, c.text)) << Quote(c.text);
  }
}

// Integers are read digit by digit where they fit in 64 bits, as they are scanned, and by the
// library otherwise: both readings, streamed and from the tree, take exactly what std::from_chars
// takes.
TEST(JsonReader, ReadsIntegersAtTheEdgesOfEachWidthAsTheLibraryDoes) {
  const std::string texts[] = {
      "0", "-0", "7", "-7", "2147483647", "2147483648", "-2147483648", "-2147483649",
      "999999999999999999", "-999999999999999999", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "12345678901234567890",
      "18446744073709551615", "18446744073709551616", "99999999999999999999",
      "100000000000000000000", "-18446744073709551615", "1.0", "1e3", "-1.5e2",
      // Whole words of digits, and words that end inside the number or past its end.
      "12345678", "-12345678", "123456789", "1234567890123456", "12345678901234567",
      "1844674407370955161", "98765432109876543", "10000000100000001", "1234567.5",
      "12345678e1", "1234567890123456.25", "1234567a", "123456789012345x", "12345678/1",
      "1234567:", "12345678901234?5",
  };
  auto reference = [](std::string_view text, auto zero) {
    decltype(zero) v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? std::optional(v)
                                                                  : std::nullopt;
  };
  for (const std::string& text : texts) {
    for (const char* key : {"s", "u", "n"}) {
      const std::string doc = std::string("{\"") + key + "\":" + text + "}";
      std::optional<Widths> want;
      if (key[0] == 's') {
        if (auto v = reference(text, int64_t{})) want = Widths{.Signed = *v};
      } else if (key[0] == 'u') {
        if (auto v = reference(text, uint64_t{})) want = Widths{.Unsigned = *v};
      } else {
        if (auto v = reference(text, int32_t{})) want = Widths{.Narrow = *v};
      }
      Widths streamed, decoded;
      EXPECT_EQ(StreamInto(doc, streamed), want.has_value()) << doc;
      EXPECT_EQ(!Unmarshal(doc, decoded), want.has_value()) << doc;
      if (want) {
        EXPECT_EQ(streamed, *want) << doc;
        EXPECT_EQ(decoded, *want) << doc;
      }
    }
  }
  // Without a field to hold it, an integer is refused only where a double would overflow.
  const std::pair<std::string, bool> long_numbers[] = {
      {std::string(308, '9'), true},
      {"-" + std::string(308, '9'), true},
      {"1" + std::string(308, '0'), true},
      {std::string(309, '9'), false},
      {std::string(400, '7'), false},
  };
  for (const auto& [number, taken] : long_numbers) {
    const std::string doc = "{\"payload\":" + number + "}";
    Sample s;
    EXPECT_EQ(StreamInto(doc, s), taken) << number.size();
    EXPECT_EQ(Parse(doc).has_value(), taken) << number.size();
  }
}

// Long texts are scanned several bytes at a time: a byte that matters is found wherever it
// stands among them.
TEST(JsonReader, FindsEveryByteThatMattersInALongText) {
  const std::string bytes[] = {"\"", "\\n", "\\", "\x01", "\x1f", "\x7f", "\x80", "\xC3\xA9", "\xFF", "<"};
  for (const std::string& b : bytes) {
    for (size_t at = 0; at <= 20; ++at) {
      const std::string text =
          "{\"kind\":\"" + std::string(at, 'a') + b + std::string(20 - at, 'b') + "\",\"id\":3}";
      Sample streamed, tree;
      const bool ok = StreamInto(text, streamed);
      auto parsed = Parse(text);
      EXPECT_EQ(ok, parsed.has_value()) << Quote(text);
      if (!ok || !parsed) continue;
      ASSERT_FALSE(Decode(*parsed, tree)) << Quote(text);
      EXPECT_EQ(streamed, tree) << Quote(text);
      EXPECT_EQ(streamed.ID, 3) << Quote(text);
    }
  }
}

// The count only sizes a list before it is read, but one too low would grow the list of large
// records as it fills: quotes, escapes and nesting are all followed.
TEST(JsonReader, CountsTheElementsOfAnArray) {
  const struct {
    std::string text;
    size_t want;
  } cases[] = {
      {"[]", 0},
      {" [ ] ", 0},
      {"[1]", 1},
      {R"([{"a":[1,2,3]},{"b":{"c":[4,5]}},[6,7]])", 3},
      {R"(["a,b", "c\"],[", "d\\", "e\\\\\"f,"])", 4},
      {R"(["0123456789abcdef\"0123456789,", "x"])", 2},
      {R"([{"k":"v,v"}, {"k":"\"},{\""}, null, true, -1.5e3])", 5},
      {"{}", 0},
      {R"(["cut)", 0},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    EXPECT_EQ(r.CountElements(), c.want) << c.text;
    EXPECT_EQ(r.Peek(), c.text[c.text.find_first_not_of(' ')])
        << "the count leaves the reader where it was: " << c.text;
  }
  // A closing quote at every place of a word, right after an escaped quote or backslash.
  for (size_t at = 0; at < 20; ++at) {
    for (const std::string run : {"\\\"", "\\\\"}) {
      const std::string text = "[\"" + std::string(at, 'a') + run + "\",\"" +
                               std::string(19 - at, 'c') + "\",3]";
      EXPECT_EQ(Reader(text).CountElements(), 3u) << text;
    }
  }
}

// The scan for a long array's elements finds exactly where each begins and where the array
// closes, wherever quotes, escapes, brackets and commas fall against the scan's stretches of bytes.
TEST(JsonReader, ScanFindsEveryElementOfALongArray) {
  const std::string brackets = std::string(40, ']') + std::string(40, ',') + std::string(40, '{');
  const std::vector<std::string> elements = {
      R"({"id":1})",
      R"({"path":")" + brackets + R"(","id":2})",
      R"({"k":"a\\\"b,]}","n":[1,2,[3,4]],"o":{"x":","}})",
      R"("a string element, with ] and } in it")",
      R"({"s":"\\\\","t":"\""})",
      R"([ [], {} , "]" ])",
      "12345",
      R"({"long":")" + std::string(200, 'x') + R"("})",
      R"({"q":")" + std::string(63, 'q') + R"(\\"})",
  };
  for (const std::string sep : {",", " ,\n "}) {
    for (size_t pad = 0; pad < 64; ++pad) {
      std::string text(pad, ' ');
      text += '[';
      std::vector<size_t> want{text.size()};
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < elements.size(); ++i) {
          if (round > 0 || i > 0) {
            text += sep;
            want.push_back(text.size() - sep.size() + sep.find(',') + 1);
          }
          text += elements[i];
        }
      }
      const size_t want_close = text.size();
      text += "]";
      Reader r(text);
      std::vector<size_t> starts;
      size_t close = 0;
      ASSERT_TRUE(r.ScanElements(&starts, &close)) << pad;
      EXPECT_EQ(starts, want) << "padding " << pad << ": " << text;
      EXPECT_EQ(close, want_close) << "padding " << pad;
      EXPECT_EQ(r.CountElements(), want.size()) << pad;
    }
  }
}

// A long array scanned and read in parts on several threads reads as on one thread, whatever the
// commas, brackets and quotes inside its elements, and fails wherever one thread would.
TEST(JsonReader, ReadsALongArrayInPartsAsOneThreadDoes) {
  auto records = [](const std::vector<std::string>& elements, std::string_view sep = ",") {
    std::string text = R"({"records":[)";
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) text += sep;
      text += elements[i];
    }
    return text + "]}";
  };
  std::vector<std::string> plain;
  for (int i = 1; i <= 9; ++i) plain.push_back(R"({"id":)" + std::to_string(i) + "}");
  std::vector<std::string> tricky = plain;
  tricky[1] = R"({"kind":"a,b],[c{}\"","id":2})";
  tricky[2] = R"({"kind":"\\","numbers":[1,2,3],"id":3})";
  tricky[4] = R"( {"payload":{"a":[[],{"b":","}]},"always":["]",","]} )";
  tricky[5] = "null";
  tricky[7] = R"({"kind":"\"]\",","receipts":{"x,y":"2024-01-02T03:04:05Z"}})";
  // Most of the text one string that looks like records, where a scan from the middle begins.
  std::vector<std::string> look_alike = plain;
  std::string fake, fake_literal;
  for (int i = 0; i < 40; ++i) {
    fake += R"(}, {"id":0},[)";
    fake_literal += R"(}, {\"id\":0},[)";
  }
  look_alike[3] = R"({"kind":")" + fake_literal + R"(","id":4})";
  std::vector<std::string> bad_middle = plain;
  bad_middle[4] = R"({"id":"five"})";
  std::vector<std::string> bad_last = plain;
  bad_last[8] = "{\"kind\":\"tab\there\"}";
  std::vector<std::string> empty_element = plain;
  empty_element[3] = "";
  std::vector<std::string> glued = plain;
  glued[5] = R"({"id":6}{"id":60})";
  std::vector<std::string> short_list(plain.begin(), plain.begin() + 3);
  std::vector<std::string> unknown = plain;
  unknown[6] = R"({"id":7,"other":[1,"]"]})";
  // More records than the blocks the threads take, broken in the first, a middle or the last.
  std::vector<std::string> many;
  for (int i = 1; i <= 101; ++i) many.push_back(R"({"id":)" + std::to_string(i) + "}");
  std::vector<std::string> many_bad_first = many, many_bad_middle = many, many_bad_last = many;
  many_bad_first[0] = R"({"id":1.5})";
  many_bad_middle[50] = R"({"id":51)";
  many_bad_last[100] = R"({"id":"101"})";
  // Arrays that do not begin with a record, where no part can be guessed.
  std::vector<std::string> null_first = plain;
  null_first[0] = "null";
  const std::vector<std::string> nulls(9, "null");
  std::vector<std::string> numbers;
  for (int i = 1; i <= 9; ++i) numbers.push_back(std::to_string(i * 1000003));
  const std::string cases[] = {
      records(null_first),
      records(nulls),
      records(numbers),
      // Records after the numbers, where a guess within the numbers would land.
      records(numbers).substr(0, records(numbers).size() - 1) +
          R"(,"later":[{"id":1},{"id":2},{"id":3}]})",
      records(many),
      records(many_bad_first),
      records(many_bad_middle),
      records(many_bad_last),
      records(plain),
      records(unknown),
      records(tricky),
      records(look_alike),
      records(plain, " ,\n\t "),
      records(short_list),
      records(bad_middle),
      records(bad_last),
      records(empty_element),
      records(glued),
      records(plain) + "x",
      records(plain, ",,"),
      R"({"records":[{"id":1},{"id":2},{"id":3},{"id":4},{"id":5},{"id":6},{"id":7},])" "}",
      R"({"records":[{"id":1},{"id":2},{"id":3},{"id":4},{"id":5},{"id":6},{"id":7}})",
      R"({"records":[{"id":1},{"id":2},{"id":3},{"id":4},{"id":5},{"id":6},{"id":7})",
      R"({"records":[{"id":1},{"id":2},{"id":3},{"id":4},{"id":5},{"id":6},{"kind":"cut})",
  };
  // Parts taken in reverse and on threads of their own: none may depend on another.
  const Parallel reversed{
      .run = [](size_t n, const std::function<void(size_t)>& work) {
        for (size_t i = n; i-- > 0;) work(i);
      },
      .parts = 3,
      .min_bytes = 0,
  };
  std::atomic<size_t> prefaulted{0};
  const Parallel threads{
      .run = [](size_t n, const std::function<void(size_t)>& work) {
        std::vector<std::thread> all;
        for (size_t i = 0; i < n; ++i) all.emplace_back(work, i);
        for (auto& t : all) t.join();
      },
      .prefault = [&](void*, size_t bytes) { prefaulted += bytes; },
      .parts = 4,
      .min_bytes = 0,
  };
  for (const std::string& text : cases) {
    for (const Parallel* parallel : {&reversed, &threads}) {
      for (bool strict : {false, true}) {
        Batch alone, parts;
        const bool alone_ok = StreamInto(text, alone, {.strict = strict});
        EXPECT_EQ(StreamInto(text, parts, {.strict = strict, .parallel = parallel}), alone_ok)
            << text;
        if (alone_ok) {
          EXPECT_EQ(parts, alone) << text;
        }
        // Records skipped as an unknown key, checked in parts, pass or fail as on one thread.
        if (!strict) {
          NoRecords skipped;
          EXPECT_EQ(StreamInto(text, skipped, {.parallel = parallel}), StreamInto(text, skipped))
              << text;
        }
        // Records read split into two lists read as the whole records, alone and in parts.
        for (const Parallel* split_parallel : {static_cast<const Parallel*>(nullptr), parallel}) {
          SplitBatch split;
          EXPECT_EQ(StreamInto(text, split, {.strict = strict, .parallel = split_parallel}),
                    alone_ok)
              << text;
          if (alone_ok) {
            EXPECT_EQ(split.Records.second.size(), split.Records.first.size()) << text;
            EXPECT_EQ(split.Records.Joined(), alone.Records) << text;
          }
        }
      }
    }
  }
  // A skipped array of nine goes by parts, in one run.
  std::atomic<int> runs{0};
  const Parallel counted{
      .run = [&](size_t n, const std::function<void(size_t)>& work) {
        ++runs;
        threads.run(n, work);
      },
      .parts = 4,
      .min_bytes = 0,
  };
  NoRecords none;
  ASSERT_TRUE(StreamInto(records(tricky), none, {.parallel = &counted}));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(StreamInto(records(bad_last), none, {.parallel = &counted}));
  // Nine records are read in parts, however their texts are spelled; the short list is not.
  // Each record's memory is faulted in once.
  prefaulted = 0;
  Batch whole;
  const size_t record = sizeof(whole.Records[0]);
  ASSERT_TRUE(StreamInto(records(plain), whole, {.parallel = &threads}));
  ASSERT_TRUE(StreamInto(records(tricky), whole, {.parallel = &threads}));
  ASSERT_TRUE(StreamInto(records(look_alike), whole, {.parallel = &threads}));
  EXPECT_EQ(prefaulted, 27 * record) << "nine records, three times";
  ASSERT_EQ(whole.Records.size(), 9u);
  EXPECT_EQ(whole.Records[3].Kind, fake);
  ASSERT_TRUE(StreamInto(records(short_list), whole, {.parallel = &threads}));
  EXPECT_EQ(prefaulted, 27 * record);
  // Split records fault in both lists.
  SplitBatch split;
  ASSERT_TRUE(StreamInto(records(plain), split, {.parallel = &threads}));
  EXPECT_EQ(prefaulted,
            27 * record + 9 * (sizeof(split.Records.first[0]) + sizeof(split.Records.second[0])));
  // Each list's whole memory is offered once, before any part faults in its share, which lies
  // inside it.
  std::mutex offers;
  std::vector<std::pair<const char*, size_t>> offered;
  size_t outside = 0;
  const Parallel offering{
      .run = threads.run,
      .prefault =
          [&](void* p, size_t bytes) {
            std::lock_guard lock(offers);
            const char* at = static_cast<const char*>(p);
            if (std::none_of(offered.begin(), offered.end(), [&](const auto& o) {
                  return at >= o.first && at + bytes <= o.first + o.second;
                })) {
              ++outside;
            }
          },
      .reserved =
          [&](void* p, size_t bytes) {
            std::lock_guard lock(offers);
            offered.emplace_back(static_cast<const char*>(p), bytes);
          },
      .parts = 4,
      .min_bytes = 0,
  };
  Batch offered_whole;
  ASSERT_TRUE(StreamInto(records(many), offered_whole, {.parallel = &offering}));
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_GE(offered[0].second, many.size() * record);
  EXPECT_EQ(outside, 0u);
  offered.clear();
  SplitBatch offered_split;
  ASSERT_TRUE(StreamInto(records(many), offered_split, {.parallel = &offering}));
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_GE(offered[0].second, many.size() * sizeof(offered_split.Records.first[0]));
  EXPECT_GE(offered[1].second, many.size() * sizeof(offered_split.Records.second[0]));
  EXPECT_EQ(outside, 0u);
  // A short list, read on one thread, is offered nothing.
  offered.clear();
  ASSERT_TRUE(StreamInto(records(short_list), offered_whole, {.parallel = &offering}));
  EXPECT_TRUE(offered.empty());
}

TEST(JsonRecord, DerivedRecordsNameTheirBaseMembers) {
  Derived d;
  d.Name = "n";
  d.Count = 4;  // not declared by Derived, so not written
  d.Extra = true;
  EXPECT_EQ(*Marshal(d), R"({"extra":true,"name":"n"})");
  Derived back;
  ASSERT_FALSE(Unmarshal(R"({"name":"m","count":9})", back));
  EXPECT_EQ(back.Name, "m");
  EXPECT_EQ(back.Count, 0);
}

TEST(JsonValue, StringLiteralsDecodeEscapesAndSurrogates) {
  struct Case {
    std::string literal, want;
  } cases[] = {
      {R"("a\"b\\c\/d\n")", "a\"b\\c/d\n"},      {R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"}, {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeStringLiteral(c.literal), c.want) << c.literal;
}

}  // namespace
}  // namespace yeld::jsonio
