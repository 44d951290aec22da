/*
 * Answers the menu's questions from the resident's cached state, or from a fresh reading of the
 * store when there is no cache. The public methods take the resident's mutex and go through
 * look(), or drop the cache when they change something. Results are copied out, so they stay valid
 * after the lock is released.
 */
#include "tray/views.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "daemon/resident.h"

namespace yeld::tray {

using namespace std::chrono_literals;

Views::Views(daemon::Resident& resident, notify::Sources sources)
    : resident_(resident), sources_(std::move(sources)) {}

// Call with resident_.mu() held. In the cached case the view points at the resident's own state
// and must not outlive the lock; otherwise it carries the snapshot itself.
Result<Views::view> Views::look() {
  if (resident_.hot() && resident_.graves()) return view{&*resident_.hot(), *resident_.graves(), std::nullopt};
  auto snap = resident_.service().Store.Inspect();
  if (!snap) return std::unexpected(snap.error());
  daemon::GravesSummary graves = daemon::Summarize(*snap, 0);
  return view{nullptr, std::move(graves), std::move(*snap)};
}

Result<std::vector<ledger::Burial>> Views::RecentBurials() {
  std::lock_guard lock(resident_.mu());
  auto v = look();
  if (!v) return std::unexpected(v.error());
  return v->graves.recent;
}

Result<std::pair<int64_t, int64_t>> Views::Counts(Time now) {
  std::lock_guard lock(resident_.mu());
  auto v = look();
  if (!v) return std::unexpected(v.error());
  // The bound is inclusive and has no lower end: at 10:00, items expiring at 10:00 tomorrow count,
  // and so do those already past due.
  const Time until = now + 24h;
  const auto due = std::count_if(v->state().Items.begin(), v->state().Items.end(),
                                 [&](const ledger::Item& i) { return i.ExpiresAt <= until; });
  return std::pair<int64_t, int64_t>{due, v->graves.count};
}

Result<std::vector<ledger::Item>> Views::Upcoming(Time now) {
  std::lock_guard lock(resident_.mu());
  auto v = look();
  if (!v) return std::unexpected(v.error());
  const Time until = now + 24h;
  std::vector<const ledger::Item*> due;
  for (const auto& i : v->state().Items) {
    if (i.ExpiresAt <= until) due.push_back(&i);
  }
  // Only the first keep entries get sorted. The pointers lead into v, so the items are copied
  // before v goes.
  const size_t keep = std::min(due.size(), kRows);
  std::partial_sort(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(keep), due.end(),
                    [](const ledger::Item* a, const ledger::Item* b) { return a->ExpiresAt < b->ExpiresAt; });
  std::vector<ledger::Item> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(*due[i]);
  return out;
}

Result<std::pair<int, int>> Views::AttentionCounts() {
  std::lock_guard lock(resident_.mu());
  const bool cached = resident_.hot() && resident_.graves();
  // The counts are reused while reads() is unchanged. Without a cached state they are computed
  // each time and not kept.
  if (cached && attention_ && attention_->first == resident_.reads()) return attention_->second;
  auto v = look();
  if (!v) return std::unexpected(v.error());
  const notify::Attention a = notify::collectAttention(sources_, v->state());
  const std::pair<int, int> counts{a.pending, a.alerts};
  if (cached) {
    attention_ = {resident_.reads(), counts};
  } else {
    attention_.reset();
  }
  return counts;
}

std::pair<lifecycle::GraveResult, Error> Views::Restore(int64_t id) {
  std::lock_guard lock(resident_.mu());
  // Dropped before the store changes, so that later answers are not taken from the old state.
  resident_.DropCache();
  attention_.reset();
  auto r = resident_.service().Resurrect({std::to_string(id)});
  // results may be empty after a failure, and front() needs an element.
  lifecycle::GraveResult result = r.results.empty() ? lifecycle::GraveResult{} : r.results.front();
  if (r.err) return {result, r.err};
  // The call as a whole can succeed while this grave fails; for id 7 the error then begins with
  // "#7: ".
  if (!result.Error.empty()) return {result, Errorf("#{}: {}", id, result.Error)};
  return {result, Error()};
}

}  // namespace yeld::tray
