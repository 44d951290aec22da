// Automatic re-checks and Git ownership. Before an automatic item moves into its grave, Git is
// asked once more, as late as possible, whether it tracks the item now and whether the work tree
// that holds it is still the item's project. The answers are gathered outside graveyard.lock,
// one query per group of up to 128 paths, and only verified under it, within a budget of 250
// milliseconds to 2 seconds and at most 10 milliseconds old when the move is decided.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/lifecycle/model/service.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle::internal {

// At most this many paths go into one ownership query.
inline constexpr std::size_t kOwnerQueryPaths = 128;

// The ownership state of one operation; used by one thread at a time.
struct ownershipBatch {
  std::map<std::string, Ownership> answers;  // by real path
  std::map<int64_t, std::string> paths;      // item ID -> real path
  std::map<std::string, std::string> groups; // real path -> group key
  std::set<int64_t> done;                    // items whose move was dealt with
  std::map<std::string, std::vector<int64_t>> pending;  // group key -> items, in order
  OwnerBatchFunc query;
  std::map<std::string, Duration> elapsed;   // group -> slowest single-group query
  std::string refresh;                       // a path to ask for again outside the lock
  std::set<int64_t> retried;                 // items already sent to a refresh once

  // The paths to ask for together with `path`: itself, then the pending paths of its group
  // (not done, not itself), at most kOwnerQueryPaths in all.
  std::vector<std::string> batchPaths(const std::string& path) const;
  // Asks `query` for the paths and records the answers, their groups and the query's time.
  void fill(const Context& ctx, const std::vector<std::string>& paths);
  // Whether the recorded work tree of the path still holds.
  std::pair<bool, Error> currentRoot(const Context& ctx, const std::string& path);
  // A verified answer, or one whose Err asks for a refresh outside the lock.
  Ownership lookup(const Context& ctx, int64_t id, const std::string& path);
};

// The group key of a path: its known work-tree root, else the path itself for a folder and its
// parent for a file; cleaned, in comparison form.
std::string ownerGroup(std::string_view path, std::string_view root, bool isDir);

// The time the final verification of one item may take.
Result<Duration> verificationBudget(const Service& s, const std::string& real,
                                    const std::shared_ptr<ownershipBatch>& batch,
                                    const ledger::Item& item);

// The verdict of one answer: "retry" or "refused" with its detail, or nothing to move on.
std::pair<std::string, std::string> automaticOwnerVerdict(const ledger::Item& item,
                                                          const std::string& root, bool tracked,
                                                          const Error& err);

}  // namespace yeld::lifecycle::internal
