// Helpers kept for the length of a command. Starting a thread costs tens of microseconds, and a
// command that shares out its looks, listings and encodings does so a dozen times, each time to a
// dozen threads: kept between the calls, the helpers are started once and then only woken.
//
// While a KeptHelpers scope is open anywhere in the process, EachBounded hands its work to the
// kept helpers rather than to threads of its own. The helpers are started as work asks for them,
// and the last scope to close stops and joins them all, so none outlives the commands that
// opened the scopes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace yeld::fs {

class KeptHelpers {
 public:
  KeptHelpers();
  ~KeptHelpers();
  KeptHelpers(const KeptHelpers&) = delete;
  KeptHelpers& operator=(const KeptHelpers&) = delete;
};

// Runs `drain` on this thread and on up to `helpers` kept helpers at once, and returns once every
// run of it has returned; `drain` takes its work from a shared counter, so a helper that comes
// late finds nothing left. False, having run nothing, when no scope is open. An exception from
// the run on this thread is thrown again once the helpers' runs have returned; a helper's run
// must not throw (EachBounded catches for it).
bool ShareWithKeptHelpers(std::size_t helpers, const std::function<void()>& drain);

// Runs `release` on a kept helper while this thread goes on, and now, on this thread, when no
// scope is open or no helper can be had; the last scope to close awaits it. For freeing what a
// command is done with, tens of thousands of records, while it waits on a flush.
void ReleaseWithKeptHelpers(std::function<void()> release);

// Destroys the list as ReleaseWithKeptHelpers runs its work. A short list is freed here, at once:
// waking, or starting, a helper for it would cost more than the freeing.
template <typename T>
void ReleaseLater(std::vector<T>&& list) {
  constexpr std::size_t kWorthAHelper = 1024;
  if (list.size() < kWorthAHelper) {
    const std::vector<T> gone = std::move(list);
    return;
  }
  auto held = std::make_shared<std::vector<T>>(std::move(list));
  ReleaseWithKeptHelpers([held = std::move(held)]() mutable { held.reset(); });
}

// The helpers kept now, for tests.
std::size_t KeptHelperCount();

}  // namespace yeld::fs
