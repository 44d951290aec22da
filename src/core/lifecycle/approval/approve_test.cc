/*
 * Runs Approve against the engine fixture. Each test stores proposals through Propose, approves
 * them by reference, and then compares the returned results with ledger state read again
 * afterwards. The cases cover partial success, mixed references, onboarding consent and a lock
 * that is already held.
 */
#include "core/lifecycle/approval/approve.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lifecycle/testing/engine_test_support.h"

namespace yeld::lifecycle::testing {
namespace {

// Kind keeps its default, which the approver accepts as a file; the default lifespan of 2d is what
// the expiry check below counts on.
ledger::Candidate Cand(const std::string& path, const std::string& lifespan = "2d") {
  ledger::Candidate c;
  c.Path = path;
  c.Lifespan = lifespan;
  return c;
}

class ApproveTest : public EngineTest {
 protected:
  // A failed Propose is recorded as a test failure but does not stop the test, which goes on with
  // an empty proposal.
  ledger::Proposal Add(const std::string& kind, const std::vector<ledger::Candidate>& cands) {
    auto r = Propose(svc, kind, work, "s1", cands);
    EXPECT_TRUE(r) << (r ? "" : Text(r.error()));
    return r ? r->proposal : ledger::Proposal{};
  }
  // Reads the state anew on each call, so it shows what Approve stored; nullopt means the proposal
  // is gone.
  std::optional<ledger::Proposal> Stored(int64_t id) {
    auto st = state();
    int i = st.ProposalIndex(id);
    if (i < 0) return std::nullopt;
    return st.Proposals[static_cast<std::size_t>(i)];
  }
};

TEST_F(ApproveTest, ApprovedFilesGetTheirLifespanAndFailuresStayPending) {
  const std::string tracked = file("tracked.txt");
  trackFor(tracked, std::chrono::hours(1));
  const std::string fresh = file("fresh.txt");
  // One candidate per path through the approver: a new file, a file that already has a lifespan
  // and is refused by OnlyNew, and the lifespan "soon", which does not parse. That gives three
  // results, one registration and two candidates left.
  auto p = Add("large", {Cand(fresh), Cand(tracked), Cand(workPath("x"), "soon")});
  auto r = Approve(svc, {std::to_string(p.ID)});
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 1u);
  const auto& result = r.results[0];
  EXPECT_EQ(result.Error, "");
  ASSERT_EQ(result.Results.size(), 3u);
  int added = 0;
  // The loop looks for the success instead of indexing it, because skipped candidates are reported
  // ahead of those passed to Add.
  for (const auto& item : result.Results) {
    if (item.Error.empty()) {
      ++added;
      ASSERT_TRUE(item.Item);
      EXPECT_EQ(item.Item->Path, fresh);
      // 2d is 48 hours, counted from the fixture's clock at approval and not from when the file
      // was made.
      EXPECT_EQ(item.Item->ExpiresAt, clock + std::chrono::hours(48));
      EXPECT_EQ(item.Item->Source, "proposal");
      EXPECT_EQ(item.Item->Project, work);
    }
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(result.Remaining.size(), 2u);
  auto left = Stored(p.ID);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Candidates.size(), 2u);
  // Taking the lock again shows that Approve let go of it; the call below frees it.
  auto lock = lockProposals(svc);
  ASSERT_TRUE(lock) << "the claim was released";
  (*lock)();
}

TEST_F(ApproveTest, EachReferenceIsDecidedOnItsOwn) {
  auto a = Add("large", {Cand(file("a"))});
  auto policy = Add("watch-policy", {Cand(dir("w"))});
  // Mixes a reference that is no number, a number with no proposal, a bare number and one with a
  // leading #. The last succeeds although the three before it fail.
  auto r = Approve(svc, {"x", "#404", std::to_string(policy.ID), fmt::format("#{}", a.ID)});
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 4u);
  EXPECT_EQ(r.results[0].Error, "x is not a proposal number");
  EXPECT_EQ(r.results[1].Error, "#404 is not a pending proposal");
  EXPECT_EQ(r.results[2].Error, "folder policy proposal is no longer pending");
  EXPECT_EQ(r.results[3].Error, "");
  EXPECT_TRUE(Stored(policy.ID)) << "a refused approval leaves the proposal as it was";
  EXPECT_FALSE(Stored(a.ID));
}

TEST_F(ApproveTest, ApprovingAnOnboardProposalRecordsConsentEvenWhenNothingCanBeRegistered) {
  // The file is never created, so registering it fails and the candidate stays pending, yet the
  // project's consent must read "approved".
  auto p = Add("onboard", {Cand(workPath("vanished"))});
  auto r = Approve(svc, {std::to_string(p.ID)});
  ASSERT_EQ(r.results.size(), 1u);
  ASSERT_EQ(r.results[0].Results.size(), 1u);
  EXPECT_NE(r.results[0].Results[0].Error, "");
  EXPECT_EQ(state().Projects.at(ledger::ProjectKey(work)).Consent, "approved");
  EXPECT_TRUE(Stored(p.ID));
}

TEST_F(ApproveTest, ABusyLockApprovesNothing) {
  auto p = Add("large", {Cand(file("a"))});
  // While the test holds the lock the claim comes back busy, so the error lands in r.err and the
  // reference gets no result.
  auto held = svc.Store.TryLock(ledger::kProposalsLock);
  ASSERT_TRUE(held && held->acquired);
  auto r = Approve(svc, {std::to_string(p.ID)});
  EXPECT_TRUE(Is(r.err, ErrProposalBusy));
  EXPECT_TRUE(r.results.empty());
  held->release();
  EXPECT_TRUE(Stored(p.ID));
  EXPECT_TRUE(state().Items.empty());
}

}  // namespace
}  // namespace yeld::lifecycle::testing
