#include "listing/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/lifespan/lifespan.h"
#include "jsonio/codec.h"
#include "texttable/texttable.h"
#include "textutil/textutil.h"
#include "unicode/width.h"

namespace yeld::listing {
namespace {

using namespace std::chrono_literals;

const Time kNow = FromUnix(1'800'000'000);

std::string Local(Time t) {
  const Civil c = Location::Local().CivilOf(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

ledger::Item Item(int64_t id, std::string path, Duration left, std::string note = "") {
  ledger::Item item;
  item.ID = id;
  item.Rev = 1;
  item.Path = std::move(path);
  item.CreatedAt = kNow - 1h;
  item.ExpiresAt = kNow + left;
  item.Note = std::move(note);
  return item;
}

ledger::Item Watched(int64_t id, std::string last_error) {
  ledger::Item item = Item(id, "/home/u/Downloads/setup.exe", 2h);
  item.Source = "watch";
  item.WatchID = 3;
  item.Watch = ledger::WatchTiming{};
  item.Watch->StableSince = kNow - 4min;
  item.Attempts = 2;
  item.LastError = std::move(last_error);
  return item;
}

std::string Render(const std::vector<ledger::Item>& items, const std::string& lang, bool json) {
  std::string out;
  EXPECT_FALSE(Write(&out, items, kNow, lang, json, 10min));
  return out;
}

// Where two long texts first differ, with a few lines of each from there: the texts themselves are
// too long for a failure to print or compare line by line.
std::string FirstDifference(std::string_view got, std::string_view want) {
  if (got == want) return "the same";
  const size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first -
                    got.begin();
  const size_t from = got.rfind('\n', at) == std::string_view::npos ? 0 : got.rfind('\n', at) + 1;
  return fmt::format("{} and {} bytes, first differing at {}:\n{}\n---- wanted:\n{}", got.size(),
                     want.size(), at, got.substr(from, 200), want.substr(from, 200));
}

// The listing's JSON made the slow way: each item copied into a row, encoded and laid out.
std::string Rows(const std::vector<ledger::Item>& items) {
  std::vector<Row> rows;
  for (const ledger::Item& item : items) {
    Row row;
    static_cast<ledger::Item&>(row) = item;
    row.Stability = ledger::WatchStatus(item, kNow, 10min);
    rows.push_back(std::move(row));
  }
  return texttable::IndentJSON(*jsonio::Marshal(rows)) + "\n";
}

TEST(ListingTest, NothingTracked) {
  EXPECT_EQ(Render({}, "en", false), "nothing is tracked\n");
  EXPECT_EQ(Render({}, "en", true), "[]\n");
}

TEST(ListingTest, EnglishTable) {
  ledger::Item stuck = Item(12, "/srv/build", -5min);
  stuck.Attempts = 12;
  stuck.LastError = "busy";
  stuck.NextAttempt = ledger::NeverRetry;
  ledger::Item retry = Item(13, "/tmp/x", 90min, "ignored");
  retry.Attempts = 1;
  retry.LastError = "locked";
  const std::string out =
      Render({Item(7, "/tmp/debug.log", 2h + 5min, "keep a while"), stuck, retry}, "en", false);
  EXPECT_EQ(out, fmt::format("ID   EXPIRES           LEFT    PATH            NOTE\n"
                             "#7   {}  2h 5m   /tmp/debug.log  keep a while\n"
                             "#12  {}  due     /srv/build      stopped retrying after 12 attempts: "
                             "busy; yeld extend #12 1m tries again, yeld spare #12 stops tracking\n"
                             "#13  {}  1h 30m  /tmp/x          retry 1: locked\n",
                             Local(kNow + 2h + 5min), Local(kNow - 5min), Local(kNow + 90min)));
}

// A name or note cannot move the cursor or break the table: controls, tabs and line breaks are
TEST(ListingTest, TimesInOneMinuteAndAcrossMinutesShowTheirOwnLocalMinute) {
  const Duration lefts[] = {2h, 2h + 30s, 2h + 59s, 2h + 60s, 2h + 119s, 30h, 2h + 1s};
  std::vector<ledger::Item> items;
  for (size_t i = 0; i < std::size(lefts); ++i) {
    items.push_back(Item(static_cast<int64_t>(i + 1), "/p", lefts[i]));
  }
  const std::string out = Render(items, "en", false);
  size_t at = out.find('\n') + 1;
  for (size_t i = 0; i < std::size(lefts); ++i) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    EXPECT_NE(line.find("  " + Local(kNow + lefts[i]) + "  "), std::string::npos) << line;
    at = end + 1;
  }
}

// escaped in the table; JSON escapes them as JSON does.
TEST(ListingTest, ControlCharactersAreEscapedInTheTableOnly) {
  ledger::Item item = Item(3, "/tmp/a\x1b[2J\tb", 1h, "n\r\nfake");
  ledger::Item failing = Item(4, "/tmp/c", 1h);
  failing.Attempts = 1;
  failing.LastError = "lock /tmp/c\a: busy";
  for (const char* lang : {"en", "ja"}) {
    const std::string out = Render({item, failing}, lang, false);
    EXPECT_NE(out.find("/tmp/a\\x1b[2J\\tb  n\\r\\nfake\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/tmp/c\\a: busy\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_EQ(out.find_first_of("\x1b\a\r\t"), std::string::npos) << out;
  }
  const std::string json = Render({item}, "en", true);
  EXPECT_NE(json.find("\"path\": \"/tmp/a\\u001b[2J\\tb\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"note\": \"n\\r\\nfake\""), std::string::npos) << json;
}

// The English table is laid out by the listing itself: byte for byte what the table writer makes
// of the same cells, whatever their widths, escapes and letters.
TEST(ListingTest, EnglishTableIsTheTableWritersLayout) {
  const std::vector<ledger::Item> items = {
      Item(1, "/tmp/报告.txt", 1h, "N1"),
      Item(22, "/tmp/\xff\xfe/bad", 3h + 2min),
      Item(333, "/tmp/a\tb\x1b", -1min, "caf\xc3\xa9 \xe2\x80\x8b"),
      Item(4444444, "/" + std::string(70, 'p') + "\xc3\xa9x", 400h, ""),
      Item(5, "", 59s, "n\r\n"),
      Item(66, "/tmp/de\x7fl/name", 2h, "x\x7f"),
  };
  std::string cells = "ID\tEXPIRES\tLEFT\tPATH\tNOTE\n";
  for (const auto& item : items) {
    cells += fmt::format("#{}\t{}\t{}\t{}\t{}\n", item.ID, Local(item.ExpiresAt),
                         lifespan::FormatRemaining(item.ExpiresAt - kNow),
                         textutil::Escape(item.Path), textutil::Escape(item.Note));
  }
  std::string want;
  auto table = texttable::New(&want, "en");
  table->Write(cells);
  ASSERT_FALSE(table->Flush());
  EXPECT_EQ(Render(items, "en", false), want);

  // A long table is measured and written in blocks: its widest cells, wherever they stand, set
  // the columns of every line, and the lines keep their order.
  std::vector<ledger::Item> many;
  for (int64_t id = 1; id <= 30000; ++id) {
    many.push_back(Item(id, fmt::format("/tmp/{}", id), id * 1min, id % 3 ? "" : "n"));
  }
  many[9000].ID = 123456789;
  many[17000].Path = "/tmp/" + std::string(60, 'w') + "\xc3\xa9";
  many[25000].Path = "/tmp/\x1b[bad]\xff";
  many[29999].ExpiresAt = kNow + 9000h;
  cells = "ID\tEXPIRES\tLEFT\tPATH\tNOTE\n";
  for (const auto& item : many) {
    cells += fmt::format("#{}\t{}\t{}\t{}\t{}\n", item.ID, Local(item.ExpiresAt),
                         lifespan::FormatRemaining(item.ExpiresAt - kNow),
                         textutil::Escape(item.Path), textutil::Escape(item.Note));
  }
  want.clear();
  table = texttable::New(&want, "en");
  table->Write(cells);
  ASSERT_FALSE(table->Flush());
  EXPECT_EQ(Render(many, "en", false), want);
}

// A long table handed out in pieces is the same text, cut only at the ends of lines, and a piece
// that cannot be written ends the listing with its error.
// The table and the JSON text alike: in pieces that end at a line, that make up the whole
// listing, and that stop at the first failed write.
TEST(ListingTest, ALongListingIsEmittedInPiecesOfWholeLines) {
  std::vector<ledger::Item> items;
  for (int64_t id = 1; id <= 40000; ++id) {
    items.push_back(
        Item(id, fmt::format("/tmp/{}/{}", id, id % 2 ? "plain" : "caf\xc3\xa9"), id * 1min, "n"));
  }
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "table");
    const std::string whole = Render(items, "en", json);
    ASSERT_GT(whole.size(), size_t{2} << 20);

    std::vector<std::string> pieces;
    std::string rest;
    ASSERT_FALSE(Write(&rest, items, kNow, "en", json, 10min, [&](std::string_view piece) {
      pieces.emplace_back(piece);
      return Error();
    }));
    ASSERT_GE(pieces.size(), 2u);
    std::string joined;
    for (const std::string& piece : pieces) {
      EXPECT_EQ(piece.back(), '\n');
      joined += piece;
    }
    EXPECT_EQ(joined + rest, whole);

    int calls = 0;
    std::string out;
    Error err = Write(&out, items, kNow, "en", json, 10min, [&](std::string_view) {
      ++calls;
      return Error("write /dev/stdout: broken pipe");
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "write /dev/stdout: broken pipe");
    EXPECT_EQ(calls, 1);
  }
}

TEST(ListingTest, WideCharactersAlignByDisplayWidthOutsideEnglish) {
  const std::vector<ledger::Item> items = {Item(1, "/tmp/报告.txt", 1h, "N1"),
                                           Item(2, "/tmp/a", 1h, "N2")};
  // Where the note column starts on each line, in display columns and in characters.
  auto starts = [](const std::string& text, const char* heading) {
    std::vector<std::pair<int, int>> out;
    size_t begin = 0;
    for (const char* mark : {heading, "N1", "N2"}) {
      const size_t end = text.find('\n', begin);
      const std::string line = text.substr(begin, end - begin);
      const std::string before = line.substr(0, line.find(mark));
      int chars = 0;
      for (unsigned char c : before) chars += (c & 0xC0) != 0x80;
      out.emplace_back(unicode::DisplayWidth(before), chars);
      begin = end + 1;
    }
    return out;
  };
  const auto zh = starts(Render(items, "zh-CN", false), "备注");
  EXPECT_EQ(zh[1].first, zh[0].first);
  EXPECT_EQ(zh[2].first, zh[0].first);
  const auto en = starts(Render(items, "en", false), "NOTE");
  EXPECT_EQ(en[1].second, en[0].second);
  EXPECT_EQ(en[2].second, en[0].second);
  // By characters the Chinese path is two columns narrower than it shows.
  EXPECT_EQ(en[1].first, en[0].first + 2);
}

TEST(ListingTest, WatchedFilesShowHowLongTheyMustStayQuiet) {
  const std::string next = [] {
    const Civil c = Location::Local().CivilOf(kNow + 2h);
    std::string zone = "Z";
    if (c.offset_seconds != 0) {
      const int off = std::abs(c.offset_seconds);
      zone = fmt::format("{}{:02d}:{:02d}", c.offset_seconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
    }
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, zone);
  }();
  const std::string active = Render({Watched(4, "folder child is still active: writing")}, "en", false);
  EXPECT_NE(active.find("retry 2; quiet for 6m more (stable window 10m); next check " + next),
            std::string::npos)
      << active;
  const std::string quiet = Render({Watched(5, "")}, "en", false);
  EXPECT_NE(quiet.find("  ; quiet for 6m more"), std::string::npos) << quiet;
}

TEST(ListingTest, JSONRowsKeepTheItemKeysThenStability) {
  ledger::Item plain = Item(7, "/tmp/a<b>", 1h);
  const std::string out = Render({plain, Watched(5, "")}, "en", true);
  const std::string created = "2027-01-15T07:00:00Z";
  EXPECT_EQ(out.substr(0, out.find("\n  },")),
            "[\n"
            "  {\n"
            "    \"id\": 7,\n"
            "    \"rev\": 1,\n"
            "    \"path\": \"/tmp/a\\u003cb\\u003e\",\n"
            "    \"isDir\": false,\n"
            "    \"createdAt\": \"" + created + "\",\n"
            "    \"expiresAt\": \"2027-01-15T09:00:00Z\"");
  EXPECT_NE(out.find("    \"stability\": {\n"
                     "      \"stableWindow\": \"10m0s\",\n"
                     "      \"quietFor\": \"6m0s\",\n"
                     "      \"stableAt\": \"2027-01-15T08:06:00Z\",\n"
                     "      \"nextCheck\": \"2027-01-15T10:00:00Z\"\n"
                     "    }\n"),
            std::string::npos)
      << out;
  // Exactly the rows' own form.
  std::vector<Row> rows;
  for (const ledger::Item& item : {plain, Watched(5, "")}) {
    Row row;
    static_cast<ledger::Item&>(row) = item;
    row.Stability = ledger::WatchStatus(item, kNow, 10min);
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(out, texttable::IndentJSON(*jsonio::Marshal(rows)) + "\n");
  EXPECT_EQ(Render({}, "en", true), "[]\n");
}

// A long listing is written in blocks of rows: whatever the count, where blocks and groups of
// blocks begin and end, and with more blocks than the writers have buffers (each buffer then
// holds one block after another), the text is the rows' own form, whole or handed out in pieces.
TEST(ListingTest, JSONOfAnyLengthIsTheRowsIndented) {
  for (const size_t count : {size_t{1}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{8193},
                             size_t{9 * 2048 + 3}, size_t{25 * 2048 + 1}}) {
    SCOPED_TRACE(count);
    std::vector<ledger::Item> items;
    std::vector<Row> rows;
    for (size_t k = 0; k < count; ++k) {
      const auto id = static_cast<int64_t>(k + 1);
      // Names that need escapes, a byte that is not UTF-8, nanosecond times, watched items.
      ledger::Item item =
          k % 7 == 3 ? Watched(id, "")
                     : Item(id, fmt::format("/tmp/{}{}", k, "\t\"q\\<&>\u2028\xe6\x97\xa5\xff"),
                            static_cast<int64_t>(k) * 1ns + 1h, "n\n");
      Row row;
      static_cast<ledger::Item&>(row) = item;
      row.Stability = ledger::WatchStatus(item, kNow, 10min);
      rows.push_back(std::move(row));
      items.push_back(std::move(item));
    }
    const std::string want = texttable::IndentJSON(*jsonio::Marshal(rows)) + "\n";
    const std::string whole = Render(items, "en", true);
    EXPECT_TRUE(whole == want) << FirstDifference(whole, want);
    std::string joined;
    std::string rest;
    ASSERT_FALSE(Write(&rest, items, kNow, "en", true, 10min, [&](std::string_view piece) {
      EXPECT_EQ(piece.back(), '\n');
      joined.append(piece);
      return Error();
    }));
    joined += rest;
    EXPECT_TRUE(joined == want) << FirstDifference(joined, want);
  }
}

// Each field of an item, set alone or with the others, and the records kept out of line: every
// row is the rows' own form, whichever way it is made, and in any mix of the two ways.
TEST(ListingTest, JSONRowsOfEveryKindOfItemAreTheRowsOwnForm) {
  const std::string odd = "a\"\\<&>\u2028\u2029\x01\x7f\xc3\x28\xff \xe4\xb8\xad\xf0\x9f\x98\x80";
  const Time created = FromUnix(1'800'000'000, 120'000'000);
  struct Case {
    const char* name;
    std::function<void(ledger::Item&)> set;
  };
  const std::vector<Case> cases = {
      {"plain", [](ledger::Item&) {}},
      {"odd path", [&](ledger::Item& i) { i.Path = odd; }},
      {"empty path, negative numbers",
       [](ledger::Item& i) {
         i.Path.clear();
         i.ID = std::numeric_limits<int64_t>::min();
         i.Rev = -1;
       }},
      {"folder", [](ledger::Item& i) { i.IsDir = true; }},
      {"identity", [](ledger::Item& i) { i.Identity = fs::Identity{"/", 64768, "00ff"}; }},
      {"odd identity",
       [&](ledger::Item& i) {
         i.Identity = fs::Identity{odd, std::numeric_limits<uint64_t>::max(), odd};
       }},
      {"empty identity", [](ledger::Item& i) { i.Identity = fs::Identity{}; }},
      {"zero and far times",
       [](ledger::Item& i) {
         i.CreatedAt = Time{};
         i.ExpiresAt = jsonio::kFarFuture;
       }},
      {"times long before 1970 and long after",
       [](ledger::Item& i) {
         i.CreatedAt = FromUnix(-9'000'000'000, 1);
         i.ExpiresAt = FromUnix(9'000'000'000, 999'999'990);
       }},
      {"forced", [](ledger::Item& i) { i.Force = true; }},
      {"note", [&](ledger::Item& i) { i.Note = odd; }},
      {"source", [](ledger::Item& i) { i.Source = "cli"; }},
      {"project", [](ledger::Item& i) { i.Project = "/p"; }},
      {"session", [](ledger::Item& i) { i.Session = "s"; }},
      {"watch id", [](ledger::Item& i) { i.WatchID = 9; }},
      {"attempts", [](ledger::Item& i) { i.Attempts = 3; }},
      {"next attempt", [&](ledger::Item& i) { i.NextAttempt = created + 1s; }},
      {"last error", [](ledger::Item& i) { i.LastError = "folder child is still active"; }},
      {"every field of a file",
       [&](ledger::Item& i) {
         i.Identity = fs::Identity{"/", 1, "ab"};
         i.Force = true;
         i.Note = odd;
         i.Source = "cli";
         i.Project = "/p";
         i.Session = "s";
         i.WatchID = 9;
         i.Attempts = 3;
         i.NextAttempt = created + 1s;
         i.LastError = "e";
       }},
      {"stuck", [](ledger::Item& i) { i.NextAttempt = ledger::NeverRetry; }},
      {"kind", [](ledger::Item& i) { i.Kind = "podman"; }},
      {"container",
       [&](ledger::Item& i) {
         i.Kind = "docker";
         i.Container = ledger::docker::Identity{.ID = odd, .Created = created, .Name = "n"};
       }},
      {"volume",
       [](ledger::Item& i) {
         i.Kind = "docker-volume";
         i.Volume = ledger::docker::Volume{.Name = "v", .Labels = {{"k", "<v>"}}};
       }},
      {"credential without a kind",
       [](ledger::Item& i) {
         i.External = ledger::extres::Credential{.Kind = "nerdctl", .Key = "k", .Display = "d"};
       }},
      {"watch timing that gives no stability",
       [](ledger::Item& i) { i.Watch = ledger::WatchTiming{.Age = "modified"}; }},
      {"watched", [](ledger::Item& i) { i = Watched(i.ID, "folder child is still active: x"); }},
  };
  std::vector<ledger::Item> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger::Item item = Item(static_cast<int64_t>(all.size()) + 1, "/tmp/f", 1h);
    item.CreatedAt = created;
    c.set(item);
    all.push_back(item);
    EXPECT_EQ(Render({item}, "en", true), Rows({item}));
  }
  // Mixed in one block and across blocks, each way of making a row next to each other.
  std::vector<ledger::Item> mixed;
  for (size_t k = 0; k < 2 * 2048 + 5; ++k) mixed.push_back(all[(k * 7) % all.size()]);
  EXPECT_EQ(Render(mixed, "en", true), Rows(mixed));
}

// The blocks of a long listing are written ahead of the one going out, into a few buffers used
// again: however slowly the pieces are taken, each goes out once, in order, and a failure to hand
// one out ends the listing there, with nothing after it handed out.
// The JSON rows in blocks of 2,048 and the table in blocks of 8,192 lines: taken by the writers as
// each is free, handed out in order, at once or slowly, and nothing after a piece that fails.
TEST(ListingTest, ALongListingGoesOutInOrderHoweverItsPiecesAreTaken) {
  struct Form {
    bool json;
    size_t block;
    size_t blocks;
    size_t pieces;  // the table's header goes out first, on its own
  };
  for (const Form& form : {Form{true, 2048, 24, 24}, Form{false, 8192, 6, 7}}) {
    SCOPED_TRACE(form.json ? "json" : "table");
    std::vector<ledger::Item> items;
    for (size_t k = 0; k < (form.blocks - 1) * form.block + 5; ++k) {
      items.push_back(Item(static_cast<int64_t>(k + 1), fmt::format("/tmp/w/{}\t\"", k),
                           static_cast<int64_t>(k) * 1ns + 1h));
    }
    const std::string want = Render(items, "en", form.json);
    struct Case {
      const char* name;
      size_t slow_every;  // each such piece is taken after a pause, and the others at once
      size_t fails_at;    // the piece whose handing out fails (0: none)
    };
    for (const Case& c :
         {Case{"at once", 0, 0}, Case{"slowly", 3, 0}, Case{"the first fails", 0, 1},
          Case{"the fifth fails", 2, 5}, Case{"the last fails", 0, form.pieces}}) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> pieces;
      std::string rest;
      Error err = Write(&rest, items, kNow, "en", form.json, 10min, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        if (c.slow_every && pieces.size() % c.slow_every == 0) {
          std::this_thread::sleep_for(2ms);
        }
        if (pieces.size() == c.fails_at) return Error("write /dev/stdout: broken pipe");
        return Error();
      });
      std::string joined;
      for (const std::string& piece : pieces) joined += piece;
      if (c.fails_at == 0) {
        ASSERT_FALSE(err);
        EXPECT_EQ(pieces.size(), form.pieces);
        EXPECT_EQ(joined + rest, want);
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "write /dev/stdout: broken pipe");
      EXPECT_EQ(pieces.size(), c.fails_at);
      // The pieces handed out are the listing's first lines, each block whole.
      EXPECT_EQ(want.substr(0, joined.size()), joined);
      EXPECT_EQ(joined.back(), '\n');
    }
  }
}

TEST(ListingTest, DurationTexts) {
  EXPECT_EQ(lifespan::DurationText(10min), "10m0s");
  EXPECT_EQ(lifespan::DurationText(1h + 2min + 3s), "1h2m3s");
  EXPECT_EQ(lifespan::DurationText(2h), "2h0m0s");
  EXPECT_EQ(lifespan::DurationText(1500ms), "1.5s");
  EXPECT_EQ(lifespan::DurationText(Duration::zero()), "0s");
  EXPECT_EQ(lifespan::DurationText(250ms), "250ms");
}

TEST(ListingTest, LifespanTextsReadAsLifespansAreWritten) {
  const std::pair<Duration, std::string> cases[] = {
      {10min, "10m"},          {1h + 2min + 3s, "1h2m3s"}, {36h, "1d12h"}, {48h, "2d"},
      {1500ms, "2s"},          {Duration::zero(), "0s"},   {-5s, "0s"},    {9min + 58s, "9m58s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(lifespan::LifespanText(d), want) << want;
}

}  // namespace
}  // namespace yeld::listing
