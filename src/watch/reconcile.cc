/*
 * Offers the entries of watched folders to RegisterWatchChildren and gathers what went wrong.
 * Reconcile reads the policies once and calls reconcileFolder for each approved one, which
 * resolves the folder, lists it and hands over its children in batches. Errors are joined at the
 * end, so a failing folder or child does not keep the others from being tried.
 */
#include "watch/reconcile.h"

#include <algorithm>

#include "core/guard/guard.h"
#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/steps.h"
#include "core/lifecycle/watch/watch.h"
#include "pathutil/pathutil.h"

namespace yeld::watch {

namespace {

constexpr size_t kBatch = 4096;

bool expectedRefusal(const Error& err) {
  return As<guard::RefusedError>(err) != nullptr || Is(err, fs::ErrNotFound) ||
         Is(err, fs::ErrUnsafeToRecycle) || Is(err, lifecycle::ErrRuleNowProtects);
}

}  // namespace

Error reconcileFolder(const lifecycle::Service& s, const ledger::WatchPolicy& policy) {
  auto folder = lifecycle::WatchPath(s, policy);
  // Errors about the folder itself bypass expectedRefusal, so a replaced folder is reported
  // although its error is also ErrUnsafeToRecycle.
  if (!folder) return Wrapf(folder.error(), "watch {}", policy.Path);
  auto names = lifecycle::internal::watches::listFolder(s, *folder);
  if (!names) return names.error();
  const Context ctx = lifecycle::storeContext(s);
  std::vector<Error> errs;
  // Children are decided in batches, each in one ledger update, so that a large folder costs
  // one ledger write per batch rather than one per child.
  for (size_t start = 0; start < names->size(); start += kBatch) {
    // Cancellation is tested between batches: 10000 names go as 4096, 4096 and 1808, with a test
    // before each.
    if (ctx.Done()) {
      errs.push_back(ctx.Err());
      break;
    }
    const size_t end = std::min(names->size(), start + kBatch);
    std::vector<std::string> paths;
    paths.reserve(end - start);
    for (size_t i = start; i < end; ++i) paths.push_back(pathutil::Join({*folder, (*names)[i]}));
    std::vector<Error> results = lifecycle::RegisterWatchChildren(s, policy, paths);
    for (size_t i = start; i < end; ++i) {
      // Results must come back in the order of paths, one for each, or errors would name the wrong
      // entry.
      const Error& err = results[i - start];
      if (err && !expectedRefusal(err)) errs.push_back(Wrapf(err, "watch {}", (*names)[i]));
    }
  }
  return Join(std::move(errs));
}

Error Reconcile(const lifecycle::Service& s) {
  auto state = s.Store.ReadHot();
  if (!state) return state.error();
  std::vector<Error> errs;
  for (const auto& policy : state->Watches) {
    // In force only under the revision the user approved.
    if (!lifecycle::WatchApproved(policy)) continue;
    if (Error err = reconcileFolder(s, policy)) errs.push_back(err);
  }
  return Join(std::move(errs));
}

}  // namespace yeld::watch
