// The recovery view: graves that cannot settle by themselves, with the two forcing actions the
// purge component offers, and folders whose labels could not be written because access was
// denied, with the items directly inside them and the dismissal that stops tracking those items
// and drops the folder from the label synchroniser's records so that it stops retrying.
#include "gui/recovery.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "core/fs/fs.h"
#include "core/fs/locator.h"
#include "core/ledger/store.h"
#include "core/lifecycle/repair/repair.h"
#include "core/lifecycle/tracking/extend.h"
#include "gui/api.h"
#include "gui/health.h"
#include "i18n/format.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace labels = shellint::labels;

namespace {

// Folds case byte by byte, for sorting only. The unsigned char parameter matters because tolower
// is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Two empty identities compare equal, so callers must first check that the recorded FileID isn't
// empty.
bool sameIdentity(const fs::Identity& a, const fs::Identity& b) {
  return a.Serial == b.Serial && a.FileID == b.FileID;
}

// The emblem store the window reads marks through: the test's, else the desktop's.
labels::EmblemStore emblemStore(const Dependencies& deps) {
  if (deps.Emblems) return *deps.Emblems;
  return labels::GioEmblems(procrun::ProcessEnv());
}

// Whether the folder still carries the system's mark, or that cannot be ruled out.
bool hasOwnedLabels(const labels::EmblemStore& store, const labels::Directory& record,
                    const std::string& path) {
  // Without a reader, or when reading fails, the answer is true: a mark that can't be ruled out
  // must block the dismissal.
  if (!store.read) return true;
  auto emblems = store.read(path);
  if (!emblems) return true;
  const bool marked = emblems->has_value() &&
                      std::find((*emblems)->begin(), (*emblems)->end(), labels::kEmblem) !=
                          (*emblems)->end();
  // The emblem alone isn't enough; the record must also say that it is owned. A folder with the
  // same emblem but an unowned record counts as unmarked.
  return marked && record.owned;
}

}  // namespace

// Tries the name first and then the identity, so a folder that was renamed since it was recorded
// still matches. A failed name comparison isn't an error; it just moves on to the identity.
bool sameDirectoryTarget(const lifecycle::Service& s, const std::string& folder,
                         const labels::Directory& record) {
  if (!record.path.empty()) {
    auto same = s.FS->SameName(pathutil::Clean(folder), pathutil::Clean(record.path));
    if (same && *same) return true;
  }
  // Without a recorded identity there is nothing left to compare, and a folder that can't be
  // identified doesn't match either.
  if (record.identity.FileID.empty()) return false;
  auto id = s.FS->Identify(folder);
  return id && sameIdentity(*id, record.identity);
}

// The path returned is empty when the folder wasn't located, and callers then fall back to the
// recorded path. The flag leans towards true: of the failed lookups, only a definite "not found"
// gives false.
std::pair<bool, std::string> directoryHasOwnedLabels(const lifecycle::Service& s,
                                                     const labels::EmblemStore& store,
                                                     const labels::Directory& record) {
  if (!record.identity.FileID.empty()) {
    auto located = fs::LocateNear(*s.FS, record.identity, {.Recorded = record.path});
    if (!located) {
      // A folder that no longer exists can't carry a mark, so its record may be dropped. Other
      // errors prove nothing and keep it.
      if (Is(located.error(), fs::ErrNotFound)) return {false, ""};
      return {true, ""};
    }
    return {hasOwnedLabels(store, record, *located), *located};
  }
  if (!record.path.empty()) return {hasOwnedLabels(store, record, record.path), record.path};
  // Neither an identity nor a path is recorded, so there is nowhere to look and the mark can't be
  // ruled out.
  return {true, ""};
}

// Finds each item where it is now rather than where the ledger last saw it, then compares its
// parent folder with the record.
std::vector<AffectedItem> itemsInDirectory(const lifecycle::Service& s,
                                           const std::vector<ledger::Item>& items,
                                           const labels::Directory& record) {
  std::vector<AffectedItem> out;
  for (const ledger::Item& item : items) {
    // Items with a Kind set, or without an identity to search by, are left out.
    if (!item.Kind.empty() || !item.Identity) continue;
    // The search looks at the recorded path first, where most items still are.
    auto located = fs::LocateNear(*s.FS, *item.Identity, {.Project = item.Project, .Recorded = item.Path});
    if (!located || located->empty()) continue;
    const std::string& path = *located;
    if (!sameDirectoryTarget(s, pathutil::Dir(path), record)) continue;
    out.push_back({item.ID, path, pathutil::Base(path), item.Source, item.WatchID});
  }
  std::sort(out.begin(), out.end(), [](const AffectedItem& a, const AffectedItem& b) {
    return lower(a.Name) < lower(b.Name);
  });
  return out;
}

Result<std::vector<PermissionConflict>> DiagnosePermissions(const lifecycle::Service& s,
                                                            const labels::EmblemStore& store,
                                                            bool details) {
  auto conflicts = LabelConflicts(s.Store.Home);
  if (!conflicts) return Fail(conflicts.error());
  std::vector<PermissionConflict> out;
  if (conflicts->empty()) return out;
  std::optional<ledger::State> state;
  if (details) {
    // If the ledger can't be read, the conflicts are still reported, just without their items.
    if (auto read = s.Store.Inspect()) state = std::move(*read);
  }
  for (LabelConflict& found : *conflicts) {
    PermissionConflict c{.Directory = found.record.path, .Error = std::move(found.error),
                         .FailureCount = found.failures};
    // The short form skips the folder lookups, so the sort below then works on the recorded paths.
    if (!details) {
      out.push_back(std::move(c));
      continue;
    }
    auto [owned, located] = directoryHasOwnedLabels(s, store, found.record);
    // Prefers the place where the folder was found over the recorded path, which may be out of
    // date.
    if (!located.empty()) c.Directory = located;
    c.HasOwnedLabel = owned;
    c.CanDismiss = !owned;
    if (state) c.Items = itemsInDirectory(s, state->Items, found.record);
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const PermissionConflict& a, const PermissionConflict& b) {
    return lower(a.Directory) < lower(b.Directory);
  });
  return out;
}

