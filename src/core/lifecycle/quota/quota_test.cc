// The graveyard size limit over real burials: the size check that leaves an oversized object in
// place with a proposal, oldest-first eviction after burials, sweeps and purge runs, its
// projections in dry runs, and the usage figures.
#include <filesystem>

#include "core/ledger/audit.h"
#include "core/lifecycle/purge/purge_test_support.h"
#include "core/lifecycle/quota/internal.h"
#include "core/lifecycle/quota/quota.h"
#include "core/lifecycle/tracking/sweep.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::PurgeFixture;
using namespace std::chrono_literals;

// Installs the quota steps and a limit of 1024 bytes, so the file sizes in the tests can be read
// directly against that figure. Tests that need another limit change it in the options, often
// after their burials, so that the burials themselves evict nothing.
class QuotaTest : public PurgeFixture {
 protected:
  QuotaTest() {
    svc.Quota = GraveyardQuota();
    svc.options.GraveyardMaxBytes = 1024;
  }
  std::string sized(const std::string& rel, size_t bytes) {
    return file(rel, std::string(bytes, 'q'));
  }
  // Reads the state anew and returns copies, so a list taken before a burial does not show what
  // the burial changed.
  std::vector<ledger::Proposal> quotaProposals() {
    std::vector<ledger::Proposal> out;
    for (const auto& p : state().Proposals) {
      if (p.Kind == "graveyard-quota") out.push_back(p);
    }
    return out;
  }
};

// The cases sit on both sides of each unit change. 1048575 stays in KiB although it rounds to
// 1024.0, and one byte more gives 1.0 MiB. INT64_MAX is just under 2^63, which divided by 2^60
// prints as 8.0 EiB, the last unit in the table.
TEST(QuotaBytes, FormatsWithTheUnitOfTheTruncatedQuotient) {
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {{-5, "-5 B"},           {0, "0 B"},
               {1023, "1023 B"},       {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},      {1048575, "1024.0 KiB"},
               {1048576, "1.0 MiB"},   {int64_t{5} << 40, "5.0 TiB"},
               {INT64_MAX, "8.0 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(formatQuotaBytes(c.n), c.want) << c.n;
}

// Follows one refused burial through all it leaves behind: the outcome, the untouched file, the
// proposal and the audit event. A second attempt on the same file must then find the proposal by
// identity, since the path has no item number to match.
TEST_F(QuotaTest, AnObjectOverTheLimitStaysInPlaceWithOneProposal) {
  const std::string big = sized("big", 2048);

  auto r = svc.Bury({big}, false, "");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results.size(), 1u);
  const GraveResult& res = r.results[0];
  EXPECT_EQ(res.Action, "quota-exceeded") << res.Error;
  EXPECT_TRUE(exists(big));
  // The refusal must come before the move, so no burial record may exist either.
  EXPECT_TRUE(state().Burials.empty());
  ASSERT_TRUE(res.QuotaOverflow);
  EXPECT_EQ(res.QuotaOverflow->ItemBytes, 2048);
  EXPECT_EQ(res.QuotaOverflow->MaxBytes, 1024);
  EXPECT_EQ(res.QuotaOverflow->Path, big);
  EXPECT_EQ(res.Detail, big +
                            " (2.0 KiB) exceeds graveyard capacity limit 1.0 KiB; left in place and "
                            "moved to pending decisions without evicting existing graves; ask the "
                            "user to decide in Velmoria or raise graveyard.max_size; do not bypass "
                            "Velmoria with raw rm");

  auto proposals = quotaProposals();
  ASSERT_EQ(proposals.size(), 1u);
  const ledger::Proposal p = proposals[0];
  // The outcome and the stored proposal must name the same number, as the outcome is what leads
  // the user to the decision.
  EXPECT_EQ(p.ID, res.QuotaOverflow->ProposalID);
  ASSERT_EQ(p.Candidates.size(), 1u);
  EXPECT_EQ(p.Candidates[0].Path, big);
  EXPECT_EQ(p.Candidates[0].Lifespan, "quota");
  EXPECT_EQ(p.Candidates[0].Reason, "graveyard_capacity_exceeded");
  EXPECT_EQ(p.Candidates[0].Rule,
            "单件体积 2.0 KiB 超出墓地容量上限 1.0 KiB，未移入墓地；请选择永久删除、延长、不再跟踪，"
            "或调高墓地容量上限");
  EXPECT_EQ(p.Candidates[0].Size, 2048);
  EXPECT_EQ(p.Candidates[0].Rev, 1u);
  ASSERT_TRUE(p.QuotaReview);
  EXPECT_EQ(p.QuotaReview->ItemID, 0) << "a path given to bury is not a tracked item";
  EXPECT_EQ(p.QuotaReview->Identity, *native().Identify(big));
  EXPECT_EQ(p.QuotaReview->Reason, "bury");

  auto events = this->events("quota-exceeded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, p.ID) << "an untracked object's event carries the proposal number";
  EXPECT_EQ(events[0].Detail,
            "graveyard_capacity_exceeded: size=2048 limit=1024 proposal=#" + std::to_string(p.ID) +
                "; left in place for user decision");

  // A second attempt refreshes the same proposal.
  auto again = svc.Bury({big}, false, "");
  ASSERT_FALSE(again.err) << again.err.Message();
  proposals = quotaProposals();
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].ID, p.ID);
  // The sequence and the candidate's revision rise together from 1 to 2, while the number of the
  // proposal stays the same.
  EXPECT_EQ(proposals[0].CandidateSeq, 2u);
  EXPECT_EQ(proposals[0].Candidates[0].Rev, 2u);
}

