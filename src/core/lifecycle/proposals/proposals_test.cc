/*
 * Exercises proposing, batching, notifying and expiry lookups against a real service, comparing
 * what each call returns with the ledger read back afterwards. Small builders make file, container
 * and external candidates; most store tests feed them through Propose, while shapes that need a
 * fixed ID or revision are written straight into the hot state. The order of calls inside a test
 * matters, because a later proposal merges into, or is filtered by, what earlier ones left in the
 * ledger. Tests without the fixture check key and matching functions on values held in memory.
 */
#include "core/lifecycle/proposals/proposals.h"

#include <gtest/gtest.h>

#include <set>

#include "core/lifecycle/proposals/observations.h"
#include "core/lifecycle/testing/engine_test_support.h"

namespace yeld::lifecycle::testing {
namespace {

// Kind, Container and External stay unset, which is the shape a plain file has in these tests.
// Size is a parameter so that a refreshed candidate can be told from the one it replaced.
ledger::Candidate FileCandidate(const std::string& path, int64_t size = 1) {
  ledger::Candidate c;
  c.Path = path;
  c.Lifespan = "7d";
  c.Size = size;
  return c;
}

// A container whose 64-digit ID is `seed` repeated.
ledger::Candidate ContainerCandidate(char seed, const std::string& endpoint = "") {
  ledger::Candidate c;
  c.Kind = "container";
  c.Container = ledger::docker::Identity{};
  const std::string id(64, seed);
  c.Container->ID = id;
  // The creation time is fixed, so two calls with the same arguments describe the same container.
  c.Container->Created = FromUnix(1798000000);
  if (!endpoint.empty()) {
    c.Container->Target = ledger::docker::Target{};
    c.Container->Target->Endpoint = endpoint;
    c.Container->Target->DaemonID = "D1";
  }
  c.Path = "docker:" + id;
  return c;
}

// The same text serves as key and as path, so a file candidate with an equal path can be used to
// check that kinds are kept apart.
ledger::Candidate ExternalCandidate(const std::string& kind, const std::string& key) {
  ledger::Candidate c;
  c.Kind = kind;
  c.External = ledger::extres::Credential{kind, key, key, {}};
  c.Path = key;
  return c;
}

class ProposalStoreTest : public EngineTest {
 protected:
  // An empty project stands for the fixture's work directory. A failed call is recorded as a
  // non-fatal failure and yields a default Proposed, so the test keeps running; callers therefore
  // assert the candidate count before they index into the list.
  Proposed MustPropose(const std::string& kind, const std::string& session,
                       const std::vector<ledger::Candidate>& candidates,
                       const std::string& project = "") {
    auto r = Propose(svc, kind, project.empty() ? work : project, session, candidates);
    EXPECT_TRUE(r) << (r ? "" : Text(r.error()));
    return r ? *r : Proposed{};
  }
  // Appends a record exactly as given, past the merging and numbering that Propose does. The
  // assertion is fatal only to this helper: on failure it returns here and the calling test goes
  // on.
  void Store(const ledger::Proposal& p) {
    ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
      state.Proposals.push_back(p);
      // Keeps the next free number above the stored one, so a later proposal cannot receive the
      // same ID. Storing ID 4 leaves NextID at 5 or more.
      state.NextID = std::max(state.NextID, p.ID + 1);
      return Error();
    }));
  }
};

// The path identifies the file, so sizes 10 and 20 for one path leave a single candidate holding
// 20. Its revision rises by one and added stays 0, because nothing new joined the list. The
// differing sessions do not split a proposal of kind "large".
TEST_F(ProposalStoreTest, ProposingTheSameFileAgainReplacesItsCandidateWithANewRevision) {
  const std::string f = file("big.bin");
  Proposed first = MustPropose("large", "s1", {FileCandidate(f, 10)});
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.added, 1);
  ASSERT_EQ(first.proposal.Candidates.size(), 1u);
  const uint64_t rev = first.proposal.Candidates[0].Rev;

  Proposed second = MustPropose("large", "s2", {FileCandidate(f, 20)});
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.added, 0);
  EXPECT_EQ(second.proposal.ID, first.proposal.ID);
  ASSERT_EQ(second.proposal.Candidates.size(), 1u);
  EXPECT_EQ(second.proposal.Candidates[0].Rev, rev + 1);
  EXPECT_EQ(second.proposal.CandidateSeq, rev + 1);
  EXPECT_EQ(second.proposal.Candidates[0].Size, 20);
  EXPECT_EQ(second.proposal.Candidates[0].Path, f);
  // Comparing the whole list proves two things at once: no second proposal appeared, and the
  // returned copy equals the stored one.
  EXPECT_EQ(state().Proposals, std::vector<ledger::Proposal>{second.proposal});
}

