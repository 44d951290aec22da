// Which burial a resurrection reference names, decided under graveyard.lock on the ledger read
// there. Besides the ledger's burials, two leftovers must be found: a resurrection the ledger
// has committed whose clean-up did not finish ("restore-committed", by ID or path), and a folder
// moved into its grave whose burial the ledger never recorded ("pending", by ID or by its
// original path, the latest burial of that path then being the one its manifest names). A grave
// whose state cannot be verified keeps a path reference from silently picking an older burial.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ledger/state.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

struct resurrectionCandidates {
  resurrectionCandidates() = default;
  // `burials` points into `leftovers`, which a copy would not carry along.
  resurrectionCandidates(const resurrectionCandidates&) = delete;
  resurrectionCandidates(resurrectionCandidates&&) = default;
  resurrectionCandidates& operator=(resurrectionCandidates&&) = default;

  // What a reference is matched against: of each candidate burial what the lookup reads (ID,
  // path, whether a folder, burial time), the ledger's burials first, then those of leftover
  // graves. Only the burial list is filled.
  ledger::State matches;
  // The candidates themselves, in the same order: the ledger's own, or one of `leftovers`.
  std::vector<const ledger::Burial*> burials;
  // When no leftover joins them, the ledger's own burials are both of the above, as its state
  // holds them: matches and burials then stay empty. The state outlives the candidates.
  const ledger::State* own = nullptr;
  std::deque<ledger::Burial> leftovers;
  // Burial ID -> the leftover grave that comes with it.
  std::map<int64_t, PendingGrave> committed;
  // Burial ID -> why a path reference may not pick it.
  std::map<int64_t, std::string> unverified;
  // The path references looked up so far, and from the second on the candidates by the ASCII
  // lower-case last name of their absolute, cleaned path (every path a reference matches has
  // it), so that many references do not each compare every candidate.
  std::size_t pathLookups = 0;
  std::optional<std::unordered_map<std::string, std::vector<std::size_t>>> byName;

  // The list references are matched against, and its candidate i.
  const ledger::State& list() const { return own ? *own : matches; }
  const ledger::Burial& at(std::size_t i) const { return own ? own->Burials[i] : *burials[i]; }

  void add(const ledger::Burial& burial);
  void addLeftover(const ledger::Burial& burial);
  void addUnverified(const ledger::State& state, const PendingGrave& grave);
};

// A failed scan stops a path reference only when the failure is in the reference's own root.
Error checkResurrectionScan(const Service& s, const std::string& reference,
                            const std::vector<PendingGrave>& graves);

// The burial the reference names and the leftover grave that comes with it. An unverifiable
// latest burial of a path comes back with the error.
struct FoundResurrection {
  std::optional<ledger::Burial> burial;
  std::optional<PendingGrave> grave;
  Error err;
};
// What the lookups of several references on one ledger reading share: the manifest scan, and
// the candidates of path references. It belongs to that one reading.
struct resurrectionLookup {
  std::optional<PendingList> scan;
  std::optional<resurrectionCandidates> paths;
  // The data directory's own root, listed while the ledger was read, for the scan.
  std::optional<listedRoot> home;
};
FoundResurrection findResurrection(const Service& s, const std::string& reference,
                                   const ledger::State& state,
                                   resurrectionLookup* lookup = nullptr);

}  // namespace yeld::lifecycle::internal
