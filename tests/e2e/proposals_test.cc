// Deciding on proposals from the command line: proposals, approve and reject on a real data
// directory.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ledger/store.h"
#include "e2e_support.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stores proposals with the given numbers, each offering one existing file of the work folder.
void Propose(Home& h, const std::vector<std::pair<int64_t, std::string>>& proposals) {
  // The files and records are made first and stored in a single edit. Proposal 5 offers file5,
  // proposal 6 file6, and so on.
  std::vector<ledger::Proposal> stored;
  for (const auto& [id, kind] : proposals) {
    ledger::Proposal p;
    p.ID = id;
    p.Kind = kind;
    p.Project = h.work();
    p.Session = "s1";
    p.CreatedAt = FromUnix(1798192800);
    ledger::Candidate c;
    c.Path = h.File("file" + std::to_string(id));
    c.Lifespan = "2d";
    c.Size = 7;
    // Rev and CandidateSeq go together: the sequence holds the highest Rev given out, so a
    // candidate added later takes 2 for both.
    c.Rev = 1;
    p.CandidateSeq = 1;
    p.Candidates = {c};
    stored.push_back(p);
  }
  ASSERT_FALSE(h.Edit([&](ledger::State& state) {
    for (const auto& p : stored) {
      state.Proposals.push_back(p);
      // NextID must stay above the stored numbers or a new object could get one already in use.
      // Proposals 5, 6 and 7 leave it at 8 or more.
      state.NextID = std::max(state.NextID, p.ID + 1);
    }
    return Error();
  }));
}

// Makes the work folder a Git work tree, as approved files must lie in one; false without git.
bool GitInit(const Home& h, const std::vector<std::string>& add = {}) {
  // A missing git is the one case that returns false, and the callers then skip their test. A git
  // command that fails is recorded as a test failure instead.
  auto git = procrun::LookPath("git", procrun::ProcessEnv());
  if (!git) return false;
  const auto run = [&](std::vector<std::string> args) {
    procrun::Command c;
    c.path = *git;
    c.args = std::move(args);
    // Git runs with the home's environment, not that of the test process, which served to find the
    // program.
    c.env = h.Environment();
    c.dir = h.work();
    procrun::Output out = procrun::RealRunner().Run(Context(), c);
    EXPECT_FALSE(out.error) << out.err;
  };
  run({"init", "-q"});
  // The files are staged and never committed; being in the index is enough for Git to track them.
  // They must exist already, as git add fails on a missing path.
  if (!add.empty()) {
    std::vector<std::string> args = {"add", "--"};
    args.insert(args.end(), add.begin(), add.end());
    run(args);
  }
  return true;
}

// Reads the ledger through Edit with a callback that changes nothing, and returns the numbers in
// stored order.
std::vector<int64_t> Pending(const Home& h) {
  std::vector<int64_t> ids;
  (void)h.Edit([&](ledger::State& state) {
    for (const auto& p : state.Proposals) ids.push_back(p.ID);
    return Error();
  });
  return ids;
}

TEST(ProposalCommandsTest, RejectDecidesEveryReferenceAndFailsForTheBadOne) {
  Home h;
  Propose(h, {{5, "large"}, {6, "onboard"}, {7, "large"}});
  // Numbers are taken with or without "#". The bad reference in the middle must not stop the one
  // after it, yet it makes the exit code 1.
  Ran r = h.Yeld({"reject", "5", "x", "#6"});
  EXPECT_EQ(r.code, 1);
  // The longer line belongs to number 6, whose kind is "onboard"; rejecting a "large" proposal
  // prints no such promise.
  EXPECT_EQ(r.out,
            "#5 rejected\n#6 rejected (Cairnbox will not propose automatic registration in this "
            "project again)\n");
  EXPECT_EQ(r.err, "error: x is not a proposal number\n");
  EXPECT_EQ(Pending(h), std::vector<int64_t>{7});

  // With --json the failure moves from the error stream into the array, at the position of its
  // reference. Number 9 was never stored.
  Ran json = h.Yeld({"reject", "7", "9", "--json"});
  EXPECT_EQ(json.code, 1);
  auto results = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(results.size(), 2u);
  // The exact key list also proves that the decided reference carries no error.
  EXPECT_EQ(Keys(results[0]), (std::vector<std::string>{"ref", "proposal"}));
  EXPECT_EQ(results[0]["proposal"]["id"], 7);
  EXPECT_EQ(results[1]["error"], "#9 is not a pending proposal");
}

