/*
 * Runs proposal decisions against the ledger that the EngineTest fixture provides. Typically a
 * test stores a proposal with Add, acts through svc, and reads the ledger back with Stored or
 * state(). A successful claim holds the proposals lock, so it has to be released before the next
 * locking call can succeed. An Error is true when something failed, so EXPECT_FALSE or
 * ASSERT_FALSE around a call that returns one means the call must succeed.
 */
#include <gtest/gtest.h>

#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/quote.h"

namespace yeld::lifecycle::testing {
namespace {

// Revision 0 serves where the number plays no part or where Propose assigns its own.
ledger::Candidate Cand(const std::string& path, uint64_t rev = 0) {
  ledger::Candidate c;
  c.Path = path;
  c.Lifespan = "1d";
  c.Rev = rev;
  return c;
}

class ProposalDecisionTest : public EngineTest {
 protected:
  // Stores a proposal with the given candidates (revisions 1, 2, ...) and returns it.
  ledger::Proposal Add(const std::string& kind, const std::vector<std::string>& paths,
                       const std::string& session = "s1", const std::string& project = "") {
    ledger::Proposal p;
    p.Kind = kind;
    p.Project = project.empty() ? work : project;
    p.Session = session;
    p.CreatedAt = clock;
    p.Candidates.SetPresent();
    // CandidateSeq moves along with the revisions, so a later Propose continues from it: after
    // three paths the next revision is 4.
    for (const auto& path : paths) p.Candidates.push_back(Cand(path, ++p.CandidateSeq));
    EXPECT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
      auto id = state.TakeID();
      if (!id) return id.error();
      // Set before the push, so the stored proposal and the returned copy carry the same ID.
      p.ID = *id;
      state.Proposals.push_back(p);
      return Error();
    }));
    return p;
  }
  // Reads the state afresh and returns a copy, or nullopt once the proposal is gone.
  std::optional<ledger::Proposal> Stored(int64_t id) {
    auto st = state();
    int i = st.ProposalIndex(id);
    if (i < 0) return std::nullopt;
    return st.Proposals[static_cast<std::size_t>(i)];
  }
  // Holds proposals.lock through another handle, as another program would.
  fileio::Release HoldLock() {
    auto held = svc.Store.TryLock(ledger::kProposalsLock);
    EXPECT_TRUE(held && held->acquired);
    // If the lock was not acquired through an error, a release that does nothing is returned, so
    // the test can still call it.
    return held ? held->release : fileio::Release([] {});
  }
};

