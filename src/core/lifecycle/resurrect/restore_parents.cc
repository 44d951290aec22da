/*
 * Finds, checks and pins the folder a buried object goes back to, creating the folders missing on
 * the way. prepareRestoreParent drives this: it climbs to the nearest existing ancestor, opens it,
 * compares the ancestors with the burial's record, creates what is missing from the top down, then
 * compares again with no gaps allowed. The opened folders collect in a restoreParentChain, which
 * comes back even on a later failure so that the caller can undo the work. recheckRestoreParent
 * repeats the comparison against the same pinned folder just before the move. A burial without
 * recorded parents skips the comparison of identities, but links among its ancestors are still
 * refused.
 */
#include "core/lifecycle/resurrect/restore_parents.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/guard/guard.h"
#include "core/lifecycle/graves/graves.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/syserror.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;

namespace {

bool volumeRoot(const std::string& path) { return pathutil::Parent(path) == path; }

Error parentError(std::string kind, const std::string& path, Error cause) {
  return Error::Typed(fs::RestoreParentError{std::move(kind), path, std::move(cause)});
}

// The sentinel is attached as a cause as well as quoted, so Is(err, fs::ErrUnsafeToRecycle) still
// matches.
Error unsafe(const std::string& text) {
  return Error(text + ": " + fs::ErrUnsafeToRecycle.Message(), {fs::ErrUnsafeToRecycle});
}

// The ancestors of a path, nearest first, ending with the volume root.
std::vector<std::string> ancestors(const std::string& path) {
  std::vector<std::string> out;
  std::string folder = pathutil::Parent(path);
  for (;;) {
    // Pushed before the root test, so the root is included: /a/b/c gives /a/b, /a and /.
    out.push_back(folder);
    std::string up = pathutil::Parent(folder);
    if (up == folder) break;
    folder = std::move(up);
  }
  return out;
}

// Expects a cleaned path. The pointer leads into burial.Parents and lives only as long as the
// burial.
const ledger::BurialParent* recordedAt(const ledger::Burial& burial, const std::string& path) {
  for (const auto& parent : burial.Parents) {
    if (pathutil::Clean(parent.Path) == path) return &parent;
  }
  return nullptr;
}

bool sameObject(const fs::Identity& a, const fs::Identity& b) {
  return a.Serial == b.Serial && a.FileID == b.FileID;
}

Error checkTarget(const Service& s, const std::string& target) {
  std::string reason = s.Guard.ProtectedReason(target);
  if (!reason.empty()) return guard::Refuse(target, reason);
  return Error();
}

}  // namespace

// A failed close does not stop the loop; the errors are joined. The chain ends up empty, so the
// destructor's own Close then finds nothing to do.
Error restoreParentChain::Close() {
  std::vector<Error> errs;
  while (!parents_.empty()) {
    errs.push_back(parents_.back()->Close());
    parents_.pop_back();
  }
  return Join(std::move(errs));
}

Error restoreParentChain::Rollback() {
  std::vector<Error> errs;
  while (!parents_.empty()) {
    // A parent can be removed only after its child is gone, hence the order from the back. The
    // ancestor that already existed is in the same list; telling it from created folders is left
    // to RestoreParent.
    errs.push_back(parents_.back()->Rollback());
    errs.push_back(parents_.back()->Close());
    parents_.pop_back();
  }
  return Join(std::move(errs));
}

// A Windows 8.3 alias: one to six name bytes, "~", one to six digits, and an extension of at most
// three bytes. Name and extension bytes are anything but space, dot, slash, backslash and colon.
bool legacyShortName(const std::string& name) {
  auto plain = [](char c) { return c != ' ' && c != '.' && c != '\\' && c != '/' && c != ':'; };
  // Tries each tilde position from 1 to 6 and requires plain bytes before it. PROGRA~1 matches at
  // 6, while LONGNAME~1 has its tilde at 8 and fails.
  for (std::size_t tilde = 1; tilde <= 6 && tilde < name.size(); ++tilde) {
    if (!plain(name[tilde - 1])) return false;
    if (name[tilde] != '~') continue;
    std::size_t end = tilde + 1;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    const std::size_t digits = end - tilde - 1;
    // Goes on instead of failing, because a tilde may itself be a name byte: A~B~1 fails at the
    // first tilde and matches at the second.
    if (digits < 1 || digits > 6) continue;
    if (end == name.size()) return true;
    // For A~1.TXT, end is 3 and the size 7, so the extension has 3 bytes. A~1. gives 0 and is
    // refused.
    const std::size_t ext = name.size() - end - 1;
    if (name[end] != '.' || ext < 1 || ext > 3) continue;
    if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(end) + 1, name.end(), plain)) {
      return true;
    }
  }
  return false;
}

bool missingRestoreAncestor(const Error& err, const std::string& path) {
  // A root is its own parent, so treating a missing root as climbable would keep
  // existingRestoreAncestor looping forever.
  return (graves::notExist(err) || pathNotFound(err)) && !volumeRoot(path);
}

