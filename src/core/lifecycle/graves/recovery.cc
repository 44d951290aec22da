#include "core/lifecycle/graves/recovery.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/fs/helper_thread.h"
#include "core/fs/parallel.h"
#include "core/ledger/audit.h"
#include "core/ledger/handed.h"
#include "core/lifecycle/graves/grave_cleanup.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/graves/sizes_platform.h"
#include "core/lifecycle/seams/seams.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/scope_exit.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;
using graves::storeOf;

namespace {

bool SameVolumeRoot(const Service& s, const std::string& path, const std::string& root) {
  return pathcheck::SamePath(graveyardRoot(s, path), root);
}

// Whether a tracked file or folder item lies on the root, by its path or its identity's volume.
bool ItemOnRoot(const Service& s, const ledger::Item& item, const std::string& root) {
  if (!item.IsFile()) return false;
  if (SameVolumeRoot(s, item.Path, root)) return true;
  return item.Identity && !item.Identity->Volume.empty() &&
         SameVolumeRoot(s, item.Identity->Volume, root);
}

bool InInventory(const Inventory* inventory, const fs::Identity& child,
                 const fs::Identity& object) {
  return inventory && child.Serial == object.Serial && inventory->count(child.FileID) > 0;
}

// The purge's retry step for one blocked burial.
std::function<Error(ledger::State&)> RetryPurge(int64_t id, const std::string& text, Time now) {
  return [id, text, now](ledger::State& state) {
    int index = state.BurialIndex(id);
    if (index < 0) return Error();
    ledger::Burial& burial = state.Burials[index];
    if (burial.NextPurgeAttempt > now && burial.LastPurgeError == text) return Error();
    burial.PurgeAttempts++;
    burial.NextPurgeAttempt = now + backoff(burial.PurgeAttempts);
    burial.LastPurgeError = text;
    return Error();
  };
}

Outcome BuriedOutcome(const ledger::Burial& burial, const std::string& detail) {
  Outcome out;
  out.Item.ID = burial.ID;
  out.Item.Path = burial.Path;
  out.Item.Identity = burial.Identity;
  out.Action = "buried";
  out.Path = burial.Path;
  out.Grave = burial.Grave;
  out.GraveID = burial.GraveID;
  out.Burial = burial;
  out.Detail = detail;
  return out;
}

}  // namespace

void recovery::block(int64_t id, const std::string& path, const std::string& warning) {
  blocked.insert(id);
  blockedErrors[id] = warning;
  Outcome out;
  out.Item.ID = id;
  out.Action = "blocked";
  out.Path = path;
  out.Detail = warning;
  outcomes.push_back(std::move(out));
}

void blockRecoveryRoot(const Service& s, recovery& report, const std::string& root,
                       const std::string& warning, const ledger::State& state) {
  report.blockedRoots[ledger::ProjectKey(root)] = warning;
  bool any = false;
  for (const auto& item : state.Items) {
    if (!ItemOnRoot(s, item, root)) continue;
    report.block(item.ID, item.Path, warning);
    any = true;
  }
  for (const auto& burial : state.Burials) {
    if (!burial.IsFile() || !SameVolumeRoot(s, burial.Path, root)) continue;
    report.block(burial.ID, burial.Grave, warning);
    any = true;
  }
  if (!any) report.block(0, root, warning);
}

void appendManifestBurialIDs(std::vector<int64_t>& ids, const ledger::Burial& burial,
                             int64_t own_id, const ledger::State& state) {
  if (burial.ID > 0 && burial.ID != own_id) ids.push_back(burial.ID);
  ids.insert(ids.end(), burial.Contains.begin(), burial.Contains.end());
  for (const auto& child : burial.Children) {
    ids.push_back(child.ID);
    if (!child.Identity) continue;
    int index = state.FindIdentity(*child.Identity);
    if (index >= 0) ids.push_back(state.Items[index].ID);
  }
}

