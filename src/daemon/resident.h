// The resident: the long-running core of yeldd, one per user and data directory. NewResident
// claims the instance mutex, writes the process receipt and watches the data directory; Run
// loops, each step deciding whether the daemon stops, idles, ticks or replays deferred
// observations, then waits until the nearest due time, the 300-second limit or a change in the
// data directory (debounced: 0.3 s of quiet, at most 2 s after the first change); Close stops
// everything and writes the closing receipt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/instance.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "daemon/log.h"
#include "daemon/tick.h"
#include "daemon/update.h"
#include "daemon/watcher.h"
#include "errors/context.h"
#include "errors/error.h"

namespace yeld::daemon {

struct ResidentOptions {
  TickOptions tick;
  UpdateChecks updates;
  // The pipe server and the folder-watch task; each gives its stop callback. Unset: none runs.
  std::function<Result<std::function<Error()>>(const lifecycle::Service&, Log&)> start_ipc;
  std::function<std::function<void()>(const lifecycle::Service&, Log&)> start_folder_watch;
  // Called after every step that does not end the loop (the tray's refresh).
  std::function<void()> changed;
  // Loop timing.
  std::chrono::milliseconds limit{300000};
  std::chrono::milliseconds quiet{300};
  std::chrono::milliseconds ceiling{2000};
};

// The graveyard's part of the cached state, read again only when its reference changes.
struct GravesSummary {
  std::optional<ledger::GraveyardReference> ref;
  std::optional<Time> next;
  int64_t count = 0;
  std::vector<ledger::Burial> recent;  // at most the 10 most recent
};

class Resident {
 public:
  ~Resident();
  // The resident, or none (no error) when another daemon serves the data directory.
  static Result<std::unique_ptr<Resident>> New(const lifecycle::Service& service, Log& log,
                                               ResidentOptions options);

  // Loops until yeldd.stop appears (no error), the context ends (no error) or a failure.
  Error Run(const Context& ctx);
  // Ends a wait in progress so that the loop sees a cancellation at once; from any thread.
  void Interrupt();
  // Stops the tasks, closes the watcher, writes the closing receipt and drops the mutex.
  void Close();

  // The tray's views take this for reading the cached state.
  std::mutex& mu() { return mu_; }
  const std::optional<ledger::State>& hot() const { return hot_; }
  const std::optional<GravesSummary>& graves() const { return graves_; }
  const lifecycle::Service& service() const { return service_; }
  // Counts the loop's reads of the ledger that found store.json changed (or nothing cached); a
  // view may keep what it worked out from one until the next. Read under mu().
  uint64_t reads() const { return reads_; }
  // Drops the cached state, so that the views and the next step read the ledger afresh. Call
  // with mu() held.
  void DropCache() {
    hot_.reset();
    graves_.reset();
  }

  // One step: the wait that follows, or stop. Exposed for tests.
  struct Step {
    std::chrono::milliseconds wait{0};
    bool stop = false;
    Error err;
  };
  Step step();
  // Waits up to d for a waking change; a cancellation returns the context's error.
  Error wait(const Context& ctx, std::chrono::milliseconds d);
  // Whether a change event wakes the loop.
  bool wakes(const ChangeEvent& ev);

 private:
  Resident(const lifecycle::Service& service, Log& log, ResidentOptions options);
  bool readState();
  std::optional<Time> nextDue();
  void tick();
  Time now() const;
  void rewatch();
  void serveAgain();
  bool remakeLock();
  void watchLockFolders();
  Error writeReceipt(bool closed, const Error& err);

  lifecycle::Service service_;
  Log& log_;
  ResidentOptions options_;
  ErrorLog errs_;
  std::mutex mu_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<app::platform::OwnedMutex> mutex_;
  std::string home_;
  std::string observations_;
  std::string testClock_;  // the test clock's file, when the program was given one
  Time lastTick_{};
  Time read_{};
  Time explorerRead_{};
  std::optional<ledger::State> hot_;
  std::optional<GravesSummary> graves_;
  std::function<void()> stopFolderWatch_;
  std::function<Error()> stopIPC_;
  Error runErr_;
  uint64_t reads_ = 0;
  bool lostWatch_ = false;
  // The folders beside the data directory that hold (or make again) the instance lock file, and
  // whether a change in them may have taken the lock from where the other programs look.
  std::vector<std::string> lockWatches_;
  bool lostLock_ = false;
  bool closed_ = false;
};

// The graveyard summary of a whole ledger: the count, the earliest due time among the graves and
// the 10 most recent burials (latest first, the higher ID first between equal times).
GravesSummary Summarize(const ledger::State& full, int64_t limit);

// The daemon without a tray: New, Run until the context ends or a stop, Close. The resident in
// force is handed to `running` (and null again at the end) so that a signal can interrupt it.
Error Serve(const lifecycle::Service& service, Log& log, ResidentOptions options,
            const Context& ctx, const std::function<void(Resident*)>& running = nullptr);

}  // namespace yeld::daemon