Error restorePreparationError(const std::string& folder, const Error& err) {
  if (!err) return Error();
  if (As<fs::RestoreParentError>(err)) return err;
  std::string kind = systemRestoreKind(err);
  // Only a fallback: a kind found by systemRestoreKind wins.
  if (kind.empty() && Is(err, fs::ErrNotFound)) kind = "missing";
  if (kind.empty()) return err;
  const auto* failed = As<PathError>(err);
  return parentError(kind, failed ? failed->Path : folder, err);
}

// Used for burials without LongNames. The ancestor passes if its expanded name is verified and
// unchanged, or if it is still exactly the recorded object. Otherwise the alias may by now belong
// to another folder.
Error checkLegacyRestoreParent(const Service& s, const std::string& ancestor,
                               const ledger::BurialParent* record, const fs::Identity& current) {
  fs::FS& fs = fsOf(s);
  auto expanded = fs.LongPath(ancestor);
  if (!expanded) return expanded.error();
  auto same = fs.SameName(pathutil::Base(expanded->Path), pathutil::Base(ancestor));
  if (!same) return same.error();
  if (*same && expanded->Verified) return Error();
  if (record && sameObject(current, record->Identity)) return Error();
  return unsafe(fmt::format(
      "legacy short-name parent {} cannot be verified; original long name is unavailable",
      ancestor));
}

// With no record, a link is still refused, since nothing shows that it was there at burial.
Error inspectRestoreParent(const Service& s, const std::string& ancestor,
                           const ledger::BurialParent* record, bool allowMissing,
                           const ledger::Burial& burial) {
  fs::FS& fs = fsOf(s);
  auto look = fs.Inspect(ancestor);
  if (!look && missingRestoreAncestor(look.error(), ancestor) && allowMissing) {
    // Creating a folder from the alias would make the alias its real name, so the gap cannot be
    // filled.
    if (!burial.LongNames && legacyShortName(pathutil::Base(ancestor))) {
      return unsafe(fmt::format(
          "legacy short-name parent {} is missing; original long name is unavailable", ancestor));
    }
    // A missing link cannot be recreated; a plain folder would take its place.
    if (record && record->Reparse) return parentError("link", ancestor, fs::ErrUnsafeToRecycle);
    return Error();
  }
  if (!look) return Wrapf(look.error(), "inspect original parent {}", ancestor);
  const bool reparse = pathcheck::IsLink(look->Mode);
  if (reparse && !(record && record->Reparse)) {
    return parentError("link", ancestor, fs::ErrUnsafeToRecycle);
  }
  auto current = fs.IdentifyFollowing(ancestor);
  if (!current) return current.error();
  if (!burial.LongNames) {
    if (Error err = checkLegacyRestoreParent(s, ancestor, record, *current)) return err;
  }
  if (!record) return Error();
  if (record->Reparse && !reparse) return parentError("link", ancestor, fs::ErrUnsafeToRecycle);
  // A plain folder may have been deleted and made again, so only its volume must match; a link
  // must still lead to the same object. Recorded as serial 5, file 100 and now 5, 200, a folder
  // passes and a link is refused.
  bool same = current->Serial == record->Identity.Serial &&
              (!record->Reparse || current->FileID == record->Identity.FileID);
  if (!same) {
    return parentError(record->Reparse ? "link" : "unverified", ancestor, fs::ErrUnsafeToRecycle);
  }
  return Error();
}

Error inspectRestoreParents(const Service& s, bool allowMissing, const ledger::Burial& burial) {
  const std::vector<std::string> listed = ancestors(pathutil::Clean(burial.Path));
  const bool recorded = !burial.Parents.empty();
  // Records are matched by position, so the counts must agree: /a/b/c needs three. An empty list
  // means no parents were recorded and is let through.
  if (recorded && burial.Parents.size() != listed.size()) {
    return unsafe("original parent chain is incomplete");
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const ledger::BurialParent* record = recorded ? &burial.Parents[i] : nullptr;
    if (record && pathutil::Clean(record->Path) != listed[i]) {
      return unsafe("original parent chain is incomplete");
    }
    if (Error err = inspectRestoreParent(s, listed[i], record, allowMissing, burial)) return err;
  }
  return Error();
}

Result<ExistingAncestor> existingRestoreAncestor(const Service& s, const std::string& folder,
                                                 const ledger::Burial& burial) {
  fs::FS& fs = fsOf(s);
  ExistingAncestor found;
  std::string current = folder;
  for (;;) {
    auto look = fs.Inspect(current);
    if (!look) {
      if (!missingRestoreAncestor(look.error(), current)) return Fail(look.error());
      found.missing.push_back(pathutil::Base(current));
      current = pathutil::Parent(current);
      continue;
    }
    // No directory, link or irregular bit means an ordinary file, below which nothing can be
    // created. Links pass here and are judged by inspectRestoreParent.
    if ((look->Mode & (fs::ModeDir | fs::ModeSymlink | fs::ModeIrregular)) == 0) {
      std::string kind = "file";
      if (const ledger::BurialParent* record = recordedAt(burial, pathutil::Clean(current))) {
        kind = record->Reparse ? "link_file" : "file_windows";
      }
      return Fail(parentError(kind, current, notDirectoryError()));
    }
    found.path = current;
    return found;
  }
}

