// Store: the handle on the ledger of one data directory, shared by the command-line program, the
// daemon and the window, which are kept apart only by the lock files below.
//
// Lock files of the data directory, outermost first (no lock is re-entrant; a function run under
// a lock must not take the same lock again through any store operation):
//   sweep.lock, proposals.lock   only ever tried (TryLockExclusive), never waited for
//   graveyard.lock               grave operations
//   audit-outbox.lock            delivery of the audit outbox
//   store.lock                   store.json and the snapshot it names; shared for reads
//   audit.lock                   taken while store.lock is held
//   grave-notice-paths.lock      only tried, while a save holds store.lock
// A lock file is created when missing and never deleted; holding the lock means holding a
// byte-range lock on its first byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/fileio/fileio.h"
#include "core/ledger/state.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::ledger {

inline constexpr std::string_view kSweepLock = "sweep.lock";
inline constexpr std::string_view kProposalsLock = "proposals.lock";
inline constexpr std::string_view kGraveyardLock = "graveyard.lock";
inline constexpr std::string_view kAuditOutboxLock = "audit-outbox.lock";
inline constexpr std::string_view kStoreLock = "store.lock";
inline constexpr std::string_view kAuditLock = "audit.lock";
inline constexpr std::string_view kGraveNoticeLock = "grave-notice-paths.lock";
inline constexpr std::string_view kStoreFile = "store.json";

// The daemon's cache of replayed state; only the daemon attaches one.
struct residentCache;

// A small value that callers copy freely. Set Home and change the rest only through the With
// options, each of which returns a changed copy. Copies share what the pointer fields point to,
// so a flag raised through one copy is seen by whoever installed it. The lower-case fields are
// the ledger's own bookkeeping.
struct Store {
  std::shared_ptr<residentCache> resident;
  bool rememberReplay = false;
  State* replayState = nullptr;
  // Raised whenever a write of store.json commits.
  bool* changed = nullptr;
  // The data directory.
  std::string Home;
  // The zero time means no deadline: lock waits then last as long as they take.
  Time lockDeadline{};
  yeld::Context ctx;
  bool* auditPending = nullptr;
  int64_t* auditLines = nullptr;
  // Told how long store.lock was held.
  std::function<void(Duration)> observeLock;

  Store WithContext(yeld::Context context) const;
  Store WithDeadline(Time deadline) const;
  Store WithChangeFlag(bool* flag) const;
  Store WithAuditCounter(int64_t* counter) const;
  Store WithLockObserver(std::function<void(Duration)> observer) const;
  // The store's context (one that never ends when none was set).
  yeld::Context Context() const { return ctx; }
  Time LockDeadline() const { return lockDeadline; }

  // Runs fn holding the lock file `name` of the data directory, shared or exclusive, creating
  // the data directory and the lock file when missing. While the store's context can end (it is
  // cancellable or a lock deadline is set) the lock is tried every 10 ms until the context ends;
  // otherwise the wait lasts until the lock is granted. A context that has ended before the lock
  // is tried, or by the time it is granted, gives the context's error unwrapped and fn does not
  // run. Failures read "create data directory: ..." and "lock <name>: ...". Otherwise fn's error.
  Error WithLock(std::string_view name, bool exclusive, const std::function<Error()>& fn) const;

  // The path of a file of the data directory.
  std::string PathOf(std::string_view name) const;
};

// The byte-range lock files, under the ledger's names, for lock files of any path; they know
// nothing of a store's context or deadline.
Result<fileio::Release> LockFile(const std::string& path, bool exclusive);
Result<fileio::TryLock> TryLockExclusive(const std::string& path);

Result<fileio::Release> lockFile(const std::string& path, bool exclusive);
Result<fileio::TryLock> tryLockFile(const std::string& path, bool exclusive);
Result<fileio::Release> lockFileContext(const yeld::Context& ctx, const std::string& path,
                                        bool exclusive);
// The whole file, read in shared mode with short retries.
Result<std::string> readShared(const std::string& path);

// Creates the data directory and its parents when missing; on Linux the data directory itself
// is made owner-only (0700).
Error createDataDir(const std::string& home);

}  // namespace yeld::ledger
