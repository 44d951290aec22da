#include "watch/reconcile.h"

#include "core/guard/guard.h"
#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/internal.h"
#include "core/lifecycle/watch/watch.h"
#include "pathutil/pathutil.h"

namespace yeld::watch {

namespace {

bool expectedRefusal(const Error& err) {
  return As<guard::RefusedError>(err) != nullptr || Is(err, fs::ErrNotFound) ||
         Is(err, fs::ErrUnsafeToRecycle) || Is(err, lifecycle::ErrRuleNowProtects);
}

}  // namespace

Error reconcileFolder(const lifecycle::Service& s, const ledger::WatchPolicy& policy) {
  auto folder = lifecycle::WatchPath(s, policy);
  if (!folder) return Wrapf(folder.error(), "watch {}", policy.Path);
  auto names = lifecycle::internal::watches::listFolder(s, *folder);
  if (!names) return names.error();
  const Context ctx = lifecycle::storeContext(s);
  std::vector<Error> errs;
  for (const auto& name : *names) {
    if (ctx.Done()) {
      errs.push_back(ctx.Err());
      break;
    }
    Error err = lifecycle::RegisterWatchChild(s, policy, pathutil::Join({*folder, name}));
    if (err && !expectedRefusal(err)) errs.push_back(Wrapf(err, "watch {}", name));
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