// CandidateSeq is left unset while the candidates carry revisions 5 and 9. The next revision must
// come from the highest one in use, giving 10; counting from the unset counter would hand out
// numbers that candidates already hold.
TEST_F(ProposalStoreTest, ARevisionCounterMissingFromTheLedgerIsRepairedFromTheCandidates) {
  ledger::Proposal stored;
  stored.ID = 4;
  stored.Kind = "large";
  stored.Project = work;
  stored.Candidates = {FileCandidate(workPath("a")), FileCandidate(workPath("b"))};
  stored.Candidates[0].Rev = 5;
  stored.Candidates[1].Rev = 9;
  Store(stored);
  Proposed p = MustPropose("large", "", {FileCandidate(workPath("c"))});
  ASSERT_EQ(p.proposal.Candidates.size(), 3u);
  EXPECT_EQ(p.proposal.Candidates[2].Rev, 10u);
  EXPECT_EQ(p.proposal.CandidateSeq, 10u);
}

TEST_F(ProposalStoreTest, AContainerAlreadyProposedAnywhereIsNotAddedAgain) {
  MustPropose("container", "s1", {ContainerCandidate('a')}, workPath("other-project"));
  Proposed p = MustPropose("container", "s2",
                           {ContainerCandidate('a', "tcp://h"), ContainerCandidate('b')});
  EXPECT_TRUE(p.created);
  EXPECT_EQ(p.added, 1);
  ASSERT_EQ(p.proposal.Candidates.size(), 1u);
  EXPECT_EQ(candidateKey(p.proposal.Candidates[0]), "docker:" + std::string(64, 'b'));
  EXPECT_EQ(candidateKey(ContainerCandidate('c', "tcp://h")),
            "docker:tcp://h/D1/" + std::string(64, 'c'));
}

// A match needs both kind and key: "k1" under another kind, or "k2" under the same kind, is not
// pending. The file "/a" is in the state as well and still gives false, which leaves files free to
// be proposed again and refreshed.
TEST(PendingContainerTest, ExternalResourcesMatchByKindAndKey) {
  ledger::State state;
  state.Proposals.emplace_back();
  state.Proposals[0].Candidates = {ExternalCandidate("podman-container", "k1"), FileCandidate("/a")};
  EXPECT_TRUE(pendingContainer(state, ExternalCandidate("podman-container", "k1")));
  EXPECT_FALSE(pendingContainer(state, ExternalCandidate("nerdctl-container", "k1")));
  EXPECT_FALSE(pendingContainer(state, ExternalCandidate("podman-container", "k2")));
  EXPECT_FALSE(pendingContainer(state, FileCandidate("/a"))) << "files are never skipped so";
  EXPECT_EQ(candidateKey(ExternalCandidate("podman-container", "k1")), "k1");
}

// Identity follows the kind of object. Files compare by cleaned path, so "/w/a/./b" equals
// "/w/a/b"; containers compare by ID even when their Path differs; external resources need an
// equal kind as well as an equal key.
TEST(ObjectKeyTest, CandidatesNamingTheSameObjectShareTheirKey) {
  ledger::Candidate renamed = ContainerCandidate('a');
  renamed.Path = "docker:other-name";
  const struct {
    ledger::Candidate a, b;
    bool same;
  } cases[] = {
      {FileCandidate("/w/a/./b"), FileCandidate("/w/a/b"), true},
      {FileCandidate("/w/a"), FileCandidate("/w/b"), false},
      {ContainerCandidate('a'), renamed, true},
      {ContainerCandidate('a'), ContainerCandidate('b'), false},
      {ExternalCandidate("podman-container", "k"), ExternalCandidate("podman-container", "k"), true},
      {ExternalCandidate("podman-container", "k"), ExternalCandidate("nerdctl-container", "k"), false},
      {FileCandidate("k"), ExternalCandidate("podman-container", "k"), false},
  };
  // Each row checks the pairwise comparison and the key together. The two must agree, or code that
  // looks objects up by key would reach another answer than code that compares candidates
  // directly.
  for (const auto& c : cases) {
    EXPECT_EQ(sameCandidate(c.a, c.b), c.same) << c.a.Path << " " << c.b.Path;
    EXPECT_EQ(objectKey(c.a) == objectKey(c.b), c.same) << c.a.Path << " " << c.b.Path;
  }
}

