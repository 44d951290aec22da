// The burial engine's internal operations, shared by the files of its library. A path or a
// tracked item is inspected, reserved, settled (moved by handle into a grave, recycled, or left
// in place with a reason) and committed; every step leaves what manifest recovery can finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/handed.h"
#include "core/ledger/state.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/seams/seams.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {
struct RecycleBinIndex;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::internal {

// ---- Outcomes and their commit.
GraveResult recoveredBuryRef(const Service& s, const std::string& path, const std::string& abs,
                             const std::vector<ledger::Burial>& recovered, const Error& err);

// ---- Inspection of a path before it is buried.

// ---- Contained lifespans and the burial directory inventory.
// The guard's check of a folder about to be buried, without force. A folder too large for the
// walk under the locks is searched by the whole inventory walk, under the folder's watch, in
// place of the rest of the guard's search, and that inventory is kept in *inventoried; where
// that walk fails or meets a name the search looks for, the guard's own search answers, with
// its own wording. Nothing is refused that the guard's search alone would not refuse.
Error guardFolder(const Service& s, const firstLook& look, const Result<std::string>* real,
                  int64_t* entries, std::shared_ptr<lifespanSnapshot>* inventoried);
Error checkChildLifespanState(const Service& s, const ledger::State& state,
                              const std::string& path, std::string_view reason,
                              const ledger::Item& item);
Error preflightContained(const Service& s, const ledger::State& state, const std::string& real,
                         Time cutoff, const ledger::Item& folder);
// A folder whose contained items were found, ahead of its settlement, to let it be buried: the
// folder's item as judged, its path and real path, and the moment its items were judged against.
struct containedPassed {
  int64_t folderID = 0;
  std::optional<fs::Identity> identity;
  std::string path;
  std::string real;
  Time cutoff{};
};
// The burial's check of the items a requested folder holds (preflightContained against now),
// made ahead of its turn; nothing where the item is no folder, its real path cannot be had or
// an item refuses it, which the settlement then finds, and says, in its turn.
std::optional<containedPassed> passContainedAhead(const Service& s, const ledger::State& state,
                                                  const ledger::Item& item);
// `passed`, where it is this burial's folder, as judged, at the same real path, and no later
// than now, stands for the check of its contained items: an expiry that let the folder go then
// lets it go now.
Result<std::shared_ptr<lifespanSnapshot>> preflightChildLifespans(
    const Service& s, const ledger::State& state, const std::string& path,
    std::string_view reason, const ledger::Item& item, const containedPassed* passed = nullptr);

void prepareWideInventory(const Service& s, Outcome& out);
// Marks the folder's inventory as one for outside the lock when the repository search just met
// more entries (the folder itself among them) than the walk under the lock may look at: that
// walk would only give up. The inventory the inspection took, if any, moves into the folder's
// snapshot when it is of the same object at the same real location; it is dropped otherwise.
void expectWideInventory(Outcome& out, candidate& cand);
Result<std::vector<ledger::Item>> currentBurialChildren(const Service& s,
                                                        const ledger::State& state,
                                                        lifespanSnapshot& snapshot,
                                                        const ledger::Item& folder);
Result<std::vector<ledger::Item>> commitChildLifespans(const Service& s,
                                                       const ledger::State& state,
                                                       std::string_view reason, Outcome& out);
Error previewBurialChildren(const Service& s, const ledger::State& state, Outcome& out);

// ---- Moving an object into its grave.
Outcome moveToGrave(const Service& s, std::string_view reason, Outcome out);
std::unique_ptr<preparedBurial> prepareBurial(const Service& s, std::string_view reason,
                                              Outcome out);
Error commitPreparedBurial(const Service& s, preparedBurial& p, std::string_view reason,
                           const std::shared_ptr<ownershipBatch>& batch);
// Puts the members' written manifests in place, then flushes each graveyard folder that holds
// them once; a member whose manifest or folder failed is not moved (its grave is discarded).
void flushGraveFolders(const Service& s, const std::vector<preparedBurial*>& members);
// Refuses a member whose grave folder was not flushed. `records`, when given, is the run's index
// of the state (see entomb).
Error movePrepared(const Service& s, ledger::State& state, preparedBurial& p,
                   std::string_view reason, burialRecords* records = nullptr);
// `removed`, when given, is the result of removing the manifest of a moved file already.
Error finishBurial(const Service& s, preparedBurial& p, Error err,
                   const Error* removed = nullptr);
Outcome measureBurial(const Service& s, preparedBurial& p, const Error& err);
// Whether the burial is an automatic move (Git and the project's rules are asked first).
bool automaticMove(const Service& s, std::string_view reason, const ledger::Item& item);

// ---- Identity-mismatch retention.
std::string retainedMismatch(const Error& err);
Error retainMoveMismatch(preparedBurial& p, const Error& err);
Error writeMismatchManifest(const ledger::Burial& burial);

// ---- Settling one item.
Outcome prepareSettlement(const Service& s, bool preview, std::string_view reason,
                          std::vector<resolvedGraveyardRoot>& roots,
                          const ledger::State* state, const ledger::Item& item,
                          const containedPassed* passed = nullptr);
Outcome recyclePrepared(const Service& s, std::string_view reason, Outcome out);
Outcome settlementGuardFailure(const Error& err, Outcome out);
bool inRecycleBin(const std::string& path);

// ---- Batches of prepared burials.

// ---- Burying paths.
// One named path of a burial, inspected, and its item once reserved.
struct burialRequest {
  std::size_t index = 0;  // the path's position among those named
  candidate cand;
  ledger::Item item;
};
// The checks of one named path before anything is reserved for it: the caller's deletion check,
// a root that recovery blocked, the inspection and the identity the caller expects. Without a
// candidate the result says why. `looked`, when given, is that inspection already taken.
std::pair<std::optional<candidate>, GraveResult> inspectBuryRequest(
    const Service& s, const std::string& path, bool force, const recovery& report,
    const std::pair<std::optional<candidate>, Error>* looked = nullptr);
// Reserves the tracked item of every request in one ledger update (the item already tracked for
// the object, else a new ID) and fills in what the burial records; `left`, when given, receives
// the state as the update left it, to be given back through ledger::KeepUpdated, and `beside`,
// when given with it, reads that state while the update makes its text.
Error reserveItems(const Service& s, std::vector<burialRequest>& requests, bool force,
                   const std::string& note, const std::string& source,
                   ledger::UpdatedState* left,
                   const std::function<void(const ledger::State&)>& beside = {});
// The looks at a run of named paths taken together ahead of their turn: each one's real path and
// inspection, as inspectBuryRequest would take it.
class LooksAhead {
 public:
  bool Holds(std::size_t i) const { return i >= first_ && i < first_ + looks_.size(); }
  const std::string& Real(std::size_t i) const { return looks_[i - first_].real; }
  const std::pair<std::optional<candidate>, Error>* Look(std::size_t i) const {
    return &looks_[i - first_].inspected;
  }
  // Drops the looks; the inventories they took close their watches.
  void Drop() { looks_.clear(); }
  // Looks at up to `count` paths from `first` on.
  void Take(const Service& s, const std::vector<std::string>& paths, std::size_t first,
            std::size_t count, bool force);
  // Looks at as many paths from the first on as the first batch may hold.
  void TakeFirstBatch(const Service& s, const std::vector<std::string>& paths, bool force);

