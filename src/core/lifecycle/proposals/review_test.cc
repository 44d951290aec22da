/*
 * Checks that decisions are tied to what the user was shown, from the exact text that is hashed up
 * to claims and rejections on a live service. The service tests add proposals, take their
 * fingerprints, change or leave the ledger, and then decide with the earlier fingerprints. A last
 * test changes a folder policy or its proposal one aspect at a time, in memory, and expects each
 * change to be noticed.
 */
#include <gtest/gtest.h>

#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "hashing/sha256.h"

namespace yeld::lifecycle::testing {
namespace {

ledger::Candidate Cand(const std::string& path, uint64_t rev) {
  ledger::Candidate c;
  c.Path = path;
  c.Lifespan = "1d";
  c.Rev = rev;
  return c;
}

// Pins the encoding literally, so a changed key, order or default shows up here. The candidates
// are given as b then a and are expected as a then b. Notified and CreatedAt are set on purpose,
// although they must not appear in the text.
TEST(ProposalFingerprintTest, HashesTheReviewedFieldsInTheirFixedEncoding) {
  ledger::Proposal p;
  p.ID = 7;
  p.Kind = "large";
  p.Project = "/w";
  p.CandidateSeq = 2;
  p.Candidates = {Cand("/w/b", 2), Cand("/w/a", 1)};
  p.Notified = {"s1"};
  p.CreatedAt = FromUnix(1798192800);
  const std::string encoding =
      R"({"ID":7,"WatchID":0,"Kind":"large","Project":"/w","Session":"","CandidateSeq":2,)"
      R"("Candidates":[{"rev":1,"path":"/w/a","lifespan":"1d","size":0},)"
      R"({"rev":2,"path":"/w/b","lifespan":"1d","size":0}],)"
      R"("WatchReview":null,"WatchBurial":null,"QuotaReview":null})";
  EXPECT_EQ(ProposalFingerprint(p), hashing::Sha256Hex(encoding));

  // Three changes that the user would not see as a different proposal: one more session told,
  // another creation time, and the candidates in another order.
  ledger::Proposal told = p;
  told.Notified.push_back("s2");
  told.CreatedAt = FromUnix(1);
  std::swap(told.Candidates[0], told.Candidates[1]);
  EXPECT_EQ(ProposalFingerprint(told), ProposalFingerprint(p));

  ledger::Proposal refreshed = p;
  refreshed.Candidates[0].Rev = 3;
  refreshed.CandidateSeq = 3;
  EXPECT_NE(ProposalFingerprint(refreshed), ProposalFingerprint(p));

  // An empty list that was never set is encoded as null, and SetPresent turns it into []. The hash
  // covers that difference, so the two proposals do not count as the same.
  ledger::Proposal none = p;
  none.Candidates = {};
  ledger::Proposal empty = none;
  empty.Candidates.SetPresent();
  EXPECT_NE(ProposalFingerprint(none), ProposalFingerprint(empty)) << "null and [] differ";
}

class ReviewedDecisionTest : public EngineTest {
 protected:
  // Revision 0 is only a placeholder here, and the returned proposal is the one to fingerprint
  // because it carries the numbers the store assigned. On failure the test records it and
  // continues with a default proposal.
  ledger::Proposal Add(const std::string& kind, const std::string& name) {
    auto r = Propose(svc, kind, work, "s1", {Cand(workPath(name), 0)});
    EXPECT_TRUE(r) << (r ? "" : Text(r.error()));
    return r ? r->proposal : ledger::Proposal{};
  }
  bool Pending(int64_t id) { return state().ProposalIndex(id) >= 0; }
};

TEST_F(ReviewedDecisionTest, AClaimGoesAheadOnlyWithTheCurrentFingerprint) {
  auto p = Add("onboard", "a");
  const std::string shown = ProposalFingerprint(p);
  // Covers a missing fingerprint and one that has the length of a digest but does not match; both
  // must end in the same error.
  for (const std::string& stale : {std::string(), std::string(64, '0')}) {
    auto claim = ClaimProposalReviewed(svc, std::to_string(p.ID), stale);
    ASSERT_FALSE(claim);
    EXPECT_TRUE(Is(claim.error(), ErrProposalChanged));
    EXPECT_EQ(claim.error().Message(), "提议已变化，请重新查看");
  }
  EXPECT_TRUE(state().Projects.empty()) << "a refused claim records no consent";

  // Marking the proposal as told keeps what was reviewed.
  ASSERT_TRUE(MarkNotified(svc, p.ID, "s9"));
  auto claim = ClaimProposalReviewed(svc, std::to_string(p.ID), shown);
  ASSERT_TRUE(claim) << Text(claim);
  // Consent is read after the claim is released, which shows that it outlasts the claim.
  claim->release();
  EXPECT_EQ(state().Projects.at(ledger::ProjectKey(work)).Consent, "approved");
}

TEST_F(ReviewedDecisionTest, RejectionsAreDecidedPerReferenceAgainstTheirOwnFingerprint) {
  auto a = Add("large", "a");
  auto b = Add("onboard", "b");
  const std::string fa = ProposalFingerprint(a);
  const std::string fb = ProposalFingerprint(b);

  // Two references with one fingerprint cannot be paired, so the call fails as a whole. The empty
  // result list shows that not even the first reference, whose fingerprint is right, was decided.
  auto uneven = RejectReviewed(svc, {std::to_string(a.ID), std::to_string(b.ID)}, {fa});
  EXPECT_TRUE(Is(uneven.err, ErrProposalChanged));
  EXPECT_TRUE(uneven.results.empty());
  auto blank = RejectReviewed(svc, {std::to_string(a.ID)}, {""});
  EXPECT_TRUE(Is(blank.err, ErrProposalChanged));
  EXPECT_TRUE(Pending(a.ID));

  // Proposing b's file again makes what was shown of b stale.
  ASSERT_TRUE(Propose(svc, "onboard", work, "s1", {Cand(workPath("b"), 0)}));
  // Both fingerprints were taken before b was proposed again. The one for a still fits and a is
  // removed, while b is refused and stays pending, without the call itself failing.
  auto r = RejectReviewed(svc, {std::to_string(a.ID), std::to_string(b.ID)}, {fa, fb});
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].Error, "");
  EXPECT_EQ(r.results[0].ErrorCode, "");
  EXPECT_EQ(r.results[1].Error, "提议已变化，请重新查看");
  EXPECT_EQ(r.results[1].ErrorCode, "proposal_changed");
  EXPECT_FALSE(Pending(a.ID));
  EXPECT_TRUE(Pending(b.ID));
}

