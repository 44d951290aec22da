// Automatic re-checks and Git ownership: the batched answers gathered outside graveyard.lock,
// their verification under it within a time budget, and the re-checks that settling makes of an
// automatic item that is previewed or recycled instead of moved.
#include "core/lifecycle/burial/recheck.h"

#include <algorithm>
#include <chrono>

#include "core/lifecycle/burial/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/scope_exit.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

using std::chrono::milliseconds;

// An answer exactly this old still passes in both lookup and finalGitForMove; the two comparisons
// must keep agreeing.
constexpr Duration kFreshness = milliseconds(10);
// Also the timeout of the work-tree check that verificationBudget makes before it grants more
// time.
constexpr Duration kBudgetFloor = milliseconds(250);
// Caps the measured query time before it is doubled, so the budget ends at 2 x 1000 = 2000
// milliseconds.
constexpr Duration kBudgetSpan = milliseconds(1000);

// Kept apart from errOwnerSnapshotRefresh on purpose: finalGitForMove hands that one back to ask
// for another refresh, while this one becomes an ordinary retry verdict and ends the cycle.
constinit const Error::Sentinel kErrSnapshotChangedAgain(
    "repository snapshot changed again after refresh");
const Error errSnapshotChangedAgain(kErrSnapshotChangedAgain);

// Freshness is measured on the system clock, not on the service's Now, so pinning Now does not
// make an answer look fresh.
Time wallNow() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

// Sets Tracked along with the error, so that code reading only that flag holds the item back
// instead of moving it.
Ownership failedAnswer(Ownership answer, const Error& err) {
  answer.Tracked = true;
  answer.Err = err;
  return answer;
}

}  // namespace

// Without a known root, the file /p/a.txt gets the key of /p and the folder /p/d gets its own.
// Keys must be built here to match, since groups, pending and elapsed are joined by comparing
// them.
std::string ownerGroup(std::string_view path, std::string_view root, bool isDir) {
  std::string key;
  if (!root.empty()) {
    key = std::string(root);
  } else if (isDir) {
    key = std::string(path);
  } else {
    key = pathutil::Dir(path);
  }
  return pathutil::ComparisonPath(pathutil::Clean(key));
}

std::vector<std::string> ownershipBatch::batchPaths(const std::string& path) const {
  std::vector<std::string> out{path};
  auto group = groups.find(path);
  if (group == groups.end()) return out;
  auto items = pending.find(group->second);
  if (items == pending.end()) return out;
  for (int64_t id : items->second) {
    // The count includes `path` itself, so at most 127 others join it.
    if (out.size() >= kOwnerQueryPaths) break;
    if (done.count(id)) continue;
    auto known = paths.find(id);
    if (known == paths.end() || known->second == path) continue;
    out.push_back(known->second);
  }
  return out;
}

// Answers are matched to paths by position. A path beyond the end of a short reply gets a failed
// answer, so each path asked for ends up with an entry.
void ownershipBatch::fill(const Context& ctx, const std::vector<std::string>& asked) {
  if (!query || asked.empty()) return;
  // A steady clock, so that a change of the system time cannot distort the measured duration.
  const auto began = std::chrono::steady_clock::now();
  std::vector<Ownership> got = query(ctx, asked);
  const Duration took = std::chrono::steady_clock::now() - began;
  std::set<std::string> keys;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Ownership answer;
    if (i < got.size()) {
      answer = std::move(got[i]);
    } else {
      answer = failedAnswer(answer, Error("ownership query gave too few answers"));
    }
    // A root reported by the query replaces the provisional group of the path; without one the
    // earlier group stays.
    if (!answer.Root.empty()) {
      groups[asked[i]] = pathutil::ComparisonPath(pathutil::Clean(answer.Root));
    }
    auto g = groups.find(asked[i]);
    keys.insert(g == groups.end() ? std::string() : g->second);
    answers[asked[i]] = std::move(answer);
  }
  // The time is recorded only when the paths all ended up in one group, because a mixed query says
  // nothing about a single group. The maximum is kept: 300 milliseconds followed by 200 stays 300.
  if (keys.size() == 1) {
    Duration& slowest = elapsed[*keys.begin()];
    slowest = std::max(slowest, took);
  }
}

std::pair<bool, Error> ownershipBatch::currentRoot(const Context& ctx, const std::string& path) {
  auto it = answers.find(path);
  // With nothing recorded to check, the work tree counts as unchanged.
  if (it == answers.end() || !it->second.CurrentRoot) return {true, Error()};
  return it->second.CurrentRoot(ctx);
}

