/*
 * These tests check what may enter the ledger without a question, first as a bare decision and
 * then through the engine. createdIn is tried with snapshots built by hand around a file's real
 * birth time; Observe then shows how the mode turns that answer into an item, a proposal or
 * nothing. Pending proposals are written straight to the ledger and put through AutoApprovePending
 * or settleNotice. The mode lives in the shared service, so it is set before Fresh builds the
 * engine that is to obey it.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registration/internal.h"
#include "registration/test_fixture.h"

namespace yeld::registration {
namespace {

class Tiers : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // A skip in the base SetUp returns before the service and engine exist, and TrustRules needs
    // both.
    if (IsSkipped()) return;
    TrustRules("*.tmp 1d\n");
  }

  // The creation time of a fresh file, or a skip where the file system keeps none.
  Time BornAt(const std::string& path) {
    // GTEST_SKIP only leaves the function it stands in, so a missing birth time is returned as
    // Time{} and each test skips itself.
    auto born = internal::BirthTime(path);
    if (!born) return Time{};
    return *born;
  }

  // Goes straight to lifecycle::Propose, so the proposal is pending whatever the mode is; what
  // happens to it later is the engine's decision alone.
  ledger::Proposal Propose(const std::string& kind, const std::vector<std::string>& paths) {
    std::vector<ledger::Candidate> cs;
    for (const auto& p : paths) {
      ledger::Candidate c;
      c.Path = p;
      c.Lifespan = "1d";
      cs.push_back(c);
    }
    auto made = lifecycle::Propose(svc, kind, repo, "s1", cs);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    return made ? made->proposal : ledger::Proposal{};
  }
  size_t PendingCount() { return State().Proposals.size(); }
};

TEST_F(Tiers, CreatedInTheSessionNeedsAGitSnapshotTheBirthTimeAndAnUnlistedPath) {
  const std::string f = File("new.tmp");
  const Time born = BornAt(f);
  if (born == Time{}) GTEST_SKIP() << "this file system keeps no creation times";
  const std::string listed_dir = Dir("listed");
  const std::string in_listed = File("listed/n.tmp");
  const std::string holder = Dir("holder");
  const std::string holds_listed = File("holder/old.tmp");
  struct Case {
    std::string name;
    std::string path;
    // Positive values test the two seconds of slack: at 1 s the earliest birth allowed is a second
    // before the file's own, at 3 s a second after it. The cases with -10 s put the snapshot well
    // before the file's birth, so the time can't be what refuses them.
    Duration snapshot_after_birth;
    bool git;
    std::vector<std::string> listed;
    bool want;
  };
  const Case cases[] = {
      {"born 1 s before the snapshot", f, std::chrono::seconds(1), true, {}, true},
      {"born 3 s before the snapshot", f, std::chrono::seconds(3), true, {}, false},
      {"no git flag", f, std::chrono::seconds(-10), false, {}, false},
      {"inside a listed folder", in_listed, std::chrono::seconds(-10), true, {listed_dir}, false},
      {"holds a listed path", holder, std::chrono::seconds(-10), true, {holds_listed}, false},
      {"the project itself", repo, std::chrono::seconds(-10), true, {}, false},
      {"outside the project", outside, std::chrono::seconds(-10), true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snap;
    snap.Project = repo;
    snap.At = born + c.snapshot_after_birth;
    snap.Git = c.git;
    // An empty list stays unset, which is how a snapshot of a project with nothing untracked reads
    // back.
    if (!c.listed.empty()) snap.Paths = c.listed;
    EXPECT_EQ(createdIn(repo, c.path, snap), c.want);
  }
}

TEST_F(Tiers, AFolderOfMoreThanFiveThousandObjectsIsNeverCreatedInTheSession) {
  const std::string dir = Dir("many");
  // The session starts as the folder is born, before its files are written: writing them can
  // take longer than the slack a birth time is given, and the creation time a folder shows
  // under Wine moves on as entries are added to it.
  const Time born = BornAt(dir);
  if (born == Time{}) GTEST_SKIP() << "this file system keeps no creation times";
  Snapshot snap;
  snap.Project = repo;
  snap.At = born;
  snap.Git = true;
  for (int i = 0; i < 4999; ++i) File("many/f" + std::to_string(i));
  EXPECT_TRUE(createdIn(repo, dir, snap)) << "the folder and 4999 files are 5000 objects";
  // This file is as new as the others, so only the count, now 5001, can turn the answer.
  File("many/last");
  EXPECT_FALSE(createdIn(repo, dir, snap));
}

TEST_F(Tiers, TheModeDecidesWhatAWrittenFileGetsAtOnce) {
  // The snapshot lists this path, and that alone keeps it from ever being "created", however
  // recent its birth.
  const std::string old = File("old.tmp");  // untracked when the session starts
  ASSERT_FALSE(engine.Snapshot(repo, "s1"));
  const std::string made = File("made.tmp");  // after the snapshot: created in the session
  if (BornAt(made) == Time{}) GTEST_SKIP() << "this file system keeps no creation times";
  struct Case {
    std::string mode;
    std::string path;
    std::string action;
    std::string cls;
  };
  // The pairs show the order of the tests: in mode auto the new file is still "created", and only
  // the listed one falls through to "auto". Modes ask and off never register, not even the
  // session's own file.
  const Case cases[] = {
      {"tiered", made, "registered", "created"},
      {"tiered", old, "proposed", ""},
      {"auto", made, "registered", "created"},
      {"auto", old, "registered", "auto"},
      {"ask", made, "proposed", ""},
      {"off", made, "skipped", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.path);
    // The cases reuse two files, so an item or proposal left by one would change what the next
    // decides. The snapshot is a file outside the ledger and survives this.
    ASSERT_FALSE(svc.Store.UpdateHot([](ledger::State& st) {
      st.Items.clear();
      st.AutoReceipts.clear();
      st.Proposals.clear();
      return Error();
    }));
    svc.options.ProposalMode = c.mode;
    Observed got = Fresh().Observe({c.path}, "s1");
    ASSERT_EQ(got.decisions.size(), 1u);
    const Decision& d = got.decisions[0];
    EXPECT_EQ(d.Action, c.action) << d.Reason;
    // An empty class marks the cases that register nothing and so have no receipt to check.
    if (!c.cls.empty()) {
      ASSERT_TRUE(d.Item.has_value());
      auto receipt = State().AutoReceipt(d.Item->ID);
      ASSERT_TRUE(receipt.has_value());
      EXPECT_EQ(receipt->Class, c.cls);
    }
  }
}

TEST_F(Tiers, PendingProposalsGoInByThemselvesOnlyAsTheModeAllows) {
  const std::string big = File("big.tmp");
  const std::string onboard = File("on.tmp");
  const std::string left = File("left.tmp");
  // One proposal for each path-based kind: mode auto may take the first two, and leftovers are
  // taken by no mode.
  const ledger::Proposal large = Propose("large", {big});
  const ledger::Proposal on = Propose("onboard", {onboard});
  const ledger::Proposal rest = Propose("leftovers", {left});
  // Mode ask returns before the ledger is read; off and tiered do look at each proposal but find
  // no candidate they may take.
  for (const std::string mode : {"ask", "off", "tiered"}) {
    svc.options.ProposalMode = mode;
    EXPECT_FALSE(Fresh().AutoApprovePending()) << mode;
    EXPECT_EQ(PendingCount(), 3u) << mode;
    EXPECT_TRUE(State().Items.empty()) << mode;
  }
  // Consent is tested before the kind, so even mode auto leaves all three in place.
  SetConsent("declined");
  svc.options.ProposalMode = "auto";
  EXPECT_FALSE(Fresh().AutoApprovePending());
  EXPECT_EQ(PendingCount(), 3u) << "a declined project gets nothing automatically";

  // Cleared and not set to "approved": mode auto needs no consent, only the absence of a refusal.
  SetConsent("");
  Error err = Fresh().AutoApprovePending();
  ASSERT_FALSE(err) << err.Message();
  const ledger::State st = State();
  ASSERT_EQ(st.Proposals.size(), 1u);
  EXPECT_EQ(st.Proposals[0].ID, rest.ID) << "leftovers always wait for the user";
  ASSERT_EQ(st.Items.size(), 2u);
  for (const ledger::Item& item : st.Items) {
    // Matched by path, so the test doesn't depend on the order in which the items were registered.
    const int64_t id = item.Path == big ? large.ID : on.ID;
    EXPECT_EQ(item.Note, "auto-approved #" + std::to_string(id) + " (auto)") << item.Path;
    auto receipt = st.AutoReceipt(item.ID);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->Class, "auto");
  }
  EXPECT_NE(st.Projects.count(ledger::ProjectKey(repo)), 0u);
  EXPECT_NE(st.Projects.at(ledger::ProjectKey(repo)).Consent, "approved")
      << "an automatic claim records no consent";
}

TEST_F(Tiers, SessionContainersWaitWhileTheirEngineIsUnavailable) {
  const ledger::Candidate box = testing::ContainerCandidate('1', "web");
  // The empty reason keeps this one out of the automatic choice, so only "web" is tried.
  const ledger::Candidate untied = testing::ContainerCandidate('2', "db", "");
  auto made = lifecycle::Propose(svc, "container", repo, "s1", {box, untied});
  ASSERT_TRUE(made.has_value());
  svc.options.ProposalMode = "tiered";
  Engine e = Fresh();
  // The failed approval must lose nothing: the notice comes back with its Created flag, and its
  // proposal, read again, still has both candidates.
  auto [settled, err] = e.settleNotice(Error(), Notice{made->proposal, true});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Docker"), std::string::npos) << err.Message();
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(settled->Created);
  EXPECT_EQ(settled->Proposal.Candidates.size(), 2u);

  // The second attempt also proves that the first gave its claim back. A claim still held would
  // count as busy, and that is passed over without an error.
  Error pending = Fresh().AutoApprovePending();
  ASSERT_TRUE(pending);
  // The project travels in the error's type, so a caller can tell which project failed without
  // parsing the message.
  const auto* bound = As<ProposalProjectError>(pending);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->Project, repo);
  EXPECT_EQ(pending.Message().rfind("auto-approve proposal #" + std::to_string(made->proposal.ID) +
                                        ": ",
                                    0),
            0u)
      << pending.Message();
}

}  // namespace
}  // namespace yeld::registration
