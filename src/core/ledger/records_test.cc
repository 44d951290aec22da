/*
 * Checks the rules of the ledger records on values built in memory, with times counted from one
 * fixed instant. Small builders return a valid container, volume, policy or state; a test then
 * changes one thing and looks for the answer that should flip. The JSON tests compare the exact
 * text, so they also pin key names and their order. An Error is false on success, so EXPECT_FALSE
 * or ASSERT_FALSE around a call that returns one means that the call worked.
 */
#include <gtest/gtest.h>

#include "core/ledger/external.h"
#include "core/ledger/projectkey.h"
#include "core/ledger/records_schema.h"
#include "core/ledger/state.h"

namespace yeld::ledger {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A fixed UTC instant keeps the tests independent of the clock and the local zone; as JSON it
// reads 2024-05-01T12:00:00Z.
const Time kNoon = Location::UTC().Date(2024, 5, 1, 12);

TEST(LedgerItem, DueAndStuck) {
  Item item;
  item.ExpiresAt = kNoon;
  // Expiry is inclusive: an item is due at the very instant of ExpiresAt and not one nanosecond
  // before. NextAttempt is still the zero Time here and holds nothing back.
  EXPECT_TRUE(item.Due(kNoon));
  EXPECT_FALSE(item.Due(kNoon - nanoseconds(1)));
  item.NextAttempt = kNoon + seconds(1);
  EXPECT_FALSE(item.Due(kNoon)) << "a later attempt holds an expired item back";
  // The next attempt is inclusive too: at noon plus one second both times have been reached.
  EXPECT_TRUE(item.Due(kNoon + seconds(1)));

  EXPECT_FALSE(item.Stuck());
  item.NextAttempt = NeverRetry;
  EXPECT_TRUE(item.Stuck());
  // Only the NeverRetry mark makes an item stuck; a time one second short of it is an ordinary, if
  // distant, next attempt.
  item.NextAttempt = NeverRetry - seconds(1);
  EXPECT_FALSE(item.Stuck());
}

// The source decides first and the project second: watch counts as automatic without a project,
// rule only with one, and cli or an empty source not even with one.
TEST(LedgerItem, AutomaticRegistrations) {
  struct Case {
    std::string source, project;
    bool want;
  } cases[] = {
      {"watch", "", true},        {"rule", "", false},         {"rule", "C:\\p", true},
      {"session", "C:\\p", true}, {"proposal", "C:\\p", true}, {"cli", "C:\\p", false},
      {"", "C:\\p", false},
  };
  for (const auto& c : cases) {
    Item item;
    item.Source = c.source;
    item.Project = c.project;
    EXPECT_EQ(item.Automatic(), c.want) << c.source << " " << c.project;
  }
  Item external;
  external.Kind = "podman-container";
  EXPECT_TRUE(external.IsExternal());
  EXPECT_FALSE(external.IsFile());
}

// Calls windowsProjectKey directly, since ProjectKey keeps the letter case on Linux. In the third
// row the dot is dropped, x is cancelled by the two dots and the trailing separators go, which
// leaves c:\work\proj. A share keeps its two leading backslashes, and lower-casing reaches beyond
// ASCII, from Ä to ä.
TEST(LedgerProjectKey, WindowsFormIsCleanedAndLowerCased) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Work\\Proj\\", "c:\\work\\proj"},
      {"c:/work/proj", "c:\\work\\proj"},
      {"C:\\Work\\.\\x\\..\\Proj\\\\", "c:\\work\\proj"},
      {"\\\\Server\\Share\\Dir", "\\\\server\\share\\dir"},
      {"D:\\ÄRGER", "d:\\ärger"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsProjectKey(c.in), c.want) << c.in;
}

TEST(LedgerProposal, SizeSumsTheCandidates) {
  Proposal p;
  EXPECT_EQ(p.Size(), 0);
  p.Candidates = {Candidate{.Size = 5}, Candidate{.Size = 7}};
  EXPECT_EQ(p.Size(), 12);
}

TEST(LedgerRecords, BuriedChildWithoutIdentityWritesNull) {
  auto bytes = jsonio::Marshal(BuriedChild{.WatchID = 0, .ID = 3});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"id":3,"identity":null})");
  // The target starts with an old ID and an old identity, so the comparison holds only if null
  // clears the identity; a reader that skipped null would leave the old one in place.
  BuriedChild back{.ID = 1, .Identity = fs::Identity{"C:\\", 1, "x"}};
  ASSERT_FALSE(jsonio::Unmarshal(*bytes, back));
  EXPECT_EQ(back, (BuriedChild{.ID = 3}));
}

// The smallest valid container identity: 64 lower-case hexadecimal digits and a creation time,
// with no target.
docker::Identity ValidContainer() {
  docker::Identity id;
  id.ID = std::string(64, 'a');
  id.Created = kNoon;
  return id;
}