 private:
  struct look {
    std::string real;
    std::pair<std::optional<candidate>, Error> inspected;
  };
  std::size_t first_ = 0;
  std::vector<look> looks_;
};
// Whether the named paths may be looked at ahead of their turn: not where the caller checks each
// path itself, nor where the guard reads through a reader of its own.
bool mayLookAhead(const Service& s);
// `texts`, where given, is finished before the first reservation. `taken`, where given, holds
// looks already taken at the first paths, which serve as looks ahead would.
Error buryBatches(const Service& s, const std::vector<std::string>& paths,
                  std::vector<GraveResult>& results, bool force, const std::string& note,
                  const std::string& source, recovery& report,
                  ledger::ItemTextsAhead* texts = nullptr, LooksAhead* taken = nullptr);
std::vector<GraveResult> limitBuryRecovery(std::vector<GraveResult> results,
                                           std::size_t requested, int64_t lines);

// Automatic re-checks and Git ownership.
std::shared_ptr<ownershipBatch> prepareBatchOwners(const Service& s,
                                                   const std::vector<ledger::Item>& items,
                                                   const std::set<int64_t>& skip);
void prefetchOwners(const std::shared_ptr<ownershipBatch>& batch, const Context& ctx,
                    const std::vector<preparedBurial*>& pending);
void markOwnerDone(const std::shared_ptr<ownershipBatch>& batch, int64_t id);
struct Verdict {
  std::string action;
  std::string detail;
  Time checkedAt{};
};
Result<Verdict> finalGitForMove(const Service& s, const std::string& real,
                                const std::shared_ptr<ownershipBatch>& batch,
                                const ledger::Item& item);
struct RulesRecheck {
  std::string real;
  std::string action;
  std::string detail;
};
RulesRecheck recheckAutomaticRules(const Service& s, const std::string& path,
                                   const ledger::Item& item);
}  // namespace yeld::lifecycle::internal
