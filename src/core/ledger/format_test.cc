#include "core/ledger/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include "core/ledger/decisions_schema.h"
#include "core/ledger/internal.h"
#include "core/ledger/spare_text.h"
#include "support/temp_dir.h"

namespace yeld::ledger {
namespace {

std::string Fixture(const std::string& name) {
  std::string bytes = testing::ReadFileBytes(std::filesystem::path(YELD_LEDGER_FIXTURES) / name);
  EXPECT_FALSE(bytes.empty()) << "missing fixture " << name;
  return bytes;
}

// Fixtures are written readably; the encoder's output is compared with their compact form.
std::string Compact(const std::string& text) {
  std::string out;
  EXPECT_FALSE(jsonio::AppendCompact(out, text));
  return out;
}

State Decode(const std::string& bytes) {
  auto state = unmarshalLedger(bytes);
  EXPECT_TRUE(state) << state.error().Message();
  return state ? *state : State{};
}

// What distinguishes the layouts in memory: the version and the split ledger's references.
State Comparable(State s) {
  s.Version = 0;
  s.Graveyard.reset();
  s.PreviousGraveyard.reset();
  s.GraveyardIndex.reset();
  s.GraveyardGCCursor.clear();
  return s;
}

Time T(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  return Location::UTC().Date(y, mo, d, h, mi, s, ns);
}

// A ledger of 8,000 items made from the fixture's, each with an ID and path of its own: its text
// is over a MiB, long enough to be made in spare memory.
State EightThousandItems() {
  State s = Decode(Fixture("store.v18.json"));
  const std::vector<Item> models(s.Items.begin(), s.Items.end());
  s.Items.clear();
  for (int64_t k = 0; k < 8000; ++k) {
    Item item = models[static_cast<size_t>(k) % models.size()];
    item.ID = 100 + k;
    item.Path += fmt::format("-{}", k);
    s.Items.push_back(std::move(item));
  }
  return s;
}

TEST(LedgerFormat, EveryVersionDecodesToTheSameLedger) {
  const State whole = Decode(Fixture("ledger.v18.json"));
  ASSERT_EQ(whole.Version, 18);
  ASSERT_EQ(whole.Burials.size(), 3u);
  ASSERT_EQ(whole.RestoreCleanups.size(), 1u);

  struct Case {
    std::string file;
    int64_t version;
  } whole_cases[] = {{"store.v14.json", 14}, {"store.v15.json", 15}, {"store.v16.json", 16}};
  for (const auto& c : whole_cases) {
    State s = Decode(Fixture(c.file));
    EXPECT_EQ(s.Version, c.version) << c.file;
    EXPECT_FALSE(s.Graveyard) << c.file;
    EXPECT_TRUE(Comparable(s) == Comparable(whole)) << c.file;
  }

  State hot = whole;
  hot.Burials.clear();
  hot.RestoreCleanups.clear();
  for (const auto& [file, version] : {std::pair("store.v17.json", 17), {"store.v18.json", 18}}) {
    State s = Decode(Fixture(file));
    EXPECT_EQ(s.Version, version) << file;
    EXPECT_EQ(s.Graveyard, whole.Graveyard) << file;
    EXPECT_EQ(s.GraveyardIndex, whole.GraveyardIndex) << file;
    s.Version = 18;
    EXPECT_TRUE(s == hot) << file;
  }
}

TEST(LedgerFormat, EachVersionReencodesToItsOwnBytes) {
  for (std::string file :
       {"store.v14.json", "store.v15.json", "store.v16.json", "ledger.v18.json"}) {
    const std::string bytes = Fixture(file);
    auto encoded = Decode(bytes).MarshalJSON();
    ASSERT_TRUE(encoded) << file << ": " << encoded.error().Message();
    EXPECT_EQ(*encoded, Compact(bytes)) << file;
  }
  // store.json as a version 18 save writes it: byte for byte, final line feed included.
  const std::string hot = Fixture("store.v18.json");
  auto encoded = marshalHot(Decode(hot));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, hot);
  encoded = marshalHot(Decode(Fixture("store.v17.json")));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, Compact(Fixture("store.v17.json")) + "\n");
}