// A rejection is stored under project key, session and candidate key, so the same container is
// held back for s1 and still offered to s2.
TEST_F(ProposalStoreTest, KeysRejectedInASessionAreSkippedOnlyForThatSession) {
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
    state.LeftoverRejections.push_back(ledger::LeftoverRejection{
        ledger::ProjectKey(work), "s1", {"docker:" + std::string(64, '9')}, clock});
    return Error();
  }));
  auto skipped = MustPropose("container", "s1", {ContainerCandidate('9')});
  EXPECT_FALSE(skipped.created);
  EXPECT_EQ(skipped.added, 0);
  // An answer with ID 0 means that no proposal was made or extended; the call itself still
  // succeeds.
  EXPECT_EQ(skipped.proposal.ID, 0);
  auto st = state();
  EXPECT_TRUE(st.Proposals.empty());
  const int64_t next = st.NextID;

  auto other = MustPropose("container", "s2", {ContainerCandidate('9')});
  EXPECT_TRUE(other.created);
  EXPECT_EQ(other.proposal.ID, next) << "the skipped proposal took no number";
}

// Session s9 extends the "large" proposal that s1 began, but "leftovers" of s2 get a proposal of
// their own. Where several proposals match, the last one is extended.
TEST_F(ProposalStoreTest, TheLastMatchingProposalIsExtendedAndSessionsMatterOnlyForSomeKinds) {
  auto large = MustPropose("large", "s1", {FileCandidate(workPath("a"))});
  auto leftovers1 = MustPropose("leftovers", "s1", {FileCandidate(file("l1"))});
  auto large2 = MustPropose("large", "s9", {FileCandidate(workPath("b"))});
  EXPECT_EQ(large2.proposal.ID, large.proposal.ID);
  auto leftovers2 = MustPropose("leftovers", "s2", {FileCandidate(file("l2"))});
  EXPECT_NE(leftovers2.proposal.ID, leftovers1.proposal.ID);

  // This copy keeps the kind and project and is stored behind the original, so two proposals now
  // match. The next request must land in ID 100 and leave the earlier one alone.
  ledger::Proposal later = large.proposal;
  later.ID = 100;
  later.Candidates.clear();
  Store(later);
  auto extended = MustPropose("large", "s1", {FileCandidate(workPath("c"))});
  EXPECT_EQ(extended.proposal.ID, 100);
}

// Of three files offered by s2, one is already tracked and one is in the leftovers of s1, so just
// "new" remains.
TEST_F(ProposalStoreTest, LeftoversAlreadyTrackedOrOfferedToAnotherSessionAreFilteredOut) {
  const std::string tracked = file("tracked");
  trackFor(tracked, std::chrono::hours(1));
  const std::string offered = file("offered");
  MustPropose("leftovers", "s1", {FileCandidate(offered)});
  auto p =
      MustPropose("leftovers", "s2",
                  {FileCandidate(tracked), FileCandidate(offered), FileCandidate(file("new"))});
  ASSERT_EQ(p.proposal.Candidates.size(), 1u);
  EXPECT_EQ(p.proposal.Candidates[0].Path, workPath("new"));

  // A file this session already offers stays its own to refresh, even when an earlier proposal
  // of another session holds it too.
  ledger::Proposal mine = p.proposal;
  // The copy still has kind "leftovers" and session s2, which makes it the proposal that s2
  // extends next. Its file is also in the proposal of s1, so both rules apply to the same path,
  // and the refresh has to win over the filter.
  mine.ID = 50;
  mine.Candidates = {FileCandidate(offered)};
  Store(mine);
  auto refreshed = MustPropose("leftovers", "s2", {FileCandidate(offered, 99)});
  EXPECT_EQ(refreshed.proposal.ID, 50);
  ASSERT_EQ(refreshed.proposal.Candidates.size(), 1u);
  EXPECT_EQ(refreshed.proposal.Candidates[0].Size, 99);
}

