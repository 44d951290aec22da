// The audit log audit.jsonl: one event per line, rotated to audit.jsonl.1 above 4 MiB, and the
// budget of events the ledger may owe it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ledger/state.h"
#include "errors/error.h"

namespace yeld::ledger {

inline constexpr int64_t kAuditBacklogLimit = 1000;
inline constexpr int64_t kAuditLineLimit = 1024 * 1024;        // a line is always shorter
inline constexpr int64_t kAuditRotateSize = 4 * 1024 * 1024;  // rotated when larger

// Every failure to write the log; a committed ledger change stays committed when only its
// audit failed.
struct AuditError {
  Error Err;
  std::string Message() const { return "could not write the audit log: " + Err.Message(); }
  std::vector<Error> Causes() const { return {Err}; }
};

// "audit backlog is full (1000 pending events); ...": queuing one more owed event would pass
// the budget.
extern const Error ErrAuditBacklogFull;

// The audit events a state owes: its pending list, the events of its intents in flight, and
// those of its burials with a purge intent (the safety index's count while the cold part is not
// loaded).
int64_t PendingAuditCount(const State* state);

// True when the error consists only of audit-log failures.
bool OnlyAuditErrors(const Error& err);

}  // namespace yeld::ledger