// The file of 1024 bytes checks that the comparison lets the exact limit through. The links would
// break the limit if they were followed: one points at 4096 bytes, and the one inside the folder
// leads back to the folder's own parent.
TEST_F(QuotaTest, WhatFitsTheLimitExactlyIsBuriedAndLinksMeasureNothing) {
  const std::string exact = sized("exact", 1024);
  const std::string link = pathutil::Join({work, "link"});
  const std::string folder = dir("folder");
  std::error_code ec;
  std::filesystem::create_symlink(Native(sized("target", 4096)), Native(link), ec);
  // The second link is tried only if the first succeeded; otherwise its result would overwrite the
  // first error and the skip below could be missed.
  if (!ec) {
    std::filesystem::create_directory_symlink(Native(work), Native(pathutil::Join({folder, "up"})),
                                              ec);
  }
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  sized("folder/small", 10);

  for (const auto& p : {exact, folder}) {
    auto r = svc.Bury({p}, true, "");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.results[0].Action, "buried") << p << ": " << r.results[0].Error;
    EXPECT_FALSE(r.results[0].QuotaOverflow);
  }
  EXPECT_EQ(*measureLocalSize(link), 0);
  EXPECT_TRUE(quotaProposals().empty());
}

// At 0 the check returns before measuring, so a file four times the fixture's usual limit is
// buried like any other.
TEST_F(QuotaTest, NoLimitMeasuresNothing) {
  svc.options.GraveyardMaxBytes = 0;
  auto r = svc.Bury({sized("big", 4096)}, false, "");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.results[0].Action, "buried");
  EXPECT_TRUE(quotaProposals().empty());
}

// The backlog is filled to exactly the limit, which is already enough to refuse, because the check
// compares with "at least". The refusal comes before the proposal is made, so none may be left
// behind.
TEST_F(QuotaTest, AFullAuditBacklogRecordsNoProposal) {
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    for (int64_t i = 0; i < ledger::kAuditBacklogLimit; ++i) {
      st.PendingAudit.push_back(ledger::Event{clock, "note", 0, "x", ""});
    }
    return Error();
  }));
  auto r = svc.Bury({sized("big", 2048)}, false, "");
  EXPECT_TRUE(quotaProposals().empty());
  ASSERT_EQ(r.results.size(), 1u);
  // Accepts an outcome with no overflow details or one whose proposal number is still 0; what must
  // not appear is a number for a proposal that was not stored.
  EXPECT_FALSE(r.results[0].QuotaOverflow && r.results[0].QuotaOverflow->ProposalID != 0);
  // The error may come back for the whole run or in the text of the single result, and either is
  // accepted.
  EXPECT_TRUE(Is(r.err, ledger::ErrAuditBacklogFull) ||
              r.results[0].Error.find(ledger::ErrAuditBacklogFull.Message()) != std::string::npos)
      << r.err.Message() << " / " << r.results[0].Error;
}