// A large ledger's items are written in chunks side by side: the text is still the plain form's,
// byte for byte, each item found where it stands, and the first bad text the one refused.
TEST(LedgerFormat, ALargeLedgersHotTextIsWrittenAsOneWriterWritesIt) {
  State s = Decode(Fixture("store.v18.json"));
  ASSERT_FALSE(s.Items.empty());
  const Item model = s.Items.front();
  for (int64_t k = 0; k < 10000; ++k) {
    Item item = model;
    item.ID = 1000 + k;
    item.Path = fmt::format("/w/{}/f<{}>\"", k % 7, k);
    if (k % 3 == 0) item.Note = "caf\xC3\xA9 & tab\t";
    s.Items.push_back(std::move(item));
  }
  plainState plain;
  static_cast<State&>(plain) = s;
  auto want = jsonio::MarshalExact(plain);
  ASSERT_TRUE(want);
  auto text = marshalHotText(s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->bytes, *want + "\n");
  ASSERT_EQ(text->items.size(), s.Items.size());
  for (size_t i = 0; i < s.Items.size(); i += 997) {
    const auto [begin, end] = text->items[i];
    EXPECT_EQ(text->bytes.substr(begin, end - begin), *jsonio::MarshalExact(s.Items[i])) << i;
  }
  std::vector<size_t> reversed(s.Items.size());
  for (size_t i = 0; i < reversed.size(); ++i) reversed[i] = reversed.size() - 1 - i;
  State backwards = s;
  std::reverse(backwards.Items.begin(), backwards.Items.end());
  EXPECT_EQ(reorderedHot(*text, reversed), *marshalHot(backwards));

  s.Items[9000].Path = "/w/late\xFF";
  s.Items[5000].Path = "/w/early\xFF";
  auto bad = marshalHotText(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(text "/w/early\xff" is not valid UTF-8 and cannot be recorded exactly)");
}

// A text made in the memory another text let go of is the same text, byte for byte, whatever that
// memory held and however large it was.
TEST(LedgerFormat, ATextMadeInSpareMemoryIsTheTextMadeInFreshMemory) {
  State s = EightThousandItems();
  (void)takeSpareText(size_t{1} << 30);
  auto fresh = marshalHotText(s);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_GE(fresh->bytes.size(), size_t{1} << 20) << "too short to be made in spare memory";
  const size_t size = fresh->bytes.size();
  const struct {
    std::string name;
    size_t spare;  // the spare's length, of a text unlike any store.json
  } cases[] = {
      {"no spare", 0},
      {"a spare just large enough", size},
      {"a spare far larger", 3 * size},
      {"a spare a byte short", size - 1},
      {"a spare too small to be kept", (size_t{1} << 20) - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.spare > 0) keepSpareText(std::string(c.spare, '\xFF'));
    auto made = marshalHotText(s);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(made->bytes, fresh->bytes);
    EXPECT_EQ(made->items, fresh->items);
    (void)takeSpareText(size_t{1} << 30);
  }
}

// Memory made ahead for a text of the size a reading had serves the next text made, which is a
// little longer as often as not (a reservation's, after the reading that recovery lent), and the
// text made in it is the text made in fresh memory.
TEST(LedgerFormat, MemoryMadeAheadServesTheNextTextOfAboutItsSize) {
  State s = EightThousandItems();
  (void)takeSpareText(size_t{1} << 30);
  auto fresh = marshalHotText(s);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  const size_t size = fresh->bytes.size();
  ASSERT_GE(size, size_t{1} << 20) << "too short to be made in spare memory";
  const struct {
    std::string name;
    size_t ahead;  // the size memory is made for
    bool served;   // whether the next text is made in it
  } cases[] = {
      {"made for the text's own size", size, true},
      {"made for a text 500 bytes shorter", size - 500, true},
      {"made for a text too short to be worth it", (size_t{1} << 20) - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepareSpareText(c.ahead);
    // What was made, looked at and put back as it was.
    std::string ahead = takeSpareText(size_t{1} << 20);
    const char* const at = ahead.capacity() >= (size_t{1} << 20) ? ahead.data() : nullptr;
    EXPECT_EQ(at != nullptr, c.served);
    keepSpareText(std::move(ahead));
    auto made = marshalHotText(s);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(made->bytes.data() == at, c.served);
    EXPECT_EQ(made->bytes, fresh->bytes);
    EXPECT_EQ(made->items, fresh->items);
    (void)takeSpareText(size_t{1} << 30);
  }
}

// A write takes from the write before it the text of each item that is as that write had it, and
// encodes the others: the text is still the one writer's, byte for byte, whatever changed between
// the writes, including what comparing the records alone takes for no change (a volume spelt in
// another case) and what sits behind an item's pointers (watch timing, a container).
TEST(LedgerFormat, AWriteAfterAnotherIsTheTextOfItsOwnItems) {
  State s = Decode(Fixture("store.v18.json"));
  ASSERT_EQ(s.Items.size(), 4u);
  const std::vector<Item> models(s.Items.begin(), s.Items.end());
  s.Items.clear();
  // More items than one part of a write holds, so that parts are written side by side.
  for (int64_t k = 0; k < 3000; ++k) {
    Item item = models[k % models.size()];
    item.ID = 100 + k;
    item.Path += fmt::format("-{}", k);
    s.Items.push_back(std::move(item));
  }
  auto want = [](const State& state) {
    plainState plain;
    static_cast<State&>(plain) = state;
    auto text = jsonio::MarshalExact(plain);
    EXPECT_TRUE(text) << text.error().Message();
    return text ? *text + "\n" : std::string();
  };
  // Long texts differ where their first differing byte stands.
  auto same = [](const std::string& got, const std::string& wanted) -> ::testing::AssertionResult {
    if (got == wanted) return ::testing::AssertionSuccess();
    const size_t at = static_cast<size_t>(
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), wanted.size()), wanted.begin())
            .first -
        got.begin());
    const size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure()
           << "the texts differ at byte " << at << " of " << got.size() << " and " << wanted.size()
           << ":\n  got  ..." << got.substr(from, 160) << "\n  want ..." << wanted.substr(from, 160);
  };
  auto written = [](const State& state) {
    auto text = marshalHotText(state);
    EXPECT_TRUE(text) << text.error().Message();
    if (!text) return std::string();
    // Each item stands where the text says it does.
    EXPECT_EQ(text->items.size(), state.Items.size());
    for (size_t i = 0; i < state.Items.size() && i < text->items.size(); i += 331) {
      const auto [begin, end] = text->items[i];
      EXPECT_EQ(text->bytes.substr(begin, end - begin), *jsonio::MarshalExact(state.Items[i]));
    }
    return text->bytes;
  };
  // Item 1000 is a plain file with an identity, 1002 a file under a folder policy, 1001 a
  // container.
  ASSERT_TRUE(s.Items[1000].Identity && !s.Items[1000].Watch);
  ASSERT_TRUE(s.Items[1002].Watch);
  ASSERT_TRUE(s.Items[1001].Container);
  using Change = std::function<void(State&)>;
  auto item = [](auto edit) -> Change { return [edit](State& t) { edit(t.Items[1000]); }; };
  const struct {
    std::string name;
    Change change;
  } cases[] = {
      {"nothing", [](State&) {}},
      {"kind", item([](Item& i) { i.Kind = "file"; })},
      {"id", item([](Item& i) { i.ID = 99999; })},
      {"rev", item([](Item& i) { ++i.Rev; })},
      {"path", item([](Item& i) { i.Path += "x"; })},
      {"isDir", item([](Item& i) { i.IsDir = !i.IsDir; })},
      {"volume's case", item([](Item& i) { i.Identity->Volume = "c:\\"; })},
      {"serial", item([](Item& i) { ++i.Identity->Serial; })},
      {"file ID", item([](Item& i) { i.Identity->FileID.back() = 'f'; })},
      {"no identity", item([](Item& i) { i.Identity.reset(); })},
      {"createdAt", item([](Item& i) { i.CreatedAt += std::chrono::nanoseconds(1); })},
      {"expiresAt", item([](Item& i) { i.ExpiresAt += std::chrono::seconds(1); })},
      {"force", item([](Item& i) { i.Force = !i.Force; })},
      {"note", item([](Item& i) { i.Note = "other"; })},
      {"source", item([](Item& i) { i.Source = "cli"; })},
      {"project", item([](Item& i) { i.Project.clear(); })},
      {"session", item([](Item& i) { i.Session += "2"; })},
      {"watchId", item([](Item& i) { i.WatchID = 4; })},
      {"attempts", item([](Item& i) { ++i.Attempts; })},
      {"nextAttempt", item([](Item& i) { i.NextAttempt = T(2024, 6, 1); })},
      {"lastError", item([](Item& i) { i.LastError = "gone"; })},
      {"a text moved between fields",
       item([](Item& i) {
         i.Session = i.Project + i.Session;
         i.Project.clear();
       })},
      {"watch timing", [](State& t) { t.Items[1002].Watch->Snapshot.Size += 1; }},
      {"a container", [](State& t) { t.Items[1001].Container->Name = "db"; }},
      {"an item added",
       [&](State& t) {
         Item added = models[0];
         added.ID = 50000;
         t.Items.insert(t.Items.begin() + 1500, std::move(added));
       }},
      {"items taken out",
       [](State& t) { t.Items.erase(t.Items.begin() + 10, t.Items.begin() + 1200); }},
      {"the order reversed", [](State& t) { std::reverse(t.Items.begin(), t.Items.end()); }},
      {"an ID given twice", [](State& t) { t.Items[2500].ID = t.Items[1000].ID; }},
      {"no items", [](State& t) { t.Items.clear(); }},
  };
  for (const auto& c : cases) {
    State changed = s;
    c.change(changed);
    // Each write follows another: the state changed, then the state before, then the change
    // again.
    EXPECT_TRUE(same(written(s), want(s))) << c.name;
    EXPECT_TRUE(same(written(changed), want(changed))) << c.name;
    EXPECT_TRUE(same(written(s), want(s))) << c.name;
    EXPECT_TRUE(same(written(changed), want(changed))) << c.name;
    // Texts encoded ahead of a write serve it as the write before it would.
    const std::atomic<bool> go{false};
    prepareItemTexts(changed.Items, go);
    EXPECT_TRUE(same(written(s), want(s))) << c.name << ", the change encoded ahead";
    prepareItemTexts(s.Items, go);
    EXPECT_TRUE(same(written(changed), want(changed))) << c.name << ", encoded ahead";
  }

  // A long run of writes, each changing a third of the items, keeps giving each one's text.
  State running = s;
  for (int round = 0; round < 8; ++round) {
    for (size_t i = round % 3; i < running.Items.size(); i += 3) {
      running.Items[i].Note = fmt::format("round {}", round);
    }
    EXPECT_TRUE(same(written(running), want(running))) << "round " << round;
  }
}

// Putting the items in order by expiry moves their texts as the records would be moved: in place
// where one item alone moves, the whole text rebuilt otherwise.
TEST(LedgerFormat, ReorderedHotTextIsTheTextOfTheReorderedItems) {
  State s = Decode(Fixture("store.v18.json"));
  ASSERT_FALSE(s.Items.empty());
  const Item model = s.Items.front();
  s.Items.clear();
  for (size_t k = 0; k < 6; ++k) {
    Item item = model;
    item.ID = static_cast<int64_t>(100 + k);
    // Texts of different lengths, so that a shift by the wrong length shows.
    item.Path = "/w/" + std::string(k * 7 + 1, static_cast<char>('a' + k));
    s.Items.push_back(std::move(item));
  }
  const std::vector<std::vector<size_t>> orders = {
      {5, 0, 1, 2, 3, 4},  // the last to the front
      {0, 1, 4, 2, 3, 5},  // one item earlier, inside
      {1, 2, 3, 4, 5, 0},  // the first to the end
      {0, 2, 3, 1, 4, 5},  // one item later, inside
      {0, 1, 3, 2, 4, 5},  // two neighbours swapped
      {1, 0, 2, 3, 5, 4},  // two items moved
      {5, 4, 3, 2, 1, 0},
  };
  for (const auto& order : orders) {
    State reordered = s;
    for (size_t k = 0; k < order.size(); ++k) reordered.Items[k] = s.Items[order[k]];
    const std::string want = *marshalHot(reordered);
    auto text = marshalHotText(s);
    ASSERT_TRUE(text);
    std::string label;
    for (const size_t k : order) label += std::to_string(k);
    EXPECT_EQ(reorderedHot(*text, order), want) << label;
    EXPECT_EQ(reorderedHot(std::move(*text), order), want) << label;
  }
}

