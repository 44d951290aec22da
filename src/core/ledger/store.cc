/*
 * Makes changed copies of the store handle and runs work under the data directory's lock files.
 * WithLock goes through withLockIn, which turns the deadline into a context, creates and opens the
 * directory, takes the lock, runs the function and lets go. TryLock reaches the directory the same
 * way but heeds neither context nor deadline. The free functions at the end hand a lock file's
 * path straight to fileio.
 */
#include "core/ledger/store.h"

#include <chrono>

#include "core/ledger/datadir.h"
#include "core/ledger/internal.h"
#include "errors/scope_exit.h"
#include "pathutil/pathutil.h"

namespace yeld::ledger {

// A lock deadline already set stays in force: withLockIn derives its context from both, so
// whichever ends first ends the wait.
Store Store::WithContext(yeld::Context context) const {
  Store s = *this;
  s.ctx = std::move(context);
  return s;
}

Store Store::WithDeadline(Time deadline) const {
  Store s = *this;
  s.lockDeadline = deadline;
  return s;
}

Store Store::WithChangeFlag(bool* flag) const {
  Store s = *this;
  s.changed = flag;
  return s;
}

Store Store::WithAuditCounter(int64_t* counter) const {
  Store s = *this;
  s.auditLines = counter;
  return s;
}

Store Store::WithLockObserver(std::function<void(Duration)> observer) const {
  Store s = *this;
  s.observeLock = std::move(observer);
  return s;
}

std::string Store::PathOf(std::string_view name) const { return pathutil::Join({Home, name}); }

Error Store::WithLock(std::string_view name, bool exclusive,
                      const std::function<Error()>& fn) const {
  return withLockIn(*this, name, exclusive, [&](const dataDir&) { return fn(); });
}

// fn gets the handle the lock file was opened beneath; it is a local of this call, so fn must not
// keep a reference to it.
Error withLockIn(const Store& s, std::string_view name, bool exclusive,
                 const std::function<Error(const dataDir&)>& fn) {
  const yeld::Context& ctx = s.ctx;
  const Time lockDeadline = s.lockDeadline;
  yeld::Context context = ctx;
  yeld::Context::CancelFunc cancel;
  if (!IsZero(lockDeadline)) {
    // The deadline is a wall-clock time; the context measures on the steady clock.
    const auto remaining = lockDeadline - SystemClock().Now();
    auto [derived, release] = yeld::Context::WithDeadline(
        ctx, yeld::Context::Clock::now() +
                 std::chrono::duration_cast<yeld::Context::Clock::duration>(remaining));
    context = std::move(derived);
    cancel = std::move(release);
  }
  ScopeExit cancel_at_end([&] {
    if (cancel) cancel();
  });

  if (context.Done()) return context.Err();
  if (Error err = createDataDir(s.Home)) return Wrap(err, "create data directory");

  // The lock file is opened beneath the data directory's own handle, never through a link.
  auto dir = dataDir::Open(s.Home);
  if (!dir) return Wrapf(dir.error(), "lock {}", name);
  const std::string file(name);
  Result<fileio::Release> lock =
      context.CanEnd() ? fileio::LockFileContextAt(context, dir->Folder(), file, exclusive)
                       : fileio::LockFileAt(dir->Folder(), file, exclusive);
  if (!lock) return Wrapf(lock.error(), "lock {}", name);
  fileio::Release release = std::move(*lock);

  // The clock starts once the lock is granted, so waiting is not counted.
  const bool observe = s.observeLock && name == kStoreLock;
  const auto start = std::chrono::steady_clock::now();
  if (context.Done()) {
    release();
    return context.Err();
  }
  Error err = fn(*dir);
  // Also told when fn fails. The lock is still held here, so a slow observer keeps others waiting.
  if (observe) s.observeLock(std::chrono::steady_clock::now() - start);
  release();
  return err;
}

Result<fileio::TryLock> Store::TryLock(std::string_view name, bool exclusive) const {
  if (Error err = createDataDir(Home)) return Fail(Wrap(err, "create data directory"));
  auto dir = dataDir::Open(Home);
  if (!dir) return Fail(Wrapf(dir.error(), "lock {}", name));
  // A lock held elsewhere is a successful result; only a failed attempt becomes an error.
  auto lock = fileio::TryLockFileAt(dir->Folder(), std::string(name), exclusive);
  if (!lock) return Fail(Wrapf(lock.error(), "lock {}", name));
  return lock;
}

Result<fileio::Release> LockFile(const std::string& path, bool exclusive) {
  return fileio::LockFile(path, exclusive);
}

Result<fileio::TryLock> TryLockExclusive(const std::string& path) {
  return fileio::TryLockExclusive(path);
}

Result<fileio::Release> lockFileContext(const yeld::Context& ctx, const std::string& path,
                                        bool exclusive) {
  return fileio::LockFileContext(ctx, path, exclusive);
}

Result<std::string> readShared(const std::string& path) { return fileio::ReadShared(path); }

}  // namespace yeld::ledger