// An observation records which object stood at a path. Proposing with it marks it as used, and
// proposing fails once another object has taken the path.
TEST_F(ProposalStoreTest, AnObservationIsActedOnOnceAndOnlyWhileItsObjectIsUnchanged) {
  const std::string f = file("written.txt");
  auto captured = CaptureObservations(svc, {f}, "s1");
  ASSERT_FALSE(captured.second) << Text(captured.second);
  ASSERT_EQ(captured.first.size(), 1u);
  const ledger::Observation o = captured.first[0];

  auto first = ProposeObserved(svc, "onboard", work, "s1", {FileCandidate(f)}, &o);
  ASSERT_TRUE(first) << Text(first);
  EXPECT_TRUE(first->created);
  // The path differs from the first call, so added 0 comes from the used observation and not from
  // a duplicate file.
  auto again = ProposeObserved(svc, "onboard", work, "s1", {FileCandidate(workPath("x"))}, &o);
  ASSERT_TRUE(again) << Text(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->added, 0);
  EXPECT_EQ(state().Proposals.at(0).Candidates.size(), 1u);

  // The file is replaced by another of the same name before the second observation is used.
  auto second = CaptureObservations(svc, {f}, "s1").first.at(0);
  // The new file exists before the old one goes, so it cannot take over the old one's ID.
  file("written.txt.new", "other");
  // The path text stays the same after the rename while the object behind it is a new one. A check
  // by name alone would therefore not notice the change.
  std::filesystem::rename(Native(f + ".new"), Native(f));
  auto refused = ProposeObserved(svc, "large", work, "s1", {FileCandidate(f)}, &second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Text(refused.error()),
            "observed object at " + f + " changed; replacement left untouched: unsafe to recycle");
  EXPECT_TRUE(Is(refused.error(), fs::ErrUnsafeToRecycle));
  EXPECT_EQ(state().Proposals.size(), 1u) << "nothing was proposed";
}

// A batch answers each request as its own call would have after the ones before it; a refused
// request changes nothing and leaves the others standing.
TEST_F(ProposalStoreTest, ABatchAnswersEachRequestAsItsOwnCallWould) {
  const std::string a = file("a.txt");
  const std::string b = file("b.txt");
  const std::string c = file("c.txt");
  auto captured = CaptureObservations(svc, {a, b, c}, "s1");
  ASSERT_EQ(captured.first.size(), 3u);
  const ledger::Observation& oa = captured.first[0];
  const ledger::Observation& ob = captured.first[1];
  const ledger::Observation& oc = captured.first[2];
  // Replacing c.txt after the capture makes its observation stale, so exactly one request in the
  // batch below is refused.
  file("c.txt.new", "other");
  std::filesystem::rename(Native(c + ".new"), Native(c));

  // The refused request sits between two good ones to show that work before and after it is kept.
  // The fourth request reuses the observation of the first with another path, and the last carries
  // no observation at all.
  auto each = ProposeEach(svc, {
                                  {"onboard", work, "s1", {FileCandidate(a)}, &oa},
                                  {"onboard", work, "s1", {FileCandidate(c)}, &oc},
                                  {"onboard", work, "s1", {FileCandidate(b)}, &ob},
                                  {"onboard", work, "s1", {FileCandidate(workPath("x"))}, &oa},
                                  {"large", work, "s1", {FileCandidate(b)}, nullptr},
                              });
  // The outer result covers the batch as a whole and the inner ones cover each request, so a
  // refusal shows up in r[1] while the batch itself succeeds.
  ASSERT_TRUE(each) << Text(each);
  ASSERT_EQ(each->size(), 5u);
  const auto& r = *each;
  ASSERT_TRUE(r[0]) << Text(r[0]);
  EXPECT_TRUE(r[0]->created);
  EXPECT_EQ(r[0]->added, 1);
  ASSERT_FALSE(r[1]);
  EXPECT_TRUE(Is(r[1].error(), fs::ErrUnsafeToRecycle)) << Text(r[1].error());
  ASSERT_TRUE(r[2]) << Text(r[2]);
  // Request b joins the proposal that request a created moments earlier in the same batch, giving
  // it two candidates.
  EXPECT_FALSE(r[2]->created);
  EXPECT_EQ(r[2]->proposal.ID, r[0]->proposal.ID);
  EXPECT_EQ(r[2]->proposal.Candidates.size(), 2u);
  ASSERT_TRUE(r[3]) << Text(r[3]);
  EXPECT_EQ(r[3]->proposal.ID, 0) << "an observation already acted on in the batch";
  ASSERT_TRUE(r[4]) << Text(r[4]);
  // The same file b.txt may stand in proposals of different kinds: it is already in the "onboard"
  // one, and "large" still gets a new proposal.
  EXPECT_TRUE(r[4]->created);

  const ledger::State st = state();
  ASSERT_EQ(st.Proposals.size(), 2u);
  ASSERT_EQ(st.Proposals[0].Candidates.size(), 2u);
  EXPECT_EQ(st.Proposals[0].Candidates[0].Path, a);
  EXPECT_EQ(st.Proposals[0].Candidates[1].Path, b);
  EXPECT_TRUE(st.ObservationCompleted(&oa));
  EXPECT_TRUE(st.ObservationCompleted(&ob));
  // The refused observation is not marked as used, unlike the two that led to a merge.
  EXPECT_FALSE(st.ObservationCompleted(&oc));
}

