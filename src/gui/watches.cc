// Folder policies as the settings page and the first-run wizard change them. After every change
// that was made, the approved watched folders are reconciled at once, so that their children are
// registered without waiting for the daemon.
#include "core/ledger/audit.h"
#include "core/lifecycle/watch/watch.h"
#include "gui/api.h"
#include "watch/reconcile.h"

namespace yeld::gui {

namespace {

std::string ageOrDefault(const std::string& age) { return age.empty() ? "first-seen" : age; }

// The reply of a change: a failure that is more than audit-log trouble is the reply's error as
// it is; otherwise the change was made and the reconciliation runs after it.
WatchReply afterChange(const lifecycle::Service& svc, lifecycle::WatchResult r) {
  WatchReply out{std::move(r.first), ""};
  if (r.second && !ledger::OnlyAuditErrors(r.second)) {
    out.Error = r.second.Message();
    return out;
  }
  std::vector<Error> errs;
  if (r.second) errs.push_back(r.second);
  if (Error err = watch::Reconcile(svc)) errs.push_back(err);
  if (Error joined = Join(std::move(errs))) out.Error = joined.Message();
  return out;
}

}  // namespace

Result<WatchList> API::Watches() {
  std::lock_guard lock(mu_);
  auto [policies, err] = lifecycle::Watches(*deps_.Service);
  if (err) return Fail(err);
  return WatchList{std::move(policies)};
}

Result<WatchReply> API::SetWatch(const std::string& path, const std::string& lifespan,
                                 const std::string& age) {
  std::lock_guard lock(mu_);
  auto r = lifecycle::SetWatch(*deps_.Service, path, lifespan, ageOrDefault(age));
  WatchReply out{std::move(r.first), ""};
  if (r.second) {
    out.Error = r.second.Message();
    return out;
  }
  if (Error err = watch::Reconcile(*deps_.Service)) out.Error = err.Message();
  return out;
}

Result<WatchReply> API::SetWatchApproved(const std::string& path, const std::string& lifespan,
                                         const std::string& age) {
  std::lock_guard lock(mu_);
  return afterChange(*deps_.Service, lifecycle::SetWatchApproved(*deps_.Service, path, lifespan,
                                                                 ageOrDefault(age)));
}

Result<WatchReply> API::UpdateWatch(int64_t id, const std::string& lifespan,
                                    const std::string& age) {
  std::lock_guard lock(mu_);
  return afterChange(*deps_.Service,
                     lifecycle::UpdateWatch(*deps_.Service, id, lifespan, ageOrDefault(age)));
}

Result<WatchReply> API::UpdateWatchFilters(int64_t id, const ledger::WatchFilters& filters,
                                           bool approved) {
  std::lock_guard lock(mu_);
  return afterChange(*deps_.Service,
                     approved ? lifecycle::UpdateWatchFiltersApproved(*deps_.Service, id, filters)
                              : lifecycle::UpdateWatchFilters(*deps_.Service, id, filters));
}

Result<WatchReply> API::UpdateWatchWithFilters(int64_t id, const std::string& lifespan,
                                               const std::string& age,
                                               const ledger::WatchFilters& filters,
                                               bool approved) {
  std::lock_guard lock(mu_);
  return afterChange(*deps_.Service,
                     lifecycle::UpdateWatchWithFilters(*deps_.Service, id, lifespan,
                                                       ageOrDefault(age), filters, approved));
}

Result<Receipt> API::RemoveWatch(const std::string& path) {
  std::lock_guard lock(mu_);
  if (Error err = lifecycle::RemoveWatch(*deps_.Service, path)) return Fail(err);
  return Receipt{"removeWatch", path, true};
}

}  // namespace yeld::gui