// Each row breaks one rule of a valid identity. A target may be absent, but once given it needs
// both endpoint and daemon ID, hence the two half-filled rows and the complete target after the
// loop.
TEST(LedgerContainer, IdentityValidity) {
  EXPECT_TRUE(ValidContainer().Valid());
  struct Case {
    const char* what;
    void (*change)(docker::Identity&);
  } cases[] = {
      {"upper-case digits", [](docker::Identity& id) { id.ID[3] = 'A'; }},
      {"63 digits", [](docker::Identity& id) { id.ID.pop_back(); }},
      {"not hexadecimal", [](docker::Identity& id) { id.ID[0] = 'g'; }},
      {"no creation time", [](docker::Identity& id) { id.Created = Time{}; }},
      {"target without daemon",
       [](docker::Identity& id) { id.Target = docker::Target{.Endpoint = "e"}; }},
      {"target without endpoint",
       [](docker::Identity& id) { id.Target = docker::Target{.DaemonID = "d"}; }},
  };
  for (const auto& c : cases) {
    docker::Identity id = ValidContainer();
    c.change(id);
    EXPECT_FALSE(id.Valid()) << c.what;
  }
  docker::Identity targeted = ValidContainer();
  targeted.Target = docker::Target{.Endpoint = "e", .DaemonID = "d"};
  EXPECT_TRUE(targeted.Valid());
}

// Passes each of the checks in Volume::Check, so a row that changes one field fails for that field
// alone.
docker::Volume ValidVolume() {
  docker::Volume v;
  v.Name = "data-1";
  v.Driver = "local";
  v.Scope = "local";
  v.CreatedAt = kNoon;
  v.Target = docker::Target{.Endpoint = "e", .DaemonID = "d", .OSType = "linux"};
  return v;
}

// Check has three answers: a bad identity, an unsupported driver, scope or daemon system, and
// unsupported options. Unlike a container, a volume without a daemon ID is already invalid. The
// messages are compared in full, so rewording one means changing it here as well.
TEST(LedgerContainer, VolumeCheck) {
  EXPECT_FALSE(ValidVolume().Check());
  const std::string invalid = "invalid Docker volume identity";
  const std::string local = "requires a Linux daemon and a local-scope, local-driver Docker volume";
  struct Case {
    const char* what;
    void (*change)(docker::Volume&);
    std::string want;
  } cases[] = {
      {"one character", [](docker::Volume& v) { v.Name = "a"; }, invalid},
      {"leading dash", [](docker::Volume& v) { v.Name = "-ab"; }, invalid},
      {"slash", [](docker::Volume& v) { v.Name = "a/b"; }, invalid},
      {"no creation time", [](docker::Volume& v) { v.CreatedAt = Time{}; }, invalid},
      {"no daemon", [](docker::Volume& v) { v.Target.DaemonID.clear(); }, invalid},
      {"windows daemon", [](docker::Volume& v) { v.Target.OSType = "windows"; }, local},
      {"global scope", [](docker::Volume& v) { v.Scope = "global"; }, local},
      {"driver", [](docker::Volume& v) { v.Driver = "nfs"; }, local},
      {"options",
       [](docker::Volume& v) {
         // The keys are given as type, device and expected as device, type: the message lists them
         // sorted, and without their values.
         v.Options = {{"type", "tmpfs"}, {"device", "x"}};
       },
       "unsupported local volume option keys: device, type"},
      // The identity is checked before the driver.
      {"both",
       [](docker::Volume& v) {
         v.Name = "?";
         v.Driver = "nfs";
       },
       invalid},
  };
  for (const auto& c : cases) {
    docker::Volume v = ValidVolume();
    c.change(v);
    Error err = v.Check();
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.want) << c.what;
  }
}

// Mountpoint, HolderID and EventStarted are filled in, yet the text has no key for them. A value
// that must survive a reload therefore cannot rely on these members of the volume.
TEST(LedgerContainer, VolumeKeepsMemoryOnlyFieldsOutOfItsJSON) {
  docker::Volume v = ValidVolume();
  v.Mountpoint = "/var/lib/docker/volumes/data-1";
  v.HolderID = "holder";
  v.EventStarted = kNoon;
  auto bytes = jsonio::Marshal(v);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      R"({"name":"data-1","driver":"local","scope":"local","createdAt":"2024-05-01T12:00:00Z",)"
      R"("target":{"endpoint":"e","daemonId":"d","osType":"linux"}})");
}

// Each path is made from the ID, such as p4 for item 4, so a test can tell from the path which
// item a result carries.
State WithItems(std::initializer_list<int64_t> ids) {
  State s;
  for (int64_t id : ids) s.Items.push_back(Item{.ID = id, .Path = std::string("p") + std::to_string(id)});
  return s;
}

