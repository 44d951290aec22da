/*
 * Checks how stored proposals become registered items through Approve and ApproveReviewed. A test
 * stores a proposal with Propose, approves it by its number, and then compares two things: the
 * results handed back for each candidate, and what the ledger holds afterwards, read again through
 * State and Stored. Some tests change the rules or hold the proposal lock in the middle of this
 * path, to show which candidates are settled for good and which stay pending for another try.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lifecycle/proposals/proposals_schema.h"
#include "jsonio/codec.h"
#include "registration/test_fixture.h"

namespace yeld::registration {
namespace {

// A trusted project and proposals made the way automatic registration makes them.
class Approving : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // A skip raised in the base SetUp leaves only that function, so the test here has to stop by
    // itself before it touches a project that was not set up.
    if (IsSkipped()) return;
    TrustRules("*.tmp 1d\n");
  }

  // Stores a proposal for the project under session "s1". A failure is recorded without ending the
  // test, because a fatal assertion cannot be used in a function that returns a value; the caller
  // then gets an empty proposal.
  ledger::Proposal Propose(const std::string& kind, const std::vector<ledger::Candidate>& cs) {
    auto made = lifecycle::Propose(svc, kind, repo, "s1", cs);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    return made ? made->proposal : ledger::Proposal{};
  }
  static ledger::Candidate Candidate(const std::string& path, const std::string& lifespan = "2d",
                                     const std::string& rule = "") {
    ledger::Candidate c;
    c.Path = path;
    c.Lifespan = lifespan;
    c.Rule = rule;
    return c;
  }
  // Reads the state anew on each call and returns a pointer into state_, so a pointer from an
  // earlier call must not be used after the next one. Null means the proposal is no longer
  // pending.
  const ledger::Proposal* Stored(int64_t id) {
    state_ = State();
    for (const auto& p : state_.Proposals) {
      if (p.ID == id) return &p;
    }
    return nullptr;
  }

 private:
  ledger::State state_;
};

TEST_F(Approving, RegistersEachCandidateAndReportsWhatStaysPending) {
  const std::string a = File("a.tmp");
  const std::string ruled = File("b.tmp");
  const std::string gone = In("gone.tmp");
  // The file exists, so only the unreadable lifespan "soon" can make this candidate fail.
  const std::string bad = File("c.tmp");
  const std::string dep = File("node_modules/x.js");
  const ledger::Proposal p =
      Propose("leftovers", {Candidate(a), Candidate(ruled, "3h", "*.tmp (.yeldrules:1)"),
                            Candidate(gone), Candidate(bad, "soon"), Candidate(dep)});
  // All five are stored, including those that cannot be registered, so the refusals below come
  // from the approval and not from Propose.
  ASSERT_EQ(p.Candidates.size(), 5u);

  lifecycle::ProposalResults got = engine.Approve({std::to_string(p.ID)});
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.results.size(), 1u);
  const lifecycle::ProposalResult& r = got.results[0];
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Proposal.ID, p.ID);
  ASSERT_EQ(r.Results.size(), 5u);
  ASSERT_TRUE(r.Results[0].Item.has_value()) << r.Results[0].Error;
  EXPECT_EQ(r.Results[0].Item->Note, "approved #" + std::to_string(p.ID));
  EXPECT_EQ(r.Results[0].Item->Source, "proposal");
  EXPECT_EQ(r.Results[0].Item->Project, repo);
  EXPECT_EQ(r.Results[0].Item->Session, "s1");
  // The default lifespan "2d" counts from the approval: the fixture's clock plus 48 hours.
  EXPECT_EQ(r.Results[0].Item->ExpiresAt, clock + std::chrono::hours(48));
  ASSERT_TRUE(r.Results[1].Item.has_value()) << r.Results[1].Error;
  // A candidate with a rule gets the rule's text in parentheses after the proposal number; the
  // first candidate has none and its note ends at the number.
  EXPECT_EQ(r.Results[1].Item->Note,
            "approved #" + std::to_string(p.ID) + " (rule *.tmp (.yeldrules:1))");
  EXPECT_EQ(r.Results[2].Error, "no longer exists");
  EXPECT_NE(r.Results[3].Error, "");
  EXPECT_NE(r.Results[4].Error.find("never registered automatically"), std::string::npos)
      << r.Results[4].Error;
  // Everything was decided for good: nothing remains and the proposal is gone.
  EXPECT_TRUE(r.Remaining.empty());
  EXPECT_EQ(Stored(p.ID), nullptr);
  // Only the first two of the five candidates became items; the other three were refused for good.
  EXPECT_EQ(State().Items.size(), 2u);

  // The same number again is no longer pending.
  lifecycle::ProposalResults again = Fresh().Approve({"#" + std::to_string(p.ID)});
  // A reference may carry a leading "#"; the error still shows a single one.
  ASSERT_EQ(again.results.size(), 1u);
  EXPECT_EQ(again.results[0].Error, "#" + std::to_string(p.ID) + " is not a pending proposal");
}

TEST_F(Approving, ClaimFailuresAreTheirReferencesResultsOnly) {
  const ledger::Proposal p = Propose("large", {Candidate(File("a.tmp"))});
  {
    // While this lock is held no proposal can be claimed. The value is a function, and calling it
    // releases the lock.
    auto held = lifecycle::lockProposals(svc);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    lifecycle::ProposalResults busy = engine.Approve({"abc", std::to_string(p.ID)});
    (*held)();
    // A reference that cannot be claimed is no failure of the call, so the other references still
    // get their own results.
    ASSERT_FALSE(busy.err) << busy.err.Message();
    ASSERT_EQ(busy.results.size(), 2u);
    EXPECT_EQ(busy.results[0].Error, "abc is not a proposal number");
    EXPECT_EQ(busy.results[0].Proposal.ID, 0);
    EXPECT_EQ(busy.results[1].Error, "another proposal decision is in progress");
    // The refused claim left the proposal as it was, which is what lets the second approval below
    // succeed.
    EXPECT_NE(Stored(p.ID), nullptr);
    EXPECT_TRUE(State().Items.empty());
  }
  lifecycle::ProposalResults done = Fresh().Approve({std::to_string(p.ID)});
  ASSERT_EQ(done.results.size(), 1u);
  EXPECT_EQ(done.results[0].Error, "");
  EXPECT_EQ(State().Items.size(), 1u);

  auto json = jsonio::Marshal(done.results);
  ASSERT_TRUE(json.has_value());
  // rfind with position 0 matches only at the start, so this fixes the key order: the reference
  // first, then the proposal.
  EXPECT_EQ(json->rfind("[{\"ref\":\"" + std::to_string(p.ID) + "\",\"proposal\":{", 0), 0u)
      << *json;
  EXPECT_NE(json->find("\"results\":[{\"ref\":"), std::string::npos) << *json;
  // Empty fields are left out of the JSON rather than written as empty values.
  EXPECT_EQ(json->find("\"remaining\""), std::string::npos) << *json;
  EXPECT_EQ(json->find("\"errorCode\""), std::string::npos) << *json;
}

TEST_F(Approving, RulesEditedDuringTheApprovalRefuseWhatIsNotCommittedYet) {
  const std::string a = File("a.tmp");
  const std::string b = File("b.tmp");
  const ledger::Proposal p = Propose("leftovers", {Candidate(a), Candidate(b)});
  // The guard's check is part of the registration itself, after vetting: an edit made there
  // lands between the vetting of the first candidate and its commit.
  int calls = 0;
  // The path is handed back unchanged, so the hook's only effect is the one edit on its first
  // call, which turns the lifespan from 1d into 5d without trusting the new text.
  svc.Guard.Canonical = [&](const std::string& path) -> Result<std::string> {
    if (++calls == 1) Write(RulesFile(), "*.tmp 5d\n");
    return path;
  };
  lifecycle::ProposalResults got = Fresh().Approve({std::to_string(p.ID)});
  ASSERT_GE(calls, 1) << "the registration did not consult the guard";
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.Message().find("rules or trust changed during approval; review and retry"),
            std::string::npos)
      << got.err.Message();
  ASSERT_EQ(got.results.size(), 1u);
  const lifecycle::ProposalResult& r = got.results[0];
  ASSERT_EQ(r.Results.size(), 2u);
  // The second candidate gets the same error although the edit came during the first: changed
  // rules stop the rest of the proposal, not one candidate.
  for (const auto& one : r.Results) {
    EXPECT_EQ(one.Error, "rules or trust changed during approval; review and retry") << one.Ref;
  }
  // What stays pending keeps the order of the proposal.
  EXPECT_EQ(r.Remaining, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(State().Items.empty());
  const ledger::Proposal* stored = Stored(p.ID);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Candidates.size(), 2u);
}

TEST_F(Approving, AnEditDuringALaterCandidateKeepsWhatWasCommitted) {
  const std::string a = File("a.tmp");
  const std::string b = File("b.tmp");
  const ledger::Proposal p = Propose("leftovers", {Candidate(a), Candidate(b)});
  int calls = 0;
  svc.Guard.Canonical = [&](const std::string& path) -> Result<std::string> {
    // During the second registration, after the first one committed.
    if (path == b && ++calls == 1) Write(RulesFile(), "*.tmp 5d\n");
    return path;
  };
  lifecycle::ProposalResults got = Fresh().Approve({std::to_string(p.ID)});
  ASSERT_TRUE(got.err);
  ASSERT_EQ(got.results.size(), 1u);
  const lifecycle::ProposalResult& r = got.results[0];
  ASSERT_EQ(r.Results.size(), 2u);
  EXPECT_TRUE(r.Results[0].Item.has_value()) << r.Results[0].Error;
  EXPECT_EQ(r.Results[1].Error, "rules or trust changed during approval; review and retry");
  EXPECT_EQ(r.Remaining, (std::vector<std::string>{b}));
  ASSERT_NE(Stored(p.ID), nullptr);
  // The committed candidate has left the stored proposal, so a retry handles only the second file.
  ASSERT_EQ(Stored(p.ID)->Candidates.size(), 1u);
  EXPECT_EQ(Stored(p.ID)->Candidates[0].Path, b);
}

TEST_F(Approving, CandidatesThatLeftTheProjectOrAreTrackedAreResolvedWithTheirReason) {
  const std::string tracked = File("kept.tmp");
  // Adding the file to the index is enough for Git to track it; no commit is needed.
  RunGit(repo, {"add", "kept.tmp"});
  const std::string away = Write(pathutil::Join({outside, "x.tmp"}));
  // The new text must be trusted again before the approval, and its "!" line protects the folder
  // of the third candidate.
  TrustRules("*.tmp 1d\n!shield/\n");
  const std::string shielded = File("shield/s.tmp");
  const ledger::Proposal p =
      Propose("onboard", {Candidate(tracked), Candidate(away), Candidate(shielded)});
  lifecycle::ProposalResults got = Fresh().Approve({std::to_string(p.ID)});
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.results.size(), 1u);
  const auto& r = got.results[0].Results;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Error, "Git tracks it (or something inside it)");
  EXPECT_EQ(r[1].Error, "it is no longer inside " + repo);
  EXPECT_EQ(r[2].Error, ErrRuleProtects().Message());
  // None of the three reasons would pass with a retry, so the proposal is settled even though
  // nothing was registered.
  EXPECT_TRUE(got.results[0].Remaining.empty());
  EXPECT_TRUE(State().Items.empty());
  // Approving an onboard proposal is the project's consent.
  EXPECT_EQ(State().Projects[ledger::ProjectKey(repo)].Consent, "approved");
}

TEST_F(Approving, ContainerCandidatesWaitForTheirEngine) {
  const ledger::Candidate box = testing::ContainerCandidate('a', "web (aaaa)");
  const ledger::Candidate pod = testing::ExternalCandidate("podman-container", "podman:xyz", "db");
  const ledger::Candidate ctr = testing::ExternalCandidate("nerdctl-container", "nerdctl:xyz", "cache");
  const ledger::Proposal p = Propose("container", {box, pod, ctr});
  ASSERT_EQ(p.Candidates.size(), 3u);
  engine.UILanguage = i18n::SimplifiedChinese;
  lifecycle::ProposalResults got = engine.Approve({std::to_string(p.ID)});
  // Unlike a lasting refusal, an engine that is not running is reported on the call as well, since
  // the candidates stay pending.
  ASSERT_TRUE(got.err);
  ASSERT_EQ(got.results.size(), 1u);
  const auto& r = got.results[0];
  ASSERT_EQ(r.Results.size(), 3u);
  // The refusals follow UILanguage, set above, and each names the engine that has to be started
  // first.
  EXPECT_EQ(r.Results[0].Error, "处理此提议前请先启动 Docker。");
  EXPECT_EQ(r.Results[1].Error, "处理此提议前请先启动 Podman（或检查 Podman 连接）。");
  EXPECT_NE(r.Results[2].Error.find("containerd"), std::string::npos) << r.Results[2].Error;
  EXPECT_EQ(r.Remaining, (std::vector<std::string>{box.Path, pod.Path, ctr.Path}));
  ASSERT_NE(Stored(p.ID), nullptr);
}

TEST_F(Approving, ReviewedApprovalNeedsOneFingerprintPerReference) {
  const ledger::Proposal p = Propose("large", {Candidate(File("a.tmp"))});
  const std::string ref = std::to_string(p.ID);
  // No fingerprint, an empty one, and two for a single reference: each refuses the whole call
  // before any reference gets a result.
  for (const auto& prints : std::vector<std::vector<std::string>>{{}, {""}, {"x", "y"}}) {
    lifecycle::ProposalResults got = engine.ApproveReviewed({ref}, prints);
    EXPECT_TRUE(got.results.empty());
    EXPECT_TRUE(Is(got.err, lifecycle::ErrProposalChanged));
  }
  // A fingerprint that is present but does not match is the reference's own failure, told apart by
  // its error code.
  lifecycle::ProposalResults stale = engine.ApproveReviewed({ref}, {"0000"});
  ASSERT_EQ(stale.results.size(), 1u);
  EXPECT_EQ(stale.results[0].ErrorCode, "proposal_changed");
  EXPECT_TRUE(State().Items.empty());

  // The refused calls changed nothing, so the fingerprint of the proposal as first stored still
  // matches.
  lifecycle::ProposalResults ok =
      engine.ApproveReviewed({ref}, {lifecycle::ProposalFingerprint(p)});
  ASSERT_EQ(ok.results.size(), 1u);
  EXPECT_EQ(ok.results[0].Error, "");
  EXPECT_EQ(State().Items.size(), 1u);
}

}  // namespace
}  // namespace yeld::registration