// Within one batch each request sees what the requests before it merged: another session's
// leftovers, pending containers and this proposal's own files, one request at a time.
TEST_F(ProposalStoreTest, ABatchSeesWhatItsEarlierRequestsMerged) {
  const std::string a = file("a.log");
  const std::string b = file("b.log");
  const std::string c = file("c.log");
  // Session s2 asks first, so its proposal already exists when s1 offers a.log. The third request
  // can then be empty only because of the file, not because s2 has no proposal. The two requests
  // for b.log differ in size, to show a refresh within the batch.
  auto each = ProposeEach(svc, {
                                  {"leftovers", work, "s2", {FileCandidate(c)}, nullptr},
                                  {"leftovers", work, "s1", {FileCandidate(a)}, nullptr},
                                  {"leftovers", work, "s2", {FileCandidate(a)}, nullptr},
                                  {"leftovers", work, "s1", {FileCandidate(b)}, nullptr},
                                  {"leftovers", work, "s1", {FileCandidate(b, 5)}, nullptr},
                                  {"container", work, "s1", {ContainerCandidate('a')}, nullptr},
                                  {"container", work, "s2", {ContainerCandidate('a')}, nullptr},
                              });
  ASSERT_TRUE(each) << Text(each);
  ASSERT_EQ(each->size(), 7u);
  const auto& r = *each;
  // Every inner result is checked before the lines below dereference them.
  for (const auto& one : r) ASSERT_TRUE(one) << Text(one.error());
  EXPECT_TRUE(r[0]->created);
  EXPECT_TRUE(r[1]->created);
  const int64_t s1 = r[1]->proposal.ID;
  EXPECT_EQ(r[2]->proposal.ID, 0) << "a.log was offered to session s1 after s2 first asked";
  EXPECT_EQ(r[3]->proposal.ID, s1);
  EXPECT_EQ(r[3]->added, 1);
  EXPECT_EQ(r[4]->proposal.ID, s1);
  EXPECT_EQ(r[4]->added, 0) << "b.log is refreshed, not added again";
  EXPECT_TRUE(r[5]->created);
  EXPECT_EQ(r[6]->proposal.ID, 0) << "the container is pending in session s1's proposal";

  // Only the last answer about a proposal carries its candidates, as the batch left them.
  EXPECT_TRUE(r[1]->proposal.Candidates.empty());
  EXPECT_TRUE(r[3]->proposal.Candidates.empty());
  ASSERT_EQ(r[4]->proposal.Candidates.size(), 2u);
  EXPECT_EQ(r[4]->proposal.Candidates[1].Size, 5);
  // The third request was filtered out and answered with ID 0, so r[0] is still the last answer
  // about the proposal of s2 and keeps its candidate.
  EXPECT_EQ(r[0]->proposal.Candidates.size(), 1u);

  const ledger::State st = state();
  // The three proposals, in order of creation, are the leftovers of s2 with c.log, the leftovers
  // of s1 with a.log and b.log, and the container.
  ASSERT_EQ(st.Proposals.size(), 3u);
  EXPECT_EQ(st.Proposals[0].Candidates.size(), 1u);
  EXPECT_EQ(st.Proposals[1].Candidates.size(), 2u);
  EXPECT_EQ(st.Proposals[2].Candidates.size(), 1u);
}