TEST(LedgerReceipts, AddKeepsTheNewestThousandOfCurrentItems) {
  State s = WithItems({1, 2});
  // Fills the list with a thousand receipts of item 1, from noon to noon plus 999 seconds, oldest
  // first.
  for (int i = 0; i < 1000; ++i) {
    s.AutoReceipts.push_back(AutoReceipt{.ID = 1, .Class = "auto", .At = kNoon + seconds(i)});
  }
  s.AutoReceipts.insert(s.AutoReceipts.begin(), AutoReceipt{.ID = 99, .Class = "gone"});
  // This makes 1002 receipts. Dropping the one for item 99 leaves 1001, and the limit of a
  // thousand then removes the one at noon, so the list starts at noon plus one second and ends
  // with the new receipt.
  s.AddAutoReceipts({AutoReceipt{.ID = 2, .Class = "created", .At = kNoon + seconds(5000)}});
  ASSERT_EQ(s.AutoReceipts.size(), 1000u);
  // The receipt of a vanished item went first; then only the oldest of the full thousand.
  EXPECT_EQ(s.AutoReceipts.front().At, kNoon + seconds(1));
  EXPECT_EQ(s.AutoReceipts.back().ID, 2);

  State small = WithItems({1});
  // The filter covers the receipts being added as well: the one for item 3 never gets in, because
  // the state has no such item.
  small.AddAutoReceipts({AutoReceipt{.ID = 1}, AutoReceipt{.ID = 3}});
  ASSERT_EQ(small.AutoReceipts.size(), 1u);
  EXPECT_EQ(small.AutoReceipts[0].ID, 1);

  // Receipts of vanished items between, before and after those of current ones, in any order.
  State spread = WithItems({6, 2, 4});
  spread.AddAutoReceipts({AutoReceipt{.ID = 7}, AutoReceipt{.ID = 4}, AutoReceipt{.ID = 1},
                          AutoReceipt{.ID = 3}, AutoReceipt{.ID = 2}, AutoReceipt{.ID = 5},
                          AutoReceipt{.ID = 4}});
  std::vector<int64_t> kept;
  for (const AutoReceipt& r : spread.AutoReceipts) kept.push_back(r.ID);
  // Receipts keep their order of arrival and are not merged, so item 4 is there twice. Item 6 has
  // no receipt and adds nothing.
  EXPECT_EQ(kept, (std::vector<int64_t>{4, 2, 4}));
}

TEST(LedgerReceipts, HandledViewIsNewestFirstWithCurrentItems) {
  State s = WithItems({1, 2});
  s.AutoReceipts = {AutoReceipt{.ID = 1, .Class = "auto", .At = kNoon},
                    AutoReceipt{.ID = 7, .Class = "auto", .At = kNoon + seconds(1)},
                    AutoReceipt{.ID = 2, .Class = "created", .At = kNoon + seconds(2)}};
  // The receipt for item 7 has no current item and is left out, which leaves two of three, the
  // later one first.
  auto handled = s.AutoHandled();
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].Item.ID, 2);
  EXPECT_EQ(handled[0].Class, "created");
  EXPECT_EQ(handled[1].Item.Path, "p1");
  EXPECT_EQ(s.AutoReceipt(2)->At, kNoon + seconds(2));
  EXPECT_FALSE(s.AutoReceipt(3));

  // Items out of the order of their IDs, receipts of one item twice and of items long gone.
  State spread = WithItems({6, 2, 4});
  spread.AutoReceipts = {AutoReceipt{.ID = 4, .Class = "a"}, AutoReceipt{.ID = 1, .Class = "b"},
                         AutoReceipt{.ID = 6, .Class = "c"}, AutoReceipt{.ID = 9, .Class = "d"},
                         AutoReceipt{.ID = 4, .Class = "e"}};
  std::vector<std::pair<std::string, std::string>> seen;
  for (const AutoHandled& h : spread.AutoHandled()) seen.emplace_back(h.Item.Path, h.Class);
  // These receipts carry no time, so the order comes from the list read from its end: e, then c,
  // then a. Those for items 9 and 1 are skipped on the way, and item 4 is listed once for each of
  // its receipts.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"p4", "e"}, {"p6", "c"}, {"p4", "a"}}));
  EXPECT_TRUE(WithItems({1}).AutoHandled().empty());
}

// A policy without filters, so the first rule text below is the bare form and each filter set
// later shows up as an addition.
WatchPolicy Policy() {
  WatchPolicy p;
  p.ID = 9;
  p.Rev = 3;
  p.Path = "C:\\Users\\u\\Downloads";
  p.Identity = fs::Identity{"C:\\", 7, "0a"};
  p.Lifespan = "7d";
  p.Age = "first-seen";
  return p;
}