TEST(ProposalCommandsTest, ADecisionInProgressElsewhereChangesNothing) {
  Home h;
  Propose(h, {{5, "large"}});
  // Takes the lock the commands need, from this process, so that yeld in its own process finds it
  // busy.
  auto held = ledger::TryLockExclusive(pathutil::Join({h.data(), "proposals.lock"}));
  // The two checks differ: the first is that the attempt had no error, the second that the lock
  // was obtained.
  ASSERT_TRUE(held && held->acquired);
  Ran r = h.Yeld({"reject", "5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "yeld: another proposal decision is in progress\n");
  // An approval reports the busy lock for the reference it could not claim.
  Ran approved = h.Yeld({"approve", "5", "--json"});
  EXPECT_EQ(approved.code, 1);
  auto results = nlohmann::ordered_json::parse(approved.out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["error"], "another proposal decision is in progress");
  held->release();
  // Neither refused command may have touched the proposal.
  EXPECT_EQ(Pending(h), std::vector<int64_t>{5});
}

TEST(ProposalCommandsTest, ApproveGivesTheFilesTheirLifespan) {
  Home h;
  if (!GitInit(h)) GTEST_SKIP() << "git is not installed";
  Propose(h, {{5, "large"}});
  Ran r = h.Yeld({"approve", "#5"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The new item is number 6 because Propose left NextID at 5 + 1.
  EXPECT_THAT(r.out, StartsWith("#5 approved\n    #6 " + h.work() + "/file5  expires "));
  EXPECT_THAT(r.out, HasSubstr(" (in 2d)\n"));
  EXPECT_TRUE(Pending(h).empty());
  EXPECT_THAT(h.Yeld({"list"}).out, HasSubstr(h.work() + "/file5"));
  Ran none = h.Yeld({"approve"});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, HasSubstr("requires at least 1 arg(s), only received 0"));
}

TEST(ProposalCommandsTest, ProposalsShowsOpenProposalsAndTheMode) {
  Home h;
  // No configuration has been written yet, so this shows the default mode, off.
  Ran empty = h.Yeld({"proposals"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_THAT(empty.out, StartsWith("no pending proposals\n\nproposal mode off: nothing goes in "
                                    "by itself;"));
  EXPECT_THAT(empty.out, HasSubstr("\nTo turn automatic registration on, set [proposals] mode = "
                                   "\"tiered\" (or \"ask\", \"auto\") in "));

  h.Config("[proposals]\nmode = \"auto\"\n");
  Propose(h, {{5, "large"}, {6, "onboard"}});
  // Deleting the one file of proposal 6 leaves it nothing to offer, so the text listing must drop
  // it.
  std::filesystem::remove(h.work() + "/file6");
  Ran listed = h.Yeld({"proposals"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, StartsWith("#5 large  " + h.work() + "  1 item, 7 B\n    2d          7 B  " +
                                     h.work() + "/file5\n\nyeld approve <id>"));
  EXPECT_EQ(listed.out.find("#6"), std::string::npos) << "its only file is gone";
  EXPECT_THAT(listed.out, HasSubstr("\nproposal mode auto: everything automatic registration "
                                    "finds goes in without asking.\nTo be asked again, set "));

  Ran json = h.Yeld({"proposals", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto views = nlohmann::ordered_json::parse(json.out);
  // The JSON still holds both proposals: number 6 is hidden from the text but remains in the
  // ledger.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(Keys(views[0]), (std::vector<std::string>{"candidateSeq", "id", "kind", "project",
                                                      "session", "createdAt", "candidates"}));
}

TEST(ProposalCommandsTest, ApproveReportsEachCandidateAndWhatRemains) {
  Home h;
  if (!GitInit(h)) GTEST_SKIP() << "git is not installed";
  Propose(h, {{12, "leftovers"}});
  // Adds a container beside file12 so that one approval meets a candidate that succeeds and one
  // that fails. Rev and CandidateSeq go on to 2 after the 1 that Propose set.
  ASSERT_FALSE(h.Edit([&](ledger::State& state) {
    ledger::Candidate c;
    c.Kind = "nerdctl-container";
    c.External = ledger::extres::Credential{c.Kind, "nerdctl:1", "box", jsonio::Raw{"{}"}};
    c.Path = "box";
    c.Lifespan = "1d";
    c.Rev = 2;
    state.Proposals[0].Candidates.push_back(c);
    state.Proposals[0].CandidateSeq = 2;
    return Error();
  }));
  Ran r = h.Yeld({"approve", "12", "abc", "--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  auto results = nlohmann::ordered_json::parse(r.out);
  // There is one entry for each reference, not for each candidate; the two candidates of proposal
  // 12 are in its "results".
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(Keys(results[0]), (std::vector<std::string>{"ref", "proposal", "results", "remaining"}));
  ASSERT_EQ(results[0]["results"].size(), 2u);
  EXPECT_EQ(results[0]["results"][0]["ref"], h.work() + "/file12");
  EXPECT_TRUE(results[0]["results"][0].contains("item"));
  EXPECT_THAT(results[0]["results"][1]["error"].get<std::string>(), HasSubstr("nerdctl"));
  // The file went in and is no longer offered. The container could not, so it stays as the
  // remaining candidate and keeps proposal 12 pending.
  EXPECT_EQ(results[0]["remaining"], nlohmann::ordered_json::array({"box"}));
  EXPECT_EQ(results[1]["error"], "abc is not a proposal number");
  EXPECT_EQ(Pending(h), std::vector<int64_t>{12});

  // A changed proposal says so in its code.
  Ran gone = h.Yeld({"approve", "13", "--json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(gone.out)[0]["error"], "#13 is not a pending proposal");
}

TEST(ProposalCommandsTest, SweepWithdrawsStaleCandidatesAndKeepsTheRest) {
  Home h;
  // Created before GitInit, which stages it; the files made below stay unknown to Git.
  h.File("committed.txt");
  if (!GitInit(h, {"committed.txt"})) GTEST_SKIP() << "git is not installed";
  const std::string kept = h.File("kept.txt");
  const std::string dep = h.File("node_modules/pkg/a.js");
  // This path is never created, so its candidate stands for a file that is gone.
  const std::string deleted = h.work() + "/deleted.txt";
  // A project folder that lost its Git metadata is out of reach, not deleted.
  const std::string away = h.root() + "/elsewhere";
  std::filesystem::create_directories(std::filesystem::u8path(away));
  ASSERT_FALSE(h.Edit([&](ledger::State& state) {
    const auto proposal = [&](int64_t id, const std::string& project,
                              const std::vector<std::string>& paths) {
      ledger::Proposal p;
      p.ID = id;
      p.Kind = "leftovers";
      p.Project = project;
      p.Session = "s1";
      p.CreatedAt = FromUnix(1798192800);
      for (const auto& path : paths) {
        ledger::Candidate c;
        c.Path = path;
        c.Lifespan = "1d";
        // The increment comes first, so the four candidates of proposal 20 get Rev 1 to 4 and
        // CandidateSeq ends at 4.
        c.Rev = ++p.CandidateSeq;
        p.Candidates.push_back(c);
      }
      state.Proposals.push_back(p);
      state.NextID = std::max(state.NextID, id + 1);
    };
    // Of these four paths only kept.txt is still worth offering: one is missing, one lies in
    // node_modules and one is tracked by Git.
    proposal(20, h.work(), {kept, deleted, dep, h.work() + "/committed.txt"});
    // x.txt does not exist either, but its project cannot be examined, so its absence proves
    // nothing and the candidate must stay.
    proposal(21, away, {away + "/x.txt"});
    return Error();
  }));
  // A dry run may withdraw nothing; proposal 21 and proposal 20 must both still be there for the
  // real sweep.
  Ran dry = h.Yeld({"sweep", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  ASSERT_EQ(Pending(h), (std::vector<int64_t>{20, 21}));

  Ran r = h.Yeld({"sweep"});
  std::vector<std::string> left;
  ASSERT_FALSE(h.Edit([&](ledger::State& state) {
    for (const auto& p : state.Proposals) {
      for (const auto& c : p.Candidates) left.push_back(c.Path);
    }
    return Error();
  }));
  // The paths are compared in stored order: the survivor of proposal 20, then the untouched one of
  // proposal 21.
  EXPECT_EQ(left, (std::vector<std::string>{kept, away + "/x.txt"})) << r.err;
}

}  // namespace
}  // namespace yeld::e2e

namespace yeld::e2e {
namespace {

// An object too big for the graveyard waits as a graveyard-quota proposal; its number.
int64_t OverQuota(Home& h, const std::string& path, bool tracked) {
  // The callers pass a file of 4096 bytes, well over this limit. They raise the limit to 1MB
  // before an approval, so that the burial then fits.
  h.Config("[graveyard]\nmax_size = \"1KB\"\n");
  // Tracking the file first gives it an item in the ledger; without this the proposal is about an
  // object that has none.
  if (tracked) {
    Ran added = h.Yeld({"add", path, "1h"});
    EXPECT_EQ(added.code, 0) << added.err;
  }
  (void)h.Yeld({"bury", path});
  // What the burial printed is ignored, as the proposal it leaves behind is what counts. 0 stands
  // for none found and fails the test below.
  int64_t id = 0;
  (void)h.Edit([&](ledger::State& state) {
    for (const auto& p : state.Proposals) {
      if (p.Kind == "graveyard-quota") id = p.ID;
    }
    return Error();
  });
  EXPECT_NE(id, 0) << "no graveyard-quota proposal";
  return id;
}

TEST(ProposalCommandsTest, ApprovingAQuotaProposalBuriesTheObjectAndSucceeds) {
  // Both ways must report the same fields, although the untracked file had no item before the
  // burial.
  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked" : "untracked");
    Home h;
    const std::string big = h.File("big.bin", std::string(4096, 'x'));
    const int64_t id = OverQuota(h, big, tracked);
    h.Config("[graveyard]\nmax_size = \"1MB\"\n");
    Ran r = h.Yeld({"approve", std::to_string(id), "--json"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(h.Exists(big));
    EXPECT_TRUE(Pending(h).empty());
    auto results = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].contains("error")) << r.out;
    ASSERT_EQ(results[0]["results"].size(), 1u) << r.out;
    const auto& item = results[0]["results"][0]["item"];
    EXPECT_EQ(results[0]["results"][0]["action"], "buried");
    EXPECT_EQ(item["path"], big);
    // A revision of at least 1 and years beginning with "20" rule out an item printed with unset,
    // zero values.
    EXPECT_GE(item["rev"].get<int64_t>(), 1) << r.out;
    EXPECT_THAT(item["createdAt"].get<std::string>(), StartsWith("20")) << r.out;
    EXPECT_THAT(item["expiresAt"].get<std::string>(), StartsWith("20")) << r.out;
  }
  // In text, the burial is reported and nothing fails.
  Home h;
  const std::string big = h.File("big.bin", std::string(4096, 'x'));
  const int64_t id = OverQuota(h, big, false);
  h.Config("[graveyard]\nmax_size = \"1MB\"\n");
  Ran r = h.Yeld({"approve", std::to_string(id)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("#" + std::to_string(id) + " approved\n"));
  EXPECT_THAT(r.out, HasSubstr(big));
  // The approval itself takes the proposal out of the ledger; that must not be reported as a
  // proposal that vanished.
  EXPECT_EQ(r.err.find("no longer pending"), std::string::npos) << r.err;
}

// A watched folder whose lifespan ran out is proposed for burial; approving buries it, and the
// command reports the burial of the item as it was tracked.
TEST(ProposalCommandsTest, ApprovingAWatchBurialBuriesTheFolderAndSucceeds) {
  Home h;
  h.File("dl/album/p.jpg", "jpg");
  // WatchApproved may fail by a fatal assertion, which by itself would end only that helper; the
  // wrapper ends this test too.
  ASSERT_NO_FATAL_FAILURE(h.WatchApproved({"dl", "1h"}));
  // Two hours back is more than the lifespan of 1h. The floor brings the clock's value to the
  // nanoseconds that Time is built from.
  const Time past = Time(std::chrono::floor<std::chrono::nanoseconds>(Clock::now() - std::chrono::hours(2)));
  ASSERT_FALSE(h.Edit([&](ledger::State& state) {
    for (auto& item : state.Items) {
      // Creation goes back one hour further than expiry, so the item still shows a lifespan of 1h:
      // created three hours ago, expired two hours ago.
      item.CreatedAt = past - std::chrono::hours(1);
      item.ExpiresAt = past;
      // Items that do not come from a watch have no such record. Its times move together with the
      // expiry so that they agree with it.
      if (item.Watch) {
        item.Watch->Automatic = past;
        item.Watch->StableSince = past;
      }
    }
    return Error();
  }));
  Ran swept = h.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.out << swept.err;
  int64_t id = 0;
  int64_t item_id = 0;
  (void)h.Edit([&](ledger::State& state) {
    for (const auto& p : state.Proposals) {
      if (p.Kind == "watch-burial") id = p.ID;
    }
    // Noted before the approval, to check below that the report names the item as it was tracked.
    if (!state.Items.empty()) item_id = state.Items[0].ID;
    return Error();
  });
  ASSERT_NE(id, 0) << swept.out << h.Yeld({"list"}).out;
  // The watch is on dl, but the object proposed and buried is the folder album inside it, not the
  // photo or dl itself.
  const std::string album = pathutil::Join({h.work(), "dl", "album"});
  Ran r = h.Yeld({"approve", std::to_string(id), "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(h.Exists(album));
  auto results = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].contains("error")) << r.out;
  ASSERT_EQ(results[0]["results"].size(), 1u) << r.out;
  const auto& item = results[0]["results"][0]["item"];
  EXPECT_EQ(item["id"], item_id);
  EXPECT_EQ(item["path"], album);
  EXPECT_GE(item["rev"].get<int64_t>(), 1) << r.out;
  EXPECT_THAT(item["createdAt"].get<std::string>(), StartsWith("20")) << r.out;
  EXPECT_TRUE(Pending(h).empty());
}

TEST(ProposalCommandsTest, RejectingAQuotaProposalWritesItsAuditLineAtOnce) {
  Home h;
  const std::string big = h.File("big.bin", std::string(4096, 'x'));
  const int64_t id = OverQuota(h, big, true);
  // Rejecting keeps the file; the tracked item's expiry is what gets canceled, as the audit lines
  // below show.
  Ran r = h.Yeld({"reject", std::to_string(id)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(h.Exists(big));
  // Read with no other yeld command in between, so the line must have been written by the reject
  // itself.
  const std::string audit = h.Read(pathutil::Join({h.data(), "audit.jsonl"}));
  EXPECT_THAT(audit, HasSubstr("\"action\":\"canceled\""));
  EXPECT_THAT(audit, HasSubstr("graveyard_quota_decision_rejected"));
  // Starts as true so that the check fails if the ledger could not be read and the callback never
  // ran.
  bool owed = true;
  (void)h.Edit([&](ledger::State& state) {
    owed = !state.PendingAudit.empty();
    return Error();
  });
  EXPECT_FALSE(owed);
}

}  // namespace
}  // namespace yeld::e2e
