#include "core/ledger/wellformed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/parallel.h"
#include "core/ledger/store.h"
#include "jsonio/reader.h"
#include "support/temp_dir.h"

namespace yeld::ledger {
namespace {

constexpr size_t npos = std::string_view::npos;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Where the stream reader's skip of the value at the start of text ends, or npos.
size_t readerEnd(std::string_view text) {
  jsonio::Reader r(text);
  std::string_view raw;
  if (!r.Skip(&raw)) return npos;
  return static_cast<size_t>(raw.data() + raw.size() - text.data());
}

// What the check vouches for, the reader skips to the same end; what it leaves, the reader
// decides. The cases it must vouch for are the shapes of a ledger's records, so that the quick
// way is the one taken.
TEST(WellFormed, VouchesOnlyForWhatTheReaderSkipsToTheSameEnd) {
  const struct {
    std::string text;
    bool vouched;
  } cases[] = {
      {R"({"id":1,"rev":2,"path":"/w/a.log","isDir":false,"identity":{"volume":"/","serial":65024},"x":null})",
       true},
      {R"(  [ 1 , -0 , 0 , true , { } , [ ] , "" , {"a" : [ {"b":-12} ] } ]  ,)", true},
      {"{\"a\":1,\"a\":2}", true},  // a duplicate key is the reader's to take
      {R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", true},
      {"\"\xe7\x9f\xb3\xe5\x86\xa2 \xf0\x9f\x98\x80 \xef\xbf\xbd\x7f\"", true},
      {"\"a long plain run of text to cross several blocks of sixteen bytes: /w/d001/f0001\"",
       true},
      {nested(63), true},
      {std::string("1") + std::string(299, '0'), true},
      {"-9223372036854775809", true},
      {"{\"items\":[{\"p\":\"},{\"},{\"p\":\"],[\"}]}", true},
      // Left to the reader, which takes them.
      {"1.5", false},
      {"1e5", false},
      {"-0.0e-0", false},
      {std::string("1") + std::string(400, '0'), false},
      {nested(70), false},
      // Refused by both.
      {"1e999", false},
      {"", false},
      {"   ", false},
      {"{", false},
      {"[1,2", false},
      {"{\"a\":1", false},
      {"{\"a\":}", false},
      {"{\"a\"}", false},
      {"{\"a\" 1}", false},
      {"{,}", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      {"]", false},
      {"{1:2}", false},
      {"\"abc", false},
      {"\"ab\\", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\uD83D\"", false},
      {"\"\\uD83Dx\"", false},
      {"\"\\uD83D\\u0041\"", false},
      {"\"\\uDE00\"", false},
      {std::string("\"a\0b\"", 5), false},
      {std::string("[1,\0]", 5), false},
      {"\"tab\there\"", false},
      {"\"new\nline\"", false},
      {"\"\xc0\x80\"", false},
      {"\"\xe0\x80\x80\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xf5\x80\x80\x80\"", false},
      {"\"\xe7\x9f\"", false},
      {"\"\x80\"", false},
      {"\"\xff\"", false},
      {"01", true},  // the value is the 0; what follows is its container's to refuse
      {"-", false},
      {"-a", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"\xef\xbb\xbf{}", false},
  };
  for (const auto& c : cases) {
    const size_t quick = wellFormedValueEnd(c.text, 0);
    const size_t read = readerEnd(c.text);
    EXPECT_EQ(quick != npos, c.vouched) << c.text;
    if (quick != npos) {
      EXPECT_EQ(quick, read) << c.text;
    }
    // Wherever the value stands in a record, the same holds.
    const std::string inside = "{\"k\":" + c.text + "}";
    if (wellFormedValueEnd(inside, 0) == inside.size()) {
      jsonio::Reader r(inside);
      EXPECT_TRUE(r.Skip() && r.AtEnd()) << inside;
    }
  }
}

// A long array checked in parts from likely cuts: cuts inside strings that look like the gap
// between two records are found out, and a fault in any part is.
TEST(WellFormed, AnArrayCheckedInPartsIsCheckedAsAWhole) {
  std::string text = "[";
  for (int i = 0; i < 400; ++i) {
    if (i) text += ",";
    // Every fourth record's name holds what a cut looks for.
    text += R"({"id":)" + std::to_string(i) + R"(,"path":")" +
            (i % 4 == 0 ? std::string("} , {") : std::string("plain")) + R"("})";
  }
  text += "]";
  const std::string broken_at[] = {"", "\"id\":1,", "\"id\":200,", "\"id\":399,"};
  for (size_t parts : {2, 3, 4, 7}) {
    for (const std::string& at : broken_at) {
      std::string t = text;
      if (!at.empty()) t.replace(t.find(at), at.size(), "\"id\":1x,");
      const std::vector<size_t> cuts = likelyElementCuts(t, 0, parts);
      ASSERT_FALSE(cuts.empty());
      EXPECT_EQ(cuts.front(), 1u);
      bool all = true;
      size_t close = 0;
      for (size_t k = 0; k < cuts.size(); ++k) {
        const bool last = k + 1 == cuts.size();
        all = all && wellFormedElements(t, cuts[k], last ? t.size() : cuts[k + 1] - 1, last, &close);
      }
      const bool whole = wellFormedValueEnd(t, 0) != npos;
      EXPECT_EQ(whole, at.empty()) << parts << " " << at;
      // Parts that all read stand for the whole; a whole that reads may still need other cuts.
      if (all) {
        EXPECT_TRUE(whole) << parts << " " << at;
        EXPECT_EQ(close, t.size() - 1);
      }
    }
  }
  // A cut that falls inside a string is caught by the part before it.
  const std::string tricky = R"([{"a":"x"},{"b":"} , {"},{"c":1}])";
  const size_t comma = tricky.find(" , ") + 1;
  size_t close = 0;
  EXPECT_FALSE(wellFormedElements(tricky, 1, comma, false, &close));
  EXPECT_TRUE(wellFormedElements(tricky, 1, tricky.find(",{\"b\""), false, &close));
}

// store.json files broken or odd in their items, each read with the quick check and as before,
// every item by the stream reader: the notices told, or the refusal, must be the same, whether
// the items are checked in parts on threads or on one.
TEST(NoticesOfText, TheQuickCheckTellsWhatTheFullReadTells) {
  testing::TempDir dir;
  const Store store{.Home = (dir.path() / "data").string()};
  const Time at = FromUnix(1700000000) + std::chrono::nanoseconds(123456789);
  ASSERT_FALSE(store.UpdateHot([&](State& s) {
    for (int i = 0; i < 3000; ++i) {
      Item item;
      item.ID = *s.TakeID();
      item.Rev = 1;
      item.Path = "/work/project/some/longer/folder/d" + std::to_string(i % 97) + "/f" +
                  std::to_string(i) + ".log";
      item.Source = "cli";
      s.Items.push_back(std::move(item));
    }
    s.Projects["/work/project"] = {"approved", at};
    s.AutoReceipts.push_back({s.Items.back().ID, "auto", "/work/project", "s1", at, false});
    Proposal p;
    p.ID = *s.TakeID();
    p.Kind = "leftovers";
    p.Project = "/work/project";
    p.Session = "s1";
    p.CreatedAt = at;
    s.Proposals.push_back(p);
    return Error();
  }));
  const std::string base = testing::ReadFileBytes(dir.path() / "data" / "store.json");
  // Parts as long as the read's own at 10k items.
  const jsonio::Parallel threads{
      .run = [](size_t n, const std::function<void(size_t)>& work) { fs::EachBounded(n, n, work); },
      .parts = 4,
      .min_bytes = base.size() / 8,
  };
  const jsonio::Parallel one{};
  // The intact file goes the quick way, and tells the notices written.
  ASSERT_FALSE(textWithoutItems(base, threads).empty());
  const std::optional<State> intact = noticesOfText(base, true, &threads);
  ASSERT_TRUE(intact);
  EXPECT_EQ(intact->Proposals.size(), 1u);
  EXPECT_EQ(intact->AutoReceipts.size(), 1u);

  // Replaces the first `what` found after `fraction` of the text.
  auto replace = [](std::string& t, double fraction, const std::string& what,
                    const std::string& with) {
    const size_t i = t.find(what, static_cast<size_t>(static_cast<double>(t.size()) * fraction));
    ASSERT_NE(i, std::string::npos) << what;
    t.replace(i, what.size(), with);
  };
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string deepest = std::string(1001, '[') + std::string(1001, ']');
  const struct {
    const char* what;
    std::function<void(std::string&)> change;
  } cases[] = {
      {"intact", [](std::string&) {}},
      {"truncated in the items", [](std::string& t) { t.resize(t.size() / 2); }},
      {"truncated at its last brace", [](std::string& t) { t.resize(t.rfind('}')); }},
      {"a bad escape, first part", [&](std::string& t) { replace(t, 0.01, "/d", "\\q"); }},
      {"a bad escape, middle part", [&](std::string& t) { replace(t, 0.5, "/d", "\\q"); }},
      {"a bad escape, last part", [&](std::string& t) { replace(t, 0.97, "/d", "\\q"); }},
      {"a good escape", [&](std::string& t) { replace(t, 0.5, "/d", "\\/\\u00e9\\ud83d\\ude00"); }},
      {"a lone surrogate", [&](std::string& t) { replace(t, 0.5, "/d", "\\ud800"); }},
      {"a number out of range", [&](std::string& t) { replace(t, 0.6, "\"rev\":1", "\"rev\":1e999"); }},
      {"a fraction", [&](std::string& t) { replace(t, 0.6, "\"rev\":1", "\"rev\":1.5"); }},
      {"a long integer",
       [&](std::string& t) { replace(t, 0.6, "\"rev\":1", "\"rev\":1" + std::string(400, '0')); }},
      {"a leading zero", [&](std::string& t) { replace(t, 0.6, "\"rev\":1", "\"rev\":01"); }},
      {"a duplicate key", [&](std::string& t) { replace(t, 0.3, "\"rev\":1", "\"rev\":1,\"rev\":2"); }},
      {"a wrong type deep in an item",
       [&](std::string& t) { replace(t, 0.3, "\"rev\":1", "\"rev\":{\"a\":[null,true,\"x\"]}"); }},
      {"nesting the reader takes", [&](std::string& t) { replace(t, 0.3, "\"rev\":1", "\"rev\":" + deep); }},
      {"nesting too deep", [&](std::string& t) { replace(t, 0.3, "\"rev\":1", "\"rev\":" + deepest); }},
      {"a NUL in a path", [&](std::string& t) { replace(t, 0.4, "/d", std::string("/\0", 2)); }},
      {"a NUL between members", [&](std::string& t) { replace(t, 0.4, ",\"rev\"", std::string(",\0\"rev\"", 7)); }},
      {"a tab in a path", [&](std::string& t) { replace(t, 0.4, "/d", "/\t"); }},
      {"bytes not UTF-8", [&](std::string& t) { replace(t, 0.4, "/d", "/\xff\xc0\xaf"); }},
      {"a truncated UTF-8 sequence", [&](std::string& t) { replace(t, 0.4, "/d", "/\xe7\x9f"); }},
      {"CJK and emoji", [&](std::string& t) { replace(t, 0.4, "/d", "/\xe7\x9f\xb3\xf0\x9f\x98\x80"); }},
      {"what a cut looks for, in a path",
       [&](std::string& t) {
         for (double f : {0.25, 0.5, 0.75}) replace(t, f, "/d", "/},{\"x\":[");
       }},
      {"white space between members",
       [&](std::string& t) { replace(t, 0.5, "\"rev\":1,", " \"rev\" :\n\t1 ,\r "); }},
      {"an item that is not an object", [&](std::string& t) { replace(t, 0.5, "},{", "},7,{"); }},
      {"a trailing comma in the items", [&](std::string& t) { replace(t, 0.99, "}],", "},],"); }},
      {"items not an array", [&](std::string& t) { replace(t, 0.0, "\"items\":[", "\"items\":{\"a\":["); }},
      {"items keyed in capitals", [&](std::string& t) { replace(t, 0.0, "\"items\":", "\"Items\":"); }},
      {"items keyed with an escape", [&](std::string& t) { replace(t, 0.0, "\"items\":", "\"\\u0069tems\":"); }},
      {"items twice", [&](std::string& t) { t.insert(t.rfind('}'), ",\"items\":[{\"id\":\"x\"}]"); }},
      {"items twice, the second broken", [&](std::string& t) { t.insert(t.rfind('}'), ",\"items\":[{\"id\":}]"); }},
      {"garbage after the record", [](std::string& t) { t += "x"; }},
      {"a byte-order mark", [](std::string& t) { t.insert(0, "\xef\xbb\xbf"); }},
      {"another version", [&](std::string& t) { replace(t, 0.0, "\"version\":", "\"version\":1"); }},
      {"proposals of a wrong type", [&](std::string& t) { replace(t, 0.0, "\"proposals\":[", "\"proposals\":[7,"); }},
      {"an empty record", [](std::string& t) { t = "{}"; }},
      {"empty", [](std::string& t) { t.clear(); }},
  };
  for (const auto& c : cases) {
    std::string t = base;
    c.change(t);
    const std::optional<State> quick = noticesOfText(t, true, &threads);
    const std::optional<State> full = noticesOfText(t, false, &threads);
    // The same on one thread, where the parts are not cut.
    const std::optional<State> alone = noticesOfText(t, true, &one);
    ASSERT_EQ(alone.has_value(), full.has_value()) << c.what;
    ASSERT_EQ(quick.has_value(), full.has_value()) << c.what;
    if (quick) {
      EXPECT_TRUE(*quick == *full) << c.what;
      EXPECT_TRUE(*alone == *full) << c.what;
    }
  }
}

}  // namespace
}  // namespace yeld::ledger