// Works in three steps: a missing answer asks for a refresh, a failed or uncheckable one is
// queried again on the spot, and a checkable one is verified through Current. The caller must look
// at Err before using the rest.
Ownership ownershipBatch::lookup(const Context& ctx, int64_t id, const std::string& path) {
  auto askRefresh = [&]() {
    Ownership answer;
    // An item gets one refresh. A second request by the same ID fails for good in this batch,
    // which keeps the caller from going round without end.
    if (retried.count(id)) return failedAnswer(answer, errSnapshotChangedAgain);
    retried.insert(id);
    refresh = path;
    return failedAnswer(answer, errOwnerSnapshotRefresh);
  };
  auto it = answers.find(path);
  if (it == answers.end()) return askRefresh();
  if (it->second.Err || !it->second.Current) {
    if (query) {
      std::vector<Ownership> again = query(ctx, {path});
      answers[path] = again.empty() ? failedAnswer(Ownership{}, Error("ownership query gave no answer"))
                                    : std::move(again.front());
    }
    const Ownership& fresh = answers[path];
    // A new answer that has no Current is returned as it stands; finalGitForMove then judges its
    // age by CheckedAt.
    if (fresh.Err || !fresh.Current) return fresh;
  }
  // Works on a copy, so neither the new CheckedAt nor a failure is written back to the stored
  // answer.
  Ownership answer = answers[path];
  if (Error err = ctx.Err()) return failedAnswer(answer, err);
  auto [current, at, err] = answer.Current(ctx);
  answer.CheckedAt = at;
  if (err) return failedAnswer(answer, err);
  if (!current) return askRefresh();
  // Catches a check whose result is already too old when it arrives; the item is then retried.
  if (wallNow() - answer.CheckedAt > kFreshness) return failedAnswer(answer, ErrDeadlineExceeded);
  return answer;
}

// Returns null when no batched query is configured, which the other functions taking a batch
// accept. Items are chosen and resolved first, then PrepareOwners may supply roots, and only then
// are the groups formed.
std::shared_ptr<ownershipBatch> prepareBatchOwners(const Service& s,
                                                   const std::vector<ledger::Item>& items,
                                                   const std::set<int64_t>& skip) {
  if (!s.OwnerBatch && !s.PrepareOwners) return nullptr;
  auto batch = std::make_shared<ownershipBatch>();
  batch->query = s.OwnerBatch;
  const Time at = now(s);
  std::vector<std::string> real;
  std::vector<const ledger::Item*> taking;
  for (const auto& item : items) {
    if (!item.Kind.empty() || !item.Automatic() || !item.Identity || !item.Due(at) ||
        skip.count(item.ID)) {
      continue;
    }
    auto resolved = s.FS->RealPath(item.Path);
    // A path that cannot be resolved is merely left out here; recheckAutomaticRules resolves it
    // again and reports the failure.
    if (!resolved) continue;
    batch->paths[item.ID] = *resolved;
    real.push_back(*resolved);
    taking.push_back(&item);
  }
  if (s.PrepareOwners) {
    batch->query = s.PrepareOwners(storeContext(s), real, batch->groups);
  }
  for (const ledger::Item* item : taking) {
    const std::string& path = batch->paths[item->ID];
    auto known = batch->groups.find(path);
    std::string group =
        ownerGroup(path, known == batch->groups.end() ? std::string() : known->second, item->IsDir);
    // Replaces a raw root with its comparison key, so that lookups in pending and elapsed find the
    // same group.
    batch->groups[path] = group;
    batch->pending[group].push_back(item->ID);
  }
  return batch;
}

// Runs outside the lock. A requested refresh takes the whole call; otherwise pending automatic
// items without an answer are queried together with their group.
void prefetchOwners(const std::shared_ptr<ownershipBatch>& batch, const Context& ctx,
                    const std::vector<preparedBurial*>& pending) {
  if (!batch) return;
  if (!batch->refresh.empty()) {
    const std::string path = batch->refresh;
    // The folder flag comes from the first pending burial, so the item that asked for the refresh
    // has to be at the front.
    bool isDir = !pending.empty() && pending.front()->burial.IsDir;
    // The old root may no longer hold, so the path falls back to a group of its own location until
    // the query reports a root.
    batch->groups[path] = ownerGroup(path, "", isDir);
    batch->fill(ctx, {path});
    batch->refresh.clear();
    return;
  }
  for (const preparedBurial* p : pending) {
    if (!p->out.Action.empty() || p->moved || !p->out.Item.Automatic()) continue;
    auto known = batch->paths.find(p->out.Item.ID);
    if (known == batch->paths.end() || batch->answers.count(known->second)) continue;
    batch->fill(ctx, batch->batchPaths(known->second));
  }
}

// Keeps a settled item out of later group queries, since batchPaths skips the IDs in `done`.
void markOwnerDone(const std::shared_ptr<ownershipBatch>& batch, int64_t id) {
  if (batch) batch->done.insert(id);
}

Result<Duration> verificationBudget(const Service& s, const std::string& real,
                                    const std::shared_ptr<ownershipBatch>& batch,
                                    const ledger::Item& item) {
  Duration e{};
  // An item already sent to a refresh ignores the measured time and gets the floor.
  if (batch && !batch->retried.count(item.ID)) {
    auto group = batch->groups.find(real);
    if (group != batch->groups.end()) {
      auto measured = batch->elapsed.find(group->second);
      if (measured != batch->elapsed.end()) e = measured->second;
    }
  }
  // A query of 400 milliseconds gives 800; one of 100 would give 200 and is raised to 250.
  const Duration budget = std::max(kBudgetFloor, 2 * std::min(e, kBudgetSpan));
  // The floor is granted without checking the work tree; only a longer budget has to be earned by
  // one that still holds.
  if (!batch || budget == kBudgetFloor) return budget;
  auto [ctx, cancel] = Context::WithTimeout(storeContext(s), kBudgetFloor);
  auto [holds, err] = batch->currentRoot(ctx, real);
  cancel();
  // A failed check does not prove a change, so it costs the item the longer budget but causes no
  // refresh.
  if (err) return kBudgetFloor;
  if (holds) return budget;
  // Marked before returning, so that after the refresh a further change ends in a retry instead of
  // another refresh.
  batch->retried.insert(item.ID);
  batch->refresh = real;
  return Fail(errOwnerSnapshotRefresh);
}