std::vector<int64_t> manifestIDs(const Service& s, const ledger::State& state,
                                 const PendingGrave& pending) {
  std::vector<int64_t> ids{pending.id};
  const std::optional<ledger::Burial>& burial = pending.Burial ? pending.Burial : pending.partial;
  if (burial) appendManifestBurialIDs(ids, *burial, pending.id, state);
  if (!pending.root.empty()) {
    for (const auto& item : state.Items) {
      if (ItemOnRoot(s, item, pending.root)) ids.push_back(item.ID);
    }
    for (const auto& b : state.Burials) {
      if (b.IsFile() && SameVolumeRoot(s, b.Path, pending.root)) ids.push_back(b.ID);
    }
  }
  return ids;
}

Error warnRecovery(const Service& s, recovery& report, const Error& warning,
                   const ledger::State& state, const PendingGrave& pending) {
  const std::string text = warning.Message();
  if (!pending.root.empty()) {
    blockRecoveryRoot(s, report, pending.root, text, state);
  } else {
    report.block(pending.id, pending.Manifest, text);
  }
  std::vector<int64_t> ids = manifestIDs(s, state, pending);
  for (int64_t id : ids) {
    report.blocked.insert(id);
    report.blockedErrors[id] = text;
  }
  const Time now = lifecycle::now(s);
  for (int64_t id : ids) {
    int index = state.BurialIndex(id);
    if (index < 0) continue;
    const ledger::Burial& burial = state.Burials[index];
    if (burial.NextPurgeAttempt > now && burial.LastPurgeError == text) return Error();
  }
  return s.Store.Record({ledger::Event{now, "recovery warning", pending.id,
                                               pending.Manifest, text}});
}

RetryResult retryBlockedRecovery(const Service& s, const recovery& report,
                                 const ledger::State& state, const CommitOutcome& commitRetry) {
  RetryResult result;
  std::vector<Error> collected;
  const Time now = lifecycle::now(s);
  auto text = [&](int64_t id) {
    auto it = report.blockedErrors.find(id);
    return it == report.blockedErrors.end() ? std::string() : it->second;
  };
  for (const auto& item : state.Items) {
    if (!report.blocked.count(item.ID) || !item.Due(now)) continue;
    Outcome out;
    out.Item = item;
    out.Action = "retry";
    out.Path = item.Path;
    out.Detail = text(item.ID);
    Error err = commitRetry(s, out);
    if (err && !onlyAudit(err)) {
      result.err = err;
      result.collected = Join(std::move(collected));
      return result;
    }
    if (err) collected.push_back(err);
  }
  for (const auto& burial : state.Burials) {
    if (!report.blocked.count(burial.ID) || burial.PurgeAt > now ||
        burial.NextPurgeAttempt > now) {
      continue;
    }
    if (Error err = s.Store.UpdateGraveyard(RetryPurge(burial.ID, text(burial.ID), now))) {
      result.err = err;
      break;
    }
  }
  result.collected = Join(std::move(collected));
  return result;
}

Error checkDeparted(const Service& s, const lifespanSnapshot& inventory,
                    const ledger::Burial& burial) {
  const Inventory* ids = inventoryOf(inventory);
  for (const auto& child : burial.Children) {
    if (!child.Identity) return fs::ErrUnsafeToRecycle;
    if (burial.Identity && InInventory(ids, *child.Identity, *burial.Identity)) continue;
    auto found = fsOf(s).Locate(*child.Identity);
    if (!found) {
      if (Is(found.error(), fs::ErrNotFound)) continue;
      // Where objects cannot be looked up by identity (Linux), the walk of the whole grave under
      // its change watch is the proof that the child is no longer inside.
      if (Is(found.error(), fs::ErrUnsupported)) continue;
      return Wrapf(found.error(), "locate departed #{}", child.ID);
    }
    if (pathcheck::IsInside(*found, burial.Grave)) {
      return Errorf("departed #{} still in grave", child.ID);
    }
  }
  return Error();
}