TEST(ProposalRefTest, OneOptionalHashThenADecimalNumber) {
  struct Case {
    std::string ref;
    // Since -1 marks a refusal, a reference that parses to a negative number, such as "-5", cannot
    // be listed in this table.
    int64_t want;  // -1: does not parse
  } cases[] = {{"12", 12}, {"#12", 12}, {"##12", -1}, {"x", -1}, {"", -1},
               {"#", -1},  {"1 2", -1}, {"12a", -1},  {"99999999999999999999", -1}};
  for (const auto& c : cases) {
    auto id = parseProposalRef(c.ref);
    if (c.want < 0) {
      ASSERT_FALSE(id) << c.ref;
      EXPECT_EQ(id.error().Message(), c.ref + " is not a proposal number");
    } else {
      ASSERT_TRUE(id) << c.ref;
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST_F(ProposalDecisionTest, TheLockIsTriedOnceAndABusyLockChangesNothing) {
  auto p = Add("large", {workPath("a")});
  auto release = HoldLock();
  auto claim = ClaimProposal(svc, std::to_string(p.ID));
  ASSERT_FALSE(claim);
  EXPECT_TRUE(Is(claim.error(), ErrProposalBusy));
  auto rejected = Reject(svc, {std::to_string(p.ID)});
  EXPECT_TRUE(Is(rejected.err, ErrProposalBusy));
  EXPECT_EQ(rejected.err.Message(), "another proposal decision is in progress");
  // The lock is tried before any reference is read, so a busy lock gives err and not a single
  // result.
  EXPECT_TRUE(rejected.results.empty());
  EXPECT_TRUE(Stored(p.ID));
  release();
  // The same proposal can be claimed once the lock is free, so the refused attempts neither kept
  // the lock nor changed the proposal.
  EXPECT_TRUE(ClaimProposal(svc, "#" + std::to_string(p.ID)));
}

TEST_F(ProposalDecisionTest, AFailedClaimLeavesTheLockFree) {
  // The number is looked up only after the lock is taken, so this failure goes through the path
  // that has to release it.
  auto claim = ClaimProposal(svc, "#77");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Message(), "#77 is not a pending proposal");
  auto lock = lockProposals(svc);
  ASSERT_TRUE(lock) << Text(lock);
  (*lock)();
}

TEST_F(ProposalDecisionTest, OnlyAnExplicitClaimOfAnOnboardProposalRecordsConsent) {
  auto p = Add("onboard", {workPath("a")});
  // The automatic claim comes first, while no consent exists yet; after an explicit one the empty
  // Projects check would prove nothing.
  auto automatic = ClaimProposalAuto(svc, std::to_string(p.ID));
  ASSERT_TRUE(automatic) << Text(automatic);
  automatic->release();
  EXPECT_TRUE(state().Projects.empty());
  auto claim = ClaimProposal(svc, std::to_string(p.ID));
  ASSERT_TRUE(claim) << Text(claim);
  // The lock is held until the claim is released.
  EXPECT_TRUE(Is(ClaimProposal(svc, std::to_string(p.ID)).error(), ErrProposalBusy));
  claim->release();
  auto consent = Consent(svc, work);
  ASSERT_TRUE(consent);
  EXPECT_EQ(*consent, "approved");
  // The consent carries the service's time, which here is the fixture's clock.
  EXPECT_EQ(state().Projects.at(ledger::ProjectKey(work)).At, clock);
}

TEST_F(ProposalDecisionTest, ResolvingRemovesOnlyHandledCandidatesAtTheRevisionsClaimed) {
  auto p = Add("large", {workPath("a"), workPath("b"), workPath("c")});
  auto claim = ClaimProposal(svc, std::to_string(p.ID));
  ASSERT_TRUE(claim) << Text(claim);
  // "b" is proposed again while the decision runs.
  auto again = Propose(svc, "large", work, "", {Cand(workPath("b"))});
  ASSERT_TRUE(again) << Text(again);
  // Candidate 2 is "c", passed as remaining, so "a" and "b" count as handled. Only "a" still has
  // its claimed revision and goes.
  ASSERT_FALSE(ResolveProposal(svc, claim->proposal, {claim->proposal.Candidates[2]}));
  claim->release();
  auto left = Stored(p.ID);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Candidates.size(), 2u);
  EXPECT_EQ(left->Candidates[0].Path, workPath("b"));
  EXPECT_EQ(left->Candidates[0].Rev, 4u);
  EXPECT_EQ(left->Candidates[1].Path, workPath("c"));

  // The new claim copies "b" at revision 4 and "c" at 3, so resolving with nothing remaining now
  // matches both and removes the proposal.
  auto claim2 = ClaimProposal(svc, std::to_string(p.ID));
  ASSERT_TRUE(claim2);
  ASSERT_FALSE(ResolveProposal(svc, claim2->proposal, {}));
  EXPECT_FALSE(Stored(p.ID));
  // Resolving the same claim twice is an error, because the ID is no longer in the ledger.
  EXPECT_EQ(ResolveProposal(svc, claim2->proposal, {}).Message(),
            "#" + std::to_string(p.ID) + " is no longer pending");
  claim2->release();
}

TEST_F(ProposalDecisionTest, DecidedLeftoversLeaveTheProjectsOtherLeftoverProposals) {
  // Deciding "a" and "b" here empties the twin, which disappears, and leaves the partial proposal
  // with "c" alone. The last two hold "a" as well but differ in project or in kind, so they must
  // stay.
  auto decided = Add("leftovers", {workPath("a"), workPath("b")}, "s1");
  auto twin = Add("leftovers", {workPath("a")}, "s2");
  auto partial = Add("leftovers", {workPath("b"), workPath("c")}, "s3");
  auto other_project = Add("leftovers", {workPath("a")}, "s2", workPath("sub"));
  auto other_kind = Add("large", {workPath("a")}, "s2");
  auto claim = ClaimProposal(svc, std::to_string(decided.ID));
  ASSERT_TRUE(claim);
  ASSERT_FALSE(ResolveProposal(svc, claim->proposal, {}));
  claim->release();
  EXPECT_FALSE(Stored(twin.ID));
  ASSERT_TRUE(Stored(partial.ID));
  EXPECT_EQ(Stored(partial.ID)->Candidates.size(), 1u);
  EXPECT_TRUE(Stored(other_project.ID));
  EXPECT_TRUE(Stored(other_kind.ID));
}

TEST_F(ProposalDecisionTest, RejectingDecidesEachReferenceOnItsOwn) {
  auto first = Add("large", {workPath("a")});
  auto onboard = Add("onboard", {workPath("b")});
  // Good and bad references are mixed so that a failure in the middle must not stop the ones after
  // it.
  auto rejected =
      Reject(svc, {std::to_string(first.ID), "x", "#" + std::to_string(onboard.ID), "#404"});
  ASSERT_FALSE(rejected.err) << Text(rejected.err);
  // One result per reference, in the order given, including those that failed.
  ASSERT_EQ(rejected.results.size(), 4u);
  EXPECT_EQ(rejected.results[0].Error, "");
  EXPECT_EQ(rejected.results[0].Proposal.ID, first.ID);
  EXPECT_EQ(rejected.results[1].Error, "x is not a proposal number");
  EXPECT_EQ(rejected.results[1].Ref, "x");
  EXPECT_EQ(rejected.results[2].Error, "");
  EXPECT_EQ(rejected.results[3].Error, "#404 is not a pending proposal");
  auto st = state();
  EXPECT_TRUE(st.Proposals.empty());
  // Add used the default project, so declining the onboard proposal is recorded under the key of
  // work.
  EXPECT_EQ(st.Projects.at(ledger::ProjectKey(work)).Consent, "declined");
  EXPECT_TRUE(st.LeftoverRejections.empty()) << "a large proposal is only removed";
}

TEST_F(ProposalDecisionTest, RejectingByKindDeclinesPoliciesAndRemembersContainers) {
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
    ledger::WatchPolicy policy;
    policy.ID = 50;
    policy.Consent = "pending";
    state.Watches.push_back(policy);
    // Moves the ID counter past 50, the number given to the policy by hand.
    state.NextID = 51;
    return Error();
  }));
  auto watch = Add("watch-policy", {workPath("w")});
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
    // Add does not set WatchID, so the proposal it has just appended is linked to policy 50 in a
    // second update.
    state.Proposals.back().WatchID = 50;
    return Error();
  }));
  auto containers = Add("container", {workPath("c1"), workPath("c2")}, "s7");
  auto r = Reject(svc, {std::to_string(watch.ID), std::to_string(containers.ID)});
  ASSERT_FALSE(r.err);
  auto st = state();
  EXPECT_EQ(st.Watches.at(0).Consent, "declined");
  ASSERT_EQ(st.LeftoverRejections.size(), 1u);
  EXPECT_EQ(st.LeftoverRejections[0].Session, "s7");
  EXPECT_EQ(st.LeftoverRejections[0].Project, ledger::ProjectKey(work));
  EXPECT_EQ(st.LeftoverRejections[0].Paths.size(), 2u);
  // A rejected container is found through the same lookup as a rejected leftover, since both kinds
  // share one memory.
  EXPECT_TRUE(st.LeftoverRejected(work, "s7", ledger::ProjectKey(workPath("c1"))));
}