// The order matters: take the lock, match the record, refuse if the mark may remain, cancel the
// items, and only then drop the record. If cancelling fails, the record is still on disk and the
// dismissal can be tried again.
std::pair<DismissResult, Error> DismissPermissionConflict(const lifecycle::Service& s,
                                                          const labels::EmblemStore& store,
                                                          const std::string& folder,
                                                          const i18n::Localizer& texts) {
  DismissResult out;
  if (Trim(folder).empty()) return {out, Error(texts.Text("gui.recovery.directory_path_is_required"))};
  const std::string home = s.Store.Home;
  if (Error err = ledger::createDataDir(home)) return {out, err};
  // The lock object lives until the function returns, so it spans the whole load, change and save
  // of the records. The attempt doesn't wait: if another holder has the lock, the caller is told
  // to try again.
  auto lock = ledger::TryLockExclusive(pathutil::Join({home, labels::kLockFile}));
  if (!lock) return {out, lock.error()};
  if (!lock->acquired) return {out, Error(texts.Text("gui.recovery.explorer_sync_busy_try_again"))};

  const std::string recordPath = pathutil::Join({home, labels::kRecordFile});
  auto records = labels::loadDirectories(recordPath);
  if (!records) return {out, records.error()};
  auto found = std::find_if(records->begin(), records->end(), [&](const auto& entry) {
    return sameDirectoryTarget(s, folder, entry.second);
  });
  // A folder without a record is a success with RemovedTarget still false, so repeating a
  // dismissal does no harm.
  if (found == records->end()) {
    out.Directory = folder;
    return {out, Error()};
  }
  auto [owned, located] = directoryHasOwnedLabels(s, store, found->second);
  out.Directory = located.empty() ? found->second.path : located;
  // Must come before any cancelling, so that a refused dismissal leaves the items tracked.
  if (owned) {
    return {out, Error(ownedLabelRefusal(out.Directory, texts))};
  }
  auto state = s.Store.ReadSnapshot();
  if (!state) return {out, state.error()};
  const std::vector<AffectedItem> items = itemsInDirectory(s, state->Items, found->second);
  if (!items.empty()) {
    std::vector<std::string> refs;
    refs.reserve(items.size());
    for (const AffectedItem& item : items) refs.push_back(fmt::format("#{}", item.ID));
    lifecycle::ItemResults done = lifecycle::Cancel(s, refs);
    // Results are paired with items by position, and the loop stops at the shorter list. Items
    // before the first failure are already in out, so the caller can see how far it got.
    for (size_t i = 0; i < done.results.size() && i < items.size(); ++i) {
      if (!done.results[i].Error.empty()) {
        return {out, Error(i18n::Sprintf(texts.Text("gui.recovery.stop_tracking"), items[i].Path,
                                         done.results[i].Error))};
      }
      out.CancelledIDs.push_back(items[i].ID);
      out.CancelledPaths.push_back(items[i].Path);
    }
    // Checked after the loop so that items already cancelled are listed in out even when the call
    // as a whole failed.
    if (done.err) return {out, done.err};
  }
  records->erase(found);
  if (Error err = labels::saveDirectories(recordPath, *records)) return {out, err};
  // Set only once the shortened records have been saved.
  out.RemovedTarget = true;
  return {out, Error()};
}

// Graves and label conflicts are diagnosed independently: a failure in one is added to the Error
// text and the other's findings are still returned.
Result<gui::RecoveryDiagnostics> API::RecoveryDiagnostics() {
  std::lock_guard lock(mu_);
  gui::RecoveryDiagnostics out;
  std::vector<Error> errs;
  lifecycle::Diagnoses graves = lifecycle::DiagnosePendingGraves(*deps_.Service);
  out.Graves = std::move(graves.graves);
  if (graves.err) errs.push_back(graves.err);
  auto conflicts = DiagnosePermissions(*deps_.Service, emblemStore(deps_), true);
  if (conflicts) {
    out.ExplorerConflicts = std::move(*conflicts);
  } else {
    errs.push_back(conflicts.error());
  }
  out.Error = Join(std::move(errs)).Message();
  return out;
}

namespace {

// Puts a failure into the reply's Error field instead of failing the call, so the page gets the
// per-grave result along with the message.
GraveReply graveAction(std::pair<lifecycle::GraveResult, Error> done) {
  GraveReply reply;
  reply.Results.push_back(std::move(done.first));
  reply.Error = done.second.Message();
  return reply;
}

}  // namespace

Result<GraveReply> API::ForcePurgeInternalHardlink(int64_t id) {
  std::lock_guard lock(mu_);
  return graveAction(lifecycle::PurgeInternalHardlinkedBurial(*deps_.Service, id));
}

Result<GraveReply> API::ResurrectStuckBurial(int64_t id) {
  std::lock_guard lock(mu_);
  return graveAction(lifecycle::ResurrectStuckBurial(*deps_.Service, id));
}

// Unlike the grave actions, a failure here fails the call itself and carries only the error.
Result<DismissResult> API::DismissExplorerConflict(const std::string& directory) {
  std::lock_guard lock(mu_);
  auto [result, err] = DismissPermissionConflict(*deps_.Service, emblemStore(deps_), directory, healthTexts());
  if (err) return Fail(err);
  return result;
}

}  // namespace yeld::gui
