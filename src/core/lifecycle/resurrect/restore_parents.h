// Restore parents: an object is restored only into the very folder chain it was buried from.
// Every ancestor that still exists must still be the recorded one (links neither appeared nor
// were redirected, plain folders stayed on their volume); missing ancestors are recreated one by
// one below a folder held open by handle; and the result must again be the recorded chain. The
// move then goes, by handle, into the deepest folder of that pinned chain, and a failure removes
// the folders this restore created.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/records.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// The folders pinned for one restore, in the order pinned: the existing ancestor first, then
// each folder created below it. It owns their handles; one thread uses it.
class restoreParentChain {
 public:
  restoreParentChain() = default;
  restoreParentChain(const restoreParentChain&) = delete;
  restoreParentChain& operator=(const restoreParentChain&) = delete;
  ~restoreParentChain() { (void)Close(); }

  // The deepest pinned folder: the current restore parent (nullptr when none is pinned).
  fs::RestoreParent* current() const { return parents_.empty() ? nullptr : parents_.back().get(); }
  void push(std::unique_ptr<fs::RestoreParent> parent) { parents_.push_back(std::move(parent)); }
  std::size_t size() const { return parents_.size(); }

  // Closes every folder, deepest first.
  Error Close();
  // Deepest first: removes each folder this restore created (one that is no longer empty stays,
  // with an error) and closes it. The chain is empty afterwards.
  Error Rollback();

 private:
  std::vector<std::unique_ptr<fs::RestoreParent>> parents_;
};

// The chain to restore `path` into. On failure a chain may still come back (what was pinned or
// created so far), which the caller rolls back.
struct PreparedParent {
  std::unique_ptr<restoreParentChain> chain;
  Error err;
};
PreparedParent prepareRestoreParent(const Service& s, const std::string& path,
                                    const ledger::Burial& burial);

// The checks before and after creating the missing folders.
Error preflightRestoreParent(const Service& s, const std::string& path, const std::string& folder,
                             fs::RestoreParent& pinned, const ledger::Burial& burial);
Error checkCreatedRestoreParent(const Service& s, const std::string& path,
                                const std::string& folder, fs::RestoreParent& pinned,
                                const ledger::Burial& burial);

// The last look before the move into `pinned`: every ancestor of the burial's path still
// exists as recorded and the folder of the path is still the pinned one, so that a folder
// swapped for a link after the chain was pinned does not take the object elsewhere.
Error recheckRestoreParent(const Service& s, fs::RestoreParent& pinned,
                           const ledger::Burial& burial);

// Every ancestor of the burial's path against its record; the first problem.
Error inspectRestoreParents(const Service& s, bool allowMissing, const ledger::Burial& burial);
Error inspectRestoreParent(const Service& s, const std::string& ancestor,
                           const ledger::BurialParent* record, bool allowMissing,
                           const ledger::Burial& burial);
Error checkLegacyRestoreParent(const Service& s, const std::string& ancestor,
                               const ledger::BurialParent* record, const fs::Identity& current);

// The nearest existing ancestor of `folder` and the names missing below it, deepest first.
struct ExistingAncestor {
  std::string path;
  std::vector<std::string> missing;
};
Result<ExistingAncestor> existingRestoreAncestor(const Service& s, const std::string& folder,
                                                 const ledger::Burial& burial);
// Whether err means "does not exist" and path is not a volume root.
bool missingRestoreAncestor(const Error& err, const std::string& path);

// The error to report for a failed preparation: a RestoreParentError as it is, a system error
// of a known kind as a RestoreParentError at its path (or at `folder`), anything else unchanged.
Error restorePreparationError(const std::string& folder, const Error& err);

// Whether a name matches the pattern of a legacy 8.3 short name ("PROGRA~1").
bool legacyShortName(const std::string& name);

// ---- What differs between the platforms.
// The RestoreParentError kind of a system error ("loop", "not_directory", "permission",
// "missing"), empty for any other.
std::string systemRestoreKind(const Error& err);
// Whether err is the system's "path not found" (a folder on the way is missing).
bool pathNotFound(const Error& err);
// The system's error for a path whose folder is not a directory.
Error notDirectoryError();
// The length of a file name in the units the system's limit of 255 counts: UTF-16 code units
// on Windows, bytes on Linux.
std::size_t nameLengthUnits(std::string_view name);

}  // namespace yeld::lifecycle::internal