// The first two graves add up to 600 + 424 = 1024 and fit exactly. The third adds one byte, so
// 1025 is over, and purging the oldest leaves 425.
TEST_F(QuotaTest, OneByteOverEvictsTheOldestGrave) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  const ledger::Burial oldest = buryOne(sized("a", 600));
  // The clock moves between burials so that age decides the order and not the tie-break on burial
  // numbers.
  clock += 1min;
  const ledger::Burial second = buryOne(sized("b", 424));
  ASSERT_TRUE(events("purged").empty()) << "exactly at the limit evicts nothing";
  clock += 1min;

  auto r = svc.Bury({sized("c", 1)}, false, "");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.results[0].Action, "buried");
  ASSERT_TRUE(r.results[0].QuotaEviction);
  const QuotaEviction& e = *r.results[0].QuotaEviction;
  EXPECT_EQ(e.MaxBytes, 1024);
  EXPECT_EQ(e.BeforeBytes, 1025);
  EXPECT_EQ(e.AfterBytes, 425);
  EXPECT_EQ(e.FreedBytes, 600);
  EXPECT_EQ(e.PurgedCount, 1);
  EXPECT_TRUE(e.Results.empty()) << "the summary copy carries no results";
  ASSERT_EQ(e.Items.size(), 1u);
  EXPECT_EQ(e.Items[0].ID, oldest.ID);

  const ledger::State st = state();
  EXPECT_LT(st.BurialIndex(oldest.ID), 0);
  EXPECT_GE(st.BurialIndex(second.ID), 0);
  auto purged = events("purged");
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(purged[0].ID, oldest.ID);
  // A real purge adds the path of the grave to the reason, while a preview gives the reason alone.
  EXPECT_EQ(purged[0].Detail, "graveyard_capacity_fifo: " + oldest.Grave);

  // The usage is computed apart from the eviction and must agree with its AfterBytes: 424 + 1 =
  // 425 in two graves.
  DiskUsage usage = GraveyardDiskUsage(svc);
  ASSERT_FALSE(usage.err);
  EXPECT_EQ(usage.graves, 2);
  EXPECT_EQ(usage.bytes, 425);
}

// Grave 9 is an hour older and comes first; 3 and 5 share a time, so the lower number goes ahead
// although it was listed later. Only these three count, which gives 30 + 20 + 10 = 60.
TEST_F(QuotaTest, CandidatesAreOldestFirstAndSkipWhatNeverCounts) {
  auto burial = [&](int64_t id, int64_t size, Time at) {
    ledger::Burial b;
    b.ID = id;
    b.Size = size;
    b.BuriedAt = at;
    return b;
  };
  std::vector<ledger::Burial> burials = {burial(5, 10, clock), burial(3, 20, clock),
                                         burial(9, 30, clock - 1h)};
  // Each of the three excluded burials has a single reason to be left out: a purge intent, an
  // external kind or the decision source. All are older than the rest, so one that slipped through
  // would appear at the front of the order and add 100 to the total.
  ledger::Burial intent = burial(1, 100, clock - 2h);
  intent.PurgeIntent = ledger::PurgeIntent{};
  ledger::Burial external = burial(2, 100, clock - 2h);
  external.Kind = "container";
  ledger::Burial decision = burial(4, 100, clock - 2h);
  decision.Source = "quota-decision";
  burials.insert(burials.end(), {intent, external, decision});

  quotaCandidates c = sortedQuotaCandidates(burials);
  EXPECT_EQ(clampBytes(c.total), 60);
  std::vector<int64_t> order;
  for (const auto& b : c.burials) order.push_back(b.ID);
  EXPECT_EQ(order, (std::vector<int64_t>{9, 3, 5}));
}

// A limit of 0 turns eviction off but still reports the 600 bytes present. With 400, purging one
// grave of 300 leaves 300, which fits, so the second grave is not touched.
TEST_F(QuotaTest, APreviewPurgesNothingAndAZeroLimitReportsTheTotal) {
  buryOne(sized("a", 300));
  clock += 1min;
  const ledger::Burial b = buryOne(sized("b", 300));

  EvictionRun none = PreviewGraveyardQuotaEviction(svc, 0);
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.eviction.BeforeBytes, 600);
  EXPECT_EQ(none.eviction.AfterBytes, 600);
  EXPECT_EQ(none.eviction.PurgedCount, 0);

  EvictionRun preview = PreviewGraveyardQuotaEviction(svc, 400);
  ASSERT_FALSE(preview.err) << preview.err.Message();
  EXPECT_EQ(preview.eviction.PurgedCount, 1);
  EXPECT_EQ(preview.eviction.AfterBytes, 300);
  ASSERT_EQ(preview.eviction.Results.size(), 1u);
  EXPECT_EQ(preview.eviction.Results[0].Action, "purged");
  EXPECT_EQ(preview.eviction.Results[0].Detail, "graveyard_capacity_fifo");
  EXPECT_EQ(state().Burials.size(), 2u) << "a preview purges nothing";
  // The preview carries the hash of the snapshot it was worked out from, which must equal the one
  // read separately while nothing has changed.
  EXPECT_EQ(preview.eviction.graveyardHash, *GraveyardSnapshotHash(svc));
  (void)b;
}

