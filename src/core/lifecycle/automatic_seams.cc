// The re-checks of automatic items before they move: the project's rules, then Git. The batched
// ownership queries with their time budget arrive with automatic registration; until then each
// automatic move asks the service's Owner once, just before the move, and fails safe.
#include <chrono>
#include <tuple>

#include "core/lifecycle/engine.h"
#include "core/pathcheck/pathcheck.h"

namespace yeld::lifecycle {

namespace {

// Returns an action and its detail; an empty action lets the move go on. A failed query is checked
// first, as its other fields say nothing then, and asks for a retry instead of a refusal.
std::pair<std::string, std::string> automaticOwnerVerdict(const ledger::Item& item,
                                                          const OwnerAnswer& answer) {
  if (answer.Err) {
    return {std::string(kRetry), "could not ask Git whether it is tracked: " + answer.Err.Message()};
  }
  // The repository root must be the item's project itself. An empty root, or /work for an item of
  // project /work/app, falls through to the refusal at the end.
  if (!answer.Root.empty() && pathcheck::SamePath(answer.Root, item.Project)) {
    if (answer.Tracked) {
      return {std::string(kRefused), "Git tracks it now; it was committed after it got a lifespan"};
    }
    return {};
  }
  return {std::string(kRefused), "it is no longer inside " + item.Project +
                                     "; automatic lifespans stay within their project"};
}

}  // namespace

// The null batch makes commitBurialBatch skip its prefetching and marking, so the two empty
// functions below have nothing to track.
std::shared_ptr<ownershipBatch> prepareBatchOwners(const Service&, const std::vector<ledger::Item>&,
                                                   const std::set<int64_t>&) {
  return nullptr;
}

void prefetchOwners(const std::shared_ptr<ownershipBatch>&, const Context&,
                    const std::vector<preparedBurial*>&) {}

void markOwnerDone(const std::shared_ptr<ownershipBatch>&, int64_t) {}

Result<Verdict> finalGitForMove(const Service& s, const std::string& real,
                                const std::shared_ptr<ownershipBatch>&, const ledger::Item& item) {
  Verdict v;
  // With no ownership query configured at all, the empty verdict lets the move proceed. If only
  // the batched query exists, the question cannot be answered for one path, and the item is put
  // off.
  if (!s.Owner) {
    if (s.OwnerBatch) {
      v.action = std::string(kRetry);
      v.detail = "could not ask Git whether it is tracked: no single-path ownership query";
    }
    return v;
  }
  OwnerAnswer answer = s.Owner(real);
  std::tie(v.action, v.detail) = automaticOwnerVerdict(item, answer);
  // Set once the answer is in, and left unset when no query ran.
  v.checkedAt = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  return v;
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
  // Stored before the rules run, because the rules and the later ownership query must judge the
  // resolved location, not the path as given.
  r.real = *real;
  if (s.Recheck && !item.Project.empty()) {
    if (Error err = s.Recheck(item.Project, r.real, item.IsDir)) {
      // Only a rule that now protects the path refuses the item; any other failure leaves the
      // question open and is retried.
      r.action = std::string(Is(err, ErrRuleNowProtects) ? kRefused : kRetry);
      r.detail = err.Message();
    }
  }
  return r;
}

std::pair<std::string, std::string> recheckAutomatic(const Service& s, const std::string& path,
                                                     const ledger::Item& item) {
  // Runs first because it supplies rules.real, and a rules verdict spares the Git query.
  RulesRecheck rules = recheckAutomaticRules(s, path, item);
  if (!rules.action.empty()) return {rules.action, rules.detail};
  if (!s.Owner) return {};
  return automaticOwnerVerdict(item, s.Owner(rules.real));
}

}  // namespace yeld::lifecycle