// A flag of false means that this call newly recorded the session. ID 999 does not exist and gives
// true, as does the second mention of the same proposal within one batch.
TEST_F(ProposalStoreTest, MarkingSessionsToldAddsEachOnce) {
  auto p = MustPropose("large", "", {FileCandidate(workPath("a"))});
  auto flags = MarkNotifiedBatch(svc, {p.proposal.ID, 999, p.proposal.ID}, "s1");
  ASSERT_TRUE(flags) << Text(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{false, true, true}));
  auto one = MarkNotified(svc, p.proposal.ID, "s2");
  // The result tests true when the call succeeded; the flag itself is the value inside it, hence
  // the separate check.
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  EXPECT_EQ(state().Proposals.at(0).Notified, (std::vector<std::string>{"s1", "s2"}));
}

// The window is one hour from the fixture's clock: 30 minutes ahead is due, three hours ahead is
// not, and an item already an hour overdue still counts.
TEST_F(ProposalStoreTest, DueWithinTakesTheProjectsItemsThatExpireBeforeTheWindowEnds) {
  struct Case {
    std::string name;
    std::string project;
    std::string source;
    Duration in;
    bool want;
  } cases[] = {
      {"overdue", "", "cli", -std::chrono::hours(1), true},
      {"soon", "", "cli", std::chrono::minutes(30), true},
      {"later", "", "cli", std::chrono::hours(3), false},
      {"temp", "", "mktemp", std::chrono::minutes(30), false},
      {"foreign", "/elsewhere", "cli", std::chrono::minutes(30), false},
  };
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
    int64_t id = 1;
    for (const auto& c : cases) {
      ledger::Item item;
      item.ID = id++;
      item.Path = workPath(c.name);
      item.Project = c.project;
      item.Source = c.source;
      item.ExpiresAt = clock + c.in;
      state.Items.push_back(item);
    }
    // The project directory itself has expired too, but it is not reported among the items of its
    // own project.
    ledger::Item self;
    self.ID = id++;
    self.Path = work;
    self.ExpiresAt = clock;
    state.Items.push_back(self);
    // An explicit Project decides over the path: this item lies outside the work directory and is
    // included, while "foreign" lies inside it and is left out because it names another project.
    ledger::Item named;
    named.ID = id++;
    named.Path = "/far/away";
    named.Project = work;
    named.ExpiresAt = clock;
    state.Items.push_back(named);
    state.NextID = id;
    return Error();
  }));
  auto due = DueWithin(svc, work, std::chrono::hours(1));
  ASSERT_TRUE(due) << Text(due);
  std::set<std::string> paths;
  for (const auto& item : *due) paths.insert(item.Path);
  EXPECT_EQ(paths, (std::set<std::string>{workPath("overdue"), workPath("soon"), "/far/away"}));
}

// Only file candidates are looked up on disk. The container has a path that is no file, yet its
// proposal survives. Proposal 2 loses its sole candidate and goes with it, and the remaining ones
// keep their order.
TEST_F(ProposalStoreTest, ExistingProposalsDropVanishedFilesAndEmptyProposals) {
  ledger::Proposal files;
  files.ID = 1;
  files.Candidates = {FileCandidate(file("here")), FileCandidate(workPath("gone"))};
  ledger::Proposal vanished;
  vanished.ID = 2;
  vanished.Candidates = {FileCandidate(workPath("gone2"))};
  ledger::Proposal external;
  external.ID = 3;
  external.Candidates = {ContainerCandidate('1')};
  auto out = ExistingProposals(*svc.FS, {files, vanished, external});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, 1);
  ASSERT_EQ(out[0].Candidates.size(), 1u);
  EXPECT_EQ(out[0].Candidates[0].Path, workPath("here"));
  EXPECT_EQ(out[1].ID, 3);
}

}  // namespace
}  // namespace yeld::lifecycle::testing
