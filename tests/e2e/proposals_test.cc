// Deciding on proposals from the command line: proposals, approve and reject on a real data
// directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ledger/store.h"
#include "e2e_support.h"
#include "pathutil/pathutil.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stores proposals with the given numbers, each offering one existing file of the work folder.
void Propose(Home& h, const std::vector<std::pair<int64_t, std::string>>& proposals) {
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
    c.Rev = 1;
    p.CandidateSeq = 1;
    p.Candidates = {c};
    stored.push_back(p);
  }
  ASSERT_FALSE(h.Edit([&](ledger::State& state) {
    for (const auto& p : stored) {
      state.Proposals.push_back(p);
      state.NextID = std::max(state.NextID, p.ID + 1);
    }
    return Error();
  }));
}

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
  Ran r = h.Yeld({"reject", "5", "x", "#6"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "#5 rejected\n#6 rejected (Cairnbox will not propose automatic registration in this "
            "project again)\n");
  EXPECT_EQ(r.err, "error: x is not a proposal number\n");
  EXPECT_EQ(Pending(h), std::vector<int64_t>{7});

  Ran json = h.Yeld({"reject", "7", "9", "--json"});
  EXPECT_EQ(json.code, 1);
  auto results = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(Keys(results[0]), (std::vector<std::string>{"ref", "proposal"}));
  EXPECT_EQ(results[0]["proposal"]["id"], 7);
  EXPECT_EQ(results[1]["error"], "#9 is not a pending proposal");
}

TEST(ProposalCommandsTest, ADecisionInProgressElsewhereChangesNothing) {
  Home h;
  Propose(h, {{5, "large"}});
  auto held = ledger::TryLockExclusive(pathutil::Join({h.data(), "proposals.lock"}));
  ASSERT_TRUE(held && held->acquired);
  for (const std::string command : {"reject", "approve"}) {
    Ran r = h.Yeld({command, "5"});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "yeld: another proposal decision is in progress\n") << command;
  }
  held->release();
  EXPECT_EQ(Pending(h), std::vector<int64_t>{5});
}

TEST(ProposalCommandsTest, ApproveGivesTheFilesTheirLifespan) {
  Home h;
  Propose(h, {{5, "large"}});
  Ran r = h.Yeld({"approve", "#5"});
  EXPECT_EQ(r.code, 0) << r.err;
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
  Ran empty = h.Yeld({"proposals"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_THAT(empty.out, StartsWith("no pending proposals\n\nproposal mode off: nothing goes in "
                                    "by itself;"));
  EXPECT_THAT(empty.out, HasSubstr("\nTo turn automatic registration on, set [proposals] mode = "
                                   "\"tiered\" (or \"ask\", \"auto\") in "));

  h.Config("[proposals]\nmode = \"auto\"\n");
  Propose(h, {{5, "large"}, {6, "onboard"}});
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
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(Keys(views[0]), (std::vector<std::string>{"candidateSeq", "id", "kind", "project",
                                                      "session", "createdAt", "candidates"}));
}

}  // namespace
}  // namespace yeld::e2e
