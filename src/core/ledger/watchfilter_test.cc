/*
 * Pins the behaviour of folder-policy filters with tables of inputs and wanted results, then
 * checks how old policy approvals are returned to pending. Extension text is normalised first,
 * lists of it next, and whole filters and patches last, since each step rests on the one before.
 * The filter tests then compare two filters and ask why a path would be skipped. Refusals and skip
 * reasons are compared word for word, so a changed message fails here even when the decision stays
 * the same.
 */
#include "core/ledger/watchfilter.h"

#include <gtest/gtest.h>

namespace yeld::ledger {
namespace {

// The length limit counts the leading dot: a dot and 63 letters make 64 bytes and pass, while a
// dot and 64 letters make 65 and are refused.
TEST(LedgerWatchExt, NormalisesAndRefuses) {
  struct Good {
    std::string in, want;
  } good[] = {
      {"TMP", ".tmp"},
      {"  .Tmp\t", ".tmp"},
      {"tar.gz", ".tar.gz"},
      {".a=b", ".a=b"},
      {"." + std::string(63, 'x'), "." + std::string(63, 'x')},
  };
  for (const auto& c : good) {
    auto got = NormalizeWatchExt(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Two refusals are told apart: a wrong shape (dots or length) gives "invalid extension", a
  // forbidden character gives "invalid character". Both quote the text with escapes, so the byte
  // 0x01 shows as \x01 and a single backslash as two. The text "a\b" is quoted without the dot
  // that normalising would add.
  struct Bad {
    std::string in, want;
  } bad[] = {
      {"", "extension must not be empty"},
      {" \t", "extension must not be empty"},
      {".", R"(invalid extension ".")"},
      {"..tmp", R"(invalid extension "..tmp")"},
      {".tmp.", R"(invalid extension ".tmp.")"},
      {".a..b", R"(invalid extension ".a..b")"},
      {"." + std::string(64, 'x'), "invalid extension \"." + std::string(64, 'x') + "\""},
      {".t*p", R"(invalid character in extension ".t*p")"},
      {".a b", R"(invalid character in extension ".a b")"},
      {".tmp;", R"(invalid character in extension ".tmp;")"},
      {"a\\b", R"(invalid character in extension "a\\b")"},
      {".x\x01", R"(invalid character in extension ".x\x01")"},
  };
  for (const auto& c : bad) {
    auto got = NormalizeWatchExt(c.in);
    // ASSERT stops the test here, because reading the error of a result that succeeded would make
    // no sense.
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(LedgerWatchExt, ListsAreSortedWithoutDuplicates) {
  // "TMP" and ".tmp" become equal only after normalising, so duplicates have to be removed after
  // that step, not before.
  auto got = NormalizeWatchExts({"TMP", ".tmp", " log "});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{".log", ".tmp"}));
  EXPECT_TRUE(NormalizeWatchExts({})->empty());
  // The first bad entry in list order decides the message: "ok" passes, the empty text is refused,
  // and "bad*" is not reported.
  EXPECT_EQ(NormalizeWatchExts({"ok", "", "bad*"}).error().Message(),
            "extension must not be empty");
}

// When several things are wrong, one is reported: the bounds come before the lists, and ignore-ext
// before only-ext. The fourth case has both a bad list and 10 above 5, and gets the message about
// the bounds. List errors carry the name of their list as a prefix.
TEST(LedgerWatchFilters, NormaliseChecksBoundsThenLists) {
  struct Case {
    WatchFilters in;
    std::string want;
  } cases[] = {
      {{.MinSizeBytes = -1}, "min size must not be negative"},
      {{.MaxSizeBytes = -1}, "max size must not be negative"},
      {{.MinSizeBytes = 10, .MaxSizeBytes = 5}, "min size (10) must not exceed max size (5)"},
      {{.IgnoreExts = {"a*"}, .MinSizeBytes = 10, .MaxSizeBytes = 5},
       "min size (10) must not exceed max size (5)"},
      {{.IgnoreExts = {"a*"}, .OnlyExts = {""}},
       R"(ignore-ext: invalid character in extension "a*")"},
      {{.OnlyExts = {""}}, "only-ext: extension must not be empty"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeWatchFilters(c.in);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto ok = NormalizeWatchFilters({.IgnoreExts = {"TMP"}, .OnlyExts = {"iso"}, .MaxSizeBytes = 5});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->IgnoreExts, (std::vector<std::string>{".tmp"}));
  EXPECT_EQ(ok->OnlyExts, (std::vector<std::string>{".iso"}));
}

TEST(LedgerWatchFilters, PatchesValidateAndApply) {
  WatchFilterPatch lower{.MinSizeBytes = 10};
  // Validate returns an error that tests false when there is none, so EXPECT_FALSE means the patch
  // is accepted by itself.
  EXPECT_FALSE(lower.Validate()) << "the order of the bounds is checked on apply";
  // The patch's lower bound of 10 meets the current upper bound of 5 only once they are merged, so
  // Apply has to check the result again.
  auto applied = lower.Apply(WatchFilters{.MaxSizeBytes = 5});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(), "min size (10) must not exceed max size (5)");

  const WatchFilters current{.IgnoreExts = {".tmp"}, .OnlyExts = {".iso"}};
  // A list that is present but empty clears the current one; a list left out of the patch, as
  // OnlyExts is here, keeps it.
  auto cleared = WatchFilterPatch{.IgnoreExts = std::vector<std::string>{}}.Apply(current);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->IgnoreExts.empty());
  EXPECT_EQ(cleared->OnlyExts, current.OnlyExts);
  auto kept = WatchFilterPatch{.MaxSizeBytes = 100}.Apply(current);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->IgnoreExts, current.IgnoreExts);
  EXPECT_EQ(kept->MaxSizeBytes, 100);

  EXPECT_EQ(WatchFilterPatch{.MaxSizeBytes = -2}.Validate().Message(),
            "max size must not be negative");
  EXPECT_EQ(WatchFilterPatch{.OnlyExts = std::vector<std::string>{".a b"}}.Validate().Message(),
            R"(only-ext: invalid character in extension ".a b")");
}

// An empty only list means no restriction, so dropping the list loosens the filter and adding one
// tightens it. Ignore lists work the other way: losing ".b" would let such files be registered
// again.
TEST(LedgerWatchFilters, TighterOrEqual) {
  struct Case {
    const char* what;
    WatchFilters current, next;
    bool want;
  } cases[] = {
      {"same", {.IgnoreExts = {".tmp"}}, {.IgnoreExts = {".tmp"}}, true},
      {"upper bound dropped", {.MaxSizeBytes = 100}, {}, false},
      {"upper bound added", {}, {.MaxSizeBytes = 100}, true},
      {"upper bound raised", {.MaxSizeBytes = 100}, {.MaxSizeBytes = 101}, false},
      {"ignored extension dropped", {.IgnoreExts = {".a", ".b"}}, {.IgnoreExts = {".a"}}, false},
      {"ignored extension added", {.IgnoreExts = {".a"}}, {.IgnoreExts = {".a", ".b"}}, true},
      {"only list added", {}, {.OnlyExts = {".iso"}}, true},
      {"only list dropped", {.OnlyExts = {".iso"}}, {}, false},
      {"only list widened", {.OnlyExts = {".iso"}}, {.OnlyExts = {".img", ".iso"}}, false},
      {"only list narrowed", {.OnlyExts = {".img", ".iso"}}, {.OnlyExts = {".iso"}}, true},
      {"lower bound lowered", {.MinSizeBytes = 10}, {.MinSizeBytes = 9}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchFiltersTighterOrEqual(c.current, c.next), c.want) << c.what;
  }
}

// The pattern ".tmp" matches a name that is nothing but ".tmp", yet ".tar.gz" does not match the
// bare name ".tar.gz", because a multi-part pattern needs something before it.
TEST(LedgerWatchFilters, ExtensionMatching) {
  struct Case {
    std::string name, pattern;
    bool want;
  } cases[] = {
      {"a.tar.gz", ".gz", true}, {"a.tar.gz", ".tar.gz", true}, {"b.gz", ".tar.gz", false},
      {".tmp", ".tmp", true},    {".tar.gz", ".tar.gz", false}, {"a.tmp", "tmp", true},
      {"a.tmp", " .TMP ", true}, {"a.tmpx", ".tmp", false},     {"tmp", ".tmp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchAnyWatchExt(c.name, {c.pattern}).has_value(), c.want)
        << c.name << " " << c.pattern;
  }
  // The blank entry matches nothing and is passed over, and the result is the list entry that
  // matched, which the skip reason can then name.
  EXPECT_EQ(matchAnyWatchExt("a.tar.gz", {"", ".zip", ".gz"}), ".gz");
  EXPECT_FALSE(matchAnyWatchExt("a.tmp", {}));
  // Only the last element of a path counts.
  EXPECT_TRUE(WatchMatchesIgnoreExt("/dl/SETUP.TMP", {".tmp"}));
  EXPECT_FALSE(WatchMatchesIgnoreExt("/dl/x.tmp/leaf", {".tmp"}));
}

TEST(LedgerWatchFilters, SkipReasons) {
  WatchPolicy none;
  EXPECT_EQ(WatchFilterSkipReason("/dl/cache.tmp", 1, true, none), "");

  WatchPolicy ignore;
  ignore.IgnoreExts = {".tmp"};
  WatchPolicy only;
  only.OnlyExts = {".iso"};
  WatchPolicy sized;
  sized.MinSizeBytes = 10;
  sized.MaxSizeBytes = 100;
  // Folders are treated differently by each filter: ignore-ext tests a folder's name like a
  // file's, while an only list or a size filter skips folders outright. Both size bounds are
  // inclusive, so 10 and 100 pass and 9 and 101 do not.
  struct Case {
    const char* what;
    // Held by reference, so the policies above must outlive the table.
    const WatchPolicy& policy;
    std::string name;
    int64_t size;
    bool dir;
    std::string want;
  } cases[] = {
      {"ignored folder", ignore, "cache.TMP", 0, true,
       "extension .tmp is protected by folder policy ignore-ext"},
      {"ignored file", ignore, "a.tmp", 5, false,
       "extension .tmp is protected by folder policy ignore-ext"},
      {"other file", ignore, "a.txt", 5, false, ""},
      {"folder without filters of its kind", ignore, "cache", 0, true, ""},
      {"only list misses", only, "a.txt", 5, false,
       "extension does not match folder policy only-ext"},
      {"only list hits", only, "a.ISO", 5, false, ""},
      {"folder under only list", only, "d", 0, true,
       "directories are skipped when folder policy only-ext is active"},
      {"folder under size filter", sized, "d", 0, true,
       "directories are skipped when folder policy size filter is active"},
      {"unknown size", sized, "a", -1, false,
       "unknown file size cannot satisfy folder policy size filter"},
      {"below", sized, "a", 9, false, "size (9 bytes) is below folder policy min-size (10 bytes)"},
      {"above", sized, "a", 101, false,
       "size (101 bytes) exceeds folder policy max-size (100 bytes)"},
      {"at the lower bound", sized, "a", 10, false, ""},
      {"at the upper bound", sized, "a", 100, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchFilterSkipReason("/dl/" + c.name, c.size, c.dir, c.policy), c.want) << c.what;
  }
}

// The approval matches the policy's revision (3 and 3), so with this state only the version passed
// in can cause a demotion. Proposal 12 belongs to policy 9; proposal 13 is unrelated and has to
// survive.
State ApprovedPolicyLedger(int64_t version) {
  State s;
  s.Version = version;
  s.NextID = 30;
  WatchPolicy p;
  p.ID = 9;
  p.Rev = 3;
  p.ApprovedRev = 3;
  p.Consent = "approved";
  p.Path = "C:\\dl";
  p.Age = "first-seen";
  p.Lifespan = "7d";
  s.Watches = {p};
  s.Proposals = {Proposal{.ID = 12, .Kind = "watch-burial", .WatchID = 9},
                 Proposal{.ID = 13, .Kind = "leftovers", .WatchID = 0}};
  return s;
}

TEST(LedgerWatchConsent, LegacyApprovalsBecomePending) {
  const Time now = Location::UTC().Date(2024, 5, 1);
  State old = ApprovedPolicyLedger(11);
  auto events = migrateWatchConsent(old, now);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Event{.Time = now,
                              .Action = "watch-consent-pending",
                              .ID = 9,
                              .Path = "C:\\dl",
                              .Detail = "legacy policy requires explicit approval; existing "
                                        "child lifespans are paused"}));
  // The revision rises from 3 to 4 and the approved one falls to 0, so the earlier approval cannot
  // count for the new revision.
  const WatchPolicy& p = old.Watches[0];
  EXPECT_EQ(p.Consent, "pending");
  EXPECT_EQ(p.Rev, 4);
  EXPECT_EQ(p.ApprovedRev, 0);
  // The count stays at two because proposal 12 is dropped and a new one is appended after 13. The
  // new one takes ID 30 from NextID, which moves on to 31, and its review carries the raised
  // revision 4.
  ASSERT_EQ(old.Proposals.size(), 2u);
  EXPECT_EQ(old.Proposals[0].ID, 13);
  EXPECT_EQ(old.Proposals[1].Kind, "watch-policy");
  EXPECT_EQ(old.Proposals[1].ID, 30);
  EXPECT_EQ(old.Proposals[1].WatchReview->Rev, 4);
  EXPECT_EQ(old.Proposals[1].CreatedAt, now);
  EXPECT_EQ(old.NextID, 31);

  State current = ApprovedPolicyLedger(12);
  // A full copy, so that the comparison below catches a change to any compared part of the state,
  // not just to the policy.
  const State before = current;
  EXPECT_TRUE(migrateWatchConsent(current, now).empty());
  EXPECT_TRUE(current == before);

  // Version 18 is past the cutoff of 12, but an approval of revision 2 on a policy at revision 3
  // is demoted at any version.
  State unversioned = ApprovedPolicyLedger(18);
  unversioned.Watches[0].ApprovedRev = 2;
  EXPECT_EQ(migrateWatchConsent(unversioned, now).size(), 1u);
  // Version 5 is old enough to demote an approval, but a declined policy has none to withdraw and
  // yields no event.
  State declined = ApprovedPolicyLedger(5);
  declined.Watches[0].Consent = "declined";
  EXPECT_TRUE(migrateWatchConsent(declined, now).empty());
}

}  // namespace
}  // namespace yeld::ledger