TEST(LedgerWatchProposal, RuleTextsAndReview) {
  WatchPolicy p = Policy();
  // WatchProposal leaves CreatedAt unset and takes the ID it is given; ProposeWatch supplies the
  // time and the next ID. The project is the path as written, not a lower-cased key.
  Proposal plain = WatchProposal(16, p);
  EXPECT_EQ(plain.Kind, "watch-policy");
  EXPECT_EQ(plain.ID, 16);
  EXPECT_EQ(plain.WatchID, 9);
  EXPECT_EQ(plain.Project, p.Path);
  EXPECT_TRUE(plain.Session.empty());
  EXPECT_TRUE(IsZero(plain.CreatedAt));
  ASSERT_EQ(plain.Candidates.size(), 1u);
  EXPECT_EQ(plain.Candidates[0].Rule, "folder policy, age=first-seen");
  EXPECT_EQ(plain.Candidates[0].Rev, 3u);
  EXPECT_EQ(plain.Candidates[0].Lifespan, "7d");

  // The modified age adds a warning to the rule text, and the filters follow it. Sizes are written
  // in plain bytes.
  p.Age = "modified";
  p.IgnoreExts = {".part", ".tmp"};
  p.MaxSizeBytes = 1048576;
  EXPECT_EQ(watchFilterRuleSummary(p), "ignore-ext=.part,.tmp; max-size=1048576B");
  Proposal filtered = WatchProposal(17, p);
  EXPECT_EQ(filtered.Candidates[0].Rule,
            "folder policy, age=modified; modified dates may expire immediately; "
            "ignore-ext=.part,.tmp; max-size=1048576B");
  p.OnlyExts = {".iso"};
  p.MinSizeBytes = 10;
  // The parts have a fixed order, ignore, only, min, max, whatever order they were set in; a
  // filter that is not set leaves no part.
  EXPECT_EQ(watchFilterRuleSummary(p),
            "ignore-ext=.part,.tmp; only-ext=.iso; min-size=10B; max-size=1048576B");

  ASSERT_TRUE(filtered.WatchReview);
  WatchReview other = *filtered.WatchReview;
  EXPECT_TRUE(filtered.WatchReview->Equal(other));
  // Only the case of one letter changes. A Windows project key would treat both paths as one, but
  // the review does not.
  other.Path = "C:\\Users\\u\\downloads";
  EXPECT_FALSE(filtered.WatchReview->Equal(other)) << "paths compare exactly";
}

TEST(LedgerWatchProposal, ProposeWatchTakesTheNextID) {
  State s;
  s.NextID = 40;
  ASSERT_FALSE(ProposeWatch(s, kNoon, Policy()));
  ASSERT_EQ(s.Proposals.size(), 1u);
  EXPECT_EQ(s.Proposals[0].ID, 40);
  EXPECT_EQ(s.Proposals[0].CreatedAt, kNoon);
  EXPECT_EQ(s.NextID, 41);
  EXPECT_EQ(s.ProposalIndex(40), 0);
  EXPECT_EQ(s.ProposalIndex(41), -1);

  // One past kLastID is the state of a used-up sequence. The failed call must leave both the
  // proposals and NextID as they were.
  s.NextID = kLastID + 1;
  EXPECT_TRUE(ProposeWatch(s, kNoon, Policy()).SameAs(ErrIDsExhausted));
  EXPECT_EQ(s.Proposals.size(), 1u) << "no proposal without an ID";
  EXPECT_EQ(s.NextID, kLastID + 1);
}

// The sequence ends at its last ID instead of wrapping into negative IDs, which no ledger loads.
TEST(LedgerIDs, TakeIDGivesEachIDOnceAndStopsAtTheLast) {
  // A NextID of 0 or below starts the sequence at 1. kLastID itself is still given out and leaves
  // kLastID + 1 behind, which is the input of the last row, where nothing is left.
  struct Case {
    int64_t next;
    int64_t want;  // 0: none left
  } cases[] = {
      {0, 1}, {-7, 1}, {1, 1}, {41, 41}, {kLastID, kLastID}, {kLastID + 1, 0},
  };
  for (const Case& c : cases) {
    State s;
    s.NextID = c.next;
    auto id = s.TakeID();
    if (c.want == 0) {
      ASSERT_FALSE(id) << c.next;
      EXPECT_TRUE(id.error().SameAs(ErrIDsExhausted));
      EXPECT_EQ(id.error().Message(), "ledger IDs are used up");
      EXPECT_EQ(s.NextID, c.next) << "unchanged";
      continue;
    }
    ASSERT_TRUE(id) << c.next;
    EXPECT_EQ(*id, c.want);
    EXPECT_EQ(s.NextID, c.want + 1);
  }
}

}  // namespace
}  // namespace yeld::ledger