TEST(CheckWatchReviewTest, APolicyProposalMustStillSayWhatThePolicyWouldPropose) {
  ledger::WatchPolicy policy;
  policy.ID = 3;
  policy.Rev = 2;
  policy.Path = "/w/Downloads";
  policy.Lifespan = "30d";
  policy.Age = "first-seen";
  const ledger::Proposal proposal = ledger::WatchProposal(9, policy);
  EXPECT_FALSE(checkWatchReview(proposal, policy));

  // Each change gets fresh copies, so the rows do not affect one another. The first three alter
  // the policy and fail against the stored snapshot; "rule" and "extra candidate" leave the
  // snapshot valid and are caught by comparing with the rebuilt proposal.
  struct Case {
    std::string name;
    std::function<void(ledger::WatchPolicy&, ledger::Proposal&)> change;
  } cases[] = {
      {"lifespan", [](auto& w, auto&) { w.Lifespan = "7d"; }},
      {"revision", [](auto& w, auto&) { w.Rev = 3; }},
      {"filters", [](auto& w, auto&) { w.IgnoreExts = {".iso"}; }},
      {"rule", [](auto&, auto& p) { p.Candidates[0].Rule = "folder policy"; }},
      {"no review", [](auto&, auto& p) { p.WatchReview.reset(); }},
      {"extra candidate", [](auto&, auto& p) { p.Candidates.push_back(p.Candidates[0]); }},
  };
  for (const auto& c : cases) {
    ledger::WatchPolicy w = policy;
    ledger::Proposal p = proposal;
    c.change(w, p);
    EXPECT_TRUE(Is(checkWatchReview(p, w), ErrProposalChanged)) << c.name;
  }
  // Session, told sessions and the revision counter change during normal use, so they must not
  // make a policy proposal look outdated.
  ledger::Proposal told = proposal;
  told.Session = "s";
  told.Notified = {"s"};
  told.CandidateSeq = 40;
  EXPECT_FALSE(checkWatchReview(told, policy));
}

}  // namespace
}  // namespace yeld::lifecycle::testing
