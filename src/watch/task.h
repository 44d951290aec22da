// The folder-watch task of the daemon: while it runs, every approved watched folder has a change
// watch, and a change in one reconciles them all, debounced; a change of store.json takes up new,
// revised and removed policies; and every folder is reconciled at each interval in any case.
// Policies on one folder share its watch, which ends when the last of them goes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/ledger/decisions.h"
#include "core/lifecycle/model/service.h"
#include "errors/context.h"
#include "errors/error.h"

namespace yeld::watch {

// One change the source saw.
struct FolderChange {
  std::string dir;   // the watched folder, as it was added
  std::string name;  // the entry's name in it; empty for the folder itself
  // Changes were lost (the notification buffer overflowed).
  bool overflow = false;
};

// A directory change watcher, non-recursive. Used from the task's thread only, but for
// Interrupt.
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  virtual Error Add(const std::string& dir) = 0;
  // A folder that has no watch (any more) is no error.
  virtual Error Remove(const std::string& dir) = 0;
  // Waits up to timeout; empty when the time ran out or Interrupt was called. A failure ends
  // the task.
  virtual Result<std::vector<FolderChange>> Next(std::chrono::milliseconds timeout) = 0;
  // Ends a Next in progress, from any thread.
  virtual void Interrupt() = 0;
  virtual Error Close() = 0;
};

// What the task asks of the ledger and the lifecycle.
struct Policies {
  // The watch policies of the hot ledger, in ledger order.
  std::function<Result<std::vector<ledger::WatchPolicy>>()> read;
  // The folder to watch for a policy, refused when it is no longer the approved folder.
  std::function<Result<std::string>(const ledger::WatchPolicy&)> path;
  std::function<Error(const ledger::WatchPolicy&)> reconcile;
};

// The ledger's and the lifecycle's, over the service.
Policies LedgerPolicies(const lifecycle::Service& s);

struct TaskOptions {
  std::string home;  // the data directory, watched for store.json
  std::chrono::milliseconds interval{300000};
  std::chrono::milliseconds quiet{300};
  std::chrono::milliseconds ceiling{2000};
  // Every error but a cancellation.
  std::function<void(const Error&)> report;
};

// Runs until the context ends or the source fails (no error then); start-up failures (interval,
// the first ledger read, the watch on the data directory) are returned. Closes the source.
Error Run(const Context& ctx, ChangeSource& source, const Policies& policies,
          const TaskOptions& options);

}  // namespace yeld::watch