// Sparse files can each have a logical size at the type's limit; totals over them saturate
// instead of wrapping to a small or negative figure that would hide the overflow from eviction.
TEST_F(QuotaTest, SizesAtTheTypesLimitSaturateTheUsageAndAreStillEvicted) {
  const ledger::Burial first = buryOne(sized("a", 10));
  clock += 1min;
  const ledger::Burial second = buryOne(sized("b", 10));
  clock += 1min;
  const ledger::Burial small = buryOne(sized("c", 10));
  // The sizes are written into the ledger, since a recorded size above 0 is used without looking
  // at the file; the graves themselves remain 10 bytes long.
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    for (int64_t id : {first.ID, second.ID}) st.Burials[st.BurialIndex(id)].Size = INT64_MAX;
    return Error();
  }));

  DiskUsage usage = GraveyardDiskUsage(svc);
  ASSERT_FALSE(usage.err) << usage.err.Message();
  EXPECT_EQ(usage.bytes, INT64_MAX);
  auto summary = svc.Summarize();
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(summary->GraveBytes, INT64_MAX);

  EvictionRun preview = PreviewGraveyardQuotaEviction(svc, 1024);
  ASSERT_FALSE(preview.err) << preview.err.Message();
  // The true total is twice INT64_MAX plus 10, and it is cut to the type's limit only for the
  // report. Eviction needs the wide sum: after the first purge INT64_MAX + 10 is still over 1024,
  // and after the second just 10 are left. A sum that had stopped at the limit would lose count of
  // what remains.
  EXPECT_EQ(preview.eviction.BeforeBytes, INT64_MAX);
  std::vector<int64_t> evicted;
  for (const auto& item : preview.eviction.Items) evicted.push_back(item.ID);
  EXPECT_EQ(evicted, (std::vector<int64_t>{first.ID, second.ID}));
  EXPECT_GE(state().BurialIndex(small.ID), 0);

  // The skip stands here and not at the top so that the usage and preview checks above still run
  // where graves cannot be purged.
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  EvictionRun run = EnforceGraveyardQuota(svc, false);
  ASSERT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(run.eviction.PurgedCount, 2);
  EXPECT_EQ(run.eviction.AfterBytes, 10);
  const ledger::State st = state();
  EXPECT_GE(st.BurialIndex(small.ID), 0);
  EXPECT_EQ(st.Stats.PurgedBytes, INT64_MAX) << "the lifetime count stops at the limit too";
}

// A refused grave keeps its bytes in the total, so eviction goes on to the next candidate and ends
// with the same figure it began with. That the grave files are gone does not lower the count,
// because the recorded sizes of 600 and 400 are used.
TEST_F(QuotaTest, EveryCandidateRefusedCountsAsFailedAndTheSweepSaysBlocked) {
  const ledger::Burial a = buryOne(sized("a", 600));
  const ledger::Burial b = buryOne(sized("b", 400));
  // Both graves emptied behind the ledger's back: the purge refuses them.
  for (const auto& g : {a, b}) std::filesystem::remove(Native(g.Grave));
  // The limit is lowered only now; under 1024 the two burials, 1000 bytes together, fit and evict
  // nothing.
  svc.options.GraveyardMaxBytes = 100;

  EvictionRun run = EnforceGraveyardQuota(svc, false);
  // Refusals of single graves are reported in the results and the failed count, not as an error of
  // the run.
  ASSERT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(run.eviction.FailedCount, 2);
  EXPECT_EQ(run.eviction.PurgedCount, 0);
  EXPECT_EQ(run.eviction.AfterBytes, run.eviction.BeforeBytes);
  ASSERT_EQ(run.eviction.Results.size(), 2u);
  for (const auto& r : run.eviction.Results) EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(state().Burials.size(), 2u);
  EXPECT_EQ(state().Burials[0].PurgeAttempts, 1) << "a refused grave's retry state advances";

  // A sweep that buried nothing lists each refused grave as blocked.
  Outcomes swept = Sweep(svc, false);
  ASSERT_FALSE(swept.err) << swept.err.Message();
  ASSERT_EQ(swept.outcomes.size(), 2u);
  for (const auto& o : swept.outcomes) EXPECT_EQ(o.Action, "blocked");
  // The summary of the eviction is expected on the last outcome of the sweep.
  EXPECT_TRUE(swept.outcomes.back().QuotaEviction);
}

