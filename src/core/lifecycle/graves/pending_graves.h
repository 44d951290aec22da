// Pending graves: anything in or about the graveyard that the ledger alone does not explain (a
// manifest left beside a grave, a root that cannot be checked, a burial whose object vanished, a
// purge or a resurrection under way). The scan reads every graveyard root's manifests, verifies
// and classifies each; the ledger pass adds what only the ledger shows. Nothing here takes a
// lock (except an owner marker's); callers that act on a status hold graveyard.lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/state.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "errors/error.h"
#include "jsonio/codec.h"

namespace yeld::lifecycle {

struct Service;

// Statuses.
inline constexpr std::string_view kPendingUnverifiable = "unverifiable";
inline constexpr std::string_view kPendingIdentityMismatch = "identity-mismatch";
inline constexpr std::string_view kPendingRecorded = "recorded";
inline constexpr std::string_view kPendingEmpty = "empty";
inline constexpr std::string_view kPendingPending = "pending";
inline constexpr std::string_view kPendingPurging = "purging";
inline constexpr std::string_view kPendingRestoreReady = "restore-ready";
inline constexpr std::string_view kPendingRestoreAbandoned = "restore-abandoned";
inline constexpr std::string_view kPendingRestoreCommitted = "restore-committed";
inline constexpr std::string_view kPendingResurrected = "resurrected";

struct PendingGrave {
  // The manifest's path; for entries derived from the ledger the grave directory; for a root
  // that failed the root; for a stray tracked object where it was found.
  std::string Manifest;
  std::optional<ledger::Burial> Burial;
  std::string Status;
  std::string Error;
  // Where a committed resurrection put the object.
  std::string Path;

  // Not serialised.
  std::optional<ledger::RestoreIntent> restore;  // the manifest's resurrection intent
  bool restoreValid = false;                     // set by the restore intents
  int64_t id = 0;    // the number of the manifest's name; the burial's or item's ID otherwise
  std::string root;  // set only on the entry of a root that failed
  std::optional<ledger::Burial> partial;  // what the strict reader decoded before it failed
  std::optional<ledger::RestoreCleanup> cleanup;
  // Burial comes from the ledger or from a manifest that passed every check of its own.
  bool verified = false;

  // id when above 0, else the burial's ID, else 0.
  int64_t Number() const;
  // Burial when it can be shown as this grave's (see verified); null otherwise.
  const ledger::Burial* VerifiedBurial() const;
};

struct PendingList {
  std::vector<PendingGrave> graves;
  ::yeld::Error err;  // the joined failures of roots that could not be scanned
};

// The pending graves of the ledger as it stands, read without any lock; owner markers are only
// read. A root that failed is an entry and is joined into the list's error; only a failed ledger
// read fails the call.
Result<PendingList> PendingGraves(const Service& s);

namespace internal {

// The names a folder's listing gave, looked up as grave folders' names are compared: ASCII
// letters in either case alike, so that on a file system that ignores case a folder is never
// taken for absent. The names share one text, so that a table of thousands of them is made and
// let go as a few blocks rather than one by one.
class folderNames {
 public:
  void add(std::string_view name);
  // Makes the names added so far the table's; contains() asks only a sealed table.
  void seal();
  bool contains(std::string_view name) const;
  // The names told apart.
  std::size_t size() const { return count_; }

 private:
  std::string_view name(std::size_t i) const;
  std::string text_;
  std::vector<std::size_t> ends_;   // where each name added ends in text_
  std::vector<std::size_t> slots_;  // 1 + the index of a name, or 0 for an empty slot
  std::size_t count_ = 0;
};

// A root's manifest names, listed ahead of its scan: the names of its ".json" entries in the byte
// order, or the listing's failure.
struct listedRoot {
  std::string path;
  Result<std::vector<std::string>> names = Fail(::yeld::Error("not listed"));
};

// The data directory's own root (the one that holds the graves) listed once for the ledger pass:
// its manifests, and the names of everything else in it (none when the listing failed).
struct listedHome {
  listedRoot manifests;
  std::optional<folderNames> folders;
};
listedHome listHomeGraves(const Service& s);

// The ledger pass over a state already read: the scan without "recorded" entries, then the
// burials and stray tracked objects that need attention. The data directory's own root is taken
// from `home` when given (listed once the ledger's files were read), else listed here.
PendingList pendingGraves(const Service& s, const ledger::State& state);
PendingList pendingGraves(const Service& s, const ledger::State& state, listedHome* home);

// The data directory's own root (the one that holds the graves), listed ahead of a scan made
// under the same hold of graveyard.lock, as while the ledger is read.
listedRoot listHomeRoot(const Service& s);

// Every inspected manifest, "recorded" ones included, over the roots of the state and the extra
// paths. The data directory's own root is taken from `home` where that listed it (once), and
// listed here otherwise.
PendingList scanManifests(const Service& s, const std::vector<std::string>& extra,
                          const ledger::State& state, listedRoot* home = nullptr);

// The same over roots already resolved, in their order; within a root the manifests in the byte
// order of their names; then the entries of restore cleanups. The root `listed` names, if any, is
// not listed again: its names are taken from it, once.
PendingList scanGraveyardRoots(const Service& s, std::vector<resolvedGraveyardRoot>& roots,
                               const ledger::State& state, listedRoot* listed = nullptr);

// One manifest, verified and classified.
PendingGrave inspectManifest(const Service& s, const std::string& root,
                             const std::string& manifest, const ledger::State& state);

// Whether two burial records describe the same buried object (their sizes may differ).
bool sameBurial(const ledger::Burial& a, const ledger::Burial& b);

// Seams of the restore intents and restore cleanups, which resurrection fills in. Until then a
// manifest with a resurrection intent stays "unverifiable" and no cleanup entries are added.
void inspectRestoreIntent(const Service& s, PendingGrave& pending, const ledger::State& state);
void appendCleanupReceipts(const Service& s, std::vector<PendingGrave>& list,
                           const ledger::State& state);

}  // namespace internal

}  // namespace yeld::lifecycle

namespace yeld::jsonio {

template <>
struct Schema<lifecycle::PendingGrave> {
  using T = lifecycle::PendingGrave;
  static constexpr auto fields = std::tuple{
      Field("manifest", &T::Manifest),
      Field("burial", &T::Burial, kOmitEmpty),
      Field("status", &T::Status),
      Field("error", &T::Error, kOmitEmpty),
      Field("path", &T::Path, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