TEST_F(ProposalDecisionTest, TheRejectionMemoryKeepsItsLimits) {
  ledger::State state;
  // Times fall as i grows: /p0 is at clock + 256 s and /p255 at clock + 1 s. The list starts
  // newest first, so the right record is dropped only if it is sorted.
  for (int i = 0; i < 256; ++i) {
    state.LeftoverRejections.push_back(ledger::LeftoverRejection{
        "/p" + std::to_string(i), "s", {"/p/k"}, clock + std::chrono::seconds(256 - i)});
  }
  ledger::Proposal p;
  p.Project = "/new";
  p.Session = "s";
  p.Candidates = {Cand("/new/k")};
  // One hour is later than every stored time, and the new record makes 257, one more than the
  // limit.
  rememberRejectedLeftovers(state, clock + std::chrono::hours(1), p);
  ASSERT_EQ(state.LeftoverRejections.size(), 256u);
  // Sorted oldest first, the oldest (/p255) dropped, the new record last.
  EXPECT_EQ(state.LeftoverRejections.front().Project, "/p254");
  EXPECT_EQ(state.LeftoverRejections.back().Project, ledger::ProjectKey("/new"));

  ledger::State big;
  ledger::Proposal many;
  many.Project = "/q";
  // 5000 - 4096 = 904 paths are too many, so f0 to f903 are cut and f904 becomes the first.
  for (int i = 0; i < 5000; ++i) many.Candidates.push_back(Cand("/q/f" + std::to_string(i)));
  rememberRejectedLeftovers(big, clock, many);
  ASSERT_EQ(big.LeftoverRejections.size(), 1u);
  ASSERT_EQ(big.LeftoverRejections[0].Paths.size(), 4096u);
  EXPECT_EQ(big.LeftoverRejections[0].Paths.front(), ledger::ProjectKey("/q/f904"));
  EXPECT_EQ(big.LeftoverRejections[0].Paths.back(), ledger::ProjectKey("/q/f4999"));
  // Keys already remembered, in any spelling of the same path, are not added again.
  rememberRejectedLeftovers(big, clock, many);
  // The second call appends f0 to f903 again, as they had been cut, and then cuts the 904 paths at
  // the front, which brings the size back to 4096.
  EXPECT_EQ(big.LeftoverRejections[0].Paths.size(), 4096u);
}