// A graveyard snapshot packs the cold lists, tables and all, exactly as the whole ledger of the
// same version packs them after its hot fields.
TEST(LedgerFormat, SnapshotsPackBurialsAsTheWholeLedgerDoes) {
  const std::string whole = Compact(Fixture("ledger.v18.json"));
  const State s = Decode(whole);
  const std::string generation(26, 'G');
  auto snapshot = marshalGraveyard(generation, s);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  const size_t cold = whole.find(",\"burials\":");
  ASSERT_NE(cold, std::string::npos);
  EXPECT_EQ(*snapshot, fmt::format(R"({{"owner":"velmoria-graveyard-v1","version":18,)"
                                   R"("dataId":"{}","generation":"{}"{})",
                                   s.DataID, generation, whole.substr(cold)));

  State spoilt = s;
  spoilt.RestoreCleanups[0].Burial.Project = "bad\xFF";
  EXPECT_FALSE(marshalGraveyard(generation, spoilt));
}

TEST(LedgerFormat, DecodedValuesAreExact) {
  const State s = Decode(Fixture("store.v16.json"));
  ASSERT_EQ(s.Items.size(), 4u);
  EXPECT_EQ(s.Items[0].Note, "石冢 <b> & c\u2028");
  EXPECT_EQ(s.Items[0].NextAttempt, NeverRetry);
  EXPECT_TRUE(s.Items[0].Stuck());
  EXPECT_EQ(s.Items[0].ExpiresAt, T(2024, 5, 2, 10, 0, 0, 500'000'000));
  ASSERT_TRUE(s.Items[3].External);
  EXPECT_EQ(s.Items[3].External->Payload.bytes,
            R"({"id":"abc","size":12345678901234567890,"tags":["x"]})");
  EXPECT_EQ(s.Stats.BuriedBytes, 9007199254740993);
  EXPECT_EQ(s.ObservationReceipts.at("tok-b"), T(2024, 5, 1, 10, 0, 1, 1));
  EXPECT_TRUE(IsZero(s.WatchExemptions.at(0).KeptAt));
  EXPECT_TRUE(s.LeftoverRejections.at(0).Paths.empty());
  EXPECT_FALSE(s.LeftoverRejections.at(0).Paths.IsNull());

  const Burial& b12 = s.Burials[0];
  const Burial& b13 = s.Burials[1];
  ASSERT_TRUE(b12.Identity && b12.GraveID && b12.Operation);
  EXPECT_EQ(b12.Identity->Volume, "C:\\");
  EXPECT_EQ(b12.Identity->Serial, 2049u);
  EXPECT_EQ(b12.GraveID->Volume, "D:\\");
  EXPECT_EQ(b12.Project, "C:\\Work\\proj");
  EXPECT_EQ(b12.Session, "claude:s1");
  EXPECT_EQ(b12.Parents.size(), 2u);
  EXPECT_TRUE(b12.Parents[1].Reparse);
  EXPECT_EQ(b13.Operation, b12.Operation);
  EXPECT_EQ(s.Burials[2].Children.at(0).Identity, std::nullopt);
  EXPECT_TRUE(s.Burials[2].Project.empty());
  EXPECT_EQ(s.RestoreCleanups.at(0).Burial.Session, "codex:t9");
  EXPECT_EQ(s.RestoreCleanups.at(0).Burial.Identity->Volume, "E:\\");

  const State whole = Decode(Fixture("ledger.v18.json"));
  EXPECT_EQ(whole.GraveyardIndex->Keys.back(), 18446744073709551615u);
}

Burial FileBurial(int64_t id, std::string volume, uint64_t serial) {
  Burial b;
  b.ID = id;
  b.Path = "C:\\x\\" + std::to_string(id);
  b.Grave = "C:\\g\\" + std::to_string(id);
  b.Identity = fs::Identity{volume, serial, "f" + std::to_string(id)};
  b.BuriedAt = T(2024, 1, 1);
  b.PurgeAt = T(2024, 2, 1);
  b.Reason = "bury";
  return b;
}

// The snapshot text read back as the graveyard that `ledger`'s store.json would name.
Result<State> DecodeSnapshotOf(const State& ledger, const std::string& generation,
                               std::string_view text) {
  State hot;
  hot.Version = ledger.Version;
  hot.DataID = ledger.DataID;
  hot.Graveyard = referenceFor(generation, text);
  return decodeGraveyard(text, hot);
}

// The fixture ledger with n burials made from its own: each with its own ID and path, and some
// with another volume or a project, so that the snapshot's tables hold several entries.
State ManyBurials(int64_t n) {
  State s = Decode(Compact(Fixture("ledger.v18.json")));
  const std::vector<Burial> seed = s.Burials;
  s.Burials.clear();
  if (seed.empty()) return s;
  for (int64_t i = 0; i < n; ++i) {
    Burial b = seed[static_cast<size_t>(i) % seed.size()];
    b.ID = 1000 + i;
    b.Path += fmt::format("-{}", i);
    if (i % 7 == 0 && b.Identity) b.Identity->Volume = fmt::format("V{}:\\", i % 3);
    if (i % 11 == 0) b.Project = fmt::format("project {}", i % 4);
    s.Burials.push_back(std::move(b));
  }
  return s;
}

// A snapshot's text is the whole ledger's encoding of its cold part, behind the snapshot's own
// head.
void ExpectPacksAsTheWholeLedger(const State& s, const std::string& generation,
                                 const std::string& snapshot) {
  auto whole = marshalLedger(s);
  ASSERT_TRUE(whole) << whole.error().Message();
  const size_t cold = whole->find(",\"burials\":");
  ASSERT_NE(cold, std::string::npos);
  EXPECT_EQ(snapshot, fmt::format(R"({{"owner":"velmoria-graveyard-v1","version":18,)"
                                  R"("dataId":"{}","generation":"{}"{})",
                                  s.DataID, generation, whole->substr(cold)));
}

// A large snapshot is written in chunks by a few threads: its text is still the one the whole
// ledger's encoder gives, and a text it cannot hold exactly, in any chunk, still fails it.
TEST(LedgerFormat, ALargeSnapshotPacksAsTheWholeLedgerDoes) {
  State s = ManyBurials(5000);
  ASSERT_EQ(s.Burials.size(), 5000u);
  const std::string generation(26, 'G');
  auto snapshot = marshalGraveyard(generation, s);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  ExpectPacksAsTheWholeLedger(s, generation, *snapshot);

  for (const size_t spoilt_at : {size_t{0}, size_t{4321}}) {
    State spoilt = s;
    spoilt.Burials[spoilt_at].Reason = "bad\xFF";
    EXPECT_FALSE(marshalGraveyard(generation, spoilt)) << spoilt_at;
  }
}

// A long graveyard's burials are given their places in the tables by parts on a few threads: a
// value that first appears in a later part, whether or not the parts between hold it, and one
// that comes back in a later part after an earlier one, stands where the whole ledger's encoder
// puts it, with every reference to it.
TEST(LedgerFormat, ALongSnapshotsTablesHoldValuesFirstSeenInLaterParts) {
  State s = ManyBurials(4 * 4096 - 100);
  ASSERT_FALSE(s.Burials.empty());
  ASSERT_TRUE(s.Burials[0].Operation && s.Burials[0].Identity && s.Burials[0].GraveID);
  ASSERT_FALSE(s.Burials[0].Parents.empty());
  BurialOperation late_op = *s.Burials[0].Operation;
  late_op.ID = std::string(26, 'L');
  std::vector<BurialParent> late_parents = s.Burials[0].Parents.list();
  late_parents.front().Path += "-late";
  const ParentChain late_chain(late_parents);
  std::vector<BurialParent> later_parents = late_parents;
  later_parents.front().Path += "-r";
  const std::string first_volume = s.Burials[0].Identity->Volume;
  const std::vector<std::pair<size_t, std::function<void(Burial&)>>> changes = {
      // A volume first seen in the second part, seen again in the fourth.
      {5000, [](Burial& b) { b.Identity->Volume = "W1:\\"; }},
      {12300, [](Burial& b) { b.Identity->Volume = "W1:\\"; }},
      // Another volume of the second part, after the first.
      {5001, [](Burial& b) { b.Identity->Volume = "W2:\\"; }},
      // A grave's volume seen in the third part only.
      {9000, [](Burial& b) { b.GraveID->Volume = "G3:\\"; }},
      // An operation of the second part, again in the fourth.
      {6000, [&](Burial& b) { b.Operation = late_op; }},
      {12500, [&](Burial& b) { b.Operation = late_op; }},
      // An origin of the third part, again near the end of the fourth.
      {10000, [](Burial& b) { b.Project = "late project"; }},
      {12387, [](Burial& b) { b.Project = "late project"; }},
      // A parent chain of the third part, shared with its neighbour, and a chain equal to it in
      // the fourth.
      {11000, [&](Burial& b) { b.Parents = late_chain; }},
      {11001, [&](Burial& b) { b.Parents = late_chain; }},
      {12600, [&](Burial& b) { b.Parents = ParentChain(late_parents); }},
      // Another chain of the third part, which it has after the first, and again before it in
      // the fourth.
      {11500, [&](Burial& b) { b.Parents = ParentChain(later_parents); }},
      {12400, [&](Burial& b) { b.Parents = ParentChain(later_parents); }},
      // The first part's first volume and a project of the first part again in the last.
      {12700, [&](Burial& b) { b.Identity->Volume = first_volume; }},
      {12701, [](Burial& b) { b.Project = "project 0"; }},
  };
  for (const auto& [burial, change] : changes) change(s.Burials.at(burial));

  const std::string generation(26, 'G');
  size_t end = 0;
  auto snapshot = marshalGraveyard(generation, s, &end);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  ExpectPacksAsTheWholeLedger(s, generation, *snapshot);
  // The tail made again for the burials' kept text is the same.
  auto kept = marshalGraveyardAfterBurials(*snapshot, end, s);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, *snapshot);
}

