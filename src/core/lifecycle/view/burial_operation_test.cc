// Burial operations: deletion batches and finding the latest one again.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/context.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using namespace std::chrono_literals;

// Writes burials straight into the ledger, so that a test can choose IDs, start times, sessions
// and reasons without burying real files.
class BurialOperationTest : public EngineTest {
 protected:
  // Records a burial of a deletion batch directly in the ledger.
  void recordBurial(int64_t id, const std::string& op, Time started, const std::string& session,
                    const std::string& project, const std::string& reason = "bury") {
    Error err = svc.Store.UpdateGraveyard([&](ledger::State& st) {
      ledger::Burial b;
      b.ID = id;
      b.Path = pathutil::Join({work, fmt::format("gone{}", id)});
      b.Grave = pathutil::Join({graveyard(), fmt::format("{}-20261221T100000Z-abcdef", id), "g"});
      // The burial time doubles as the batch's start time, and the grave's retention ends 24 hours
      // later.
      b.BuriedAt = started;
      b.PurgeAt = started + 24h;
      b.Reason = reason;
      b.Operation = ledger::BurialOperation{op, started, session, project};
      st.Burials.push_back(b);
      // Keeps NextID above every recorded ID whatever the order of calls: after 9 and then 7 it is
      // still at least 10.
      st.NextID = std::max(st.NextID, id + 1);
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
  }
  // Repeats one letter 26 times, which gives the shape the first test demands of a real operation
  // ID.
  static std::string op(char c) { return std::string(26, c); }
};

TEST_F(BurialOperationTest, BeginBurialMakesAnOperationAndWritesNothing) {
  auto begun = svc.BeginBurial("claude:abc", work);
  // The operation travels in the returned service copy; `svc` itself gains none, and no store file
  // appears.
  ASSERT_TRUE(begun) << begun.error().Message();
  ASSERT_TRUE(begun->op.burialOperation);
  EXPECT_TRUE(std::regex_match(begun->op.burialOperation->ID, std::regex("[A-Z2-7]{26}")));
  EXPECT_EQ(begun->op.burialOperation->Session, "claude:abc");
  EXPECT_EQ(begun->op.burialOperation->Project, work);
  EXPECT_EQ(begun->op.burialOperation->StartedAt, clock);
  EXPECT_FALSE(svc.op.burialOperation) << "the caller's service is unchanged";
  EXPECT_FALSE(exists(pathutil::Join({home, "store.json"})));

  // One byte over the limit of 4096.
  auto tooLong = svc.BeginBurial(std::string(4097, 's'), "");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "session exceeds 4096 bytes");
}

TEST_F(BurialOperationTest, LatestBatchOfTheSession) {
  recordBurial(5, op('A'), clock - 2h, "s1", "");
  recordBurial(9, op('B'), clock - 1h, "s1", "");
  recordBurial(7, op('B'), clock - 1h, "s1", "");
  recordBurial(8, op('C'), clock, "s2", "");
  // The newest record of all, but its reason is "expired" and not "bury", so it must not count as
  // a deletion batch. Burial 8 is also newer than batch B but belongs to session s2. That leaves
  // batch B, whose refs come back in ascending order although 9 was recorded before 7.
  recordBurial(10, op('D'), clock + 1h, "s1", "", "expired");
  auto last = svc.LastBurialRefs("s1", "");
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->refs, (std::vector<std::string>{"7", "9"}));
  EXPECT_TRUE(last->resurrected.empty());
}

TEST_F(BurialOperationTest, ProjectSearchIgnoresOtherSessions) {
  recordBurial(5, op('A'), clock - 2h, "", work);
  // Newer and in the same project, yet made by another named session. Burial 5 carries no session,
  // so the project search may return it.
  recordBurial(6, op('B'), clock - 1h, "other", work);
  auto last = svc.LastBurialRefs("mine", work);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->refs, std::vector<std::string>{"5"});
}

TEST_F(BurialOperationTest, NoBatchOrAnAmbiguousOneIsAnError) {
  auto none = svc.LastBurialRefs("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no deletion batch in the current session or project; use yeld graveyard to select IDs");

  // Two different batches of one session start at the same moment, so neither is the latest. The
  // call must fail and not pick one by operation ID or by the order of recording.
  recordBurial(3, op('B'), clock, "s", "");
  recordBurial(4, op('A'), clock, "s", "");
  auto tied = svc.LastBurialRefs("s", "");
  ASSERT_FALSE(tied);
  EXPECT_EQ(tied.error().Message(),
            "deletion batches have the same start time; use yeld graveyard to select IDs");
}

TEST_F(BurialOperationTest, ABuryCallIsOneBatch) {
  auto begun = svc.BeginBurial("agent", "");
  ASSERT_TRUE(begun);
  auto r = begun->Bury({file("a"), file("b")}, false, "");
  ASSERT_FALSE(r.err) << r.err.Message();
  // Buried through `svc`, which carries no operation from BeginBurial, so this later burial must
  // not show up in the agent's batch.
  auto other = svc.Bury({file("c")}, false, "");
  auto last = svc.LastBurialRefs("agent", "");
  ASSERT_TRUE(last) << last.error().Message();
  // Both files of the single Bury call are expected, in the order they were passed.
  EXPECT_EQ(last->refs, (std::vector<std::string>{std::to_string(r.results[0].Burial->ID),
                                                  std::to_string(r.results[1].Burial->ID)}));
}

}  // namespace
}  // namespace yeld::lifecycle
