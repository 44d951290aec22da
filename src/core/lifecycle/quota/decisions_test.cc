// The decisions on graveyard-quota proposals made by real oversized burials: approve, purge,
// extend and reject, each refusing what no longer matches the review.
#include <filesystem>

#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/purge/purge_test_support.h"
#include "core/lifecycle/quota/decisions.h"
#include "core/lifecycle/quota/internal.h"
#include "core/lifecycle/quota/quota.h"
#include "core/lifecycle/tracking/sweep.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::PurgeFixture;
using namespace std::chrono_literals;

// Nearly every test makes a real graveyard-quota proposal by burying a 2048 byte object against a
// 1024 byte limit, directly or through a sweep, and passes it to one of the four decisions. The
// copy taken from the ledger plays the part of what the user reviewed: its ID and fingerprint go
// into the decision, while the test may meanwhile change the file, the ledger item or the limit.
// Each outcome is then checked in the returned result, in the ledger state and on disk. The last
// test makes no proposal and stops a temporary burial halfway instead.
class QuotaDecisionTest : public PurgeFixture {
 protected:
  // The limit sits between the sizes the tests use: a 1000 byte object is buried normally, and one
  // of 2048 bytes becomes a proposal.
  QuotaDecisionTest() {
    svc.Quota = GraveyardQuota();
    svc.options.GraveyardMaxBytes = 1024;
  }
  // Buries an oversized object and returns the proposal it became.
  ledger::Proposal oversized(const std::string& rel, size_t bytes = 2048) {
    const std::string path = file(rel, std::string(bytes, 'q'));
    auto r = svc.Bury({path}, false, "");
    EXPECT_EQ(r.results.at(0).Action, "quota-exceeded");
    return proposal();
  }
  // The tracked time lies one minute before the fixture's clock, so the sweep finds the item due
  // and tries to bury it. Unlike oversized, this gives a proposal whose QuotaReview names a ledger
  // item.
  ledger::Proposal trackedOversized(const std::string& rel) {
    const std::string path = file(rel, std::string(2048, 'q'));
    track(path, clock - 1min);
    Outcomes swept = Sweep(svc, false);
    EXPECT_EQ(swept.outcomes.at(0).Action, "quota-exceeded");
    return proposal();
  }
  // Returns the first match, so a test that needs two proposals has to settle the first before it
  // makes the second.
  ledger::Proposal proposal() {
    for (const auto& p : state().Proposals) {
      if (p.Kind == "graveyard-quota") return p;
    }
    ADD_FAILURE() << "no graveyard-quota proposal";
    return {};
  }
  bool proposalLeft() {
    for (const auto& p : state().Proposals) {
      if (p.Kind == "graveyard-quota") return true;
    }
    return false;
  }
  // The rejection leaves its events in the ledger's outbox for the next delivery.
  std::vector<ledger::Event> delivered(std::string_view action) {
    EXPECT_FALSE(svc.Store.FlushAudit());
    return events(action);
  }
  static std::string ref(const ledger::Proposal& p) { return "#" + std::to_string(p.ID); }
};

TEST_F(QuotaDecisionTest, ApprovalWaitsUntilTheObjectFits) {
  const ledger::Proposal p = oversized("big");
  const std::string path = p.Candidates[0].Path;

  // Approval takes the claimed proposal itself, not a reference and a fingerprint as purge and
  // extend do. 2048 bytes against 1024 cannot fit, so the object and the proposal must both
  // survive the refusal.
  auto [refused, err] = ApproveQuotaProposal(svc, p);
  EXPECT_EQ(refused.Action, "quota-exceeded");
  EXPECT_EQ(refused.Size, 2048);
  EXPECT_EQ(err.Message(), path +
                               " (2.0 KiB) still exceeds graveyard capacity limit 1.0 KiB; raise "
                               "graveyard.max_size, extend, reject, or explicitly confirm "
                               "permanent deletion");
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(proposalLeft());

  // Only the limit changes. The same reviewed copy must still be accepted, which shows that the
  // refusal left the proposal as it was.
  svc.options.GraveyardMaxBytes = 4096;
  auto [buried, err2] = ApproveQuotaProposal(svc, p);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(buried.Action, "buried") << buried.Detail;
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(proposalLeft()) << "entombing drops the proposal";
}

