// Outcomes and their commit: retry back-off, revision checks and the outcome builders.
#include <chrono>

#include <gtest/gtest.h>

#include "core/guard/guard.h"
#include "core/lifecycle/burial/internal.h"

namespace yeld::lifecycle {

using namespace internal;
namespace {

using namespace std::chrono_literals;

// Pins the service clock to one instant, so that times derived from Now, such as at + 60s, can be
// compared exactly.
Service clockService(Time at) {
  Service s;
  s.Now = [at] { return at; };
  return s;
}

// From the first attempt on, the delay is 60 seconds times 2^(attempts - 1): 11 gives 61440, and
// 12 would give 122880 but is cut to 86400. Zero and negative counts wait as long as the first
// attempt, and the count of a million shows that the doubling does not overflow.
TEST(Backoff, DoublesFromOneMinuteUpToOneDay) {
  const struct {
    int64_t attempts;
    int64_t seconds;
  } cases[] = {{-1, 60},    {0, 60},     {1, 60},     {2, 120},    {3, 240},
               {10, 30720}, {11, 61440}, {12, 86400}, {13, 86400}, {1000000, 86400}};
  for (const auto& c : cases) {
    EXPECT_EQ(backoff(c.attempts), std::chrono::seconds(c.seconds)) << c.attempts;
  }
}

// The state holds its own copy of `item`, with ID 7 and revision 3. A test that changes one copy
// must change the other too if their revisions or attempts are meant to agree.
struct CommitFixture : ::testing::Test {
  Time at = FromUnix(1798192800);
  Service s = clockService(at);
  ledger::State state;
  ledger::Item item;
  void SetUp() override {
    item.ID = 7;
    item.Rev = 3;
    item.Path = "/old/place";
    state.Items.push_back(item);
    ledger::Proposal p;
    p.ID = 9;
    p.Kind = "watch-burial";
    p.WatchBurial = ledger::WatchBurialReview{};
    p.WatchBurial->ItemID = 7;
    state.Proposals.push_back(p);
  }
  // Copies `item` as it is at the call, so the outcome carries the revision the fixture's copy had
  // at that moment.
  Outcome outcome(std::string action) {
    Outcome out;
    out.Item = item;
    out.Action = std::move(action);
    out.Path = "/new/place";
    out.Detail = "why";
    return out;
  }
};

TEST_F(CommitFixture, RetryCountsTheAttemptAndSchedulesTheNext) {
  commitOutcome(s, state, outcome("retry"));
  ASSERT_EQ(state.Items.size(), 1u);
  const ledger::Item& after = state.Items[0];
  EXPECT_EQ(after.Attempts, 1);
  // The delay follows the count after it was raised: attempt 1 waits 60 seconds.
  EXPECT_EQ(after.NextAttempt, at + 60s);
  EXPECT_EQ(after.LastError, "why");
  EXPECT_EQ(after.Path, "/new/place");
  EXPECT_EQ(after.Rev, 4);
}

TEST_F(CommitFixture, TwelfthRetryParksTheItem) {
  state.Items[0].Attempts = 10;
  item.Attempts = 10;
  commitOutcome(s, state, outcome("retry"));
  EXPECT_EQ(state.Items[0].NextAttempt, at + 61440s) << "the eleventh retry still waits";
  // The first commit raised the stored revision, so the next outcome must start from the stored
  // item; one built from the old copy would count as stale and change nothing.
  item = state.Items[0];
  commitOutcome(s, state, outcome("retry"));
  EXPECT_EQ(state.Items[0].Attempts, 12);
  // At twelve attempts the item gets the NeverRetry mark instead of the 86400 seconds that backoff
  // gives for that count.
  EXPECT_EQ(state.Items[0].NextAttempt, ledger::NeverRetry);
  EXPECT_TRUE(state.Items[0].Stuck());
}

TEST_F(CommitFixture, ActionsThatChangeNothing) {
  for (const char* action : {"skipped", "proposed", "quota-exceeded"}) {
    ledger::State before = state;
    commitOutcome(s, state, outcome(action));
    EXPECT_EQ(state, before) << action;
  }
  Outcome stale = outcome("refused");
  // The state is at revision 3, so this outcome was decided on an older item. With a matching
  // revision, "refused" would remove the item.
  stale.Item.Rev = 2;
  ledger::State before = state;
  commitOutcome(s, state, stale);
  EXPECT_EQ(state, before) << "a changed revision keeps the item";
}

TEST_F(CommitFixture, OtherActionsRemoveTheItemWithItsWatchBurialProposal) {
  commitOutcome(s, state, outcome("refused"));
  EXPECT_TRUE(state.Items.empty());
  // The proposal goes because its WatchBurial names item 7; its own ID, 9, plays no part.
  EXPECT_TRUE(state.Proposals.empty());
}

TEST_F(CommitFixture, BurialRevision) {
  // The fallback -2 stands for an error, because 0 and -1 are both valid answers in this test.
  EXPECT_EQ(burialRevision(s, state, "bury", item).value_or(-2), 0);
  ledger::Item changed = item;
  changed.Rev = 2;
  EXPECT_TRUE(Is(burialRevision(s, state, "bury", changed).error(), ErrLifespanChanged));
  // The revision still matches here, so the failure comes from the lifespan, which now ends an
  // hour after the clock.
  state.Items[0].ExpiresAt = at + 1h;
  EXPECT_TRUE(Is(burialRevision(s, state, "expired", item).error(), ErrLifespanChanged))
      << "no longer due";

  // An object that the state knows neither by ID nor by identity may be buried, and the answer is
  // then -1.
  ledger::Item fresh;
  fresh.ID = 8;
  fresh.Identity = fs::Identity{"/", 1, "00000000000000000000000000000001"};
  EXPECT_EQ(burialRevision(s, state, "bury", fresh).value_or(-2), -1);
  // Identity decides here: the IDs still differ, 7 against 8, yet the burial must stop.
  state.Items[0].Identity = fresh.Identity;
  EXPECT_TRUE(Is(burialRevision(s, state, "bury", fresh).error(), ErrLifespanChanged))
      << "the object has become tracked meanwhile";
}

TEST(LedgerOutcome, ChangedLifespanIsSkippedWithoutError) {
  // The sentinel is recognised through the wrapping, and the prefix "check" stays in the detail.
  Outcome out = ledgerOutcome(Wrap(ErrLifespanChanged, "check"), Outcome{});
  EXPECT_EQ(out.Action, "skipped");
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.Detail, "check: lifespan changed before burial; left in place");
}

// A grave without a Burial record means that the object has moved but the ledger does not say so.
// The detail must then name the grave and a command to rerun, with "yeld reap" standing in for an
// empty retryCommand.
TEST(LedgerOutcome, MovedButUnrecordedIsRecoveryPending) {
  const struct {
    std::string command;
    std::string named;
  } cases[] = {{"", "yeld reap"}, {"yeld bury again", "yeld bury again"}};
  for (const auto& c : cases) {
    Outcome out;
    out.Grave = "/g/1-x/a";
    out.retryCommand = c.command;
    out = ledgerOutcome(Error("disk full"), out);
    EXPECT_EQ(out.Action, "recovery pending");
    EXPECT_EQ(out.Detail, "ledger commit needs retry; release any file lock and rerun " + c.named +
                              "; object moved to /g/1-x/a: disk full");
    EXPECT_TRUE(out.err);
  }
  // Once the Burial record is there, a later error leaves the action as it was.
  Outcome recorded;
  recorded.Grave = "/g/1-x/a";
  recorded.Burial = ledger::Burial{};
  recorded.Action = "buried";
  EXPECT_EQ(ledgerOutcome(Error("audit"), recorded).Action, "buried");
}

TEST(FailedMove, RefusesUnsafeObjectsAndRetriesTheRest) {
  const struct {
    Error err;
    std::string action;
  } cases[] = {{guard::Refuse("/p", "it is a link or junction; give the real location instead"),
                "refused"},
               {Wrap(fs::ErrUnsafeToRecycle, "hard links"), "refused"},
               {Error("busy"), "retry"},
               {fs::ErrNotFound, "retry"}};
  // Grave and GraveID are filled in first, so that the checks below prove that a failed move
  // clears them. A missing object is retried like any other error, not refused.
  for (const auto& c : cases) {
    Outcome out;
    out.Grave = "/g";
    out.GraveID = fs::Identity{};
    out = failedMove(c.err, out);
    EXPECT_EQ(out.Action, c.action) << c.err.Message();
    EXPECT_EQ(out.Detail, c.err.Message());
    EXPECT_TRUE(out.Grave.empty());
    EXPECT_FALSE(out.GraveID);
  }
}

TEST(LimitBuryRecovery, KeepsTwentyReceiptsAndCountsTheRest) {
  // Two results of the command itself come first, followed by 25 recovery receipts. Twenty
  // receipts are kept, which gives 2 + 20 = 22 entries and 5 omitted.
  std::vector<GraveResult> results(2 + 25);
  results[0].Warning = "earlier";
  auto cut = limitBuryRecovery(results, 2, 7);
  ASSERT_EQ(cut.size(), 22u);
  EXPECT_EQ(cut[0].RecoveryCount, 25);
  EXPECT_EQ(cut[0].RecoveryOmitted, 5);
  // The new notice goes in front of the earlier warning, which is kept. The 34 lines equal the 27
  // results plus the 7 passed as the last argument.
  EXPECT_EQ(cut[0].Warning,
            "5 additional recovery receipts omitted; use yeld log --lines 34 to inspect recovered "
            "operations. earlier");

  // Below the limit nothing is cut, but the receipts are still counted: 5 - 2 = 3.
  auto few = limitBuryRecovery(std::vector<GraveResult>(5), 2, 0);
  EXPECT_EQ(few.size(), 5u);
  EXPECT_EQ(few[0].RecoveryCount, 3);
  EXPECT_EQ(few[0].RecoveryOmitted, 0);
  EXPECT_EQ(limitBuryRecovery(std::vector<GraveResult>(2), 2, 0)[0].RecoveryCount, 0);
}

TEST(ServiceSettings, DefaultsApplyToUnsetValues) {
  Service s;
  EXPECT_EQ(retention(s), std::chrono::hours(24 * 7));
  EXPECT_EQ(watchStableWindow(s), 600s);
  EXPECT_EQ(s.Proposals(), "off");
  s.options.Retention = 3h;
  // A negative window counts as unset, so the default of 600 seconds still applies.
  s.options.WatchStableWindow = -1s;
  s.options.ProposalMode = "ask";
  EXPECT_EQ(retention(s), 3h);
  EXPECT_EQ(watchStableWindow(s), 600s);
  EXPECT_EQ(s.Proposals(), "ask");
}

}  // namespace
}  // namespace yeld::lifecycle