// A change of the restore cleanups alone keeps the text of the burials and encodes the rest anew:
// the text is the one the whole encoder gives, whatever the cleanups add to the tables or take
// from them, and a cleanup the text cannot hold exactly still fails it.
TEST(LedgerFormat, ASnapshotsBurialsKeepTheirTextAcrossAChangeOfItsCleanups) {
  const std::string generation(26, 'G');
  // A cleanup whose burial brings table entries of its own: a volume, an origin, an operation.
  auto ownEntries = [](const State& s) {
    RestoreCleanup c = s.RestoreCleanups.empty() ? RestoreCleanup{} : s.RestoreCleanups[0];
    c.Kind = "resurrected";
    c.Burial = FileBurial(777, "Q:\\", 99);
    c.Burial.Project = "a project only a cleanup names";
    c.Burial.Operation = BurialOperation{};
    c.Burial.Operation->ID = "op-of-a-cleanup";
    return c;
  };
  const State small = Decode(Compact(Fixture("ledger.v18.json")));
  State none = small;
  none.Burials.clear();
  struct Case {
    const char* name;
    State before;
    std::function<void(std::vector<RestoreCleanup>&)> change;
  };
  const Case cases[] = {
      {"the first retired", small, [](auto& c) { c.erase(c.begin()); }},
      {"all retired", ManyBurials(5000), [](auto& c) { c.clear(); }},
      {"one with entries of its own added", ManyBurials(5000),
       [&](auto& c) { c.push_back(ownEntries(small)); }},
      {"one with entries of its own retired",
       [&] {
         State s = ManyBurials(3000);
         s.RestoreCleanups.push_back(ownEntries(s));
         return s;
       }(),
       [](auto& c) { c.pop_back(); }},
      {"no burials", none, [&](auto& c) { c.push_back(ownEntries(small)); }},
      {"nothing changed", small, [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t end = 0;
    auto before = marshalGraveyard(generation, c.before, &end);
    ASSERT_TRUE(before) << before.error().Message();
    ASSERT_GT(end, 0u);
    EXPECT_EQ(*before, *marshalGraveyard(generation, c.before));
    State after = c.before;
    c.change(after.RestoreCleanups);
    auto kept = marshalGraveyardAfterBurials(*before, end, after);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(*kept, *marshalGraveyard(generation, after));
  }

  size_t end = 0;
  auto before = marshalGraveyard(generation, small, &end);
  ASSERT_TRUE(before);
  for (const size_t bad : {size_t{0}, before->size() + 1}) {
    EXPECT_FALSE(marshalGraveyardAfterBurials(*before, bad, small)) << bad;
  }
  State spoilt = small;
  spoilt.RestoreCleanups[0].Path = "bad\xFF";
  EXPECT_FALSE(marshalGraveyardAfterBurials(*before, end, spoilt));
}

// A snapshot hashed on a helper as its burials are written, on one thread or in many chunks by a
// few, is the text the whole encoder gives, its burials ending where they end there, and its hash
// that of its file's bytes; a text it cannot hold exactly, in any chunk or after the burials, still
// fails it (and ends the hash's wait for the chunks).
TEST(LedgerFormat, ASnapshotHashedAsItIsWrittenIsTheWholeEncodersText) {
  const std::string generation(26, 'G');
  const State small = Decode(Compact(Fixture("ledger.v18.json")));
  State none = small;
  none.Burials.clear();
  State spoilt_early = ManyBurials(5000);
  spoilt_early.Burials[0].Reason = "bad\xFF";
  State spoilt_late = ManyBurials(5000);
  spoilt_late.Burials[4321].Reason = "bad\xFF";
  State spoilt_cleanup = small;
  spoilt_cleanup.RestoreCleanups[0].Burial.Project = "bad\xFF";
  struct Case {
    const char* name;
    State state;
    bool fails;
  };
  const Case cases[] = {
      {"no burials", none, false},
      {"a few burials", small, false},
      {"many chunks", ManyBurials(5000), false},
      {"a bad first burial", spoilt_early, true},
      {"a bad burial late", spoilt_late, true},
      {"a bad cleanup", spoilt_cleanup, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t end = 0, hashed_end = 0;
    auto hashing = graveyardParts(generation, c.state);
    if (c.fails) {
      EXPECT_FALSE(hashing);
      continue;
    }
    ASSERT_TRUE(hashing) << hashing.error().Message();
    const std::string hashed = joinParts(**hashing, std::string(), &hashed_end);
    auto whole = marshalGraveyard(generation, c.state, &end);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(hashed, *whole);
    EXPECT_EQ(hashed_end, end);
    EXPECT_EQ(waitForHash(**hashing), sha256(*whole + "\n"));
  }
  // The parts tell the text they make from any other, but for the generation it names, and make
  // it again in memory that held another text.
  const State many = ManyBurials(5000);
  auto parts = graveyardParts(generation, many);
  ASSERT_TRUE(parts) << parts.error().Message();
  const std::string other_generation(26, 'H');
  auto text = marshalGraveyard(other_generation, many);
  ASSERT_TRUE(text);
  std::string flipped = *text;
  flipped[flipped.size() / 2] ^= 1;
  struct Against {
    const char* name;
    std::string text;
    std::string generation;
    bool made;
  };
  const Against against[] = {
      {"the same burials", *text, other_generation, true},
      {"another generation than the one it names", *text, std::string(26, 'I'), false},
      {"a byte flipped", flipped, other_generation, false},
      {"cut short", text->substr(0, text->size() - 1), other_generation, false},
      {"a byte longer", *text + " ", other_generation, false},
      {"only a head", text->substr(0, 40), other_generation, false},
  };
  for (const Against& c : against) {
    EXPECT_EQ(partsMakeButGeneration(**parts, generation, c.text, c.generation), c.made) << c.name;
  }
  size_t joined_end = 0, whole_end = 0;
  const std::string joined = joinParts(**parts, std::string(*text), &joined_end);
  EXPECT_EQ(joined, *marshalGraveyard(generation, many, &whole_end));
  EXPECT_EQ(joined_end, whole_end);

  // A hash no one waits for, as when the text turns out unchanged, lets its helper go.
  auto dropped = graveyardParts(generation, ManyBurials(5000));
  ASSERT_TRUE(dropped);
  dropped->reset();
}

// A long list of burials is decoded and unpacked in parts by a few threads: the burials are those
// written, in their order, and where several fail to unpack the error is the first one's, as on
// one thread.
TEST(LedgerFormat, ALargeSnapshotDecodesAsItWasWritten) {
  State s = ManyBurials(6000);
  ASSERT_EQ(s.Burials.size(), 6000u);
  s.RestoreCleanups.clear();
  const std::string generation(26, 'G');
  auto snapshot = marshalGraveyard(generation, s);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  ASSERT_GT(snapshot->size(), size_t{1} << 20) << "the burials must be long enough to be read in parts";
  auto back = DecodeSnapshotOf(s, generation, *snapshot);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Burials, s.Burials);

  auto packed = packLedger(s);
  ASSERT_TRUE(packed) << packed.error().Message();
  struct Case {
    std::vector<size_t> spoilt;
    int64_t named;
  } cases[] = {
      {{1200, 4600}, 1000 + 1200},
      {{4600, 1499}, 1000 + 1499},
      {{1500}, 1000 + 1500},
      {{5999}, 1000 + 5999},
  };
  for (const Case& c : cases) {
    ledgerState spoilt = *packed;
    for (size_t at : c.spoilt) spoilt.PackedBurials[at].OriginRef = 99999;
    auto got = unpackLedger(std::move(spoilt));
    ASSERT_FALSE(got) << c.named;
    EXPECT_EQ(got.error().Message(), fmt::format("burial #{} has invalid originRef 99999", c.named));
  }
}

// A long snapshot's burials are completed, as they are read, by the tables its text holds after
// them: the tables are still the text's wherever they stand in it, and whichever of two members of
// one name comes last; where several burials cannot be completed the error is the first one's.
// A snapshot of 16 MiB or more is read in more parts, where the machine has the processors: the
// same texts are read again with paths long enough for that.
TEST(LedgerFormat, ALongSnapshotIsCompletedByTheTablesItsTextHolds) {
  for (const size_t padding : {size_t{0}, size_t{2900}}) {
    SCOPED_TRACE(fmt::format("paths padded by {} bytes", padding));
    State s = ManyBurials(6000);
    s.RestoreCleanups.clear();
    for (Burial& b : s.Burials) b.Path += std::string(padding, 'p');
    const std::string generation(26, 'G');
    auto snapshot = marshalGraveyard(generation, s);
    ASSERT_TRUE(snapshot) << snapshot.error().Message();
    ASSERT_GT(snapshot->size(), padding == 0 ? size_t{1} << 20 : kLongLedgerFrom)
        << "the burials must be long enough to be read in parts";
    // The text as its head, its burials' member and the tables' members that follow them.
    const size_t burials_at = snapshot->find(R"(,"burials":[)");
    const size_t tables_at = snapshot->rfind(R"(],"parentChains":)") + 1;
    ASSERT_NE(burials_at, std::string::npos);
    ASSERT_GT(tables_at, burials_at);
    ASSERT_EQ(snapshot->back(), '}');
    const std::string head = snapshot->substr(0, burials_at);
    const std::string burials = snapshot->substr(burials_at, tables_at - burials_at);
    const std::string tables = snapshot->substr(tables_at, snapshot->size() - tables_at - 1);
    ASSERT_TRUE(tables.find(R"("volumes":)") != std::string::npos) << tables;

    struct Case {
      std::string name, text;
    } read[] = {
        {"as written", *snapshot},
        {"tables before the burials", head + tables + burials + "}"},
        {"tables on both sides", head + tables + burials + tables + "}"},
        {"other tables before the burials",
         head + R"(,"parentChains":[[]],"volumes":[null])" + burials + tables + "}"},
        {"another table of one name first among them",
         head + burials + R"(,"parentChains":[null],"volumes":[])" + tables + "}"},
        {"another member among them",
         head + burials + R"(,"zzz":[1,{"volumes":2}])" + tables + "}"},
        {"white space around them", head + burials + " \n\t" + tables + " }\n"},
    };
    for (const Case& c : read) {
      auto back = DecodeSnapshotOf(s, generation, c.text);
      ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
      EXPECT_EQ(back->Burials, s.Burials) << c.name;
    }

    // The first burial's identity names a volume that a text without tables does not hold.
    auto bare = DecodeSnapshotOf(s, generation, head + burials + "}");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().Message(), "identity has invalid volumeRef 0");

    struct Spoilt {
      std::vector<size_t> at;
      size_t named;
    } spoilt[] = {{{1200, 4600}, 1200}, {{4600, 1499}, 1499}, {{5999}, 5999}, {{3, 2}, 2}};
    for (const Spoilt& c : spoilt) {
      // Each spoilt burial's last member names an origin that is not there.
      std::string text = *snapshot;
      std::vector<size_t> at = c.at;
      std::sort(at.rbegin(), at.rend());
      for (const size_t k : at) {
        const size_t end = k + 1 < s.Burials.size()
                               ? text.find(fmt::format(R"(}},{{"id":{},)", s.Burials[k + 1].ID))
                               : text.rfind(R"(],"parentChains":)") - 1;
        ASSERT_NE(end, std::string::npos) << k;
        text.insert(end, R"(,"originRef":99999)");
      }
      auto got = DecodeSnapshotOf(s, generation, text);
      ASSERT_FALSE(got) << c.named;
      EXPECT_EQ(got.error().Message(),
                fmt::format("burial #{} has invalid originRef 99999", s.Burials[c.named].ID));
    }
  }
}

// A snapshot packs by the version 16 rules: a member of an older layout in one of its burials,
// whatever its value, is refused with the whole ledger's message, in a short snapshot read on one
// thread and in a long one read in parts, early or late in its burials.
TEST(LedgerFormat, ASnapshotRefusesTheInlineMembersOfOlderLayouts) {
  const std::string generation(26, 'G');
  struct Case {
    std::string from, to, want;
  } cases[] = {
      {R"("parentRef":)", R"("parents":[],"parentRef":)", "v16 burial #{} has inline parents"},
      {R"("parentRef":)", R"("parents":null,"parentRef":)", "v16 burial #{} has inline parents"},
      {R"("parentRef":)", R"("parents":"x","parentRef":)", "v16 burial #{} has inline parents"},
      {R"("parentRef":)", R"("operation":{},"parentRef":)", "v16 burial #{} has inline operation"},
      {R"("parentRef":)", R"("project":"p","parentRef":)", "v16 burial #{} has inline origin"},
      {R"("parentRef":)", R"("session":7,"parentRef":)", "v16 burial #{} has inline origin"},
      {R"("volumeRef":)", R"("volume":"/","volumeRef":)",
       "v16 identity requires a volumeRef without inline volume or serial"},
      {R"("volumeRef":)", R"("serial":null,"volumeRef":)",
       "v16 identity requires a volumeRef without inline volume or serial"},
      {R"("volumeRef":)", R"("otherRef":)",
       "v16 identity requires a volumeRef without inline volume or serial"},
      {R"("fileId":)", R"("fileId":5,"x":)",
       "json: cannot unmarshal number 5 into field burials.identity.fileId of type string"},
  };
  for (const int64_t n : {3, 6000}) {
    State s = ManyBurials(n);
    s.RestoreCleanups.clear();
    auto snapshot = marshalGraveyard(generation, s);
    ASSERT_TRUE(snapshot) << snapshot.error().Message();
    for (const size_t at : {size_t{1}, static_cast<size_t>(n) - 1}) {
      const int64_t id = s.Burials[at].ID;
      const std::string begin = fmt::format(R"({{"id":{},)", id);
      for (const Case& c : cases) {
        const size_t burial = snapshot->find(begin);
        ASSERT_NE(burial, std::string::npos);
        const size_t from = snapshot->find(c.from, burial);
        ASSERT_LT(from, snapshot->find(R"({"id":)", burial + 1)) << c.from << " in #" << id;
        std::string spoilt = *snapshot;
        spoilt.replace(from, c.from.size(), c.to);
        auto got = DecodeSnapshotOf(s, generation, spoilt);
        ASSERT_FALSE(got) << c.to << " in #" << id;
        EXPECT_EQ(got.error().Message(), fmt::format(fmt::runtime(c.want), id))
            << c.to << " in #" << id;
      }
    }
  }
}

// The members most burials leave empty are kept apart from the burial itself: a present but
// empty one, or a null, reads as an absent one and is written back as it was (left out), a value
// reads as itself, and a value of another type is refused with its message, in a short snapshot
// and in a long one read in parts.
TEST(LedgerFormat, ASnapshotsRarelySetBurialMembersReadAsTheyAreWritten) {
  const std::string generation(26, 'G');
  struct Case {
    std::string member;
    std::function<void(Burial&)> set;  // null: the member reads as absent
    std::string want;                  // the refusal, or empty
  } cases[] = {
      {R"("kind":"",)", nullptr, ""},
      {R"("note":"",)", nullptr, ""},
      {R"("note":null,)", nullptr, ""},
      {R"("contains":[],)", nullptr, ""},
      {R"("contains":null,)", nullptr, ""},
      {R"("children":[],)", nullptr, ""},
      {R"("volumeArchiveDigest":"","volumeHolderId":null,)", nullptr, ""},
      {R"("lastPurgeError":"","identityMismatch":"",)", nullptr, ""},
      {R"("note":"caf\u00e9",)", [](Burial& b) { b.Note = "caf\xC3\xA9"; }, ""},
      {R"("contains":[7,8],)", [](Burial& b) { b.Contains = {7, 8}; }, ""},
      {R"("children":[{"watchId":0,"id":9,"identity":null}],)",
       [](Burial& b) { b.Children = {BuriedChild{0, 9, std::nullopt}}; }, ""},
      {R"("lastPurgeError":"busy","identityMismatch":"moved",)",
       [](Burial& b) {
         b.LastPurgeError = "busy";
         b.IdentityMismatch = "moved";
       },
       ""},
      {R"("note":5,)", nullptr,
       "json: cannot unmarshal number 5 into field burials.note of type string"},
      {R"("contains":{},)", nullptr,
       "json: cannot unmarshal object into field burials.contains of type array"},
      {R"("identityMismatch":[],)", nullptr,
       "json: cannot unmarshal array into field burials.identityMismatch of type string"},
  };
  for (const int64_t n : {3, 6000}) {
    State s = ManyBurials(n);
    s.RestoreCleanups.clear();
    auto snapshot = marshalGraveyard(generation, s);
    ASSERT_TRUE(snapshot) << snapshot.error().Message();
    // Burials made from the fixture's first, which sets none of these members.
    for (const size_t at : {size_t{0}, static_cast<size_t>(n) - 3}) {
      const int64_t id = s.Burials[at].ID;
      const size_t burial = snapshot->find(fmt::format(R"({{"id":{},)", id));
      ASSERT_NE(burial, std::string::npos);
      const size_t reason = snapshot->find(R"("reason":)", burial);
      ASSERT_NE(reason, std::string::npos);
      for (const Case& c : cases) {
        std::string text = *snapshot;
        text.insert(reason, c.member);
        auto got = DecodeSnapshotOf(s, generation, text);
        if (!c.want.empty()) {
          ASSERT_FALSE(got) << c.member << " in #" << id;
          EXPECT_EQ(got.error().Message(), c.want) << c.member << " in #" << id;
          continue;
        }
        ASSERT_TRUE(got) << c.member << " in #" << id << ": " << got.error().Message();
        State want = s;
        if (c.set) c.set(want.Burials[at]);
        EXPECT_EQ(got->Burials, want.Burials) << c.member << " in #" << id;
        auto again = marshalGraveyard(generation, *got);
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_EQ(*again, c.set ? *marshalGraveyard(generation, want) : *snapshot)
            << c.member << " in #" << id;
      }
    }
  }
}

// A copy of a burial holds its own rarely set members: changing or clearing them in the copy
// leaves the original as it was.
TEST(LedgerFormat, AChangedCopyOfABurialLeavesTheOriginalAsItWas) {
  Burial original = FileBurial(5, "C:\\", 7);
  original.Kind = "container";
  original.Note = "note";
  original.VolumeArchiveDigest = "digest";
  original.VolumeHolderID = "holder";
  original.Operation = BurialOperation{"OPAAAAAAAAAAAAAAAAAAAAAAAA", T(2024, 1, 1), "s", "p"};
  original.Contains = {1, 2};
  original.Children = {BuriedChild{0, 1, std::nullopt}};
  original.LastPurgeError = "busy";
  original.IdentityMismatch = "moved";
  State s;
  s.Burials = {original};
  const std::string before = *marshalLedger(s);

  const std::vector<std::function<void(Burial&)>> changes = {
      [](Burial& b) { b.Kind = "volume"; },
      [](Burial& b) { b.Note.clear(); },
      [](Burial& b) { b.VolumeArchiveDigest = "other"; },
      [](Burial& b) { b.VolumeHolderID = ""; },
      [](Burial& b) { b.Operation->Session = "other"; },
      [](Burial& b) { b.Operation.reset(); },
      [](Burial& b) { b.Contains.push_back(3); },
      [](Burial& b) { b.Contains[0] = 9; },
      [](Burial& b) { b.Children[0].Identity = fs::Identity{"C:\\", 7, "f"}; },
      [](Burial& b) { b.Children.clear(); },
      [](Burial& b) { b.LastPurgeError = "other"; },
      [](Burial& b) { b.IdentityMismatch.clear(); },
  };
  for (size_t k = 0; k < changes.size(); ++k) {
    Burial copy = s.Burials[0];
    changes[k](copy);
    EXPECT_FALSE(copy == s.Burials[0]) << "change " << k;
    EXPECT_EQ(*marshalLedger(s), before) << "change " << k;
    Burial assigned;
    assigned = s.Burials[0];
    changes[k](assigned);
    EXPECT_EQ(*marshalLedger(s), before) << "change " << k;
    EXPECT_TRUE(s.Burials[0] == original) << "change " << k;
  }
}

// A large ledger's items are decoded in parts by a few threads, and a long one's by more: they are
// the items written, in their order, and a bad item in any part fails the whole as it would on one
// thread.
TEST(LedgerFormat, ALargeLedgerDecodesAsItWasWritten) {
  const State whole = Decode(Compact(Fixture("ledger.v18.json")));
  ASSERT_FALSE(whole.Items.empty());
  const std::vector<Item> seed(whole.Items.begin(), whole.Items.end());
  const struct {
    int64_t items;
    size_t path;  // bytes added to each item's path
    size_t at_least;  // the text's size
  } cases[] = {
      {6000, 0, size_t{1} << 20},
      // Past 16 MiB, where the decode takes more threads than eight on a machine with them.
      {20000, 800, size_t{16} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} items", c.items));
    State s = whole;
    s.Items.clear();
    for (int64_t i = 0; i < c.items; ++i) {
      Item item = seed[static_cast<size_t>(i) % seed.size()];
      item.ID = 100000 + i;
      item.Path += fmt::format("/\"quoted\", [{}]{}", i, std::string(c.path, 'p'));
      if (i % 13 == 0) item.Note = fmt::format("note {{{}}}, \\", i);
      s.Items.push_back(std::move(item));
    }
    s.NextID = 200000;
    auto bytes = marshalLedger(s);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    ASSERT_GT(bytes->size(), c.at_least) << "the items must be long enough to be read so";
    auto back = unmarshalLedger(*bytes);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Items, s.Items);

    // Plain items, whose texts begin with their ID: the first, one in the middle and the last.
    std::vector<int64_t> plain;
    for (const Item& item : s.Items) {
      if (item.IsFile()) plain.push_back(item.ID);
    }
    ASSERT_FALSE(plain.empty());
    for (const int64_t spoilt_id : {plain.front(), plain[plain.size() / 2], plain.back()}) {
      std::string spoilt = *bytes;
      const size_t at = spoilt.find(fmt::format("{{\"id\":{},", spoilt_id));
      ASSERT_NE(at, std::string::npos) << spoilt_id;
      spoilt.insert(at + 1, "\"isDir\":\"no\",");
      auto got = unmarshalLedger(spoilt);
      ASSERT_FALSE(got) << spoilt_id;
      EXPECT_EQ(got.error().Message(), "json: cannot unmarshal string into field items.isDir of type bool") << spoilt_id;
      // An empty element: two commas, or a comma after the opening bracket.
      spoilt = *bytes;
      spoilt.insert(at, ",");
      EXPECT_FALSE(unmarshalLedger(spoilt)) << spoilt_id;
    }
  }
}