TEST_F(QuotaDecisionTest, ADecisionOnAnotherRevisionOrObjectIsRefusedAsChanged) {
  const ledger::Proposal p = oversized("big");
  const std::string path = p.Candidates[0].Path;

  // An empty fingerprint matches no revision; it does not mean that the check is waived.
  auto [empty, err] = PurgeQuotaProposal(svc, ref(p), "");
  EXPECT_TRUE(Is(err, ErrProposalChanged));
  EXPECT_EQ(empty.ErrorCode, "proposal_changed");

  // The object at the path replaced after the review (the first kept aside, so that the new
  // one cannot reuse its file ID).
  std::filesystem::rename(Native(path), Native(pathutil::Join({work, "aside"})));
  // The new file has the same path and size as the reviewed one, so comparing those two alone
  // would let it through. The fingerprint passed next is the right one, which leaves the object
  // itself as the reason for the refusal.
  file("big", std::string(2048, 'r'));
  auto [replaced, err2] = PurgeQuotaProposal(svc, ref(p), ProposalFingerprint(p));
  EXPECT_TRUE(Is(err2, ErrProposalChanged)) << err2.Message();
  EXPECT_EQ(replaced.ErrorCode, "proposal_changed");
  EXPECT_TRUE(exists(path));

  // A number that is not pending is a different refusal from a changed proposal, and it repeats
  // the reference as given.
  auto [other, err3] = PurgeQuotaProposal(svc, "#999999", ProposalFingerprint(p));
  EXPECT_EQ(other.Error, "#999999 is not a pending proposal");
  EXPECT_TRUE(err3);
}

TEST_F(QuotaDecisionTest, APurgeDeletesTheObjectWithoutEvictingAnyGrave) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  // The older grave fits with 1000 of 1024 bytes. If the temporary grave counted, the total would
  // be 3048 and the oldest grave would be evicted first, so the survival of this one is the proof.
  const ledger::Burial older = buryOne(file("older", std::string(1000, 'o')));
  const ledger::Proposal p = oversized("big");
  const std::string path = p.Candidates[0].Path;

  auto [r, err] = PurgeQuotaProposal(svc, ref(p), ProposalFingerprint(p));
  ASSERT_FALSE(err) << err.Message() << " / " << r.Error;
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].Action, "purged");
  // The result refers to the object by its path, not by a grave number, since its grave was only
  // temporary.
  EXPECT_EQ(r.Results[0].Ref, path);
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(proposalLeft());
  const ledger::State st = state();
  ASSERT_EQ(st.Burials.size(), 1u) << "the temporary grave is gone and the older one stays";
  EXPECT_EQ(st.Burials[0].ID, older.ID);
  auto purged = events("purged");
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(purged[0].Path, path);
}

TEST_F(QuotaDecisionTest, AnExtensionIsBoundedBeforeAnythingIsLocked) {
  const ledger::Proposal p = oversized("big");
  // The test holds the lock itself. A bad lifespan must therefore report its range error; had the
  // lock been tried first, the answer would be ErrProposalBusy.
  auto held = svc.Store.TryLock(ledger::kProposalsLock);
  ASSERT_TRUE(held && held->acquired);
  // The upper bound of 87600 hours is 3650 days, so 3651 days is one day too long.
  for (Duration bad : {Duration::zero(), Duration(-1h), Duration(3651 * 24h)}) {
    auto [r, err] = ExtendQuotaProposal(svc, ref(p), ProposalFingerprint(p), bad);
    EXPECT_EQ(r.Error, "lifespan must be positive and at most 87600h0m0s");
    EXPECT_EQ(err.Message(), r.Error);
  }
  // Exactly 3650 days is allowed, so this call gets past the range check and meets the held lock.
  // It reports busy at once and does not wait.
  auto [busy, err] = ExtendQuotaProposal(svc, ref(p), ProposalFingerprint(p), 3650 * 24h);
  EXPECT_TRUE(Is(err, ErrProposalBusy)) << err.Message();
  held->release();
}

TEST_F(QuotaDecisionTest, ExtendingAnUntrackedObjectRegistersIt) {
  const ledger::Proposal p = oversized("big");
  // Nothing tracks this object yet, so the action is "added" and the expiry counts from the clock
  // at the decision. The note keeps the proposal number.
  auto [r, err] = ExtendQuotaProposal(svc, ref(p), ProposalFingerprint(p), 3650 * 24h);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.Error.empty()) << r.Error;
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].Action, "added") << r.Results[0].Error;
  ledger::State st = state();
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].ExpiresAt, clock + 3650 * 24h);
  EXPECT_EQ(st.Items[0].Note, "extended from quota decision #" + std::to_string(p.ID));
  EXPECT_FALSE(proposalLeft());
}

TEST_F(QuotaDecisionTest, ExtendingATrackedItemExtendsIt) {
  const ledger::Proposal p = trackedOversized("big");
  // A positive ItemID is what tells a tracked object's proposal from an untracked one, and it
  // leads to "extended" here instead of "added".
  ASSERT_GT(p.QuotaReview->ItemID, 0);
  auto [r, err] = ExtendQuotaProposal(svc, ref(p), ProposalFingerprint(p), 48h);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].Action, "extended") << r.Results[0].Error;
  EXPECT_FALSE(proposalLeft());
}