Result<std::optional<lifespanSnapshot>> graveInventory(const Service& s,
                                                       const ledger::Burial& burial,
                                                       lifespanSnapshot* walked) {
  if (!burial.IsDir) return std::optional<lifespanSnapshot>();
  if (!burial.Identity) return Fail(Errorf("#{}: the burial record lacks its object's identity",
                                           burial.ID));
  std::optional<lifespanSnapshot> snapshot(std::in_place);
  if (walked && walked->changes && walked->inventory && !walked->changes->Moved(burial.Grave)) {
    // Nothing in the tree changed since its walk before the move: that walk is the grave's.
    *snapshot = std::move(*walked);
    snapshot->real = burial.Grave;
  } else {
    if (walked) walked->close();
    snapshot->real = burial.Grave;
    if (Error err = scanInventory(s, *snapshot, *burial.Identity)) {
      snapshot->close();
      return Fail(err);
    }
  }
  if (Error err = checkDeparted(s, *snapshot, burial)) {
    snapshot->close();
    return Fail(err);
  }
  return snapshot;
}

Result<const Inventory*> verified(const std::optional<lifespanSnapshot>& snapshot,
                                  const ledger::State& state, int64_t burial_id) {
  if (!snapshot) return static_cast<const Inventory*>(nullptr);
  const Inventory* inventory = inventoryOf(*snapshot);
  if (snapshot->weak) {
    for (const auto& item : state.Items) {
      if (item.IsFile() && item.ID != burial_id) {
        return Fail(Error(
            "this filesystem cannot identify all directory entries while other lifespans are "
            "active; restore or move the active objects to a filesystem with persistent "
            "identities first"));
      }
    }
  }
  if (Error err = checkSnapshot(*snapshot)) return Fail(err);
  return inventory;
}

Error reconcileChildren(const ledger::State& state, ledger::Burial& burial,
                        const Inventory* inventory) {
  if (!burial.IsDir) return Error();
  std::set<int64_t> accounted;
  std::vector<int64_t> contains;
  for (const auto& child : burial.Children) {
    bool foreign = !child.Identity || state.BurialIndex(child.ID) >= 0 ||
                   state.ProposalIndex(child.ID) >= 0;
    if (!foreign) {
      int index = state.Index(child.ID);
      if (index >= 0) {
        const auto& item = state.Items[index];
        foreign = !item.Identity || !(*item.Identity == *child.Identity);
      }
    }
    if (foreign) {
      return Wrapf(fs::ErrUnsafeToRecycle, "contained #{} belongs to another object", child.ID);
    }
    accounted.insert(child.ID);
    if (burial.Identity && InInventory(inventory, *child.Identity, *burial.Identity)) {
      contains.push_back(child.ID);
    }
  }
  // Every tracked file of a long-used ledger is looked up: in parts, each finding its first
  // unaccounted item, and the first of those is the one answered.
  const std::size_t items = state.Items.size();
  if (inventory && items > 0) inventory->settle();
  std::vector<std::size_t> firstInPart(fs::PartsOf(items, Inventory::kLookupsPerPart), items);
  fs::EachPart(items, Inventory::kLookupsPerPart, Inventory::kLookupThreads,
               [&](std::size_t part, std::size_t begin, std::size_t end) {
                 for (std::size_t i = begin; i < end; ++i) {
                   const ledger::Item& item = state.Items[i];
                   if (!item.IsFile() || accounted.count(item.ID) || item.ID == burial.ID) continue;
                   if (!item.Identity ||
                       (burial.Identity &&
                        InInventory(inventory, *item.Identity, *burial.Identity))) {
                     firstInPart[part] = i;
                     return;
                   }
                 }
               });
  for (std::size_t first : firstInPart) {
    if (first == items) continue;
    return Errorf("cannot confirm grave #{} with unaccounted active item #{}; retaining manifest",
                  burial.ID, state.Items[first].ID);
  }
  burial.Contains = std::move(contains);
  return Error();
}

