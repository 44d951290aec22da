/*
 * Checks which pending proposals a refresh withdraws and which it must keep. Each test proposes
 * real files in a temporary project, changes the disk or the Git state, runs RefreshProposals and
 * reads the ledger back to see which candidates remain. Failures are injected by swapping the
 * command runner or the file system of a separate engine, which leaves the fixture's own engine as
 * it was.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/quote.h"
#include "registration/test_fixture.h"

namespace yeld::registration {
namespace {

// git that cannot be run.
struct NoGit : procrun::Runner {
  procrun::Output Run(const Context&, const procrun::Command&) const override {
    procrun::Output out;
    out.error = Error("git: exec format error");
    return out;
  }
};

// A file system whose volume root cannot be identified: the drive is unplugged.
class Unplugged : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  // Only the volume root itself fails; other paths go to the wrapped file system. That is enough
  // to keep a missing project from being proven deleted.
  Result<fs::Identity> Identify(const std::string& path) override {
    if (path == pathutil::VolumeRoot(path)) return Fail(Error("device not ready"));
    return FSWrapper::Identify(path);
  }
};

class Refreshing : public testing::ProjectTest {
 protected:
  // Proposes the paths under the fixture's repository unless another project is given. A refused
  // proposal fails the test but returns an empty one, so the caller carries on.
  ledger::Proposal Propose(const std::string& kind, const std::vector<std::string>& paths,
                           const std::string& project = "") {
    std::vector<ledger::Candidate> cs;
    for (const auto& p : paths) {
      ledger::Candidate c;
      c.Path = p;
      c.Lifespan = "1d";
      cs.push_back(c);
    }
    auto made = lifecycle::Propose(svc, kind, project.empty() ? repo : project, "s1", cs);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    return made ? made->proposal : ledger::Proposal{};
  }
  // Gives the remaining candidates in ledger order. The result is also empty when the whole
  // proposal is gone.
  std::vector<std::string> PathsOf(int64_t id) {
    std::vector<std::string> out;
    for (const auto& p : State().Proposals) {
      if (p.ID != id) continue;
      for (const auto& c : p.Candidates) out.push_back(c.Path);
    }
    return out;
  }
};

TEST_F(Refreshing, WithdrawsDeletedRegenerableAndNowTrackedCandidates) {
  const std::string kept = File("kept.tmp");
  const std::string deleted = File("deleted.tmp");
  // This file exists and is never staged, so only its place under node_modules can get it
  // withdrawn.
  const std::string dep = File("web/node_modules/pkg/index.js");
  const std::string committed = File("committed.tmp");
  const ledger::Proposal left = Propose("leftovers", {kept, deleted, dep, committed});
  // Its one candidate is withdrawn, which must remove the proposal itself; that is why a single
  // proposal is left at the end.
  const ledger::Proposal only_dep = Propose("onboard", {dep});
  std::filesystem::remove(Path(deleted));
  // Being in the index already counts as tracked, so no commit is made.
  RunGit(repo, {"add", "committed.tmp"});

  Error err = engine.RefreshProposals();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(PathsOf(left.ID), (std::vector<std::string>{kept})) << "the proposal keeps its number";
  EXPECT_TRUE(PathsOf(only_dep.ID).empty());
  EXPECT_EQ(State().Proposals.size(), 1u);
  EXPECT_TRUE(State().Items.empty()) << "a refresh registers nothing in mode ask";
}

TEST_F(Refreshing, AProjectThatCannotBeAskedKeepsItsProposals) {
  const std::string f = File("a.tmp");
  const std::string gone = File("b.tmp");
  const ledger::Proposal p = Propose("leftovers", {f, gone});
  // The deletion alone would justify a withdrawal, but the refresh returns on Git's error before
  // it prunes anything, so both paths must survive.
  std::filesystem::remove(Path(gone));
  NoGit no_git;
  Engine e = Fresh();
  e.Tools.runner = &no_git;
  Error err = e.RefreshProposals();
  ASSERT_TRUE(err);
  // The error has to keep its type through the joining of all projects' errors, so that a caller
  // can tell which project it belongs to.
  const auto* bound = As<ProposalProjectError>(err);
  ASSERT_NE(bound, nullptr) << err.Message();
  EXPECT_EQ(bound->Project, repo);
  EXPECT_EQ(PathsOf(p.ID), (std::vector<std::string>{f, gone}))
      << "nothing of the project is withdrawn without Git's answer";
}

TEST_F(Refreshing, OnlyAProjectProvenDeletedLosesItsProposals) {
  const std::string other = pathutil::Join({base, "other"});
  std::filesystem::create_directories(Path(other));
  // This folder exists but has no .git entry, so the project counts as unavailable, not as
  // deleted.
  const ledger::Proposal no_git = Propose("large", {Write(pathutil::Join({other, "x"}))}, other);
  const ledger::Proposal moved = Propose("leftovers", {File("a.tmp")});

  Error err = engine.RefreshProposals();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("proposal project " + Quote(other) +
                               " has unavailable Git metadata; retry later: "),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(PathsOf(no_git.ID).size(), 1u);
  EXPECT_EQ(PathsOf(moved.ID).size(), 1u);

  // Renaming the whole project makes its old path vanish, the same sight as a deletion. The two
  // refreshes below differ only in whether the volume can be identified.
  std::filesystem::rename(Path(repo), Path(pathutil::Join({base, "elsewhere"})));
  // Unplugged: the project and its volume are out of reach, so nothing proves a deletion.
  Unplugged unplugged(*svc.FS);
  // A copy of the service takes the failing file system, so the fixture's service still sees the
  // real disk for the last refresh.
  lifecycle::Service away = svc;
  away.FS = &unplugged;
  Engine e = Engine::For(away);
  e.Tools = tools;
  err = e.RefreshProposals();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("proposal project " + Quote(repo) + " is unavailable; retry later"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(PathsOf(moved.ID).size(), 1u);

  // Moved away on a present volume, its parent an ordinary folder: deleted.
  err = Fresh().RefreshProposals();
  // The error is printed but not required to be empty, since the project without .git is still
  // reported in this run.
  EXPECT_EQ(PathsOf(moved.ID).size(), 0u) << err.Message();
  EXPECT_EQ(PathsOf(no_git.ID).size(), 1u);
}

// The refresh filters by kind before it groups proposals by project, so this candidate is neither
// looked up on disk nor put to Git.
TEST_F(Refreshing, ContainerProposalsAreNotRefreshed) {
  // A container's path is only its display text: no file of that name exists.
  auto container = lifecycle::Propose(svc, "container", repo, "s1",
                                      {testing::ContainerCandidate('c', In("web"))});
  ASSERT_TRUE(container.has_value());
  Error err = engine.RefreshProposals();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(PathsOf(container->proposal.ID).size(), 1u);
}

}  // namespace
}  // namespace yeld::registration
