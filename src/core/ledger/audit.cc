/*
 * Keeps the audit log, one JSON line per event. Record either encodes events and appends them to
 * the file under the audit lock or, when the store carries a replay state, queues them in that
 * state's PendingAudit. FlushAudit later delivers queued events from store.json and removes them
 * in the same update. PendingAuditCount limits that queue, and History reads the file back.
 */
#include "core/ledger/audit.h"

#include <deque>
#include <iterator>

#include <fmt/format.h>

#include "core/fs/fs.h"
#include "core/fs/kept_helpers.h"
#include "core/fs/parallel.h"
#include "core/ledger/internal.h"
#include "core/ledger/records_schema.h"

namespace yeld::ledger {

// The number in the text is written out and not taken from kAuditBacklogLimit, so the two have to
// be changed together.
constinit const Error::Sentinel kErrAuditBacklogFull(
    "audit backlog is full (1000 pending events); release the audit log file lock, run yeld reap "
    "to deliver pending audit, then retry");
const Error ErrAuditBacklogFull(kErrAuditBacklogFull);

namespace {

// The type is what lets OnlyAuditErrors tell a failed log write from other failures.
Error auditError(Error cause) { return Error::Typed(AuditError{std::move(cause)}); }

// UTF-8 bytes of the form 10xxxxxx, which continue a character and cannot start one.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The lines of the events, in their order, up to the first that cannot be written, and that
// line's failure. A long list is encoded in parts side by side.
std::pair<std::string, Error> auditLines(const std::vector<Event>& events) {
  constexpr size_t kPart = 1024;
  constexpr size_t kThreads = 8;
  const size_t parts = fs::PartsOf(events.size(), kPart);
  std::vector<std::string> texts(parts);
  std::vector<Error> failures(parts);
  // Each part writes only to its own slot of texts and failures, so the threads need no lock
  // between them.
  fs::EachPart(events.size(), kPart, kThreads, [&](size_t part, size_t begin, size_t end) {
    std::string& data = texts[part];
    for (size_t i = begin; i < end; ++i) {
      auto line = auditLine(events[i]);
      if (!line) {
        failures[part] = line.error();
        return;
      }
      // Room for the part's lines to come, judged from this one: one growth for like events.
      if (data.capacity() - data.size() < line->size()) {
        // With a first line of 200 bytes and 1024 events to go, this reserves 200 * 1024 + 64 =
        // 204864 bytes.
        data.reserve(data.size() + line->size() * (end - i) + 64);
      }
      data += *line;
    }
  });
  std::pair<std::string, Error> out;
  size_t size = 0;
  for (const std::string& text : texts) size += text.size();
  out.first.reserve(size);
  // Parts are joined in event order. At the first failure the lines before it are kept and later
  // parts are dropped, even if they were encoded without trouble.
  for (size_t part = 0; part < parts; ++part) {
    out.first += texts[part];
    if (failures[part]) {
      out.second = failures[part];
      break;
    }
  }
  return out;
}

// `failed` is the encoding failure that ended `lines`, if there was one. The lines before it are
// still appended, and only then is it returned, without a sync.
Error writeLines(const Store& s, const std::string& lines, const Error& failed) {
  Error err = s.WithLock(kAuditLock, true, [&]() -> Error {
    auto dir = dataDir::Open(s.Home);
    if (!dir) return dir.error();
    const std::string name(kAuditFile);
    auto facts = dir->Stat(name);
    // The size is checked before the append, so a batch can take the file past the limit and the
    // next write rotates it. One older file is kept, because .1 is replaced. Without facts, as for
    // a first write, there is nothing to rotate.
    if (facts && facts->Size > kAuditRotateSize) {
      if (Error rot = fileio::ReplaceFile(s.PathOf(name), s.PathOf(name + ".1"))) {
        return Wrap(rot, "rotate");
      }
    }
    std::optional<char> last;
    auto file = dir->OpenAppend(name, &last);
    // The newline put in front ends the torn line, so the first new event is not joined to it.
    if (!file) return file.error();
    // A writer that stopped in the middle of a line leaves it torn; it stays a line of its own.
    const bool torn = last && *last != '\n';
    if (Error w = torn ? file->WriteAll("\n" + lines) : file->WriteAll(lines)) {
      (void)file->Close();
      return w;
    }
    if (failed) {
      (void)file->Close();
      return failed;
    }
    if (Error sync = file->Sync()) {
      (void)file->Close();
      return sync;
    }
    return file->Close();
  });
  return err ? auditError(err) : Error();
}

Error writeEvents(const Store& s, const std::vector<Event>& events) {
  if (events.empty()) return Error();
  const auto [lines, failed] = auditLines(events);
  return writeLines(s, lines, failed);
}

Error queueEvents(State& state, std::vector<Event> events) {
  for (Event& e : events) {
    // Checked before each event, so when the limit is met the events ahead of the refused one are
    // already in the state. The count includes places reserved for open intents, not just queued
    // events.
    if (PendingAuditCount(&state) >= kAuditBacklogLimit) return ErrAuditBacklogFull;
    state.PendingAudit.push_back(std::move(e));
  }
  return Error();
}

}  // namespace

Result<std::string> auditLine(const Event& event) {
  // Nearly every event fits as it is: it is copied only to be cut.
  auto whole = jsonio::MarshalExact(event);
  if (!whole) return Fail(whole.error());
  // The 1 is the newline. The limit has to match the one in History, which stops with an error at
  // a line that reaches it.
  if (static_cast<int64_t>(whole->size()) + 1 < kAuditLineLimit) {
    whole->push_back('\n');
    return whole;
  }
  Event e = event;
  size_t kept = event.Detail.size();
  for (;;) {
    auto json = jsonio::MarshalExact(e);
    if (!json) return Fail(json.error());
    if (static_cast<int64_t>(json->size()) + 1 < kAuditLineLimit) {
      json->push_back('\n');
      return json;
    }
    if (e.Detail.empty()) return Fail(Error("audit event exceeds 1 MiB without detail"));
    // Half of the length kept last, moved back to the start of a character so that none is split.
    // The cut is taken from the original detail, so the mark is added once and not after an
    // earlier mark.
    size_t i = kept / 2;
    while (i > 0 && continuationByte(event.Detail[i])) --i;
    e.Detail = event.Detail.substr(0, i) + " [truncated]";
    kept = i;
  }
}

Error Store::Record(std::vector<Event> events) const {
  if (events.empty()) return Error();
  // While a replay state is set nothing goes to the file; the events become part of that state.
  if (replayState) return queueEvents(*replayState, std::move(events));
  Error err = writeEvents(*this, events);
  fs::ReleaseLater(std::move(events));
  return err;
}

// Writes on a copy of the store with a background context, so that cancelling the caller's context
// does not lose the record of a change already made.
Error Store::RecordCommitted(std::vector<Event> events) const {
  Store s = *this;
  s.ctx = yeld::Context::Background();
  return s.Record(std::move(events));
}

Store::AuditText Store::EncodeAudit(const std::vector<Event>& events) {
  auto [lines, failed] = ledger::auditLines(events);
  return AuditText{std::move(lines), std::move(failed)};
}

// `encoded` has to come from EncodeAudit for these same events, since it is what gets written.
// With a replay state it is not used, because the events themselves are queued.
Error Store::RecordCommitted(std::vector<Event> events, const AuditText& encoded) const {
  if (events.empty()) return Error();
  if (replayState) return RecordCommitted(std::move(events));
  Store s = *this;
  s.ctx = yeld::Context::Background();
  Error err = writeLines(s, encoded.lines, encoded.failed);
  fs::ReleaseLater(std::move(events));
  return err;
}

// A missing folder or file is an empty history and not an error. The file is read before `n` is
// looked at, so a read failure is reported even for a count of zero or less. An overlong line ends
// the reading, and the events gathered so far come back with the error.
std::pair<std::vector<Event>, Error> Store::History(int n) const {
  std::vector<Event> events;
  auto dir = dataDir::Open(Home);
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return {events, Error()};
    return {events, dir.error()};
  }
  auto data = dir->Read(std::string(kAuditFile));
  if (!data) {
    if (Is(data.error(), fs::ErrNotFound)) return {events, Error()};
    return {events, data.error()};
  }
  if (n <= 0) return {events, Error()};
  // A window that drops its oldest event in constant time, so that a long log read with a large
  // count costs one pass and not one shift of the whole window per line.
  std::deque<Event> window;
  auto gathered = [&window]() {
    return std::vector<Event>(std::make_move_iterator(window.begin()),
                              std::make_move_iterator(window.end()));
  };
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (static_cast<int64_t>(line.size()) >= kAuditLineLimit) {
      return {gathered(), Error("audit log line exceeds 1 MiB")};
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    Event e;
    // Blank lines and lines that do not parse, such as a torn one, are passed over.
    if (line.empty() || jsonio::Unmarshal(line, e)) continue;
    window.push_back(std::move(e));
    // With n = 2 and the lines a, b, c, the window ends as b, c.
    if (static_cast<int64_t>(window.size()) > n) window.pop_front();
  }
  return {gathered(), Error()};
}