TEST(LedgerPacking, TablesHoldEachValueOnceInOrderOfFirstAppearance) {
  State s;
  s.Version = 16;
  BurialOperation op{"OPAAAAAAAAAAAAAAAAAAAAAAAA", T(2024, 1, 1), "s1", "p1"};
  Burial a = FileBurial(1, "C:\\", 1);
  a.GraveID = fs::Identity{"D:\\", 2, "g1"};
  a.Operation = op;
  a.Parents.SetPresent();  // present without entries
  a.Project = "p1";
  Burial b = FileBurial(2, "E:\\", 3);
  b.Operation = op;
  b.Project = "p1";
  Burial c = FileBurial(3, "D:\\", 2);  // no parents at all, no origin
  RestoreCleanup cleanup{"resurrected", FileBurial(4, "F:\\", 4), "", std::nullopt, T(2024, 3, 1)};
  s.Burials = {a, b, c};
  s.RestoreCleanups = {cleanup};

  auto packed = packLedger(s);
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->Operations.size(), 1u);
  EXPECT_EQ(packed->PackedBurials[0].OperationRef, 0);
  EXPECT_EQ(packed->PackedBurials[1].OperationRef, 0);
  ASSERT_EQ(packed->ParentChains.size(), 1u);
  EXPECT_TRUE(packed->ParentChains[0].empty());
  EXPECT_FALSE(packed->ParentChains[0].IsNull());
  EXPECT_EQ(packed->PackedBurials[0].ParentRef, 0);
  EXPECT_EQ(packed->PackedBurials[2].ParentRef, std::nullopt);
  // C: (a), D: (a's grave), E: (b), then F: from the cleanup after every burial.
  ASSERT_EQ(packed->Volumes.size(), 4u);
  EXPECT_EQ(packed->Volumes[0]->Volume, "C:\\");
  EXPECT_EQ(packed->Volumes[1]->Volume, "D:\\");
  EXPECT_EQ(packed->Volumes[2]->Volume, "E:\\");
  EXPECT_EQ(packed->Volumes[3]->Volume, "F:\\");
  EXPECT_EQ(packed->PackedBurials[2].PackedIdentity->VolumeRef, 1);
  ASSERT_EQ(packed->Origins.size(), 1u);
  EXPECT_EQ(packed->PackedBurials[2].OriginRef, std::nullopt);

  auto back = unpackLedger(*packed);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == s);
  // Each burial gets its own copy of a shared entry.
  back->Burials[0].Operation->Session = "changed";
  EXPECT_EQ(back->Burials[1].Operation->Session, "s1");
  EXPECT_FALSE(back->Burials[0].Parents.IsNull());
  EXPECT_TRUE(back->Burials[2].Parents.IsNull());
}

