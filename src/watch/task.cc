/*
 * Keeps watched folders reconciled for as long as the context lasts, both on change notifications
 * and at a regular interval. Run gathers notifications into bursts and calls refresh, which
 * rereads the policies, adjusts the source's watches and reconciles the folders that need it.
 * Errors met after the start go to options.report, while a failed start is returned. Run closes
 * the source on each way out.
 */
#include "watch/task.h"

#include <algorithm>

#include "core/ledger/store.h"
#include "core/lifecycle/watch/watch.h"
#include "watch/reconcile.h"

namespace yeld::watch {

Policies LedgerPolicies(const lifecycle::Service& s) {
  Policies p;
  // The callbacks hold their own copy of the Service, so they do not refer back to the caller's
  // variable.
  p.read = [s]() -> Result<std::vector<ledger::WatchPolicy>> {
    auto hot = s.Store.ReadHot();
    if (!hot) return Fail(hot.error());
    return std::move(hot->Watches);
  };
  p.path = [s](const ledger::WatchPolicy& policy) { return lifecycle::WatchPath(s, policy); };
  p.reconcile = [s](const ledger::WatchPolicy& policy) { return reconcileFolder(s, policy); };
  return p;
}

namespace {

// known_ holds the policies accepted by the last refresh, and users_ counts how many of them share
// a folder. The constructor arguments are kept by reference and must outlive the task.
class task {
 public:
  task(ChangeSource& source, const Policies& policies, const TaskOptions& options)
      : source_(source), policies_(policies), options_(options) {}

  void record(const Error& err) {
    if (!err || Is(err, ErrCanceled)) return;
    if (options_.report) options_.report(err);
  }

  void refresh(bool all) {
    auto read = policies_.read();
    // Returning before known_ is touched keeps the present watches when the policies cannot be
    // read.
    if (!read) {
      record(read.error());
      return;
    }
    std::map<int64_t, remembered> next;
    for (const ledger::WatchPolicy& policy : *read) {
      if (policy.Consent != "approved") continue;
      auto path = policies_.path(policy);
      if (!path) {
        record(path.error());
        continue;
      }
      const auto old = known_.find(policy.ID);
      const bool fresh = old == known_.end() || old->second.path != *path;
      if (fresh) {
        if (Error err = acquire(*path)) {
          record(err);
          continue;
        }
      }
      const bool revised = !fresh && old->second.rev != policy.Rev;
      next[policy.ID] = remembered{policy.Rev, *path};
      // The watch is in place before the folder is listed, so an entry that arrives during the
      // listing can still bring a notification.
      if (all || fresh || revised) record(policies_.reconcile(policy));
    }
    // A policy gone, no longer approved, skipped, or moved to another folder gives up its
    // folder's watch; the watch ends with the last policy on it.
    for (const auto& [id, old] : known_) {
      const auto now = next.find(id);
      // Releasing after acquiring lets a folder pass between policies without losing its watch:
      // its count goes from 1 to 2 and back to 1.
      if (now == next.end() || now->second.path != old.path) release(old.path);
    }
    known_ = std::move(next);
  }

  std::size_t watched() const { return users_.size(); }

 private:
  struct remembered {
    int64_t rev = 0;
    std::string path;
  };

  Error acquire(const std::string& path) {
    int& n = users_[path];
    // Run watches the home itself, so it is counted here but neither added nor, in release,
    // removed; removing it would end the notices about store.json.
    if (n == 0 && path != options_.home) {
      if (Error err = source_.Add(path)) {
        // Indexing created the entry, so it is erased again; the policy stays out of known_ and
        // the next refresh retries.
        users_.erase(path);
        return err;
      }
    }
    ++n;
    return Error();
  }

  void release(const std::string& path) {
    auto it = users_.find(path);
    if (it == users_.end()) return;
    if (--it->second > 0) return;
    users_.erase(it);
    if (path != options_.home) record(source_.Remove(path));
  }

  ChangeSource& source_;
  const Policies& policies_;
  const TaskOptions& options_;
  std::map<int64_t, remembered> known_;
  std::map<std::string, int> users_;  // folder -> policies watching it
};

}  // namespace

Error Run(const Context& ctx, ChangeSource& source, const Policies& policies,
          const TaskOptions& options) {
  if (options.interval <= std::chrono::milliseconds::zero()) {
    (void)source.Close();
    return Error("watch reconciliation interval must be positive");
  }
  // The policies are discarded, since refresh reads them again; this read lets an unreadable
  // ledger fail the start.
  auto first = policies.read();
  if (!first) {
    (void)source.Close();
    return first.error();
  }
  if (Error err = source.Add(options.home)) {
    (void)source.Close();
    return err;
  }
  task t(source, policies, options);
  t.refresh(true);

  using clock = std::chrono::steady_clock;
  auto tick = clock::now() + options.interval;
  // The quiet and ceiling times mean something only while a burst is pending.
  bool pending = false;
  clock::time_point quiet{}, ceiling{};
  bool folders = false;
  while (!ctx.Done()) {
    auto until = tick;
    if (pending) until = std::min({until, quiet, ceiling});
    // Rounding up matters: with 0.4 ms left, rounding down would wait 0 ms and spin until the
    // deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
    auto changes = source.Next(std::max(wait, std::chrono::milliseconds::zero()));
    if (!changes) {
      t.record(changes.error());
      break;
    }
    if (ctx.Done()) break;
    bool burst = false;
    for (const FolderChange& c : *changes) {
      if (c.overflow) {
        t.record(Error("folder change notifications overflowed"));
        // An overflow does not tell what changed, so all approved folders are reconciled.
        folders = burst = true;
      } else if (c.dir == options.home) {
        // A store change leaves folders false, so refresh reconciles only policies that are new,
        // moved or revised.
        if (c.name == "store.json") burst = true;
      } else {
        folders = burst = true;
      }
    }
    const auto now = clock::now();
    if (burst) {
      quiet = now + options.quiet;
      // The quiet time moves with each burst but the ceiling stays at the first. With 1 s and 5 s,
      // changes every half second still lead to a refresh after about 5 s.
      if (!pending) ceiling = now + options.ceiling;
      pending = true;
    }
    if (pending && (now >= quiet || now >= ceiling)) {
      t.refresh(folders);
      pending = false;
      folders = false;
    }
    if (now >= tick) {
      t.refresh(true);
      // Counting from now, not from the old tick, keeps missed passes from being made up in a row.
      tick = now + options.interval;
    }
  }
  (void)source.Close();
  return Error();
}

}  // namespace yeld::watch
