/*
 * Pins down how the ledger resolves what a user or a stored record refers to, and when it next has
 * work to do. Most tests fill a State by hand, ask it one question and compare the answer with a
 * position in its lists, a time or an exact message. Lookups by reference have three outcomes: a
 * position, -1 for a miss, and an error for a reference that is malformed or ambiguous. Tests of
 * Windows path matching pass their rules to findBurial and findPath, while the State methods use
 * the rules of the running platform. The index tests compare keys with hashes of spelled-out text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ledger/internal.h"
#include "core/ledger/records_schema.h"
#include "core/ledger/state.h"
#include "pathutil/fake_windows.h"
#include "pathutil/pathutil.h"
#include "unicode/fold.h"

namespace yeld::ledger {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The due tests count from this moment, so kTen + minutes(15) reads as 10:15 and kTen - hours(2)
// as 08:00.
const Time kTen = Location::UTC().Date(2024, 5, 1, 10);

// An absolute path of the running platform: P("data/A") is /data/A on Linux, C:\data\A on
// Windows; a trailing "/" stays a trailing separator.
std::string P(std::string rel) {
  // Separators are swapped before the root is put in front, so callers write forward slashes and
  // leave out the leading one.
  std::replace(rel.begin(), rel.end(), '/', pathutil::Separator());
  return (pathutil::Separator() == '/' ? "/" : "C:\\") + rel;
}

// The result has two layers: an error for a malformed ID, and otherwise an optional that is empty
// when the text is no ID and may be taken as a path. So "12a" succeeds with nullopt, while
// 9223372036854775808, one past the largest int64_t, is an error and not a filename.
TEST(LedgerReference, BurialReferenceIDSyntax) {
  struct Case {
    std::string in;
    std::optional<int64_t> id;
  } ids[] = {
      {"12", 12},
      {"#12", 12},
      {"+12", 12},
      {"#+12", 12},
      {"#0012", 12},
      {"-3", -3},
      {"#-3", -3},
      {"9223372036854775807", 9223372036854775807},
      {"##12", std::nullopt},
      {"12a", std::nullopt},
      {"12.5", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"./12", std::nullopt},
      {"+-3", std::nullopt},
  };
  for (const auto& c : ids) {
    auto got = BurialReferenceID(c.in);
    // The outer result has to be checked first, as an empty optional inside it is an expected
    // answer here and not a failure.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.id) << c.in;
  }
  // The messages are compared whole. The refused text appears twice in them: quoted with its tab
  // escaped as \t, then raw after ./ so that it names the real file.
  struct Bad {
    std::string in, want;
  } bad[] = {
      {" 12", R"(" 12" is not a valid burial ID; for a filename use ./ 12 or an absolute path)"},
      {"#12\t",
       "\"#12\\t\" is not a valid burial ID; for a filename use ./#12\t or an absolute path"},
      {"9223372036854775808",
       R"("9223372036854775808" is not a valid burial ID; for a filename use ./9223372036854775808 or an absolute path)"},
      {"12345678901234567890",
       R"("12345678901234567890" is not a valid burial ID; for a filename use ./12345678901234567890 or an absolute path)"},
  };
  for (const auto& c : bad) {
    auto got = BurialReferenceID(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Fields not set here keep their defaults; a test that needs a purge time or intent sets it on the
// returned burial.
Burial Grave(int64_t id, std::string path, Time at, bool dir = false) {
  Burial b;
  b.ID = id;
  b.Path = std::move(path);
  b.BuriedAt = at;
  b.IsDir = dir;
  return b;
}

// The expected numbers are positions in s.Burials and not burial IDs: "4" gives 1 because the
// grave with ID 4 is second in the list.
TEST(LedgerReference, FindBurialByIDOrNewestGraveOfAPath) {
  State s;
  s.Burials = {Grave(3, P("data/x"), kTen), Grave(4, P("data/x"), kTen + hours(1)),
               Grave(5, P("data/same"), kTen), Grave(6, P("data/same"), kTen)};
  struct Case {
    std::string ref;
    int want;
  } cases[] = {
      {"4", 1},
      {"#6", 3},
      {"99", -1},
      {"-3", -1},
      {P("data/x"), 1},     // the 11:00 grave
      {P("data/same"), 2},  // equal times: the earlier in the list
      {P("data/./y/../x"), 1},
      {P("data/none"), -1},
  };
  for (const auto& c : cases) {
    auto got = s.FindBurial(c.ref);
    // An unknown ID or path still comes back as a value, -1, so a missing burial must not turn
    // into an error.
    ASSERT_TRUE(got) << c.ref << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.ref;
  }
  // Unlike "99", this text is refused by the ID syntax, and that refusal has to reach the caller
  // instead of becoming a lookup of a path.
  auto bad = s.FindBurial(" 4");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().find("is not a valid burial ID") != std::string::npos);
}

// The Windows rules with Windows-like system calls, so that letter-case matching is tested on
// every target.
PathRules WindowsRules(const pathutil::testing::FakeWindows& windows) {
  // Two of the lambdas keep a reference to the fake, so it must outlive the returned rules; the
  // tests declare it first for that reason.
  return PathRules{
      [&windows](std::string_view p) { return pathutil::win::Abs(p, windows.Ops()); },
      [](std::string_view p) { return pathutil::win::RequiresDirectory(p); },
      [&windows](const std::vector<std::string>& paths, std::string_view p) {
        return pathcheck::win::MatchingPaths(paths, p, windows.Ops());
      },
  };
}

TEST(LedgerReference, FindBurialRefusesReferencesThatMatchOnlyInLetterCase) {
  pathutil::testing::FakeWindows windows;
  const PathRules rules = WindowsRules(windows);
  State s;
  s.Burials = {Grave(1, "C:\\Data\\A", kTen), Grave(2, "C:\\Data\\a", kTen)};
  // An exact spelling settles the matter even though the other grave differs from it only in
  // letter case.
  auto exact = findBurial(s, "C:\\Data\\A", rules);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, 0);
  // The lower-case folder names make this an exact match for neither grave, so the two loose
  // matches tie. Their equal spelling apart from case does not make them graves of one path, and
  // no newest one is picked.
  auto ambiguous = findBurial(s, "c:\\data\\A", rules);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Message(), "c:\\data\\A matches multiple burials; use an ID");
  // A single loose match is taken, and folders-only holds for Windows separators too.
  s.Burials[1].Path = "C:\\Data\\b";
  s.Burials[1].IsDir = true;
  EXPECT_EQ(*findBurial(s, "c:\\data\\A", rules), 0);
  // Three differences are bridged at once: letter case, forward slashes and the trailing
  // separator, which is accepted because this grave was just made a folder.
  EXPECT_EQ(*findBurial(s, "c:/data/B/", rules), 1);
  // The path matches the first grave loosely, but that one is not a folder, so the trailing
  // separator turns the match into a miss.
  EXPECT_EQ(*findBurial(s, "c:\\data\\A\\", rules), -1);
  // A reference the Windows rules refuse is an error, not a miss.
  auto refused = findBurial(s, "C:\\Data\\A:stream", rules);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().find("names a stream") != std::string::npos)
      << refused.error().Message();
}

TEST(LedgerReference, FindPathNeedsOneMatchInAnyLetterCase) {
  pathutil::testing::FakeWindows windows;
  const PathRules rules = WindowsRules(windows);
  State s;
  s.Items.push_back(Item{.ID = 3, .Path = "C:\\Data\\A"});
  s.Items.push_back(Item{.ID = 8, .Path = "C:\\Data\\a"});
  EXPECT_EQ(*findPath(s, "C:\\Data\\a", rules), 1);
  EXPECT_EQ(*findPath(s, "C:\\Data\\other", rules), -1);
  // The message names the records by ID, #3 and #8, not by their positions 0 and 1, since an ID is
  // what the user is told to use instead.
  auto both = findPath(s, "C:\\DATA\\A", rules);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "C:\\DATA\\A matches multiple records: #3, #8; use an ID");
  // Two items of one path are ambiguous even when both match exactly.
  s.Items[1].Path = "C:\\Data\\A";
  // This differs from burials, where several graves of one path are normal and the newest is
  // taken; for items no such choice is made.
  auto twice = findPath(s, "C:\\Data\\A", rules);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "C:\\Data\\A matches multiple records: #3, #8; use an ID");
}

TEST(LedgerReference, RuntimeRulesOfThePlatform) {
  State s;
  s.Items.push_back(Item{.ID = 3, .Path = P("Data/A")});
  s.Burials = {Grave(4, P("Data/A"), kTen)};
  EXPECT_EQ(*s.FindPath(P("Data/./A")), 0);
  EXPECT_EQ(*s.FindBurial(P("Data/A")), 0);
  // Linux names are case-sensitive: another letter case is another path.
  const int other_case = pathutil::Separator() == '/' ? -1 : 0;
  EXPECT_EQ(*s.FindPath(P("data/a")), other_case);
  EXPECT_EQ(*s.FindBurial(P("data/a")), other_case);
}

// The newer grave is a file and the older one a folder. Without the separator the newest wins,
// position 0; with it the file is passed over before times are compared, giving position 1.
TEST(LedgerReference, ATrailingSeparatorMatchesOnlyFolders) {
  State s;
  s.Burials = {Grave(1, P("data/out"), kTen + hours(1)), Grave(2, P("data/out"), kTen, true)};
  s.Items.push_back(Item{.ID = 7, .Path = P("data/out")});
  EXPECT_EQ(*s.FindBurial(P("data/out")), 0);
  EXPECT_EQ(*s.FindBurial(P("data/out/")), 1);
  EXPECT_EQ(*s.FindPath(P("data/out")), 0);
  EXPECT_EQ(*s.FindPath(P("data/out/")), -1);
  s.Items[0].IsDir = true;
  EXPECT_EQ(*s.FindPath(P("data/out/")), 0);
}

// The index keys an identity by the JSON text of its normalised form; the keys are stored, so the
// text must stay as the record's writer gives it.
TEST(LedgerIndex, IdentityKeysHashTheNormalisedRecordText) {
  // The samples cover text that JSON has to escape, the largest 64-bit number, a Windows path
  // prefix and a byte that is not valid UTF-8.
  const fs::Identity cases[] = {
      {"/", 42, "0000000000000000000000000000002a"},
      {"/mnt/a \"b\" <c>\\", 18446744073709551615u, "ff"},
      {"\\\\?\\c:\\", 7, "x"},
      {"/bad\xFF/", 0, ""},
  };
  for (const fs::Identity& id : cases) {
    auto text = jsonio::Marshal(id.Normalized());
    ASSERT_TRUE(text);
    EXPECT_EQ(graveyardIdentityKey(id), graveyardKey("identity:" + *text)) << *text;
  }
  // IDs are hashed as plain decimal text with their sign, under a prefix that differs from those
  // of identities and paths.
  EXPECT_EQ(graveyardIDKey(-12), graveyardKey("id:-12"));
  EXPECT_EQ(graveyardIDKey(9223372036854775807), graveyardKey("id:9223372036854775807"));
}

TEST(LedgerIndex, PathKeysFoldLetterCaseToTheSmallestSpelling) {
  // Folded to the upper-case letters here; bytes that are not UTF-8 stay.
  EXPECT_EQ(graveyardPathKey("/tmp/ak/x"), graveyardKey("path:" + pathutil::Clean("/TMP/AK/X")));
  // The letters outside ASCII are é and É in UTF-8, which must fold together, while the stray last
  // byte must not upset the folding of the rest.
  EXPECT_EQ(graveyardPathKey("/\xC3\xA9t\xC3\xA9/\xFF"), graveyardPathKey("/\xC3\x89T\xC3\x89/\xFF"));
  EXPECT_NE(graveyardPathKey("/tmp/ak"), graveyardPathKey("/tmp/al"));
  // The Kelvin sign and the long s fold as k and s do, to the same ASCII capitals, whether or
  // not the rest of the path is ASCII (where the system's case folding knows them: Wine's
  // stand-in for ICU does not).
  const uint64_t capitals = graveyardKey("path:" + pathutil::Clean("/W/KELVIN/S.TXT"));
  EXPECT_EQ(graveyardPathKey("/w/kelvin/s.txt"), capitals);
  if (unicode::FoldRune(U'\u212A') == U'k' && unicode::FoldRune(U'\u017F') == U's') {
    EXPECT_EQ(graveyardPathKey("/w/\u212Aelvin/\u017F.txt"), capitals);
  }
}

TEST(LedgerReference, FindIdentityComparesNormalisedIdentities) {
  State s;
  s.Items.push_back(Item{.ID = 1, .Path = "a"});
  s.Items.push_back(Item{.ID = 2, .Path = "b", .Identity = fs::Identity{"c:\\", 5, "0a"}});
  s.Items.push_back(Item{.ID = 3, .Path = "c", .Identity = fs::Identity{"C:\\", 5, "0a"}});
  // The second and third items hold the same identity once normalised, and so does the one asked
  // for with its longer prefix; the first in the list is returned. The item without an identity is
  // passed over.
  EXPECT_EQ(s.FindIdentity(fs::Identity{"\\\\?\\C:\\", 5, "0a"}), 1);
  EXPECT_EQ(s.FindIdentity(fs::Identity{"C:\\", 6, "0a"}), -1);
  EXPECT_EQ(s.FindIdentity(fs::Identity{"C:\\", 5, "0A"}), -1) << "file IDs are never changed";
  EXPECT_EQ(s.Index(3), 2);
  EXPECT_EQ(s.Index(4), -1);
  s.Burials = {Grave(9, "x", kTen)};
  EXPECT_EQ(s.BurialIndex(9), 0);
  EXPECT_EQ(s.BurialIndex(3), -1);
}

TEST(LedgerDue, NextDueOfEmptyLedgerIsNone) { EXPECT_EQ(State{}.NextDue(), std::nullopt); }

TEST(LedgerDue, EarliestOfItemsBurialsAndIntents) {
  State s;
  s.Items.push_back(Item{.ID = 1, .ExpiresAt = kTen, .NextAttempt = kTen + minutes(30)});
  Burial b = Grave(2, "x", kTen);
  b.PurgeAt = kTen + minutes(15);
  s.Burials = {b};
  // The item is due at the later of its expiry and next attempt, 10:30, so the burial's 10:15
  // comes first.
  EXPECT_EQ(s.NextDue(), kTen + minutes(15));

  // A purge under way is due at its next attempt, else when it was verified.
  s.Burials[0].PurgeIntent = PurgeIntent{.VerifiedAt = kTen + minutes(5)};
  EXPECT_EQ(s.NextDue(), kTen + minutes(5));
  s.Burials[0].NextPurgeAttempt = kTen + minutes(40);
  // With the purge under way the burial moves to 10:40, which leaves the item's 10:30 as the
  // earliest.
  EXPECT_EQ(s.NextDue(), kTen + minutes(30));
  s.Burials[0].PurgeIntent.reset();
  // Had the purge time alone counted, the answer would fall back to 10:15.
  EXPECT_EQ(s.NextDue(), kTen + minutes(30)) << "later of purge time and next attempt";

  s.ContainerIntents.push_back(ContainerIntent{.At = kTen - hours(2)});
  EXPECT_EQ(s.NextDue(), kTen - hours(2));
  s.ExternalIntents.push_back(ExternalIntent{.At = kTen - hours(3)});
  EXPECT_EQ(s.NextDue(), kTen - hours(3));

  State parked;
  parked.Items.push_back(Item{.ID = 1, .ExpiresAt = kTen, .NextAttempt = NeverRetry});
  // The later-of-two rule makes NeverRetry win over the expiry, and it is returned as a time,
  // distinct from the nullopt of an empty ledger.
  EXPECT_EQ(parked.NextDue(), NeverRetry);
}

TEST(LedgerDue, ItemsAwaitingADecisionAreLeftOut) {
  const fs::Identity id{"C:\\", 1, "0a"};
  State s;
  s.Items.push_back(Item{.ID = 4,
                         .Rev = 2,
                         .Path = "w",
                         .Identity = id,
                         .ExpiresAt = kTen,
                         .Source = "watch",
                         .WatchID = 9});
  s.Items.push_back(Item{.ID = 5,
                         .Rev = 1,
                         .Path = "q",
                         .Identity = fs::Identity{"C:\\", 1, "0b"},
                         .ExpiresAt = kTen + hours(1)});
  s.Items.push_back(Item{.ID = 6, .Path = "later", .ExpiresAt = kTen + hours(5)});

  Proposal burial{.ID = 20,
                  .Kind = "watch-burial",
                  .WatchID = 9,
                  .WatchBurial = WatchBurialReview{.ItemID = 4, .ItemRev = 2, .Identity = id}};
  s.Proposals.push_back(burial);
  // Item 4, due at 10:00, waits on the proposal made for its revision 2, so item 5 at 11:00 is
  // next.
  EXPECT_EQ(s.NextDue(), kTen + hours(1));
  s.Proposals[0].WatchBurial->ItemRev = 1;  // made for an older revision: the item counts
  EXPECT_EQ(s.NextDue(), kTen);
  s.Proposals[0].WatchBurial->ItemRev = 2;

  const int64_t gib = int64_t{1} << 30;
  Proposal quota{.ID = 21,
                 .Kind = "graveyard-quota",
                 .QuotaReview = QuotaBurialReview{.ItemID = 5,
                                                  .ItemRev = 1,
                                                  .Identity = fs::Identity{"c:\\", 1, "0b"},
                                                  .ItemBytes = 2 * gib}};
  s.Proposals.push_back(quota);
  // Item 4 is still held back, and the 2 GiB of item 5 exceed the 1 GiB passed in, so only item 6
  // at 15:00 remains.
  EXPECT_EQ(s.NextDueFor(gib), kTen + hours(5));
  // At 3 GiB the 2 GiB fit and the review no longer holds item 5 back. A value of 0 below has the
  // same effect, so it does not act as a limit of zero bytes.
  EXPECT_EQ(s.NextDueFor(3 * gib), kTen + hours(1));
  EXPECT_EQ(s.NextDueFor(0), kTen + hours(1));
  s.Proposals[1].QuotaReview->ItemID = 0;  // an object not tracked yet, matched by identity
  EXPECT_EQ(s.NextDueFor(gib), kTen + hours(5));
  s.Proposals[1].QuotaReview->ItemID = 5;
  s.Proposals[1].QuotaReview->ItemRev = 7;
  // The ID matches again but revision 7 is not the item's 1, so the stale review is ignored and
  // 11:00 returns.
  EXPECT_EQ(s.NextDueFor(gib), kTen + hours(1));
}

// One rejected path answers for itself, for what lies below it and for the folders above it, but
// not for a sibling. Keys such as docker:abc have no tree and must match whole.
TEST(LedgerLeftovers, RejectedKeysCoverTheirTreeAndTheirParents) {
  State s;
  s.LeftoverRejections.push_back(LeftoverRejection{
      .Project = P("proj"), .Session = "s1", .Paths = {P("proj/out"), "docker:abc"}});
  struct Case {
    std::string key;
    bool want;
  } cases[] = {
      {P("proj/out"), true},    {P("proj/out/a.txt"), true}, {P("proj"), true},
      {P("proj/other"), false}, {"docker:abc", true},        {"docker:abd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.LeftoverRejected(P("proj"), "s1", c.key), c.want) << c.key;
    // This form takes no session: a rejection made in any session of the project counts, whereas
    // the form above also needs the session to match.
    EXPECT_EQ(s.LeftoverPathRejected(P("proj"), c.key), c.want) << c.key;
  }
  EXPECT_FALSE(s.LeftoverRejected(P("proj"), "s2", P("proj/out")));
  EXPECT_FALSE(s.LeftoverRejected(P("proj"), "", P("proj/out")));
  EXPECT_FALSE(s.LeftoverPathRejected(P("elsewhere"), P("proj/out")));
  if (pathutil::Separator() == '\\') {
    // Windows paths compare in any letter case.
    EXPECT_TRUE(s.LeftoverRejected("c:\\PROJ", "s1", "C:\\Proj\\OUT\\A.TXT"));
  }
}

}  // namespace
}  // namespace yeld::ledger