Error entomb(const Service& s, ledger::State& state, ledger::Burial& burial,
             const Inventory* inventory, burialRecords* records) {
  if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
    return ledger::ErrAuditBacklogFull;
  }
  const bool used = records ? records->burialExists(burial.ID) : state.BurialIndex(burial.ID) >= 0;
  if (used || state.ProposalIndex(burial.ID) >= 0) {
    return Errorf("#{} is already in use; leaving its grave unchanged", burial.ID);
  }
  if (Error err = reconcileChildren(state, burial, inventory)) return err;
  state.Burials.push_back(burial);
  state.NextID = std::max(state.NextID, burial.ID + 1);
  state.Stats.Buried++;
  if (burial.Reason == kReasonBury && burial.Source == "delete-command") state.Stats.DeleteBuried++;
  state.Stats.BuriedBytes = ledger::SaturatingAdd(state.Stats.BuriedBytes, burial.Size);
  queueAudit(state, now(s), std::string(kBuried), burial.ID, burial.Path, burial.Grave);
  if (records) {
    records->buried(burial);
    dropWatchBurial(state, burial.ID);
    dropQuotaProposal(state, burial.ID, burial.Identity ? &*burial.Identity : nullptr);
    for (const auto& child : burial.Children) {
      dropWatchBurial(state, child.ID);
      dropQuotaProposal(state, child.ID, child.Identity ? &*child.Identity : nullptr);
    }
    return Error();
  }
  std::set<int64_t> gone{burial.ID};
  dropWatchBurial(state, burial.ID);
  dropQuotaProposal(state, burial.ID, burial.Identity ? &*burial.Identity : nullptr);
  for (const auto& child : burial.Children) {
    gone.insert(child.ID);
    dropWatchBurial(state, child.ID);
    dropQuotaProposal(state, child.ID, child.Identity ? &*child.Identity : nullptr);
  }
  std::erase_if(state.Items, [&](const ledger::Item& item) { return gone.count(item.ID) > 0; });
  return Error();
}


Publication publishBurial(const Service& s, ledger::Burial& burial, lifespanSnapshot* walked) {
  Publication pub;
  auto snapshot = graveInventory(s, burial, walked);
  if (!snapshot) {
    pub.warning = snapshot.error();
    return pub;
  }
  Error changeErr;
  ledger::Burial published;
  Error updateErr = s.Store.UpdateGraveyard([&](ledger::State& state) {
    auto inventory = verified(*snapshot, state, burial.ID);
    if (!inventory) {
      changeErr = inventory.error();
      return changeErr;
    }
    if (!burial.IsDir) {
      // The grave must still hold the very object the manifest names: content whose identity
      // differs is kept for manual attention, never recorded as an ordinary burial.
      auto object = fsOf(s).Identify(burial.Grave);
      if (!object || !burial.Identity || !(*object == *burial.Identity)) {
        changeErr = object ? Wrapf(fs::ErrUnsafeToRecycle,
                                   "#{}: {} is not the object that was buried", burial.ID,
                                   burial.Grave)
                           : Wrapf(object.error(), "#{}", burial.ID);
        return changeErr;
      }
    }
    published = burial;
    // The walk that proved the inventory read the sizes too: recorded now, the later
    // measurement finds nothing to change.
    if (*snapshot && (*snapshot)->bytes) published.Size = *(*snapshot)->bytes;
    changeErr = entomb(s, state, published, *inventory);
    return changeErr;
  });
  std::optional<int64_t> bytes = *snapshot ? (*snapshot)->bytes : std::nullopt;
  if (*snapshot) (*snapshot)->close();
  if (changeErr) {
    pub.warning = changeErr;
    return pub;
  }
  pub.bytes = bytes;
  if (!updateErr || onlyAudit(updateErr)) burial = published;
  pub.err = updateErr;
  return pub;
}

