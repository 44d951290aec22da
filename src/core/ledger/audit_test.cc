/*
 * Checks the audit log at two levels: direct calls of the line encoder, the counter of owed events
 * and the error test, and a store working on the fixture's data directory. Events reach the log by
 * two routes. Record and RecordCommitted append a batch at once, while a state update leaves
 * events in PendingAudit until FlushAudit, or the finish of the outermost batch, appends and then
 * removes them. Results are read back through History, and also as raw bytes where the exact form
 * or size of the file matters.
 */
#include "core/ledger/audit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/ledger/ledger_fixture.h"
#include "core/ledger/records_schema.h"

namespace yeld::ledger {
namespace {

using testing_support::At;
using testing_support::LedgerDir;
using testing_support::MakeBurial;
using testing_support::MakeItem;
namespace fsys = std::filesystem;

class AuditLog : public LedgerDir {
 protected:
  // At most the n newest events, oldest first. A failed read is reported without ending the test,
  // so callers check the size before indexing.
  std::vector<Event> Recent(int n) {
    auto [events, err] = store().History(n);
    EXPECT_FALSE(err) << err.Message();
    return events;
  }
};

// The fixed time, 2023-11-14T22:13:20Z, lets whole lines be compared byte for byte.
Event Ev(const std::string& action, std::string detail = "") {
  return Event{At(1700000000), action, 1, "/w/a", std::move(detail)};
}

TEST_F(AuditLog, EventsAreAppendedOnePerLineAndReadBackOldestFirst) {
  ASSERT_FALSE(store().Record({Ev("one"), Ev("two", "<b>&")}));
  ASSERT_FALSE(store().Record({Ev("three")}));
  EXPECT_EQ(bytes("audit.jsonl"),
            "{\"time\":\"2023-11-14T22:13:20Z\",\"action\":\"one\",\"id\":1,\"path\":\"/w/a\"}\n"
            "{\"time\":\"2023-11-14T22:13:20Z\",\"action\":\"two\",\"id\":1,\"path\":\"/w/a\","
            "\"detail\":\"\\u003cb\\u003e\\u0026\"}\n"
            "{\"time\":\"2023-11-14T22:13:20Z\",\"action\":\"three\",\"id\":1,\"path\":\"/w/a\"}\n");
  auto last = Recent(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].Action, "two");
  EXPECT_EQ(last[0].Detail, "<b>&");
  EXPECT_EQ(last[1].Action, "three");
  EXPECT_TRUE(Recent(0).empty());
}

// A long batch is encoded in parts: its lines stay in order, and an event that cannot be written
// ends the batch there, after every line before it. Lines encoded ahead of their recording are
// recorded the same way.
TEST_F(AuditLog, ALongBatchKeepsItsOrderAndStopsAtTheFirstEventThatCannotBeWritten) {
  auto action = [](std::size_t i) { return fmt::format("e{}", i); };
  for (const bool ahead : {false, true}) {
    // 3000 equals the batch size, so that round has no bad event and all lines must arrive.
    for (const std::size_t bad : {std::size_t{0}, std::size_t{2100}, std::size_t{3000}}) {
      // Each round starts without a log, otherwise the count below would include events of the
      // round before.
      fsys::remove(home() + "/audit.jsonl");
      std::vector<Event> batch;
      for (std::size_t i = 0; i < 3000; ++i) batch.push_back(Ev(action(i)));
      // The byte 0xff occurs in no valid UTF-8 text, so this event has no line.
      if (bad < batch.size()) batch[bad].Path = "/w/\xff";
      Error err = ahead ? store().RecordCommitted(batch, Store::EncodeAudit(batch))
                        : store().Record(batch);
      EXPECT_EQ(bool(err), bad < batch.size()) << bad << (ahead ? " ahead" : "");
      const std::vector<Event> logged = Recent(5000);
      // With the bad event at 2100, events 0 to 2099 are logged and the 899 after it are not.
      // Asking for 5000 leaves room for surplus lines to show.
      ASSERT_EQ(logged.size(), bad) << bad << (ahead ? " ahead" : "");
      for (std::size_t i = 0; i < logged.size(); ++i) {
        ASSERT_EQ(logged[i].Action, action(i)) << bad;
      }
    }
  }
}

TEST_F(AuditLog, HistoryOfAMissingLogIsEmpty) { EXPECT_TRUE(Recent(20).empty()); }

TEST_F(AuditLog, ATornLastLineStaysALineOfItsOwn) {
  ASSERT_FALSE(store().Record({Ev("one")}));
  // The fragment has no newline, as after a write that was cut short.
  write("audit.jsonl", bytes("audit.jsonl") + "{\"time\":\"2023-11-14T22:13");
  ASSERT_FALSE(store().Record({Ev("two")}));
  const std::string log = bytes("audit.jsonl");
  // The next append ends the fragment's line first; joined to it, the new event would be
  // unreadable too.
  EXPECT_NE(log.find("22:13\n{"), std::string::npos);
  auto events = Recent(10);
  // The log has three lines, but the fragment does not parse and is passed over.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Action, "two");
}

TEST_F(AuditLog, TheLogIsRotatedOnlyWhenLargerThanFourMiB) {
  for (int64_t size : {kAuditRotateSize, kAuditRotateSize + 1}) {
    fsys::remove(file("audit.jsonl.1"));
    write("audit.jsonl.1", "older generation\n");
    std::string filler;
    // 4096 lines of 1024 bytes make exactly 4 MiB, which is not yet larger than the limit; the
    // extra newline below tips it over.
    for (int i = 0; i < 4096; ++i) filler += std::string(1023, 'x') + "\n";
    if (size > kAuditRotateSize) filler.insert(0, "\n");
    write("audit.jsonl", filler);
    ASSERT_FALSE(store().Record({Ev("fresh")}));
    const bool rotated = size > kAuditRotateSize;
    // 17 is the length of "older generation\n": without rotation the old file stays, with it the
    // full log takes its place.
    EXPECT_EQ(fsys::file_size(file("audit.jsonl.1")), rotated ? size : 17) << size;
    auto events = Recent(5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(fsys::file_size(file("audit.jsonl")) < 1000, rotated) << size;
  }
}

TEST_F(AuditLog, ALongDetailIsHalvedAtCharacterBoundariesUntilTheLineFits) {
  Event e = Ev("big");
  auto base = auditLine(e);
  ASSERT_TRUE(base);
  // base holds `"}\n` in place of `","detail":"` + detail + `"}\n`.
  const size_t overhead = base->size() + std::string(",\"detail\":\"\"").size();
  // Each 'a' takes one byte in the line, so this detail gives the longest line allowed, 1048575
  // bytes.
  e.Detail = std::string(kAuditLineLimit - 1 - overhead, 'a');
  auto exact = auditLine(e);
  ASSERT_TRUE(exact);
  EXPECT_EQ(static_cast<int64_t>(exact->size()), kAuditLineLimit - 1) << "written whole";

  // One more byte brings the line to the limit itself, which is already too long.
  e.Detail.push_back('a');
  auto halved = auditLine(e);
  ASSERT_TRUE(halved);
  Event back;
  ASSERT_FALSE(jsonio::Unmarshal(*halved, back));
  EXPECT_EQ(back.Detail, std::string(e.Detail.size() / 2, 'a') + " [truncated]");

  std::string wide;
  while (static_cast<int64_t>(wide.size()) < kAuditLineLimit) wide += "\xe4\xb8\xad";  // 中
  e.Detail = wide;
  auto cut = auditLine(e);
  ASSERT_TRUE(cut);
  ASSERT_FALSE(jsonio::Unmarshal(*cut, back));
  ASSERT_TRUE(back.Detail.ends_with(" [truncated]"));
  // The marker takes 12 bytes and each character three, so what remains must divide by three.
  EXPECT_EQ((back.Detail.size() - 12) % 3, 0u) << "never cut inside a character";

  // Only the detail is ever shortened; a path that is too long by itself is an error.
  e.Detail.clear();
  e.Path = std::string(kAuditLineLimit, 'p');
  EXPECT_EQ(auditLine(e).error().Message(), "audit event exceeds 1 MiB without detail");
}

TEST(AuditBudget, OwedEventsCountPendingIntentsAndPurges) {
  State state;
  state.graveyardLoaded = true;
  ContainerIntent plain;
  ContainerIntent diagnosed;
  diagnosed.Diagnostic = "stopped";
  state.ContainerIntents = {plain, diagnosed};
  // The plain intent owes one event and the one with a diagnostic owes two.
  EXPECT_EQ(PendingAuditCount(&state), 3);

  Burial purging = MakeBurial(5, "/w/a");
  purging.PurgeIntent = PurgeIntent{".yeld-purge-X", At(1), "retention elapsed"};
  state.Burials = {purging};
  state.RestoreCleanups = {RestoreCleanup{"resurrected", purging, "", std::nullopt, At(1)}};
  state.PendingAudit = {Ev("a")};
  // Three for the intents, one for the burial's purge and one pending.
  EXPECT_EQ(PendingAuditCount(&state), 5) << "the cleanup's purge intent never counts";
  state.ContainerIntents[0].Burial = purging;
  // The burial's own purge event drops out: three for the intents and one pending.
  EXPECT_EQ(PendingAuditCount(&state), 4) << "a burial covered by an intent is owed by it";

  State hot;
  hot.GraveyardIndex = graveyardIndex{{}, {}, 0, 7};
  EXPECT_EQ(PendingAuditCount(&hot), 7) << "the index stands in for the unloaded burials";
}

TEST(AuditErrors, OnlyAuditFailuresAreDemotable) {
  const Error audit = Error::Typed(AuditError{Error("disk full")});
  EXPECT_EQ(audit.Message(), "could not write the audit log: disk full");
  EXPECT_TRUE(OnlyAuditErrors(audit));
  EXPECT_TRUE(OnlyAuditErrors(Join({audit, Error::Typed(AuditError{Error("x")})})));
  EXPECT_TRUE(OnlyAuditErrors(Wrap(audit, "bury")));
  EXPECT_FALSE(OnlyAuditErrors(Join({audit, Error("other")})));
  EXPECT_FALSE(OnlyAuditErrors(Error("other")));
  // No error is not an audit failure either, so false alone does not mean that something failed.
  EXPECT_FALSE(OnlyAuditErrors(Error()));
}

class AuditOutbox : public LedgerDir {};

TEST_F(AuditOutbox, FlushDeliversPendingEventsOnceAndRemovesThem) {
  ASSERT_FALSE(store().UpdateHot([](State& s) {
    s.PendingAudit = {Ev("a"), Ev("b")};
    return Error();
  }));
  int64_t delivered = 0;
  ASSERT_FALSE(store().WithAuditCounter(&delivered).FlushAudit());
  EXPECT_EQ(delivered, 2);
  EXPECT_TRUE(Committed().PendingAudit.empty());
  // A second flush finds nothing owed; the log still holding two events shows that none was sent
  // again.
  ASSERT_FALSE(store().FlushAudit());
  auto [events, err] = store().History(10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Action, "a");
}

TEST_F(AuditOutbox, ADeliveryThatCouldNotRemoveItsEventsSendsThemAgain) {
  ASSERT_FALSE(store().UpdateHot([](State& s) {
    s.PendingAudit = {Ev("a")};
    return Error();
  }));
  // Kept while the event is still owed, to be put back after the delivery.
  const std::string pending = bytes("store.json");
  ASSERT_FALSE(store().FlushAudit());
  write("store.json", pending);  // as if the removal had never been committed
  ASSERT_FALSE(store().FlushAudit());
  auto [events, err] = store().History(10);
  EXPECT_EQ(events.size(), 2u) << "at least once";
  EXPECT_TRUE(Committed().PendingAudit.empty());
}

TEST_F(AuditOutbox, ABatchDeliversOnceAtItsEndAndNestedBatchesDoNothing) {
  auto outer = store().BeginAuditBatch();
  ASSERT_TRUE(outer.opened);
  // The inner batch must be begun on the outer batch's store, which is how it learns that one is
  // already open.
  auto inner = outer.store.BeginAuditBatch();
  EXPECT_FALSE(inner.opened);
  ASSERT_FALSE(inner.store.UpdateHot([](State& s) {
    s.PendingAudit.push_back(Ev("queued"));
    return Error();
  }));
  ASSERT_FALSE(inner.finish());
  EXPECT_EQ(Committed().PendingAudit.size(), 1u) << "the inner finish delivers nothing";
  ASSERT_FALSE(outer.finish());
  EXPECT_TRUE(Committed().PendingAudit.empty());

  auto quiet = store().BeginAuditBatch();
  // This update changes the state but queues no event, so finishing must leave the log as it was.
  ASSERT_FALSE(quiet.store.UpdateHot([](State& s) {
    s.Items.push_back(MakeItem(s.NextID++, "/w/x"));
    return Error();
  }));
  auto [before, e1] = store().History(10);
  ASSERT_FALSE(quiet.finish());
  auto [after, e2] = store().History(10);
  EXPECT_EQ(after.size(), before.size()) << "nothing was owed";
}

}  // namespace
}  // namespace yeld::ledger