// Burials of one folder share one parent chain once decoded; the snapshot's text is the whole
// ledger's whether chains are shared, equal but apart, or one was changed after it was shared.
TEST(LedgerFormat, DecodedBurialsShareTheirParentChains) {
  const BurialParent up{"/w", fs::Identity{"/", 1, std::string(32, '1')}, false};
  const BurialParent top{"/", fs::Identity{"/", 1, std::string(32, '2')}, false};
  State s = Decode(Compact(Fixture("ledger.v18.json")));
  s.RestoreCleanups.clear();
  const ParentChain shared = {up, top};
  std::vector<Burial> burials;
  for (int64_t i = 0; i < 6; ++i) burials.push_back(FileBurial(100 + i, "/", 1));
  burials[0].Parents = shared;
  burials[1].Parents = shared;
  burials[2].Parents = ParentChain{up, top};  // equal, not shared
  burials[3].Parents = shared;
  burials[3].Parents.Edit()[0].Reparse = true;  // changed after it was shared
  burials[4].Parents = ParentChain{top};
  burials[5].Parents.SetPresent();
  s.Burials = burials;
  EXPECT_FALSE(burials[0].Parents[0].Reparse) << "a change copies the shared list first";
  EXPECT_EQ(burials[0].Parents.shared(), shared.shared());
  EXPECT_NE(burials[3].Parents.shared(), shared.shared());

  const std::string generation(26, 'G');
  auto snapshot = marshalGraveyard(generation, s);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  auto whole = marshalLedger(s);
  ASSERT_TRUE(whole) << whole.error().Message();
  const size_t cold = whole->find(",\"burials\":");
  ASSERT_NE(cold, std::string::npos);
  EXPECT_EQ(snapshot->substr(snapshot->find(",\"burials\":")), whole->substr(cold));
  EXPECT_NE(snapshot->find(R"("parentChains":[[{"path":"/w")"), std::string::npos);

  auto back = DecodeSnapshotOf(s, generation, *snapshot);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Burials, s.Burials);
  const auto& got = back->Burials;
  EXPECT_EQ(got[0].Parents.shared(), got[1].Parents.shared());
  EXPECT_EQ(got[0].Parents.shared(), got[2].Parents.shared());
  EXPECT_NE(got[0].Parents.shared(), got[3].Parents.shared());
  EXPECT_NE(got[0].Parents.shared(), got[4].Parents.shared());
  EXPECT_FALSE(got[5].Parents.IsNull());
  EXPECT_TRUE(got[5].Parents.empty());
  // A decoded chain changed in one burial stays as it was in the others.
  Burial changed = got[1];
  changed.Parents.pop_back();
  EXPECT_EQ(got[1].Parents.size(), 2u);
  EXPECT_EQ(got[0].Parents.size(), 2u);
}