RecoveredGrave recoverPendingManifest(const Service& s, const PendingGrave& pending) {
  RecoveredGrave r;
  ledger::Burial burial = *pending.Burial;
  Publication pub = publishBurial(s, burial);
  if (pub.warning) {
    r.warning = pub.warning;
    return r;
  }
  if (pub.err && !onlyAudit(pub.err)) {
    r.err = pub.err;
    return r;
  }
  r.outcome = BuriedOutcome(burial, "recovered from " + pending.Manifest);
  r.burial = burial;
  r.err = pub.err;
  if (Error err = graves::removePath(pending.Manifest); err && !Is(err, fs::ErrNotFound)) {
    r.warning = err;
  }
  return r;
}

RecoveredGrave recoverRecordedManifest(const Service& s, const PendingGrave& pending) {
  RecoveredGrave r;
  Confirmation c = confirmRecordedBurial(s, *pending.Burial);
  if (c.check) {
    r.warning = c.check;
    return r;
  }
  if (c.ledger && !onlyAudit(c.ledger)) {
    r.err = c.ledger;
    return r;
  }
  r.outcome = BuriedOutcome(c.burial, "confirmed from " + pending.Manifest);
  r.burial = c.burial;
  if (c.ledger) {
    // The audit event is still owed: keep the manifest so that the next run confirms again.
    r.err = c.ledger;
    return r;
  }
  if (Error err = graves::removePath(pending.Manifest); err && !Is(err, fs::ErrNotFound)) {
    r.warning = err;
  }
  return r;
}

RecoveredGrave recoverRestoreManifest(const Service& s, const PendingGrave& pending) {
  RecoveredGrave r;
  RestoreRecovery settled = recoverRestoreIntent(s, pending);
  if (settled.err && !onlyAudit(settled.err)) {
    r.err = settled.err;
    return r;
  }
  if (settled.settled) {
    Outcome out;
    out.Item.ID = pending.Burial ? pending.Burial->ID : pending.id;
    out.Action = "resurrected";
    out.Path = settled.path;
    if (pending.Burial) out.Burial = *pending.Burial;
    out.Detail = settled.warning ? settled.warning.Message() : std::string();
    r.outcome = std::move(out);
  }
  r.warning = settled.warning;
  r.err = settled.err;
  return r;
}

RecoveredGrave recoverManifest(const Service& s, const PendingGrave& pending) {
  const std::string& status = pending.Status;
  if (status == kPendingEmpty && pending.Burial) {
    RecoveredGrave r;
    r.warning = discardEmptyGrave(s, pending.Manifest, *pending.Burial);
    return r;
  }
  if (status == kPendingPending && pending.Burial) return recoverPendingManifest(s, pending);
  if (status == kPendingRecorded && pending.Burial) return recoverRecordedManifest(s, pending);
  if (status == kPendingResurrected || status == kPendingRestoreReady ||
      status == kPendingRestoreAbandoned || status == kPendingRestoreCommitted) {
    return recoverRestoreManifest(s, pending);
  }
  RecoveredGrave r;
  r.warning = Error(pending.Error.empty() ? "unverifiable grave manifest" : pending.Error);
  return r;
}

namespace {

struct BatchResult {
  Error collected;
  Error failing;
};

constexpr std::string_view kTempManifestSuffix = ".json.tmp";

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool endsWithFold(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lowerASCII(text[i]) != lowerASCII(suffix[i])) return false;
  }
  return true;
}

// Whether `stem` is the name of a grave directory: "<id>-<YYYYMMDDTHHMMSSZ>-<6 hex digits>".
bool graveDirectoryName(std::string_view stem) {
  std::size_t first = stem.find('-');
  if (first == std::string_view::npos || first == 0) return false;
  std::string_view time = stem.substr(first + 1);
  if (time.size() != 16 + 1 + 6 || time[16] != '-' || time[8] != 'T' || time[15] != 'Z') {
    return false;
  }
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return digits(stem.substr(0, first)) && digits(time.substr(0, 8)) &&
         digits(time.substr(9, 6)) && std::all_of(time.begin() + 17, time.end(), hex);
}