TEST_F(QuotaDecisionTest, RejectingStopsTrackingOnlyTheReviewedObject) {
  // A tracked item: it stops being tracked and the event carries its number.
  const ledger::Proposal tracked = trackedOversized("tracked");
  const int64_t item = tracked.QuotaReview->ItemID;
  ProposalResults rejected = Reject(svc, {ref(tracked)});
  ASSERT_FALSE(rejected.err) << rejected.err.Message();
  // Index gives a negative value for an item that is no longer in the ledger.
  EXPECT_LT(state().Index(item), 0);
  EXPECT_TRUE(exists(tracked.Candidates[0].Path));
  auto canceled = delivered("canceled");
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0].ID, item);
  EXPECT_EQ(canceled[0].Detail,
            "graveyard_quota_decision_rejected: kept in place and stopped tracking");

  // An untracked object: only the event, under the proposal number.
  const ledger::Proposal untracked = oversized("untracked");
  ASSERT_FALSE(Reject(svc, {ref(untracked)}).err);
  canceled = delivered("canceled");
  // The events of both rejections add up, so the second one is found at index 1.
  ASSERT_EQ(canceled.size(), 2u);
  EXPECT_EQ(canceled[1].ID, untracked.ID);
  EXPECT_TRUE(exists(untracked.Candidates[0].Path));
}

TEST_F(QuotaDecisionTest, RejectingKeepsAnItemThatIsNowAnotherObject) {
  const ledger::Proposal p = trackedOversized("tracked");
  const int64_t item = p.QuotaReview->ItemID;
  // Rewriting the stored file ID makes the item stand for another object under the same number.
  // The empty Error returned lets the update be stored.
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    st.Items[st.Index(item)].Identity->FileID = std::string(32, 'f');
    return Error();
  }));
  ASSERT_FALSE(Reject(svc, {ref(p)}).err);
  EXPECT_GE(state().Index(item), 0);
  auto canceled = delivered("canceled");
  ASSERT_EQ(canceled.size(), 1u);
  // No item was dropped, so the event carries the proposal number, just as for an untracked
  // object.
  EXPECT_EQ(canceled[0].ID, p.ID);
}

TEST_F(QuotaDecisionTest, AnAutomaticItemThatARuleNowProtectsIsNeitherPurgedNorBuried) {
  const ledger::Proposal p = trackedOversized("big");
  const int64_t item = p.QuotaReview->ItemID;
  // The item came from an agent's session in a project, and is not due any more.
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    // The source, the project and the later expiry together turn this into an automatic item that
    // is not due, the case in which the recheck below decides.
    ledger::Item& i = st.Items[st.Index(item)];
    i.Source = "session";
    i.Project = work;
    i.ExpiresAt = clock + 24h;
    return Error();
  }));
  svc.Recheck = [](const std::string&, const std::string&, bool) { return ErrRuleNowProtects; };
  // With 4096 bytes the object would fit, so approval can no longer fail on size and "refused"
  // must come from the rule.
  svc.options.GraveyardMaxBytes = 4096;
  const std::string path = p.Candidates[0].Path;

  auto [purge, err] = PurgeQuotaProposal(svc, ref(p), ProposalFingerprint(p));
  EXPECT_EQ(purge.Error, ErrRuleNowProtects.Message());
  EXPECT_TRUE(err);
  auto [approve, err2] = ApproveQuotaProposal(svc, p);
  EXPECT_EQ(approve.Action, "refused");
  EXPECT_EQ(err2.Message(), ErrRuleNowProtects.Message());
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(proposalLeft());
  EXPECT_TRUE(state().Burials.empty());
}

TEST_F(QuotaDecisionTest, AnInterruptedTemporaryGraveCanStillBeRecovered) {
  // The temporary grave's manifest must be one that recovery accepts: a burial stopped right
  // after its move leaves exactly that manifest behind.
  const std::string path = file("big", std::string(2048, 'q'));
  // The hook goes on a copy, so the recovery below runs on a service that does not stop.
  Service stopping = svc;
  stopping.hooks.afterBurialStep = [](std::string_view step) {
    return step == "moved" ? Error("stopped after the move") : Error();
  };
  // A limit of zero switches eviction off.
  stopping.options.GraveyardMaxBytes = 0;
  (void)internal::bury(stopping, {path}, false, "quota_exceeded_permanent_delete", "quota-decision");
  ASSERT_FALSE(exists(path)) << "the object moved before the stop";

  auto pending = PendingGraves(svc);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  ASSERT_EQ(pending->graves.size(), 1u);
  // The burial was cut off after the move, so the manifest is what recovery has to go by.
  EXPECT_NE(pending->graves[0].Status, "unverifiable") << pending->graves[0].Error;
  ASSERT_TRUE(pending->graves[0].Burial);
  // The purge time must come after the burial time, yet by no more than one second.
  EXPECT_GT(pending->graves[0].Burial->PurgeAt, pending->graves[0].Burial->BuriedAt);
  EXPECT_LE(pending->graves[0].Burial->PurgeAt, pending->graves[0].Burial->BuriedAt + 1s);
}

}  // namespace
}  // namespace yeld::lifecycle
