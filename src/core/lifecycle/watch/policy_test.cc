/*
 * Drives folder policies through their life on real directories: setting, approving, updating,
 * filtering, excluding and removing them. The calls under test work on the fixture's service, and
 * the checks compare three records that have to move together: the stored policy with its revision
 * and consent, the proposals waiting for it, and the audit events. A plain set leaves a pending
 * policy with a proposal, which is approved through that proposal or by a call that carries
 * explicit consent. Later edits either keep the approval or ask again, depending on what they
 * change. Steps within a test build on the state left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/guard/dialect.h"
#include "core/lifecycle/approval/approve.h"
#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

class PolicyTest : public WatchFixture {};

TEST_F(PolicyTest, NewFolderIsPendingWithOneProposalDescribingIt) {
  ledger::WatchPolicy p = setPolicy("30d");
  EXPECT_EQ(p.Rev, 1);
  EXPECT_EQ(p.Consent, "pending");
  // Revisions start at 1, so an approved revision of 0 matches none of them.
  EXPECT_EQ(p.ApprovedRev, 0);
  auto proposals = proposalsOf(p.ID);
  ASSERT_EQ(proposals.size(), 1u);
  // Policies and proposals draw their IDs from one counter, the policy first: policy #1 would
  // bring proposal #2.
  EXPECT_EQ(proposals[0].ID, p.ID + 1);
  EXPECT_EQ(proposals[0].Kind, "watch-policy");
  EXPECT_EQ(proposals[0].Project, watched);
  ASSERT_EQ(proposals[0].Candidates.size(), 1u);
  EXPECT_EQ(proposals[0].Candidates[0].Rule, "folder policy, age=first-seen");

  // Set again identically: nothing new.
  ledger::WatchPolicy again = setPolicy("30d");
  EXPECT_EQ(again.ID, p.ID);
  EXPECT_EQ(again.Rev, 1);
  EXPECT_EQ(proposalsOf(p.ID).size(), 1u);
}

// With age=modified, a file last changed 40 days ago is already past a 30d lifespan when the
// policy starts. The rule text carries that warning so that whoever approves the proposal sees it.
TEST_F(PolicyTest, ModifiedBasisWarnsInTheRule) {
  ledger::WatchPolicy p = setPolicy("30d", "modified");
  auto proposals = proposalsOf(p.ID);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].Candidates[0].Rule,
            "folder policy, age=modified; modified dates may expire immediately");
}

TEST_F(PolicyTest, RefusedSettingsAndFolders) {
  // The upper-case name checks that Git metadata is recognised whatever its case, and the folder
  // below it that the refusal reaches its contents too.
  dir("repo/.GIT/objects");
  dir(".github");
  file("plain.txt");
  std::error_code linked;
  // The overload with an error code doesn't throw where links can't be made; the code then decides
  // whether the link check further down runs.
  std::filesystem::create_directory_symlink(Native(watched), Native(workPath("link")), linked);
  struct Case {
    std::string path, lifespan, age, want;
  } cases[] = {
      {watched, "3651d", "first-seen", "is longer than 10 years"},
      {watched, "30d", "First-Seen", "age must be first-seen or modified"},
      {workPath("plain.txt"), "1d", "first-seen",
       "watch requires an ordinary directory: unsafe to recycle"},
      {workPath("repo/.GIT"), "1d", "first-seen", "Git metadata cannot have a folder policy"},
      {workPath("repo/.GIT/objects"), "1d", "first-seen",
       "Git metadata cannot have a folder policy"},
      {pathutil::VolumeRoot(work), "1d", "first-seen", std::string(guard::dialect::VolumeRootReason())},
  };
  for (const auto& c : cases) {
    auto [policy, err] = SetWatch(svc, c.path, c.lifespan, c.age);
    EXPECT_NE(Text(err).find(c.want), std::string::npos) << c.path << ": " << Text(err);
  }
  // Wine cannot make links; elsewhere a link to a folder is refused like a file.
  if (!linked) {
    auto [policy, err] = SetWatch(svc, workPath("link"), "1d", "first-seen");
    EXPECT_EQ(Text(err), "watch requires an ordinary directory: unsafe to recycle");
  }
  // A refusal must leave nothing stored. This has to be checked before the next call, which does
  // add a policy.
  EXPECT_TRUE(state().Watches.empty());
  // Covers two near misses at once: a name that merely begins with .git, and a lifespan exactly at
  // the limit.
  auto [accepted, err] = SetWatch(svc, workPath(".github"), "3650d", "first-seen");
  EXPECT_FALSE(err) << Text(err);
}

// 1d and 24h are the same length of time but different text. An approved policy takes the new text
// without a new revision, since what was consented to hasn't changed. A pending one gets a new
// proposal, because its text is what will be reviewed.
TEST_F(PolicyTest, EqualDurationKeepsAnApprovedPolicyButRenewsAPendingProposal) {
  ledger::WatchPolicy approved = approvePolicy("1d");
  ledger::WatchPolicy same = setPolicy("24h");
  EXPECT_EQ(same.Rev, approved.Rev);
  EXPECT_EQ(same.Consent, "approved");
  EXPECT_EQ(same.Lifespan, "24h");

  std::string other = dir("other");
  auto [pending, err] = SetWatch(svc, other, "1d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  auto [renewed, err2] = SetWatch(svc, other, "24h", "first-seen");
  ASSERT_FALSE(err2) << Text(err2);
  // The old proposal shows 1d and no longer passes its review: a new revision is proposed.
  EXPECT_EQ(renewed.Rev, pending.Rev + 1);
  auto proposals = proposalsOf(pending.ID);
  // The renewed proposal replaces the old one instead of joining it, so there is never a stale 1d
  // entry left to approve here.
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].Candidates[0].Lifespan, "24h");
}

TEST_F(PolicyTest, AgeChangeOfApprovedPolicyAsksAgainAndDropsItsProposals) {
  ledger::WatchPolicy approved = approvePolicy();
  // Writes a proposal of another kind for the same policy straight into the state, taking its ID
  // from the shared counter so that it can't clash. An empty Error returned from the callback
  // means success.
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    ledger::Proposal burial;
    burial.ID = st.NextID++;
    burial.Kind = "watch-burial";
    burial.WatchID = approved.ID;
    burial.WatchBurial = ledger::WatchBurialReview{};
    st.Proposals.push_back(burial);
    return Error();
  }));
  ledger::WatchPolicy changed = setPolicy("30d", "modified");
  EXPECT_EQ(changed.Consent, "pending");
  EXPECT_EQ(changed.Rev, approved.Rev + 1);
  auto proposals = proposalsOf(approved.ID);
  // One proposal is left and it is the policy's own: the burial was judged under settings that no
  // longer hold, so it went when the age basis changed.
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].Kind, "watch-policy");
}

TEST_F(PolicyTest, ReplacedFolderKeepsTheIDAndAsksAgain) {
  ledger::WatchPolicy approved = approvePolicy();
  // If the new directory gets the old file ID, the replacement can't be told from the original and
  // there is nothing to test.
  if (!remake(watched)) GTEST_SKIP() << kReusedID;
  ledger::WatchPolicy again = setPolicy();
  EXPECT_EQ(again.ID, approved.ID);
  EXPECT_EQ(again.Consent, "pending");
  // The policy record survives under its ID, but its stored identity now belongs to the new
  // directory. Consent was given for the old one, so it doesn't carry over.
  EXPECT_NE(again.Identity.FileID, approved.Identity.FileID);
}

TEST_F(PolicyTest, DeclinedPolicyStaysDeclinedWhenSetIdentically) {
  ledger::WatchPolicy p = setPolicy();
  ledger::Proposal proposal = proposalsOf(p.ID)[0];
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    // Rejects directly on the state inside the update, so the decline and the removal of the
    // proposal are stored together.
    RejectWatchPolicy(st, proposal);
    return Error();
  }));
  // Repeating the same settings must not bring a declined question back; otherwise a repeated
  // command would keep asking.
  ledger::WatchPolicy again = setPolicy();
  EXPECT_EQ(again.Consent, "declined");
  EXPECT_TRUE(proposalsOf(p.ID).empty());
}

TEST_F(PolicyTest, ExplicitConsentApprovesPendingAndNewPolicies) {
  ledger::WatchPolicy pending = setPolicy();
  // Consent for the same folder takes over the pending policy instead of adding a second. The
  // revision goes up by one and the approved revision follows: from 1 and 0 to 2 and 2.
  ledger::WatchPolicy approved = approvePolicy();
  EXPECT_EQ(approved.ID, pending.ID);
  EXPECT_EQ(approved.Rev, pending.Rev + 1);
  EXPECT_EQ(approved.ApprovedRev, approved.Rev);
  EXPECT_TRUE(proposalsOf(pending.ID).empty());
  auto found = events("watch-approved");
  ASSERT_EQ(found.size(), 1u);
  // The match stops at "volume=" because what follows depends on the machine.
  EXPECT_NE(found[0].Detail.find(
                "folder policy approved: 30d from first-seen (explicit consent, volume="),
            std::string::npos);

  std::string other = dir("other");
  auto [fresh, err] = SetWatchApproved(svc, other, "7d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  // A new policy is stored as approved in one step, so it stays at revision 1, whereas the pending
  // one above had to move to 2.
  EXPECT_EQ(fresh.Rev, 1);
  EXPECT_EQ(fresh.ApprovedRev, 1);
  EXPECT_TRUE(proposalsOf(fresh.ID).empty());
}

TEST_F(PolicyTest, ApproveWatchOnlyWhatWasReviewed) {
  ledger::WatchPolicy p = setPolicy();
  ledger::Proposal reviewed = proposalsOf(p.ID)[0];

  // A change that keeps the proposal (as an exclusion does) still moves the revision on.
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    // Raises the revision behind the proposal's back. The proposal is still there to be found, but
    // the policy it describes has moved on, so approval must fail with ErrProposalChanged and
    // leave the policy pending.
    st.Watches[0].Rev++;
    return Error();
  }));
  EXPECT_TRUE(Is(ApproveWatch(svc, reviewed), ErrProposalChanged));
  EXPECT_EQ(storedPolicy(p.ID).Consent, "pending");

  // A change through SetWatch proposes anew; the new proposal is approved as reviewed.
  ledger::WatchPolicy changed = setPolicy("7d");
  // Here the reviewed proposal itself has been replaced, so the error differs from the one above:
  // there is no longer anything pending under its ID.
  EXPECT_EQ(Text(ApproveWatch(svc, reviewed)), "folder policy proposal is no longer pending");
  ledger::Proposal current = proposalsOf(p.ID)[0];
  ASSERT_FALSE(ApproveWatch(svc, current));
  ledger::WatchPolicy stored = storedPolicy(p.ID);
  EXPECT_TRUE(WatchApproved(stored));
  // Approving a proposal marks the proposed revision as approved and doesn't raise it, unlike
  // explicit consent on a pending policy.
  EXPECT_EQ(stored.ApprovedRev, changed.Rev);

  // Keeps every other field valid and changes just the ID, which shows that the proposal is looked
  // up by ID and not trusted from the caller's copy.
  ledger::Proposal gone = current;
  gone.ID = 999;
  EXPECT_EQ(Text(ApproveWatch(svc, gone)), "folder policy proposal is no longer pending");
}

TEST_F(PolicyTest, ApprovingThroughTheProposalDecisionsPutsThePolicyInForce) {
  ledger::WatchPolicy p = setPolicy();
  ledger::Proposal proposal = proposalsOf(p.ID)[0];
  // Approve takes IDs as text and reports on two levels, an overall error and a result per
  // proposal, so both are checked.
  ProposalResults r = Approve(svc, {std::to_string(proposal.ID)});
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].Error, "");
  EXPECT_TRUE(WatchApproved(storedPolicy(p.ID)));
  EXPECT_TRUE(proposalsOf(p.ID).empty()) << "the approved proposal is resolved";
}

TEST_F(PolicyTest, ApproveWatchRefusesAReplacedFolder) {
  ledger::WatchPolicy p = setPolicy();
  ledger::Proposal reviewed = proposalsOf(p.ID)[0];
  // The path stays the same while the directory behind it changes. Approval has to compare
  // identities, or consent for the old folder would apply to whatever took its place.
  if (!remake(watched)) GTEST_SKIP() << kReusedID;
  Error err = ApproveWatch(svc, reviewed);
  EXPECT_EQ(Text(err), "watched directory was replaced: unsafe to recycle");
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle));
  EXPECT_EQ(storedPolicy(p.ID).Consent, "pending");
}

TEST_F(PolicyTest, UpdateWatch) {
  auto [none, missing] = UpdateWatch(svc, 77, "7d", "first-seen");
  EXPECT_EQ(Text(missing), "no folder policy #77");

  ledger::WatchPolicy approved = approvePolicy("7d");
  auto [same, err] = UpdateWatch(svc, approved.ID, "7d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(same.Rev, approved.Rev);
  // An update with identical text and age is a no-op: no revision, no audit event.
  EXPECT_TRUE(events("watch-updated").empty());

  // 168h is the same duration but another text: a change, and it stays approved.
  auto [changed, err2] = UpdateWatch(svc, approved.ID, "168h", "first-seen");
  ASSERT_FALSE(err2) << Text(err2);
  EXPECT_EQ(changed.Rev, approved.Rev + 1);
  EXPECT_TRUE(WatchApproved(changed));
  ASSERT_EQ(events("watch-updated").size(), 1u);
  EXPECT_EQ(events("watch-updated")[0].Detail, "folder policy updated: 168h from first-seen");

  std::string other = dir("other");
  auto [pending, e3] = SetWatch(svc, other, "1d", "first-seen");
  // Updating a pending policy swaps its proposal for one with the new lifespan; it doesn't approve
  // anything.
  auto [updated, e4] = UpdateWatch(svc, pending.ID, "2d", "first-seen");
  ASSERT_FALSE(e4) << Text(e4);
  EXPECT_EQ(updated.Consent, "pending");
  auto proposals = proposalsOf(pending.ID);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].Candidates[0].Lifespan, "2d");

  // Stays last because a skip here ends the test, and the checks above have to run on every
  // platform.
  if (!remake(watched)) GTEST_SKIP() << kReusedID;
  // The settings equal the stored ones, yet the call is refused: the identity check applies even
  // when there is nothing to change. SetWatch, by contrast, accepts a replaced folder and asks
  // again.
  auto [r, replaced] = UpdateWatch(svc, approved.ID, "168h", "first-seen");
  EXPECT_TRUE(Is(replaced, fs::ErrUnsafeToRecycle)) << Text(replaced);
}

TEST_F(PolicyTest, FilterPatchIsNormalisedAndBoundsChecked) {
  ledger::WatchFilterPatch patch;
  // Three spellings of one extension. Trimming, lower-casing and adding the leading dot turn each
  // into .log, and the duplicates then collapse to a single entry.
  patch.IgnoreExts = std::vector<std::string>{"LOG", " .Log ", "log"};
  auto [p, err] = SetWatchWithFilterPatch(svc, watched, "30d", "first-seen", patch);
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(p.IgnoreExts, std::vector<std::string>{".log"});
  EXPECT_EQ(proposalsOf(p.ID)[0].Candidates[0].Rule,
            "folder policy, age=first-seen; ignore-ext=.log");

  ledger::WatchFilterPatch bounds;
  bounds.MinSizeBytes = 100;
  bounds.MaxSizeBytes = 50;
  auto [q, err2] = SetWatchWithFilterPatch(svc, watched, "30d", "first-seen", bounds);
  EXPECT_EQ(Text(err2), "min size (100) must not exceed max size (50)");
  // The refused patch left the stored policy untouched, so the minimum is still 0 and not 100.
  EXPECT_EQ(storedPolicy(p.ID).MinSizeBytes, 0);
}

TEST_F(PolicyTest, TighterFiltersKeepApprovalWiderOnesAskAgain) {
  ledger::WatchPolicy approved = approvePolicy();
  ledger::WatchFilterPatch tighter;
  // Ignoring one more extension makes the policy reach fewer files, which stays within what was
  // approved. The revision still moves and an event is logged.
  tighter.IgnoreExts = std::vector<std::string>{".pdf"};
  auto [t, err] = SetWatchWithFilterPatch(svc, watched, "30d", "first-seen", tighter);
  ASSERT_FALSE(err) << Text(err);
  EXPECT_TRUE(WatchApproved(t));
  EXPECT_EQ(t.Rev, approved.Rev + 1);
  ASSERT_EQ(events("watch-filters-updated").size(), 1u);

  ledger::WatchFilterPatch wider;
  // An empty list is a value of its own: it clears .pdf. Those files come within reach again,
  // which nobody has approved, so the policy goes back to pending.
  wider.IgnoreExts = std::vector<std::string>{};
  auto [w, err2] = SetWatchWithFilterPatch(svc, watched, "30d", "first-seen", wider);
  ASSERT_FALSE(err2) << Text(err2);
  EXPECT_EQ(w.Consent, "pending");
  EXPECT_EQ(proposalsOf(w.ID).size(), 1u);
}

class ExclusionTest : public WatchFixture {};

TEST_F(ExclusionTest, RemovingANestedPolicyExcludesItFromTheOuterOne) {
  ledger::WatchPolicy outer = approvePolicy();
  std::string inner_dir = dir("dl/inner");
  auto [inner, err] = SetWatchApproved(svc, inner_dir, "1d", "first-seen");
  ASSERT_FALSE(err) << Text(err);
  // Read after the inner policy was approved, so that the revision compared below reflects the
  // removal alone.
  ledger::WatchPolicy outer_before = storedPolicy(outer.ID);

  // Without the exclusion, the inner folder would fall under the outer policy as soon as its own
  // was gone. Recording one narrows the outer policy, so its revision rises by one and its
  // approval stays.
  ASSERT_FALSE(RemoveWatchID(svc, inner.ID));
  ledger::WatchPolicy after = storedPolicy(outer.ID);
  ASSERT_EQ(after.Exclusions.size(), 1u);
  EXPECT_EQ(after.Exclusions[0].ID, inner.ID);
  EXPECT_EQ(after.Exclusions[0].Path, inner_dir);
  EXPECT_EQ(after.Rev, outer_before.Rev + 1);
  EXPECT_TRUE(WatchApproved(after));
  EXPECT_EQ(state().Watches.size(), 1u);

  // The excluded folder, by identity under a new name, at its old path, and inside a child.
  auto id = svc.FS->Identify(inner_dir);
  ASSERT_TRUE(id);
  std::string want = "excluded folder #" + std::to_string(inner.ID) +
                     "; explicitly clear its watch exclusion to resume";
  // The folder hasn't been moved yet: the new path is paired with the old identity, so the match
  // can come from the identity alone.
  EXPECT_EQ(reasonOf(checkWatchExclusions(svc, workPath("dl/renamed"), *id, after)), want);
  std::filesystem::rename(Native(inner_dir), Native(workPath("dl/renamed")));
  // A new directory at the old path has another identity, so here it is the recorded path that
  // matches.
  dir("dl/inner");
  auto fresh = svc.FS->Identify(inner_dir);
  EXPECT_EQ(reasonOf(checkWatchExclusions(svc, inner_dir, *fresh, after)), want);
  // Found where it went by its identity, where the file system can find objects by ID.
  dir("dl/box");
  std::filesystem::rename(Native(workPath("dl/renamed")), Native(workPath("dl/box/renamed")));
  auto box = svc.FS->Identify(workPath("dl/box"));
  // The box is neither the recorded path nor the recorded identity. It is refused because the
  // excluded folder now lies inside it, which takes a file system that can locate an object by its
  // ID.
  LocatingFS& locating = wrap<LocatingFS>(work);
  (void)locating;
  EXPECT_EQ(reasonOf(checkWatchExclusions(svc, workPath("dl/box"), *box, after)), want);
  // Gone everywhere: only its old path is refused.
  std::filesystem::remove_all(Native(workPath("dl/box/renamed")));
  EXPECT_FALSE(checkWatchExclusions(svc, workPath("dl/box"), *box, after));

  // The two failures have separate messages: a known policy without that exclusion, and an unknown
  // policy.
  EXPECT_EQ(Text(ClearWatchExclusion(svc, outer.ID, 5)),
            "no exclusion #5 on policy #" + std::to_string(outer.ID));
  EXPECT_EQ(Text(ClearWatchExclusion(svc, 999, inner.ID)), "no folder policy #999");
  ASSERT_FALSE(ClearWatchExclusion(svc, outer.ID, inner.ID));
  ledger::WatchPolicy cleared = storedPolicy(outer.ID);
  EXPECT_TRUE(cleared.Exclusions.empty());
  EXPECT_EQ(cleared.Rev, after.Rev + 1);
  // Clearing an exclusion lets the outer policy reach the folder again, yet it stays approved,
  // unlike a filter change that widens its reach.
  EXPECT_TRUE(WatchApproved(cleared));
}

TEST_F(ExclusionTest, RemoveByPathFindsByIdentityOrStoredPath) {
  ledger::WatchPolicy p = setPolicy();
  // Ties an item to the policy, so that removal can be seen to clean up more than the policy
  // record.
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    ledger::Item item;
    item.ID = st.NextID++;
    item.Source = "watch";
    item.WatchID = p.ID;
    item.Path = workPath("dl/x");
    st.Items.push_back(item);
    return Error();
  }));
  EXPECT_EQ(Text(RemoveWatch(svc, workPath("nothing"))),
            "no folder policy for " + workPath("nothing") +
                "; yeld watch --remove-id can remove stale policies");
  // With the directory gone there is no identity to read, so the policy can be found only by its
  // stored path.
  std::filesystem::remove_all(Native(watched));
  ASSERT_FALSE(RemoveWatch(svc, watched));
  ledger::State st = state();
  EXPECT_TRUE(st.Watches.empty());
  // Items and proposals refer to the policy by ID, so they go with it and nothing is left pointing
  // at a missing policy.
  EXPECT_TRUE(st.Items.empty());
  EXPECT_TRUE(st.Proposals.empty());
  EXPECT_EQ(Text(RemoveWatchID(svc, p.ID)), "no folder policy #" + std::to_string(p.ID));
}

}  // namespace
}  // namespace yeld::lifecycle::testing

namespace yeld::lifecycle::testing {
namespace {

class FilterConsentTest : public WatchFixture {
 protected:
  // The arguments are ignored extensions, the only extensions taken, then minimum and maximum size
  // in bytes. A maximum of 0 means no upper limit.
  static ledger::WatchFilters Filters(std::vector<std::string> ignore, std::vector<std::string> only,
                                      int64_t min, int64_t max) {
    return ledger::WatchFilters{std::move(ignore), std::move(only), min, max};
  }
};

TEST_F(FilterConsentTest, TheConsentRuleOfAFilterChange) {
  // Each case changes one field of this base, so its outcome can be put down to that field. Going
  // from a maximum of 100 to 0 therefore widens the filters, while going to 50 narrows them.
  const ledger::WatchFilters base = Filters({".pdf"}, {".zip"}, 10, 100);
  struct Case {
    const char* name;
    ledger::WatchFilters next;
    bool explicit_consent;
    bool stays_approved;
    std::string action;
  } cases[] = {
      {"add an ignored extension", Filters({".doc", ".pdf"}, {".zip"}, 10, 100), false, true,
       "watch-filters-updated"},
      {"raise the minimum", Filters({".pdf"}, {".zip"}, 20, 100), false, true,
       "watch-filters-updated"},
      {"lower the maximum", Filters({".pdf"}, {".zip"}, 10, 50), false, true,
       "watch-filters-updated"},
      {"drop an ignored extension", Filters({}, {".zip"}, 10, 100), false, false,
       "watch-filters-pending"},
      {"clear the only list", Filters({".pdf"}, {}, 10, 100), false, false,
       "watch-filters-pending"},
      {"clear the maximum", Filters({".pdf"}, {".zip"}, 10, 0), false, false,
       "watch-filters-pending"},
      {"widen with explicit consent", Filters({".pdf"}, {".zip"}, 0, 100), true, true,
       "watch-filters-updated"},
  };
  for (const auto& c : cases) {
    auto [approved, err] = SetWatchApprovedWithFilters(svc, watched, "30d", "first-seen", base);
    ASSERT_FALSE(err) << Text(err);
    ASSERT_TRUE(WatchApproved(approved));
    // The same kind of widening ends pending through one call and approved through the other; the
    // revision rises by one either way.
    auto [changed, err2] = c.explicit_consent ? UpdateWatchFiltersApproved(svc, approved.ID, c.next)
                                              : UpdateWatchFilters(svc, approved.ID, c.next);
    ASSERT_FALSE(err2) << c.name << ": " << Text(err2);
    EXPECT_EQ(changed.Rev, approved.Rev + 1) << c.name;
    EXPECT_EQ(WatchApproved(changed), c.stays_approved) << c.name;
    EXPECT_EQ(proposalsOf(approved.ID).size(), c.stays_approved ? 0u : 1u) << c.name;
    auto events = audit();
    ASSERT_FALSE(events.empty());
    // The change is the latest audited action at this point, so this must be read before the
    // removal below.
    EXPECT_EQ(events.back().Action, c.action) << c.name;
    // Removes the policy so that the next case starts from a new one, with no filters or proposals
    // carried over.
    ASSERT_FALSE(RemoveWatchID(svc, approved.ID));
  }
}

TEST_F(FilterConsentTest, SameFiltersChangeNothingAndPendingPoliciesStayPending) {
  auto [approved, err] = SetWatchApprovedWithFilters(svc, watched, "30d", "first-seen",
                                                     Filters({".b", ".a"}, {}, 0, 0));
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(approved.IgnoreExts, (std::vector<std::string>{".a", ".b"}));
  const size_t events = audit().size();
  // "B" and "a" become .a and .b once normalised and sorted, equal to the stored list. The
  // comparison is made on that form, so neither the revision nor the audit log moves.
  auto [same, err2] = UpdateWatchFilters(svc, approved.ID, Filters({"B", "a"}, {}, 0, 0));
  ASSERT_FALSE(err2) << Text(err2);
  EXPECT_EQ(same.Rev, approved.Rev);
  EXPECT_EQ(audit().size(), events);

  std::string other = dir("other");
  auto [pending, e3] = SetWatch(svc, other, "1d", "first-seen");
  ASSERT_FALSE(e3) << Text(e3);
  // Explicit consent never approves a policy that was not approved.
  auto [still, e4] = UpdateWatchFiltersApproved(svc, pending.ID, Filters({".log"}, {}, 0, 0));
  ASSERT_FALSE(e4) << Text(e4);
  EXPECT_EQ(still.Consent, "pending");
  EXPECT_EQ(proposalsOf(pending.ID).size(), 1u);
  EXPECT_EQ(audit().back().Detail, "pending folder policy filters updated");

  auto [bad, e5] = UpdateWatchFilters(svc, approved.ID, Filters({}, {}, 100, 50));
  EXPECT_EQ(Text(e5), "min size (100) must not exceed max size (50)");
}

TEST_F(FilterConsentTest, LifespanWithFiltersKeepsAnApprovalUnlessFiltersWiden) {
  auto [approved, err] =
      SetWatchApprovedWithFilters(svc, watched, "30d", "first-seen", Filters({".pdf"}, {}, 0, 0));
  ASSERT_FALSE(err) << Text(err);
  auto [longer, e2] = UpdateWatchWithFilters(svc, approved.ID, "60d", "first-seen",
                                             Filters({".pdf"}, {}, 0, 0), false);
  ASSERT_FALSE(e2) << Text(e2);
  EXPECT_TRUE(WatchApproved(longer));
  EXPECT_EQ(audit().back().Detail, "folder policy updated: 60d from first-seen");
  // Shortens the lifespan and drops the ignored extension in one call. The wider filter decides
  // the outcome: consent is asked again, and the event is logged as a filter change and not as a
  // lifespan update.
  auto [widened, e3] =
      UpdateWatchWithFilters(svc, approved.ID, "7d", "first-seen", Filters({}, {}, 0, 0), false);
  ASSERT_FALSE(e3) << Text(e3);
  EXPECT_EQ(widened.Consent, "pending");
  EXPECT_EQ(audit().back().Action, "watch-filters-pending");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