TEST_F(ProposalDecisionTest, PruningRemovesCandidatesAtTheirRevisionAndWithdrawsEmptyProposals) {
  auto p = Add("large", {workPath("a"), workPath("b")});
  // Same ID but another project: the call succeeds, yet nothing is removed and no event is
  // written.
  ledger::Proposal moved = p;
  moved.Project = workPath("elsewhere");
  ASSERT_FALSE(PruneProposal(svc, moved, {p.Candidates[0]}));
  EXPECT_EQ(Stored(p.ID)->Candidates.size(), 2u);
  EXPECT_TRUE(audit().empty());

  ledger::Candidate stale = p.Candidates[1];
  // The stored "b" has revision 2, so revision 99 does not match and only "a" is pruned by this
  // call.
  stale.Rev = 99;
  ASSERT_FALSE(PruneProposal(svc, p, {p.Candidates[0], stale}));
  EXPECT_EQ(Stored(p.ID)->Candidates.size(), 1u);
  ASSERT_FALSE(PruneProposal(svc, p, {p.Candidates[1]}));
  EXPECT_FALSE(Stored(p.ID));
  auto events = audit();
  // One event for "a", then two for "b": its pruning and the withdrawal of the proposal it left
  // empty.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Action, "proposal-pruned");
  EXPECT_EQ(events[0].Detail, "candidate no longer exists or is Git-tracked");
  EXPECT_EQ(events[1].Action, "proposal-pruned");
  EXPECT_EQ(events[1].Path, workPath("b"));
  EXPECT_EQ(events[2].Action, "proposal-withdrawn");
  EXPECT_EQ(events[2].Path, work);
  EXPECT_EQ(events[2].Detail,
            "automatically withdrawn: no candidates remain; candidate no longer exists or is "
            "Git-tracked");
}

TEST_F(ProposalDecisionTest, DeletionEvidenceIsRefusedForKindsThatDoNotUseItWithoutLocking) {
  auto p = Add("container", {workPath("c")});
  // With the lock held elsewhere, any attempt to take it would give the busy error. Getting the
  // message about the kind shows that the refusal comes first.
  auto release = HoldLock();
  EXPECT_EQ(PruneDeletedProposal(svc, p).Message(),
            "proposal kind \"container\" does not use project deletion evidence");
  release();
}

TEST_F(ProposalDecisionTest, AProjectCountsAsDeletedOnlyOnPositiveEvidence) {
  const std::string project = dir("proj");
  auto present = ProposalProjectDeleted(svc, project);
  ASSERT_TRUE(present) << Text(present);
  EXPECT_FALSE(*present);
  auto p = Add("large", {pathutil::Join({project, "f"})}, "s1", project);
  // The folder still exists, so the check made under the lock refuses and the proposal is kept for
  // the later call.
  EXPECT_EQ(PruneDeletedProposal(svc, p).Message(),
            "proposal project " + Quote(project) + " is available again; retry later");
  std::filesystem::remove_all(Native(project));
  // Asks about a path two levels below the removed folder, so the climb has to pass missing
  // ancestors before it meets an existing one.
  auto deleted = ProposalProjectDeleted(svc, pathutil::Join({project, "deeper", "still"}));
  ASSERT_TRUE(deleted) << Text(deleted);
  EXPECT_TRUE(*deleted);
  ASSERT_FALSE(PruneDeletedProposal(svc, p));
  EXPECT_FALSE(Stored(p.ID));
  EXPECT_EQ(events("proposal-withdrawn").at(0).Detail,
            "automatically withdrawn: no candidates remain; project deleted");

  // A relative path that does not exist gets past the first inspection and is then refused, since
  // it names no volume to check.
  auto relative = ProposalProjectDeleted(svc, "gone/proj");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "project path is not absolute");

  std::error_code ec;
  std::filesystem::create_directory_symlink(Native(dir("real")), Native(workPath("link")), ec);
  if (ec) return;  // no symbolic links here (Wine without the privilege)
  // The target folder is empty, so link/proj is missing and the link itself is the nearest
  // existing ancestor. It must be refused and not followed.
  auto linked = ProposalProjectDeleted(svc, workPath("link/proj"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            "ancestor " + Quote(workPath("link")) + " is not an ordinary directory");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