// The due file is not moved in a dry run, so its burial has to be added to a copy of the state
// before eviction is worked out: 600 + 600 = 1200 against 1024. Only if the projected grave ranks
// as newest does the choice fall on the old one, as it would in a real sweep.
TEST_F(QuotaTest, ADryRunSweepProjectsItsOwnBurialsAsTheNewest) {
  const ledger::Burial old = buryOne(sized("old", 600));
  const std::string due = sized("due", 600);
  track(due, clock - 1min);

  Outcomes preview = Sweep(svc, true);
  ASSERT_FALSE(preview.err) << preview.err.Message();
  ASSERT_EQ(preview.outcomes.size(), 1u);
  EXPECT_EQ(preview.outcomes[0].Action, "buried");
  ASSERT_TRUE(preview.outcomes[0].QuotaEviction);
  const QuotaEviction& e = *preview.outcomes[0].QuotaEviction;
  EXPECT_EQ(e.BeforeBytes, 1200);
  ASSERT_EQ(e.Items.size(), 1u);
  EXPECT_EQ(e.Items[0].ID, old.ID);
  // Both the file that would be buried and the grave that would be purged must still be there.
  EXPECT_TRUE(exists(due));
  EXPECT_GE(state().BurialIndex(old.ID), 0);
}

// Takes one tracked item of 2048 bytes through a preview, a real sweep, a sweep while the proposal
// is open and a sweep under a higher limit.
TEST_F(QuotaTest, ADryRunSweepOfAnOversizedItemRecordsNothing) {
  const std::string big = sized("big", 2048);
  track(big, clock - 1min);

  Outcomes preview = Sweep(svc, true);
  ASSERT_FALSE(preview.err) << preview.err.Message();
  ASSERT_EQ(preview.outcomes.size(), 1u);
  EXPECT_EQ(preview.outcomes[0].Action, "quota-exceeded");
  ASSERT_TRUE(preview.outcomes[0].QuotaOverflow);
  EXPECT_EQ(preview.outcomes[0].QuotaOverflow->ProposalID, 0);
  EXPECT_TRUE(quotaProposals().empty());

  // The real sweep records it; while the proposal waits the item is left alone, and a limit
  // raised to its size lets the next sweep bury it.
  Outcomes swept = Sweep(svc, false);
  ASSERT_FALSE(swept.err) << swept.err.Message();
  ASSERT_EQ(quotaProposals().size(), 1u);
  EXPECT_EQ(quotaProposals()[0].QuotaReview->Reason, "expired");
  // The item is still overdue and too large here, so an empty result shows that the open proposal
  // holds it back.
  EXPECT_TRUE(Sweep(svc, false).outcomes.empty());
  // Set to exactly the item's size, which the check lets through.
  svc.options.GraveyardMaxBytes = 2048;
  Outcomes raised = Sweep(svc, false);
  ASSERT_EQ(raised.outcomes.size(), 1u);
  EXPECT_EQ(raised.outcomes[0].Action, "buried") << raised.outcomes[0].Detail;
  EXPECT_TRUE(quotaProposals().empty()) << "entombing drops the proposal";
}

// Neither grave is due, so the one result of each run comes from the eviction that follows: 500 +
// 500 = 1000 is over 600, and purging the older grave leaves 500.
TEST_F(QuotaTest, APurgeRunOfDueGravesEndsWithTheEviction) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  const ledger::Burial a = buryOne(sized("a", 500));
  clock += 1min;
  const ledger::Burial b = buryOne(sized("b", 500));
  // Lowered after the burials, which fit under the fixture's 1024, so that the purge run is what
  // evicts.
  svc.options.GraveyardMaxBytes = 600;

  PurgeResults dry = Purge(svc, false, true);
  ASSERT_FALSE(dry.err) << dry.err.Message();
  ASSERT_EQ(dry.results.size(), 1u);
  EXPECT_EQ(dry.results[0].Burial->ID, a.ID);
  EXPECT_EQ(dry.results[0].Detail, "graveyard_capacity_fifo");
  EXPECT_EQ(state().Burials.size(), 2u);

  PurgeResults real = Purge(svc, false, false);
  ASSERT_FALSE(real.err) << real.err.Message();
  // The real run must purge the same single grave that the dry run announced.
  ASSERT_EQ(real.results.size(), 1u);
  EXPECT_EQ(real.results[0].Action, "purged");
  EXPECT_LT(state().BurialIndex(a.ID), 0);
  EXPECT_GE(state().BurialIndex(b.ID), 0);

  // A purge by reference never evicts.
  svc.options.GraveyardMaxBytes = 1;
  // The reference names no grave of this test. The remaining 500 bytes are far over the limit of
  // 1, so grave b would be gone if this path evicted.
  PurgeResults byRef = PurgeRefs(svc, {"#999"}, false);
  ASSERT_EQ(byRef.results.size(), 1u);
  EXPECT_GE(state().BurialIndex(b.ID), 0);
}

}  // namespace
}  // namespace yeld::lifecycle
