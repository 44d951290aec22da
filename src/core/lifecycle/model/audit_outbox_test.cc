// Audit batches: events queued in the ledger's outbox are delivered once, when the outermost
// batch ends.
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

class AuditBatchTest : public EngineTest {
 protected:
  // The event is queued inside a ledger update, as real operations do, so it is stored in the
  // outbox and not yet in the audit log.
  Error queue(const Service& s, const std::string& action) {
    return s.Store.UpdateGraveyard([&](ledger::State& st) {
      queueAudit(st, clock, action, 1, "/p", "");
      return Error();
    });
  }
  std::size_t outbox() { return state().PendingAudit.size(); }
};

TEST_F(AuditBatchTest, NestedBatchesDeliverOnceAtTheOuterEnd) {
  auto [outer, flushOuter] = auditBatch(svc, false);
  // The inner batch starts from the service the outer one returned, whose store already belongs to
  // a batch. That is what makes it nested.
  auto [inner, flushInner] = auditBatch(outer, false);
  ASSERT_FALSE(queue(inner, "first"));
  ASSERT_FALSE(flushInner());
  EXPECT_TRUE(audit().empty()) << "the inner batch leaves delivery to the outer one";
  EXPECT_EQ(outbox(), 1u);
  ASSERT_FALSE(queue(outer, "second"));
  ASSERT_FALSE(flushOuter());
  auto events = audit();
  // Both events arrive together in the order they were queued, although they came through
  // different batches.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Action, "first");
  EXPECT_EQ(events[1].Action, "second");
  EXPECT_EQ(outbox(), 0u);
}

TEST_F(AuditBatchTest, BatchThatQueuedNothingLeavesOlderEventsWaiting) {
  ASSERT_FALSE(queue(svc, "older"));
  auto [batched, flush] = auditBatch(svc, false);
  // This update runs within the batch but queues no event, so the flush has no reason to deliver
  // the older one.
  ASSERT_FALSE(batched.Store.UpdateHot([](ledger::State&) { return Error(); }));
  ASSERT_FALSE(flush());
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(outbox(), 1u);
}

TEST_F(AuditBatchTest, SkippedBatchDeliversNothing) {
  // With skip set, the service comes back unchanged and the flush does nothing, so the event stays
  // in the outbox.
  auto [batched, flush] = auditBatch(svc, true);
  ASSERT_FALSE(queue(batched, "kept"));
  EXPECT_FALSE(flush());
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(outbox(), 1u);
}

}  // namespace
}  // namespace yeld::lifecycle
