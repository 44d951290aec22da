/*
 * Feeds hand-made proposal results to PrintDecisions and compares the exact text of each stream,
 * together with the failed and changed flags. No service or ledger is opened, so only the wording
 * and the flags are under test.
 */
#include "cli/approve/approve.h"

#include <gtest/gtest.h>

namespace yeld::cli::approve {
namespace {

// A fixed time keeps the tests independent of the clock. Only lines with an expiry use it, and
// none of the results below produce one.
const Time kNow = FromUnix(1798192800);

// Builds a decided proposal without items; tests that need items fill in Results themselves.
lifecycle::ProposalResult Decided(int64_t id, const std::string& kind, const std::string& error = "") {
  lifecycle::ProposalResult r;
  r.Ref = std::to_string(id);
  r.Proposal.ID = id;
  r.Proposal.Kind = kind;
  r.Error = error;
  return r;
}

TEST(PrintDecisionsTest, RejectionsPrintOneLineEachAndFailuresGoToStandardError) {
  const auto en = i18n::NewLocalizer(i18n::English);
  lifecycle::ProposalResult bad;
  bad.Ref = "x";
  bad.Error = "x is not a proposal number";
  // The failure sits between two rejections to show that it does not stop the later one from being
  // printed.
  auto d = PrintDecisions(en, {Decided(5, "large"), bad, Decided(6, "onboard")}, false, kNow);
  EXPECT_EQ(d.out,
            "#5 rejected\n#6 rejected (Cairnbox will not propose automatic registration in this "
            "project again)\n");
  EXPECT_EQ(d.err, "error: x is not a proposal number\n");
  EXPECT_TRUE(d.failed);
  EXPECT_FALSE(d.changed);
  auto zh = PrintDecisions(i18n::NewLocalizer(i18n::SimplifiedChinese), {Decided(5, "large")},
                           false, kNow);
  EXPECT_EQ(zh.out, "#5 已否决\n");
}

TEST(PrintDecisionsTest, ApprovalsListWhatWasRegisteredBuriedOrSkipped) {
  const auto en = i18n::NewLocalizer(i18n::English);
  // The proposal itself has no error, only its one item does: the approval line is still printed,
  // and failed is set.
  lifecycle::ProposalResult all_skipped = Decided(7, "large");
  lifecycle::ItemResult skipped;
  skipped.Ref = "/w/a";
  skipped.Error = "refusing /w/a: gone";
  all_skipped.Results = {skipped};
  auto d = PrintDecisions(en, {all_skipped}, true, kNow);
  EXPECT_EQ(d.out, "#7 approved\n    skipped  /w/a  (refusing /w/a: gone)\n");
  EXPECT_TRUE(d.failed);
  EXPECT_FALSE(d.changed) << "nothing was carried out: the daemon is not needed";

  lifecycle::ProposalResult burial = Decided(8, "watch-burial");
  lifecycle::ItemResult buried;
  buried.Item = ledger::Item{};
  buried.Item->ID = 3;
  buried.Item->Path = "/w/old";
  burial.Results = {buried};
  // Two routes to changed: the burial has an item without an error, and the policy counts by its
  // kind alone.
  d = PrintDecisions(en, {burial, Decided(9, "watch-policy")}, true, kNow);
  EXPECT_EQ(d.out, "#8 approved\n    #3 buried  /w/old\n#9 approved\n");
  EXPECT_FALSE(d.failed);
  EXPECT_TRUE(d.changed);

  // The same kind with an error must not count as a change, and its approval line must not appear.
  d = PrintDecisions(en, {Decided(9, "watch-policy", "folder policies cannot be approved")}, true,
                     kNow);
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.err, "error: folder policies cannot be approved\n");
  EXPECT_FALSE(d.changed);
}

}  // namespace
}  // namespace yeld::cli::approve