// A graveyard root as one listing shows it, for both the scan of its manifests and the sweep
// below: the names of its manifests in byte order (the scan's), the names of its manifests and
// of their temporary files lower-cased, its temporary manifests of grave folders and its grave
// folders. Which graves the ledger records is asked only of the sweep's candidates.
struct rootListing {
  listedRoot manifests;
  std::unordered_set<std::string> entries;
  std::vector<std::string> temps;
  std::vector<std::string> graves;
};

rootListing listRoot(fs::FS& fs, const std::string& root) {
  rootListing out;
  out.manifests.path = root;
  std::vector<std::string> manifests;
  Error err = graves::eachDirectoryName(fs, root, [&](std::string& name) {
    const bool temp = endsWithFold(name, kTempManifestSuffix);
    const bool manifest = !temp && endsWithFold(name, ".json");
    if (temp || manifest) out.entries.insert(lowerASCII(name));
    const std::string_view stem =
        std::string_view(name).substr(0, temp ? name.size() - kTempManifestSuffix.size()
                                              : name.size());
    if (manifest) {
      manifests.push_back(std::move(name));
    } else if (graveDirectoryName(stem)) {
      (temp ? out.temps : out.graves).push_back(std::move(name));
    }
  });
  if (err) {
    out.manifests.names = Fail(err);
    return out;
  }
  std::sort(manifests.begin(), manifests.end());
  out.manifests.names = std::move(manifests);
  return out;
}

// What the sweep may have to act on in a root, in byte order: its temporary manifests of grave
// folders and its grave folders of burials the ledger does not know, with the root's
// lower-cased names of manifests and temporary files.
struct tempListing {
  std::unordered_set<std::string> entries;
  std::vector<std::string> names;
};

