// State: one consistent view of the whole ledger, and the read-only questions asked of it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ledger/decisions.h"
#include "core/ledger/records.h"
#include "core/pathcheck/pathcheck.h"

namespace yeld::ledger {

// The current format version of the ledger.
inline constexpr int64_t CurrentVersion = 18;

// IDs run from 1 to kLastID; a NextID above it means every ID has been given.
inline constexpr int64_t kLastID = std::numeric_limits<int64_t>::max() - 1;
// "ledger IDs are used up": no ID is left to give.
extern const Error ErrIDsExhausted;

struct Observation;

struct State {
  std::optional<GraveyardReference> Graveyard;
  std::optional<GraveyardReference> PreviousGraveyard;
  std::optional<graveyardIndex> GraveyardIndex;
  std::string GraveyardGCCursor;
  // Burials and restore cleanups are present in this value. Never stored.
  bool graveyardLoaded = false;
  // Fingerprint of the cold part as it was loaded. Never stored.
  std::array<uint8_t, 32> graveyardOriginal{};
  std::string DataID;
  std::vector<ContainerIntent> ContainerIntents;
  std::vector<ExternalIntent> ExternalIntents;
  std::vector<Event> PendingAudit;
  // A ledger read at an older version keeps that number until it is saved.
  int64_t Version = 0;
  int64_t NextID = 0;
  jsonio::List<Item> Items;
  std::vector<Burial> Burials;
  std::vector<RestoreCleanup> RestoreCleanups;
  std::vector<Proposal> Proposals;
  std::vector<WatchPolicy> Watches;
  std::vector<WatchExemption> WatchExemptions;
  std::vector<AutoExemption> AutoExemptions;
  std::map<std::string, Time> ObservationReceipts;
  std::map<std::string, ProjectState> Projects;
  std::vector<LeftoverRejection> LeftoverRejections;
  std::vector<ledger::AutoReceipt> AutoReceipts;
  ledger::Stats Stats;

  // ---- The one ID sequence of items, burials, proposals and folder policies.
  // The next ID (NextID, or 1 when NextID is below 1), raising NextID past it; ErrIDsExhausted,
  // with NextID as it was, when none is left.
  Result<int64_t> TakeID();

  // ---- Positions (zero-based; -1 for none).
  int ProposalIndex(int64_t id) const;
  int Index(int64_t id) const;
  int BurialIndex(int64_t id) const;

  // ---- References. A reference is an ID (12, #12) or a path.
  // The burial a reference means: its position, -1 when nothing matches, or an error for a
  // malformed ID or an ambiguous path. A path buried several times means its newest grave.
  Result<int> FindBurial(std::string_view reference) const;
  // The item a path means: its position, -1 when none, or an error when several match.
  Result<int> FindPath(std::string_view reference) const;
  // The first item with this identity (both normalised), or -1.
  int FindIdentity(const fs::Identity& identity) const;

  // ---- Due times.
  // The earliest time at which something needs attention, if any. A limit above 0 is the
  // graveyard size limit in bytes, which keeps items awaiting a quota decision out.
  std::optional<Time> NextDueFor(int64_t limit) const;
  std::optional<Time> NextDue() const { return NextDueFor(0); }

  // ---- Decisions.
  bool LeftoverRejected(std::string_view project, std::string_view session,
                        std::string_view key) const;
  bool LeftoverPathRejected(std::string_view project, std::string_view path) const;
  // Appends receipts, drops those of items that are gone, keeps the newest 1000.
  void AddAutoReceipts(const std::vector<ledger::AutoReceipt>& receipts);
  // Receipts newest first, joined with their current items.
  std::vector<ledger::AutoHandled> AutoHandled() const;
  // The first receipt for the item, if any.
  std::optional<ledger::AutoReceipt> AutoReceipt(int64_t item_id) const;

  // ---- Observation receipts.
  // Whether the observation's token has a receipt; false for none.
  bool ObservationCompleted(const Observation* observation) const;
  // Drops receipts of observations 7 days old or older and records this one.
  void RememberObservation(const Observation* observation, Time now);

  // ---- The JSON of a whole ledger at its own version's layout (packed from version 15 on).
  // Reading leaves the state unchanged on failure.
  Result<std::string> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const State&, const State&) = default;
};

// The path rules that references are resolved with: the running platform's by default; tests
// pass the other dialect's.
struct PathRules {
  std::function<Result<std::string>(std::string_view)> Abs;
  std::function<bool(std::string_view)> RequiresDirectory;
  std::function<pathcheck::PathMatches(const std::vector<std::string>&, std::string_view)>
      MatchingPaths;
};
const PathRules& SystemPathRules();
Result<int> findBurial(const State& state, std::string_view reference, const PathRules& rules);
Result<int> findPath(const State& state, std::string_view reference, const PathRules& rules);

// Whether a reference is an ID reference, and which ID: nullopt for a path (the caller treats
// the text as one); an error for an ID reference that cannot be used (surrounding white space,
// or out of range).
Result<std::optional<int64_t>> BurialReferenceID(std::string_view reference);

// Adds a watch-policy proposal for the policy with the state's next ID, created at now; with no
// ID left, adds nothing and fails with ErrIDsExhausted.
Error ProposeWatch(State& state, Time now, const WatchPolicy& policy);

}  // namespace yeld::ledger
