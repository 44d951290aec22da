// The folder-watch library's own steps, which the registration of children and the tests also call
// by name; what the burial engine's seams and the folder watcher call is in steps.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "core/guard/guard.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/watch/steps.h"
#include "core/lifecycle/watch/watch.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal::watches {

// ---- Policies.
struct preparedFolder {
  std::string path;  // cleaned final path
  fs::Identity identity;
};
// An ordinary folder (not a link), not Git metadata, allowed by the watch guard.
Result<preparedFolder> watchDirectory(const Service& s, const std::string& path);
// The path or one of its ancestors is named .git (in any case).
bool insideGitMetadata(std::string_view path);
Result<ledger::WatchPolicy> prepareWatchPolicy(const Service& s, const std::string& path,
                                               const std::string& lifespan,
                                               const std::string& age);
WatchResult saveWatchPolicy(const Service& s, const ledger::WatchFilterPatch* patch,
                            ledger::WatchPolicy incoming);
WatchResult commitApprovedWatch(const Service& s, bool replace_filters,
                                ledger::WatchPolicy prepared);
// The index of the folder's existing policy: by identity (serial and file ID), else by path.
int findWatchPolicy(const ledger::State& state, const ledger::WatchPolicy& incoming);
// The review check: the proposal describes the policy exactly as it would be proposed now.
Error checkWatchReview(const ledger::Proposal& proposal, const ledger::WatchPolicy& policy);
// Removes every proposal whose WatchID is the policy's.
void dropWatchProposals(ledger::State& state, int64_t policy);

// ---- Identities.
// Same volume serial number and file ID (the volume's spelling is not compared).
bool sameObject(const fs::Identity& a, const fs::Identity& b);
std::string lowerAscii(std::string_view text);

// ---- Scope and downloads.
guard::Guard watchGuard(const Service& s);
bool isDesktopWatch(const Service& s, const ledger::WatchPolicy& policy);
bool watchDownload(std::string_view path);
Error checkWatchDownload(const Service& s, const std::string& path);
// The entries of a folder by their lower-case names, listed once for all its children.
using siblingNames = std::map<std::string, std::string>;
Result<siblingNames> lowerNames(const Service& s, const std::string& folder);
// checkWatchDownload with the folder's entries already listed.
Error checkWatchDownloadAmong(const std::string& path, const siblingNames& siblings);
Error watchSidecar(const std::string& path, const std::vector<std::string>& entries);
Error checkWatchExclusions(const Service& s, const std::string& path, const fs::Identity& identity,
                           const ledger::WatchPolicy& policy);
Error checkWatchFilter(const Service& s, const std::string& path, const fs::Identity& identity,
                       bool is_dir, const ledger::WatchPolicy& policy);
// Drops the policy's tracked item for a child the filters now refuse; the audit event to write.
std::optional<ledger::Event> dropFilteredWatchItem(const Service& s, ledger::State& state,
                                                   int64_t policy, const std::string& path,
                                                   const fs::Identity& identity,
                                                   const Error& refusal);
// Whether the move is a watch move: source "watch", expired or an approved watch burial.
bool watchMove(const Service& s, std::string_view reason, const ledger::Item& item);

// ---- Command lines shown to the user: the name quoted so that pasting it expands nothing.
// The running platform's shell: PowerShell on Windows, sh elsewhere.
std::string shownShellQuote(std::string_view text);

// ---- Observation and timing.
struct observed {
  fs::WatchSnapshot snapshot;
  fs::Release release;  // always callable
};
inline constexpr int64_t kMaxObservedObjects = 4096;
// `siblings`, when given, are the entries of the folder holding `path` (for the root's
// sidecar check, which otherwise lists that folder).
Result<observed> observeObjectTree(const Service& s, const std::string& path,
                                   const fs::Identity& expected, bool is_dir, bool hold,
                                   bool downloads, const siblingNames* siblings = nullptr);
Result<observed> observeWatchChild(const Service& s, const std::string& path,
                                   const fs::Identity& expected, bool is_dir,
                                   std::string_view age, const siblingNames* siblings = nullptr);
bool sameWatchSnapshot(const fs::WatchSnapshot& a, const fs::WatchSnapshot& b);
Error updateWatchTiming(ledger::Item& item, Time at, const ledger::WatchPolicy& policy,
                        const fs::WatchSnapshot& snapshot);

// ---- Verified burial.
Error pinWatchSource(const Service& s, preparedBurial& p);
Error rollbackWatchDirectory(const Service& s, const preparedBurial& p);

// ---- Watch-burial proposals.
std::string formatWatchBurialRule(const ledger::WatchBurialReview& review);
Result<ledger::Proposal> watchBurialProposal(const Service& s, const ledger::State& state,
                                             const std::string& path, const ledger::Item& item);
Result<ledger::Item> watchBurialItem(const ledger::State& state, const ledger::Proposal& proposal);
// Writes one exemption unless the policy is unknown, the identity absent or one exists.
void spareWatch(ledger::State& state, int64_t policy, const fs::Identity* identity,
                const std::string& path, std::string_view reason, Time at);

}  // namespace yeld::lifecycle::internal::watches