// A long graveyard is unpacked on several threads: every burial gets its own folder's chain,
// however the chains run, and a change to one burial's chain stays its own.
TEST(LedgerFormat, ALongGraveyardUnpackedInPartsKeepsEachChainApart) {
  const BurialParent up{"/w", fs::Identity{"/", 1, std::string(32, '1')}, false};
  const BurialParent top{"/", fs::Identity{"/", 1, std::string(32, '2')}, false};
  const BurialParent other{"/o", fs::Identity{"/", 1, std::string(32, '3')}, true};
  const ParentChain a = {up, top}, b = {other, top}, c = {top};
  State s = Decode(Compact(Fixture("ledger.v18.json")));
  s.RestoreCleanups.clear();
  s.Burials.clear();
  auto add = [&](const ParentChain& chain) {
    s.Burials.push_back(FileBurial(1000 + static_cast<int64_t>(s.Burials.size()), "/", 1));
    s.Burials.back().Parents = chain;
  };
  for (int i = 0; i < 3000; ++i) add(a);  // one run across the parts' borders
  for (int i = 0; i < 600; ++i) add(i % 2 ? a : b);
  for (int i = 0; i < 600; ++i) add(i / 3 % 2 ? b : c);  // runs of exactly three
  for (int i = 0; i < 900; ++i) add(i % 7 == 0 ? c : a);

  const std::string generation(26, 'G');
  auto snapshot = marshalGraveyard(generation, s);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  auto back = DecodeSnapshotOf(s, generation, *snapshot);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Burials, s.Burials);
  // The text written again is the same.
  auto again = marshalGraveyard(generation, *back);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *snapshot);

  // Burials within runs, at their ends and in runs of three, each changed where it lies.
  for (size_t k : {size_t{2}, size_t{3}, size_t{1500}, size_t{2999}, size_t{3000}, size_t{3605},
                   size_t{3608}, size_t{4199}, size_t{5099}}) {
    const ParentChain before = back->Burials[k].Parents;
    back->Burials[k].Parents.Edit()[0].Path = "/changed";
    for (size_t j = 0; j < s.Burials.size(); ++j) {
      if (j == k) continue;
      ASSERT_EQ(back->Burials[j].Parents, s.Burials[j].Parents) << "burial " << j << " after " << k;
    }
    EXPECT_EQ(back->Burials[k].Parents[0].Path, "/changed");
    back->Burials[k].Parents = before;
  }
}

TEST(LedgerPacking, Version15KeepsOperationsVolumesAndOriginsInline) {
  State s;
  s.Version = 15;
  Burial a = FileBurial(1, "C:\\", 9);
  a.Operation = BurialOperation{"OPAAAAAAAAAAAAAAAAAAAAAAAA", T(2024, 1, 1), "", ""};
  a.Session = "s<1>";
  s.Burials = {a, FileBurial(2, "C:\\", 9)};
  auto bytes = marshalLedger(s);
  ASSERT_TRUE(bytes);
  EXPECT_NE(
      bytes->find(
          R"("operation":{"id":"OPAAAAAAAAAAAAAAAAAAAAAAAA","startedAt":"2024-01-01T00:00:00Z"},)"
          R"("identity":{"volume":"C:\\","serial":9,"fileId":"f1"},"session":"s\u003c1\u003e"})"),
      std::string::npos)
      << *bytes;
  // A burial without project and session carries neither key.
  EXPECT_NE(bytes->find(R"("identity":{"volume":"C:\\","serial":9,"fileId":"f2"}})"),
            std::string::npos)
      << *bytes;
  for (std::string table : {"operations", "volumes", "origins", "parentChains"}) {
    EXPECT_EQ(bytes->find("\"" + table + "\""), std::string::npos) << table;
  }
  auto back = unmarshalLedger(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == s);
}