Error preflightRestoreParent(const Service& s, const std::string& path, const std::string& folder,
                             fs::RestoreParent& pinned, const ledger::Burial& burial) {
  if (Error err = inspectRestoreParents(s, true, burial)) return err;
  auto id = fsOf(s).IdentifyFollowing(folder);
  if (!id) return id.error();
  // Catches a folder swapped between the lookup by path and the opening of the handle.
  if (!sameObject(*id, pinned.Identity())) {
    return parentError("pinned", folder, fs::ErrUnsafeToRecycle);
  }
  const std::string cleanFolder = pathutil::Clean(folder);
  const std::string cleanPath = pathutil::Clean(path);
  if (!pathcheck::IsInside(cleanPath, cleanFolder)) {
    return Errorf("cannot relate {} to {}", cleanPath, cleanFolder);
  }
  // The target is checked again under the pinned folder's own path, which can differ when a link
  // was followed. Path /a/b/c/f under folder /a/b leaves c/f, so a pinned /x/b gives /x/b/c/f.
  std::string rel = cleanPath.substr(cleanFolder.size());
  while (!rel.empty() && pathutil::IsSeparator(rel.front())) rel.erase(0, 1);
  return checkTarget(s, pathutil::Join({pinned.Path(), rel}));
}

Error checkCreatedRestoreParent(const Service& s, const std::string& path,
                                const std::string& folder, fs::RestoreParent& pinned,
                                const ledger::Burial& burial) {
  if (Error err = inspectRestoreParents(s, false, burial)) return err;
  auto id = fsOf(s).IdentifyFollowing(folder);
  if (!id) return id.error();
  if (!sameObject(*id, pinned.Identity())) {
    return parentError("pinned", folder, fs::ErrUnsafeToRecycle);
  }
  // By now the pinned folder is the direct parent, so only the last name is added.
  return checkTarget(s, pathutil::Join({pinned.Path(), pathutil::Base(path)}));
}

Error recheckRestoreParent(const Service& s, fs::RestoreParent& pinned,
                           const ledger::Burial& burial) {
  if (Error err = inspectRestoreParents(s, false, burial)) return err;
  const std::string folder = pathutil::Dir(pathutil::Clean(burial.Path));
  auto id = fsOf(s).IdentifyFollowing(folder);
  if (!id) return restorePreparationError(folder, id.error());
  if (!sameObject(*id, pinned.Identity())) {
    return parentError("pinned", folder, fs::ErrUnsafeToRecycle);
  }
  return Error();
}

PreparedParent prepareRestoreParent(const Service& s, const std::string& path,
                                    const ledger::Burial& burial) {
  fs::FS& fs = fsOf(s);
  PreparedParent r;
  if (Error err = checkTarget(s, path)) {
    r.err = err;
    return r;
  }
  auto existing = existingRestoreAncestor(s, pathutil::Dir(path), burial);
  if (!existing) {
    r.err = existing.error();
    return r;
  }
  auto resolved = fs.Resolve(existing->path);
  if (!resolved) {
    auto followed = fs.IdentifyFollowing(existing->path);
    // If following the path fails too, that error is reported in place of the one from Resolve.
    r.err = restorePreparationError(existing->path,
                                    followed ? resolved.error() : followed.error());
    return r;
  }
  auto pinned = fs.OpenRestoreParent(*resolved);
  if (!pinned) {
    r.err = restorePreparationError(existing->path, pinned.error());
    return r;
  }
  // From here on, a failure returns with the chain attached.
  r.chain = std::make_unique<restoreParentChain>();
  r.chain->push(std::move(*pinned));
  if (Error err = preflightRestoreParent(s, path, existing->path, *r.chain->current(), burial)) {
    r.err = err;
    return r;
  }
  // The names are stored deepest first, so they are read backwards: with /a existing and c, b
  // missing, b is created first and then c inside it. Each folder is made below the handle of the
  // one before, not by its full path.
  for (auto name = existing->missing.rbegin(); name != existing->missing.rend(); ++name) {
    auto child = fs.MkdirRestoreParent(*r.chain->current(), *name);
    if (!child) {
      r.err = child.error();
      return r;
    }
    r.chain->push(std::move(*child));
  }
  r.err = checkCreatedRestoreParent(s, path, pathutil::Dir(path), *r.chain->current(), burial);
  return r;
}

}  // namespace yeld::lifecycle::internal
