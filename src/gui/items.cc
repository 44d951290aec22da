// The home view and the items page: the header's counts, the items due soon, the actions on
// tracked items, new lifespans and burials of chosen paths, and the space statistics.
#include <algorithm>
#include <set>

#include "app/daemon.h"
#include "config/bytesize.h"
#include "core/guard/guard.h"
#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/quota/quota.h"
#include "core/lifecycle/tracking/bury_tracked.h"
#include "core/lifecycle/tracking/extend.h"
#include "core/lifecycle/tracking/register.h"
#include "core/lifecycle/view/graveyard_view.h"
#include "core/lifespan/lifespan.h"
#include "gui/api.h"
#include "gui/recovery.h"
#include "gui/graves.h"

namespace yeld::gui {

namespace {

// An error of the whole batch travels inside the reply, next to the results of the items, so work
// already done is still shown to the caller.
ItemReply itemReply(lifecycle::ItemResults done) {
  ItemReply reply;
  reply.Results = std::move(done.results);
  if (done.err) reply.Error = done.err.Message();
  return reply;
}

bool ruleProtects(const Error& err) { return Is(err, lifecycle::ErrRuleNowProtects); }

}  // namespace

// Puts each result under exactly one of three counts, and the order of the tests decides which. A
// refusal also carries an error text, so the protection tests must come before the plain error
// test or it would count as failed. One guard refusal, one other error and one clean result give
// ProtectedCount 1, FailedCount 1 and AddedCount 1.
AddReply summarizeAdd(std::vector<lifecycle::ItemResult> results, const Error& err) {
  AddReply reply;
  reply.Results.reserve(results.size());
  for (auto& r : results) {
    AddItemResult out;
    out.Ref = std::move(r.Ref);
    out.Action = std::move(r.Action);
    out.Item = std::move(r.Item);
    out.Error = r.Error;
    if (const auto* refused = As<guard::RefusedError>(r.Err)) {
      out.Protected = true;
      out.Reason = refused->Reason;
      ++reply.ProtectedCount;
    } else if (ruleProtects(r.Err)) {
      out.Protected = true;
      out.Reason = r.Error;
      ++reply.ProtectedCount;
    } else if (!r.Error.empty()) {
      ++reply.FailedCount;
    } else {
      ++reply.AddedCount;
    }
    reply.Results.push_back(std::move(out));
  }
  if (err) reply.Error = err.Message();
  return reply;
}

// Counts like summarizeAdd, but goes by Action first and looks at the errors only when that does
// not settle it. A result with neither a known action nor an error enters no count.
BuryPathsReply summarizeBuryPaths(std::vector<lifecycle::GraveResult> results, const Error& err) {
  BuryPathsReply reply;
  for (auto& r : results) {
    // A buried result without a Burial is counted but gives no ID, so BuriedIDs can be shorter
    // than BuriedCount.
    if (r.Action == "buried" && r.Burial) reply.BuriedIDs.push_back(r.Burial->ID);
    if (r.Action == "buried") {
      ++reply.BuriedCount;
    } else if (r.Action == "recycled") {
      ++reply.RecycledCount;
    } else if (r.Action == "refused" || As<guard::RefusedError>(r.Err) != nullptr ||
               ruleProtects(r.Err)) {
      // Protection found through the error gets the same action as an outright refusal, so readers
      // of the results need to test only one value. The vector is moved into the reply after the
      // loop for this reason.
      r.Action = "refused";
      ++reply.ProtectedCount;
    } else if (!r.Error.empty()) {
      ++reply.FailedCount;
    }
  }
  reply.Results = std::move(results);
  if (err) reply.Error = err.Message();
  return reply;
}

Result<SummaryReply> API::Summary() {
  std::lock_guard lock(mu_);
  return summaryLocked();
}

// The caller must hold mu_, as Summary does. Failing to read the state, the pause flag, the rule
// files or the graveyard view fails the call; a failed config read or permission diagnosis only
// leaves its own figures out.
Result<SummaryReply> API::summaryLocked() {
  const auto bounded = reading();
  const lifecycle::Service& svc = bounded->svc;
  auto state = svc.Store.Inspect();
  if (!state) return Fail(state.error());
  auto paused = app::Paused(svc.Store.Home);
  if (!paused) return Fail(paused.error());
  auto rules = ruleFiles();
  if (!rules) return Fail(rules.error());

  SummaryReply s;
  const auto proposals = lifecycle::ExistingProposals(*svc.FS, state->Proposals);
  for (const auto& p : proposals) {
    if (p.Kind == "graveyard-quota") ++s.QuotaPendingCount;
  }
  s.TrackedCount = static_cast<int64_t>(state->Items.size());
  // DecisionCount starts here and grows below by stuck items, untrusted or changed rule files, and
  // RecoveryCount. With 2 proposals, 1 stuck item, 1 changed rule file, 1 pending grave and 1
  // permission conflict it ends at 6.
  s.DecisionCount = static_cast<int64_t>(proposals.size());
  s.Paused = *paused;
  s.Mode = modeText();
  if (ConfigRead cfg = readConfig(); !cfg.err) {
    s.AutoMode = cfg.config.Proposals.Mode;
    s.GraveMaxBytes = cfg.config.Graveyard.MaxBytes();
  }
  for (const auto& item : state->Items) {
    if (item.Stuck()) ++s.DecisionCount;
  }
  for (const auto& file : rules->Rules) {
    if (file.Status == "untrusted" || file.Status == "changed") ++s.DecisionCount;
  }

  lifecycle::GraveyardRead read = lifecycle::ReadGraveyard(svc);
  // Without a view there is nothing to count. With a view and an error together, the counts go on
  // from what was read and the error is shown beside them.
  if (!read.view) return Fail(read.err);
  if (read.err) s.Error = read.err.Message();
  s.PendingGraveCount = static_cast<int64_t>(read.view->Pending.size());
  s.RecoveryCount = s.PendingGraveCount;
  if (auto conflicts = DiagnosePermissions(*deps_.Service, {}, false)) {
    s.RecoveryCount += static_cast<int64_t>(conflicts->size());
  }
  s.DecisionCount += s.RecoveryCount;

  std::set<int64_t> counted;
  for (const GraveRow& row : graveRows(*read.view, "")) {
    // Rows sharing an ID are counted once, or their size would be added again. The Burial test
    // comes first, so a row without one does not use up the ID for a later row that has it.
    if (!row.Burial || !counted.insert(row.ID).second) continue;
    ++s.GraveCount;
    s.GraveBytes += row.Burial->Size;
    // Only burials with an empty Kind that did not come from a quota decision count here. With 100
    // bytes of these and 40 from a quota decision, GraveBytes is 140 and GraveQuotaBytes is 100.
    if (row.Burial->Kind.empty() && row.Burial->Source != "quota-decision") {
      s.GraveQuotaBytes += row.Burial->Size;
    }
  }
  return s;
}

// An empty window lists all tracked items; a window limits only the far end, so items already past
// their expiry stay in the list.
Result<ItemList> API::Upcoming(const std::string& within) {
  std::lock_guard lock(mu_);
  std::optional<Duration> window;
  if (within == "24h") {
    window = std::chrono::hours(24);
  } else if (within == "7d") {
    window = std::chrono::hours(24 * 7);
  } else if (!within.empty()) {
    return Fail(Error("within must be empty, 24h or 7d"));
  }
  auto state = deps_.Service->Store.Inspect();
  if (!state) return Fail(state.error());
  ItemList list;
  list.Mode = modeText();
  const Time until = window ? now() + *window : Time{};
  list.Items.reserve(state->Items.size());
  for (auto& item : state->Items) {
    // An item expiring exactly at the end of the window is kept.
    if (window && item.ExpiresAt > until) continue;
    list.Items.push_back(std::move(item));
  }
  std::stable_sort(list.Items.begin(), list.Items.end(),
                   [](const ledger::Item& a, const ledger::Item& b) {
                     if (a.ExpiresAt != b.ExpiresAt) return a.ExpiresAt < b.ExpiresAt;
                     // Equal expiry times fall back to the ID, which keeps the order the same from
                     // one call to the next.
                     return a.ID < b.ID;
                   });
  return list;
}

// Bad references or an unreadable lifespan fail the call before the service is touched; errors
// from the extension itself come back inside the reply.
Result<ItemReply> API::Extend(const std::vector<std::string>& refs, const std::string& lifespan) {
  std::lock_guard lock(mu_);
  if (Error err = requireRefs(refs)) return Fail(err);
  auto by = lifespan::ParseDuration(lifespan);
  if (!by) return Fail(by.error());
  return itemReply(lifecycle::Extend(*deps_.Service, refs, *by));
}

Result<ItemReply> API::Retry(const std::vector<std::string>& refs) {
  std::lock_guard lock(mu_);
  if (Error err = requireRefs(refs)) return Fail(err);
  return itemReply(lifecycle::Retry(*deps_.Service, refs));
}

Result<ItemReply> API::Cancel(const std::vector<std::string>& refs) {
  std::lock_guard lock(mu_);
  if (Error err = requireRefs(refs)) return Fail(err);
  return itemReply(lifecycle::Cancel(*deps_.Service, refs));
}

// Works on tracked items by reference, where BuryPaths takes paths. If service() fails, the call
// still succeeds, with the reason in reply.Error and no results.
Result<BuryReply> API::Bury(const std::vector<std::string>& refs) {
  std::lock_guard lock(mu_);
  if (Error err = requireRefs(refs)) return Fail(err);
  BuryReply reply;
  auto svc = service();
  if (!svc) {
    reply.Error = svc.error().Message();
    return reply;
  }
  auto done = lifecycle::BuryTracked(*svc, refs);
  for (const auto& r : done.results) {
    if (r.Action == "buried" && r.Burial) reply.BuriedIDs.push_back(r.Burial->ID);
  }
  reply.Results = std::move(done.results);
  if (done.err) reply.Error = done.err.Message();
  return reply;
}

Result<AddReply> API::Add(const std::vector<std::string>& paths, const std::string& lifespan,
                          const std::string& note) {
  std::lock_guard lock(mu_);
  const std::vector<std::string> cleaned = cleanPaths(paths);
  // The check runs on the cleaned list, since that is what gets passed on.
  if (Error err = requireRefs(cleaned)) return Fail(err);
  auto by = lifespan::ParseDuration(lifespan);
  if (!by) return Fail(by.error());
  auto svc = service();
  if (!svc) {
    AddReply reply;
    reply.Error = svc.error().Message();
    return reply;
  }
  lifecycle::AddOptions options;
  // Computed once, so all paths of one call share the same expiry.
  options.ExpiresAt = now() + *by;
  options.Note = Trim(note);
  options.Source = "cli";
  auto done = lifecycle::Add(*svc, cleaned, options);
  return summarizeAdd(std::move(done.results), done.err);
}

Result<BuryPathsReply> API::BuryPaths(const std::vector<std::string>& paths,
                                      const std::string& note) {
  std::lock_guard lock(mu_);
  const std::vector<std::string> cleaned = cleanPaths(paths);
  if (Error err = requireRefs(cleaned)) return Fail(err);
  auto svc = service();
  if (!svc) {
    BuryPathsReply reply;
    reply.Error = svc.error().Message();
    return reply;
  }
  auto done = svc->Bury(cleaned, false, Trim(note));
  return summarizeBuryPaths(std::move(done.results), done.err);
}

Result<SpaceStatsReply> API::SpaceStats() {
  std::lock_guard lock(mu_);
  auto state = deps_.Service->Store.Inspect();
  if (!state) return Fail(state.error());
  SpaceStatsReply s;
  const lifecycle::DiskUsage usage = lifecycle::GraveyardDiskUsage(*deps_.Service);
  // If the disk usage cannot be read, the grave figures keep their defaults, while the totals from
  // the stored state are still returned.
  if (!usage.err) {
    s.GraveCount = usage.graves;
    s.GraveBytes = usage.bytes;
  }
  s.PurgedBytes = state->Stats.PurgedBytes;
  s.Buried = state->Stats.Buried;
  s.BuriedBytes = state->Stats.BuriedBytes;
  s.Resurrected = state->Stats.Resurrected;
  return s;
}

}  // namespace yeld::gui