// Counts queued events and those that open work may still add. An intent holds two places, or one
// once it has a diagnostic: 3 queued events, one intent without and one with a diagnostic make 3 +
// 2 + 1 = 6, before burials.
int64_t PendingAuditCount(const State* state) {
  if (!state) return 0;
  int64_t count = static_cast<int64_t>(state->PendingAudit.size());
  for (const ContainerIntent& i : state->ContainerIntents) count += i.Diagnostic.empty() ? 2 : 1;
  for (const ExternalIntent& i : state->ExternalIntents) count += i.Diagnostic.empty() ? 2 : 1;
  // When the burials are not loaded, the index supplies the number that the loop below would
  // otherwise work out from them.
  if (!state->graveyardLoaded && state->GraveyardIndex) {
    count += state->GraveyardIndex->ReservedAudit;
  } else {
    for (const Burial& b : state->Burials) {
      if (b.PurgeIntent && !coveredByIntent(*state, b.ID)) ++count;
    }
  }
  return count;
}

// No error gives false. An error without the audit type passes only if it has causes and each of
// them passes, so one unrelated cause among several makes the answer false.
bool OnlyAuditErrors(const Error& err) {
  if (!err) return false;
  if (err.Get<AuditError>()) return true;
  const auto& causes = err.Causes();
  if (causes.empty()) return false;
  for (const Error& c : causes) {
    if (!OnlyAuditErrors(c)) return false;
  }
  return true;
}

