// Extending, retrying and cancelling lifespans of tracked items named by references. All three
// resolve every reference, change each item found and commit every change in one update of the
// hot ledger, then write one audit event per changed item.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

// One result per reference, in order, also for the references that failed (their error is in
// their result). `err` reports the ledger update or the audit log, never a single reference;
// when the update failed there are no results.
struct ItemResults {
  std::vector<ItemResult> results;
  Error err;
};

// Action words, also the audit events' actions.
inline constexpr std::string_view kExtended = "extended";
inline constexpr std::string_view kRetryRequested = "retry-requested";
inline constexpr std::string_view kCanceled = "canceled";

// The latest expiry a change may set, counted from now.
inline constexpr Duration kMaxLifespan = std::chrono::hours(24 * 3650);

// Pushes each item's expiry `by` later (from now for an expired item), at most kMaxLifespan
// from now, and clears its retry state.
ItemResults Extend(const Service& s, const std::vector<std::string>& refs, Duration by);
// Clears each item's retry state, so that the next sweep tries it at once when it is due.
ItemResults Retry(const Service& s, const std::vector<std::string>& refs);
// Stops tracking each item and spares its object from folder watches and automatic
// registration until it is written again.
ItemResults Cancel(const Service& s, const std::vector<std::string>& refs);
// Cancel for tracked references; an untracked object that exists is kept from every folder
// policy enclosing it and from automatic registration (action "skipped", the item holding only
// its absolute path). A path with nothing there is "not tracked"; a name that is not UTF-8 is
// refused alone.
ItemResults SparePaths(const Service& s, const std::vector<std::string>& refs);

namespace internal {
// REQUIRES: nothing.
// The error, rewrapped as "commit unconfirmed: ..." when the ledger file was replaced but its
// final flush failed, so the change may already have taken effect.
Error lifespanCommitError(const Error& err);
}  // namespace internal

}  // namespace yeld::lifecycle