Result<tempListing> tempCandidates(rootListing listing,
                                   const std::function<bool(int64_t)>& known) {
  if (!listing.manifests.names) return Fail(listing.manifests.names.error());
  tempListing out{std::move(listing.entries), std::move(listing.temps)};
  for (std::string& grave : listing.graves) {
    if (!known(manifestNameID(grave))) out.names.push_back(std::move(grave));
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// What a kill between the steps of writing a grave leaves, and no manifest explains:
// - `<grave>.json.tmp` beside a manifest or for a burial the ledger records: a write of the
//   manifest (a restore intent, say) that never replaced it. Nothing acted on it, since a grave
//   moves only after its manifest is in place, so the temporary file goes and the grave stays;
// - `<grave>.json.tmp` with an empty grave directory (or none), for a burial the ledger does not
//   know: the first manifest was being written; both go;
// - an empty grave directory alone, for such a burial: the kill came between making it and
//   writing the manifest.
// Each removal is audited.
// Runs after the manifests of the batch were settled, so that what their settling left is seen.
void discardTempManifests(const Service& s, recovery& report, const ledger::State& state,
                          std::vector<Error>& collected, rootListing* home) {
  fs::FS& fs = fsOf(s);
  // Every grave folder of a root is looked up among the recorded IDs, kept in order: the
  // burials come in the order of their IDs, so that this costs no sorting and no table.
  std::vector<int64_t> recorded;
  recorded.reserve(state.Burials.size() + state.RestoreCleanups.size());
  for (const auto& burial : state.Burials) recorded.push_back(burial.ID);
  for (const auto& cleanup : state.RestoreCleanups) recorded.push_back(cleanup.Burial.ID);
  if (!std::is_sorted(recorded.begin(), recorded.end())) {
    std::sort(recorded.begin(), recorded.end());
  }
  auto known = [&](int64_t id) {
    return std::binary_search(recorded.begin(), recorded.end(), id);
  };
  // An empty plain directory at `grave`, or nothing there; nullopt for anything else.
  auto emptyGrave = [&](const std::string& grave) -> std::optional<bool> {
    auto look = fs.Inspect(grave);
    if (!look) {
      if (graves::notExist(look.error())) return false;
      return std::nullopt;
    }
    if (!(look->Mode & fs::ModeDir) || pathcheck::IsLink(look->Mode)) return std::nullopt;
    auto inside = graves::listDirectory(fs, grave, look->Identity);
    if (!inside || !inside->empty()) return std::nullopt;
    return true;
  };
  auto discard = [&](int64_t id, const std::string& grave, const std::vector<std::string>& paths,
                     const std::string& detail) {
    report.settled = true;
    for (const auto& path : paths) {
      Error removed = graves::removePath(path);
      if (removed && !Is(removed, fs::ErrNotFound)) {
        PendingGrave pending;
        pending.Manifest = path;
        pending.id = id;
        if (Error err = warnRecovery(s, report, removed, state, pending)) collected.push_back(err);
        return;
      }
    }
    if (Error err = s.Store.Record({ledger::Event{now(s), "discarded", id, grave, detail}})) {
      collected.push_back(err);
    }
  };
  for (const auto& root : report.roots) {
    if (root.err || report.blockedRoots.count(ledger::ProjectKey(root.path))) continue;
    // A grave folder of a recorded burial, with or without its manifest, is left as it is.
    const bool listed_home = home && root.path == home->manifests.path;
    auto listing = tempCandidates(listed_home ? std::move(*home) : listRoot(fs, root.path), known);
    if (listed_home) home = nullptr;
    if (!listing) continue;  // the scan has reported the root already
    const std::unordered_set<std::string>& entries = listing->entries;
    auto listed = [&](std::string_view stem, std::string_view suffix) {
      if (entries.empty()) return false;
      std::string key = lowerASCII(stem);
      key += suffix;
      return entries.count(key) > 0;
    };
    for (const auto& name : listing->names) {
      const bool temp = endsWithFold(name, kTempManifestSuffix);
      const std::string_view stem =
          std::string_view(name).substr(0, temp ? name.size() - kTempManifestSuffix.size()
                                                : name.size());
      const int64_t id = manifestNameID(stem);
      const std::string grave = pathutil::Join({root.path, std::string(stem)});
      const bool manifest = listed(stem, ".json");
      if (temp) {
        const std::string path = pathutil::Join({root.path, name});
        auto look = fs.Inspect(path);
        if (!look || look->Mode != 0) continue;  // not a plain file: not one we wrote
        if (manifest || known(id)) {
          discard(id, grave, {path},
                  fmt::format("removed {}, left when a write of the grave's manifest was "
                              "interrupted; the grave stands",
                              path));
          continue;
        }
        auto empty = emptyGrave(grave);
        if (!empty) continue;
        discard(id, grave, *empty ? std::vector<std::string>{path, grave} : std::vector<std::string>{path},
                fmt::format("removed {}{}, left when writing the grave's manifest was interrupted",
                            path, *empty ? " and its empty grave directory" : ""));
        continue;
      }
      if (manifest || listed(stem, kTempManifestSuffix)) continue;
      auto empty = emptyGrave(grave);
      if (!empty || !*empty) continue;
      discard(id, grave, {grave},
              fmt::format("removed the empty grave directory {}, left when a burial was "
                          "interrupted before it wrote the manifest",
                          grave));
    }
  }
}

BatchResult recoverManifestBatch(const Service& s, recovery& report,
                                 const std::vector<std::string>& paths,
                                 const CommitOutcome& commitRetry, bool encodeItems,
                                 bool& itemsEncoded) {
  BatchResult result;
  std::vector<Error> collected;
  auto finish = [&](Error failing) {
    result.failing = std::move(failing);
    result.collected = Join(std::move(collected));
    return result;
  };
  // The home root is listed while the ledger is read: neither needs the other.
  fs::FS& fs = fsOf(s);
  const std::string home_root = pathutil::Join({s.Store.Home, "graveyard"});
  std::optional<rootListing> home;
  fs::HelperThread lister;
  try {
    lister = fs::HelperThread([&] { home = listRoot(fs, home_root); });
  } catch (const std::system_error&) {
    // listed below, after the reading
  }
  auto read = s.Store.ReadLent();
  // Recovery only reads the state, so its items are encoded beside it for the next write,
  // which then encodes only what it changed; the encoding ends before the state is handed on.
  std::optional<ledger::ItemTextsAhead> texts;
  if (read && encodeItems) {
    texts.emplace(s.Store, *read);
    itemsEncoded = texts->Started();
  }
  if (lister.joinable()) lister.join();
  if (!read) return finish(read.error());
  // Recovery only looks at the reading: the burial's next update takes it over.
  ScopeExit giveBack([&] {
    if (texts) texts->Finish();
    s.Store.GiveBack(std::move(*read));
  });
  const ledger::State& state = *read;
  if (!home) home = listRoot(fs, home_root);
  // A listing that failed is not taken: the root may have been made since, as a burial makes it.
  if (!home->manifests.names) home.reset();

  report.roots = resolveGraveyardRoots(s, paths, state);
  PendingList scanned =
      scanGraveyardRoots(s, report.roots, state, home ? &home->manifests : nullptr);
  // Once a manifest was settled the root is no longer as listed.
  if (!scanned.graves.empty()) {
    home.reset();
    report.settled = true;
  }
  for (const PendingGrave& pending : scanned.graves) {
    RecoveredGrave r = recoverManifest(s, pending);
    if (r.err && !onlyAudit(r.err)) return finish(r.err);
    if (r.err) collected.push_back(r.err);
    if (r.burial) report.burials.push_back(*r.burial);
    if (r.outcome) report.outcomes.push_back(*r.outcome);
    if (r.warning) {
      if (Error err = warnRecovery(s, report, r.warning, state, pending)) {
        collected.push_back(err);
      }
    }
  }
  discardTempManifests(s, report, state, collected, home ? &*home : nullptr);
  RetryResult retry = retryBlockedRecovery(s, report, state, commitRetry);
  if (retry.collected) collected.push_back(retry.collected);
  return finish(retry.err);
}

}  // namespace

RecoveryResult recoverManifests(const Service& s, const std::vector<std::string>& paths,
                                const CommitOutcome& commitRetry, bool encodeItems) {
  RecoveryResult result;
  BatchResult batch;
  Error locked = storeOf(s).WithLock(ledger::kGraveyardLock, true, [&] {
    batch = recoverManifestBatch(s, result.report, paths, commitRetry, encodeItems,
                                 result.itemsEncoded);
    return batch.failing;
  });
  if (locked) {
    result.err = locked;
    return result;
  }
  std::vector<Error> collected;
  if (batch.collected) collected.push_back(batch.collected);

  recovery& report = result.report;
  if (!report.burials.empty()) {
    Error sized = sizeRecoveredBurials(s, report.burials);
    if (sized && !onlyAudit(sized)) {
      collected.push_back(Wrap(sized, "burial confirmed; updating recovered burial sizes failed"));
      result.err = Join(std::move(collected));
      return result;
    }
    if (sized) collected.push_back(sized);
  }
  for (Outcome& out : report.outcomes) {
    if (out.Action != "buried") continue;
    auto it = std::find_if(report.burials.begin(), report.burials.end(),
                           [&](const ledger::Burial& b) { return b.ID == out.Item.ID; });
    if (it == report.burials.end()) continue;
    out.Size = it->Size;
    out.Burial = *it;
  }
  result.err = Join(std::move(collected));
  return result;
}

}  // namespace yeld::lifecycle::internal