std::pair<std::string, std::string> automaticOwnerVerdict(const ledger::Item& item,
                                                          const std::string& root, bool tracked,
                                                          const Error& err) {
  // The error is judged first, because root and tracked mean nothing without a valid answer.
  if (err) {
    return {std::string(kRetry), "could not ask Git whether it is tracked: " + err.Message()};
  }
  // Only a watch item can have no project: it passes while it is still in none.
  const bool same = root.empty() ? item.Project.empty() : pathcheck::SamePath(root, item.Project);
  if (same) {
    if (tracked) {
      return {std::string(kRefused), "Git tracks it now; it was committed after it got a lifespan"};
    }
    return {};
  }
  return {std::string(kRefused), "it is no longer inside " + item.Project +
                                     "; automatic lifespans stay within their project"};
}

// An empty action lets the move go on, and checkedAt then tells how old the answer is. An error
// asks the caller to refresh outside the lock and try again; it is not a verdict on the item.
Result<Verdict> finalGitForMove(const Service& s, const std::string& real,
                                const std::shared_ptr<ownershipBatch>& batch,
                                const ledger::Item& item) {
  Verdict v;
  if (!s.OwnerBatch && !s.Owner) return v;
  auto budget = verificationBudget(s, real, batch, item);
  if (!budget) return Fail(budget.error());
  auto [ctx, cancel] = Context::WithTimeout(storeContext(s), *budget);
  ScopeExit cancelled([&cancel] { cancel(); });
  // Repeats until a verdict stops the item, an answer is fresh enough or the budget runs out.
  for (;;) {
    if (Error err = ctx.Err()) {
      v.action = std::string(kRetry);
      v.detail = "final Git verification budget exhausted: " + err.Message();
      return v;
    }
    const Time pass = wallNow();
    Ownership answer;
    if (batch) {
      answer = batch->lookup(ctx, item.ID, real);
    } else if (s.OwnerBatch) {
      std::vector<Ownership> got = s.OwnerBatch(ctx, {real});
      answer = got.empty() ? failedAnswer(Ownership{}, Error("ownership query gave no answer"))
                           : std::move(got.front());
    } else {
      OwnerAnswer one = s.Owner(real);
      answer.Root = one.Root;
      answer.Tracked = one.Tracked;
      answer.Err = one.Err;
      // This answer carries no time of its own, so it is stamped when the call returns.
      answer.CheckedAt = wallNow();
    }
    // For a watch item the age counts from the start of the pass at the latest, so asking and
    // checking together must fit into the 10 milliseconds.
    if (item.Source == "watch" && answer.CheckedAt > pass) answer.CheckedAt = pass;
    if (Is(answer.Err, errOwnerSnapshotRefresh)) return Fail(answer.Err);
    auto [action, detail] = automaticOwnerVerdict(item, answer.Root, answer.Tracked, answer.Err);
    if (!action.empty()) {
      v.action = std::move(action);
      v.detail = std::move(detail);
      return v;
    }
    if (wallNow() - answer.CheckedAt <= kFreshness) {
      v.checkedAt = answer.CheckedAt;
      return v;
    }
  }
}

RulesRecheck recheckAutomaticRules(const Service& s, const std::string& path,
                                   const ledger::Item& item) {
  RulesRecheck r;
  auto real = s.FS->RealPath(path);
  if (!real) {
    r.action = std::string(kRetry);
    r.detail = "could not resolve its real location: " + real.error().Message();
    return r;
  }
  r.real = *real;
  if (s.Recheck && !item.Project.empty()) {
    if (Error err = s.Recheck(item.Project, r.real, item.IsDir)) {
      // Only a rule that now protects the item settles the matter; other errors may pass, so they
      // lead to a retry.
      r.action = std::string(Is(err, ErrRuleNowProtects) ? kRefused : kRetry);
      r.detail = err.Message();
    }
  }
  return r;
}

// The unbatched path: rules first, then one direct question to Owner, with no time budget and no
// freshness check.
std::pair<std::string, std::string> recheckAutomatic(const Service& s, const std::string& path,
                                                     const ledger::Item& item) {
  RulesRecheck rules = recheckAutomaticRules(s, path, item);
  if (!rules.action.empty()) return {rules.action, rules.detail};
  if (!s.Owner) return {};
  OwnerAnswer answer = s.Owner(rules.real);
  return automaticOwnerVerdict(item, answer.Root, answer.Tracked, answer.Err);
}

}  // namespace yeld::lifecycle::internal