Error Store::FlushAudit() const {
  Store s = *this;
  s.ctx = yeld::Context::Background();
  // Said by the change when nothing is owed, so that store.json is neither encoded nor written.
  const Error nothingOwed("no pending audit events");
  // The outbox lock is taken first and the audit lock inside it, through RecordCommitted. Code
  // that needs both has to keep this order to avoid a deadlock.
  Error err = s.WithLock(kAuditOutboxLock, true, [&]() -> Error {
    Store writer = s;
    writer.rememberReplay = s.resident != nullptr;
    // One reading of store.json: the events are delivered, durably, before the same update
    // removes them.
    Error updated = writer.UpdateHot([&](State& state) -> Error {
      const size_t n = state.PendingAudit.size();
      if (n == 0) return nothingOwed;
      if (s.auditLines) *s.auditLines += static_cast<int64_t>(n);
      // The queue is passed as a copy, so a failed write leaves it whole for the next try. If the
      // write succeeds but the update is not saved, the events stay queued and are delivered
      // again, so the log can hold duplicates.
      if (Error rec = s.RecordCommitted(state.PendingAudit)) return rec;
      const size_t cut = std::min(n, state.PendingAudit.size());
      state.PendingAudit.erase(state.PendingAudit.begin(),
                               state.PendingAudit.begin() + static_cast<std::ptrdiff_t>(cut));
      return Error();
    });
    // Having nothing to deliver counts as success.
    return Is(updated, nothingOwed) ? Error() : updated;
  });
  if (err) return auditError(Wrap(err, "pending audit delivery needs retry"));
  return Error();
}

Store::AuditBatch Store::BeginAuditBatch() const {
  // Already inside a batch: the inner one gets a finisher that does nothing, and delivery is left
  // to the outer batch.
  if (auditPending) return AuditBatch{*this, [] { return Error(); }, false};
  auto flag = std::make_shared<bool>(false);
  Store batch = *this;
  // A raw pointer to the flag. The returned function shares ownership of it, so the batch store
  // must not be used after that function is gone.
  batch.auditPending = flag.get();
  Store plain = *this;
  return AuditBatch{batch,
                    [plain, flag]() -> Error {
                      // Delivers only if the flag was set during the batch, and through the plain
                      // copy, which is not itself in a batch.
                      if (!*flag) return Error();
                      return plain.FlushAudit();
                    },
                    true};
}

}  // namespace yeld::ledger