TEST(LedgerFormat, SplitReferencesAreLeftOutUpToVersion16) {
  State s;
  s.Version = 16;
  s.Graveyard = GraveyardReference{"G", "graveyard.G.json", "h"};
  s.PreviousGraveyard = s.Graveyard;
  s.GraveyardIndex = graveyardIndex{{1}, {"C:\\"}, 3, 0};
  auto bytes = s.MarshalJSON();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"version":16,"nextId":0,"items":null,"stats":{"buried":0,"buriedBytes":0,)"
                    R"("purged":0,"purgedBytes":0,"resurrected":0,"resurrectedBytes":0}})");
  s.Version = 17;
  bytes = s.MarshalJSON();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with(R"({"graveyard":{"generation":"G",)")) << *bytes;
}

TEST(LedgerFormat, NewerVersionsAreRefusedBeforeAnythingElse) {
  struct Case {
    std::string in;
    bool newer;
    std::string want;
  } cases[] = {
      {R"({"version":19,"items":5,"stats":[]})", true,
       "store was written by a newer Velmoria (version 19)"},
      {R"({"version":19})", true, "store was written by a newer Velmoria (version 19)"},
      {R"({"Version":25,"burials":[{"id":1,"operationRef":4}]})", true,
       "store was written by a newer Velmoria (version 25)"},
      {"not json", false, "parse error at line 1, column 2"},
      {R"({"version":"19","items":5})", false,
       "json: cannot unmarshal string into field version of type integer"},
      {R"({"version":18,"items":5})", false,
       "json: cannot unmarshal number 5 into field items of type array"},
  };
  for (const auto& c : cases) {
    auto got = unmarshalLedger(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    EXPECT_EQ(As<newerStoreError>(got.error()) != nullptr, c.newer) << c.in;
  }
}

TEST(LedgerFormat, MalformedPackedDataIsRefusedWithItsMessage) {
  const std::string op =
      R"({"id":"OPAAAAAAAAAAAAAAAAAAAAAAAA","startedAt":"2024-01-01T00:00:00Z"})";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"version":16,"burials":[{"id":7,"operation":)" + op + "}]}",
       "v16 burial #7 has inline operation"},
      {R"({"version":16,"burials":[{"id":7,"operationRef":0}]})",
       "burial #7 has invalid operationRef 0"},
      {R"({"version":16,"operations":[null],"burials":[{"id":7,"operationRef":0}]})",
       "burial #7 has invalid operationRef 0"},
      {R"({"version":16,"operations":[)" + op + R"(],"burials":[{"id":7,"operationRef":-1}]})",
       "burial #7 has invalid operationRef -1"},
      {R"({"version":16,"operations":[)" + op + R"(],"burials":[{"id":7,"operationRef":1}]})",
       "burial #7 has invalid operationRef 1"},
      {R"({"version":15,"burials":[{"id":7,"operationRef":0}]})",
       "legacy burial #7 has an operationRef"},
      {R"({"version":15,"burials":[{"id":7,"originRef":0}]})", "legacy burial #7 has an originRef"},
      {R"({"version":16,"burials":[{"id":7,"project":"p"}]})", "v16 burial #7 has inline origin"},
      {R"({"version":17,"burials":[{"id":7,"session":"s"}]})", "v17 burial #7 has inline origin"},
      {R"({"version":16,"origins":[null],"burials":[{"id":7,"originRef":0}]})",
       "burial #7 has invalid originRef 0"},
      {R"({"version":16,"burials":[{"id":7,"identity":{"fileId":"f","volumeRef":3}}]})",
       "identity has invalid volumeRef 3"},
      {R"({"version":16,"volumes":[{"volume":"C:\\","serial":1}],)"
       R"("burials":[{"id":7,"identity":{"serial":1,"fileId":"f","volumeRef":0}}]})",
       "v16 identity requires a volumeRef without inline volume or serial"},
      {R"({"version":18,"burials":[{"id":7,"graveId":{"fileId":"f"}}]})",
       "v18 identity requires a volumeRef without inline volume or serial"},
      {R"({"version":15,"burials":[{"id":7,"identity":{"fileId":"f","volumeRef":0}}]})",
       "legacy identity has a volumeRef"},
      {R"({"version":14,"burials":[{"id":7,"parentRef":0}]})", "legacy burial #7 has a parentRef"},
      {R"({"version":15,"burials":[{"id":7,"parents":[]}]})", "v15 burial #7 has inline parents"},
      {R"({"version":15,"parentChains":[null],"burials":[{"id":7,"parentRef":0}]})",
       "burial #7 has invalid parentRef 0"},
      {R"({"version":17,"parentChains":[[]],"burials":[{"id":7,"parentRef":1}]})",
       "burial #7 has invalid parentRef 1"},
      {R"({"version":16,"restoreCleanups":[{"kind":"resurrected","burial":{"id":8,"operationRef":2}}]})",
       "burial #8 has invalid operationRef 2"},
      // The identity is checked before the origin, the origin before the operation.
      {R"({"version":16,"burials":[{"id":7,"operation":{},"project":"p","identity":{"fileId":"f"}}]})",
       "v16 identity requires a volumeRef without inline volume or serial"},
      {R"({"version":16,"burials":[{"id":7,"operation":{},"project":"p"}]})",
       "v16 burial #7 has inline origin"},
      // Inline values are decoded like any other value, with the decoder's errors.
      {R"({"version":15,"burials":[{"id":7,"project":5}]})",
       "json: cannot unmarshal number 5 into a value of type string"},
  };
  for (const auto& c : cases) {
    auto got = unmarshalLedger(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(LedgerFormat, AFileWithoutVersionReadsWithTheOldestRules) {
  auto s = unmarshalLedger(
      R"({"burials":[{"id":7,"parents":[{"path":"C:\\","identity":{"volume":"C:\\","serial":1,"fileId":"r"}}],)"
      R"("identity":{"volume":"C:\\","serial":1,"fileId":"f"},"project":"p"}]})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Version, 0);
  ASSERT_EQ(s->Burials.size(), 1u);
  EXPECT_EQ(s->Burials[0].Parents.size(), 1u);
  EXPECT_EQ(s->Burials[0].Project, "p");
  EXPECT_FALSE(unmarshalLedger(R"({"burials":[{"id":7,"parentRef":0}]})"));
}

// A null decodes into a record as nothing at all; taken for an empty ledger it would let the next
// save drop everything the real one held.
TEST(LedgerFormat, ALedgerIsAlwaysAJSONObject) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "a ledger is a JSON object, not null"},
      {" null\n", "a ledger is a JSON object, not null"},
      {"[]", "a ledger is a JSON object, not array"},
      {"18", "a ledger is a JSON object, not number"},
      {R"("store")", "a ledger is a JSON object, not string"},
      {"true", "a ledger is a JSON object, not bool"},
  };
  for (const auto& [in, want] : cases) {
    auto got = unmarshalLedger(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), want) << in;
  }
  EXPECT_TRUE(unmarshalLedger("{}")) << "an object without keys is an old ledger";
}

// Every writer of a ledger file refuses text that would not read back as the same bytes.
TEST(LedgerFormat, TextThatIsNotUTF8IsNeverEncoded) {
  State s;
  s.Version = CurrentVersion;
  s.Items.push_back(Item{.ID = 3, .Path = "/w/bad\xFF.txt"});
  const std::string want =
      R"(text "/w/bad\xff.txt" is not valid UTF-8 and cannot be recorded exactly)";
  auto hot = marshalHot(s);
  ASSERT_FALSE(hot);
  EXPECT_EQ(hot.error().Message(), want);
  auto packed = marshalLedger(s);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().Message(), want);

  State cold;
  cold.Version = 14;
  cold.Burials.push_back(Burial{.ID = 4, .Path = "/w/x", .Note = "caf\xE9"});
  auto plain = cold.MarshalJSON();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(),
            R"(text "caf\xe9" is not valid UTF-8 and cannot be recorded exactly)");
}

TEST(LedgerFormat, UnmarshalJSONLeavesTheStateUnchangedOnFailure) {
  State s = Decode(Fixture("store.v16.json"));
  const State before = s;
  EXPECT_TRUE(s.UnmarshalJSON(R"({"version":16,"burials":[{"id":7,"operationRef":0}]})"));
  EXPECT_TRUE(s == before);
  EXPECT_FALSE(s.UnmarshalJSON(R"({"version":18,"nextId":4})"));
  EXPECT_EQ(s.NextID, 4);
  EXPECT_TRUE(s.Items.IsNull());
}

}  // namespace
}  // namespace yeld::ledger
