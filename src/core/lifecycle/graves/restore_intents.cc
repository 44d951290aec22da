/*
 * Carries a resurrection through its stages and picks up one that stopped halfway. An intent
 * naming the planned parent folder and leaf name goes into the grave's manifest; once the object
 * has moved, the commit swaps its burial in the ledger for a cleanup receipt, records the event,
 * then removes grave directory, manifest and receipt in that order. After an interruption,
 * inspection compares manifest, ledger and grave directory and sets a status on the pending grave,
 * and recovery or an explicit purge acts on that status. Volume and file identities, not paths,
 * decide whether a grave or a restored object is the right one.
 */
#include "core/lifecycle/graves/restore_intents.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/fs/locator.h"
#include "core/fs/parallel.h"
#include "core/ledger/store.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/graves/restore_cleanup.h"
#include "core/lifecycle/graves/sizes_platform.h"
#include "core/lifecycle/seams/seams.h"
#include "errors/quote.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;

namespace {

// Resurrections committed together up to which each burial is found by a walk of the list.
constexpr std::size_t kLookupsWithoutTable = 8;

// Exactly 32 hex digits, in either case, which spell 16 bytes; a shorter ID is refused, not
// padded.
bool hexFileID(const std::string& id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A character outside the Basic Multilingual Plane counts two units.
std::size_t utf16Units(const std::string& text, bool* valid) {
  // Counts in the unit of the 255 limit on leaf names: "a" followed by one emoji is five bytes but
  // 1 + 2 = 3 units. Counting goes on after a bad byte, so the caller has to look at `valid`
  // before using the sum.
  std::size_t units = 0;
  *valid = true;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t r = DecodeRune(text, i, &len);
    // U+FFFD with length one is how the decoder reports a bad byte. The comparison with EF BF BD,
    // that character's own encoding, keeps a name that really contains it valid.
    if (r == U'\uFFFD' && len == 1 &&
        !(text.size() - i >= 3 && text.compare(i, 3, "\xEF\xBF\xBD") == 0)) {
      *valid = false;
    }
    units += r >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

// The grave directory's identity as the burial records it, else the object's: which volume a
// vanished grave must be missing from.
const fs::Identity* volumeIdentity(const ledger::Burial& burial) {
  // The pointer leads into the burial passed in, so it must not outlive it. Null means that
  // neither identity was recorded.
  if (burial.GraveID) return &*burial.GraveID;
  if (burial.Identity) return &*burial.Identity;
  return nullptr;
}

std::string identityText(const fs::Identity& id) {
  return fmt::format("{{Volume:{} Serial:{} FileID:{}}}", id.Volume, id.Serial, id.FileID);
}

std::string unverifiableHint(int64_t id) {
  return fmt::format(
      "unverifiable resurrection; yeld purge {} explicitly abandons this record after verifying "
      "its empty grave",
      id);
}

// The cause goes in twice, as text for the reader and as a child error for callers that test what
// kind of failure it was.
Error wrapped(const std::string& context, const Error& cause) {
  return Error(context + ": " + cause.Message(), {cause});
}

// Takes the first receipt in list order. The pointer is void as soon as RestoreCleanups changes,
// so a caller that keeps the receipt has to copy it.
const ledger::RestoreCleanup* cleanupFor(const ledger::State& state, int64_t id) {
  for (const auto& c : state.RestoreCleanups) {
    if (c.Burial.ID == id) return &c;
  }
  return nullptr;
}

// Threads sharing a batch's removals of restored graves.
constexpr std::size_t kRemovalThreads = 8;

constexpr std::string_view kAbandonedReason =
    "confirmed after an unconfirmed commit; reason=restored object was not found in its planned "
    "parent";

}  // namespace

// The planned parent must be on the buried object's own volume: equal serials and volume names
// that compare as the same path. A missing intent or identity counts as invalid, which lets
// callers pass null.
bool validRestoreParent(const ledger::RestoreIntent* intent, const fs::Identity* identity) {
  if (!intent || !identity) return false;
  if (!hexFileID(intent->Parent.FileID)) return false;
  if (intent->Parent.Serial != identity->Serial) return false;
  return pathcheck::SamePath(intent->Parent.Volume, identity->Volume);
}

// Judges one leaf name under the rule set chosen by `windows`. Bad UTF-8 is refused first, because
// the later unit count means nothing for it.
bool validRestoreNameFor(const std::string& name, const std::string& original, bool windows) {
  bool utf8 = true;
  std::size_t units = utf16Units(name, &utf8);
  if (!utf8) return false;
  auto separator = [&](char c) { return c == '/' || (windows && c == '\\'); };
  bool plain = !name.empty() && name != ".." && !separator(name.front()) &&
               (!windows || name.find(':') == std::string::npos) &&
               !pathutil::IsReservedLeaf(name);
  if (!plain) {
    // A device name is only given back to an object buried from an extended-length path that
    // kept exactly that name.
    bool exception = pathutil::ComparisonPath(original) != original &&
                     name == pathutil::Base(original) && pathutil::IsReservedLeaf(name);
    if (!exception) return false;
  }
  // A device name let through by the exception still has to pass everything from here on.
  if (name == ".") return false;
  const std::string_view forbidden = windows ? "\\/:<>\"|?*" : "/";
  if (name.find_first_of(forbidden) != std::string::npos) return false;
  // A std::string can hold a NUL, but a C path call would stop there and create a shorter name.
  if (name.find('\0') != std::string::npos) return false;
  if (windows) {
    // Windows drops trailing dots and spaces from ordinary paths, so "a." would end up naming "a".
    if (name.back() == '.' || name.back() == ' ') return false;
    // The unsigned type matters: as a signed char, the bytes of non-ASCII UTF-8 would be negative
    // and count as control characters.
    for (unsigned char c : name) {
      if (c < 0x20) return false;
    }
  }
  // The limit is on units, not bytes, under both rule sets: 127 emoji make 254 units and pass, 128
  // make 256 and fail.
  return units <= 255;
}

bool validRestoreName(const std::string& name, const std::string& original) {
  return validRestoreNameFor(name, original, windowsNameRules());
}

// The order of the two tests matters: validRestoreParent turns a null intent away before its name
// is read.
bool validRestoreIntent(const ledger::RestoreIntent* intent, const ledger::Burial& burial) {
  return validRestoreParent(intent, burial.Identity ? &*burial.Identity : nullptr) &&
         validRestoreName(intent->Name, burial.Path);
}

// Only gives advice, so every doubt (no regular file, too large, unreadable, not parseable,
// another manifest version) yields an empty string instead of an error. The link itself is
// examined, not its target, and the size is checked before the content is loaded.
std::string pendingRestoreHint(const ledger::Burial& burial) {
  const std::string path = manifestPath(burial);
  std::error_code ec;
  auto status = std::filesystem::symlink_status(
      std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec || status.type() != std::filesystem::file_type::regular) return "";
  auto size = std::filesystem::file_size(
      std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec || size > kMaxManifestBytes) return "";
  auto data = ledger::readShared(path);
  if (!data) return "";
  burialManifest m;
  if (jsonio::Unmarshal(*data, m)) return "";
  if (m.Version != kManifestResurrect || !m.Resurrect) return "";
  return fmt::format(
      "unfinished resurrection; first use yeld resurrect {} or yeld reap; if unverifiable, yeld "
      "purge {} explicitly abandons this record",
      burial.ID, burial.ID);
}

Result<std::string> encodeRestoreIntent(fs::RestoreParent& parent, const std::string& name,
                                        const ledger::Burial& burial) {
  // The parent's identity is stored rather than its path, so the folder can still be recognised
  // after it was renamed.
  ledger::RestoreIntent intent{parent.Identity(), name};
  if (!validRestoreIntent(&intent, burial)) {
    return Fail(
        Error("invalid resurrection destination identity or name; the intent was not written"));
  }
  // The manifest gets the burial with size zero, while the caller's burial stays as it was. The
  // restored-bytes statistic is unaffected, since the commit takes the size from the ledger's
  // record.
  ledger::Burial copy = burial;
  copy.Size = 0;
  burialManifest m = makeManifest(kManifestResurrect, copy);
  m.Resurrect = intent;
  return encodeGraveManifest(m);
}

// An invalid intent returns before the disk is touched. The write has to precede the move, because
// recovery learns the planned parent and name from this manifest.
Error writeRestoreIntent(fs::RestoreParent& parent, const std::string& name,
                         const ledger::Burial& burial) {
  auto bytes = encodeRestoreIntent(parent, name, burial);
  if (!bytes) return bytes.error();
  return fileio::WriteDurably(manifestPath(burial), *bytes);
}

// Sorts an intent by whether the ledger still lists its burial: listed means the commit did not
// happen, absent means it may have. `pending.Burial` must be set on entry. The manifest's burial
// is copied because `pending.Burial` is replaced by the ledger's record below, while failure texts
// go on using the manifest's ID.
void inspectRestoreIntent(const Service& s, PendingGrave& pending, const ledger::State& state) {
  const ledger::Burial manifestBurial = *pending.Burial;
  const ledger::RestoreIntent* intent = pending.restore ? &*pending.restore : nullptr;
  auto fail = [&](const std::string& reason) {
    pending.Status = kPendingUnverifiable;
    pending.Error = "cannot verify resurrection: " + reason + "; " +
                    unverifiableHint(manifestBurial.ID);
  };
  const fs::Identity* identity = manifestBurial.Identity ? &*manifestBurial.Identity : nullptr;
  if (!validRestoreParent(intent, identity)) return fail("invalid destination identity or name");
  int index = state.BurialIndex(manifestBurial.ID);
  if (index >= 0) {
    if (!sameBurial(state.Burials[index], manifestBurial)) {
      return fail("intent conflicts with recorded burial");
    }
    pending.Burial = state.Burials[index];
  }
  const ledger::Burial& burial = *pending.Burial;
  // Parent and name have both passed at this point. verifyAbandonedGrave demands this flag, so an
  // intent with an invalid name cannot be purged as abandoned.
  if (validRestoreName(intent->Name, burial.Path)) {
    pending.restoreValid = true;
    // The inspections may set a status before they find a fault; `fail` then overwrites it with
    // the unverifiable one.
    Error err = index < 0 ? inspectCommittedRestore(s, pending, state)
                          : inspectUncommittedRestore(s, pending);
    if (err) fail(err.Message());
    return;
  }
  // An unusable name does no harm while the burial is recorded and its grave verifies: the object
  // is still in place, so the intent can simply be dropped. Without the record nothing shows where
  // the object went.
  if (index < 0) return fail("invalid destination identity or name");
  if (verifyGrave(s, burial).err) return fail("invalid destination identity or name");
  pending.Status = kPendingRestoreReady;
}

// Absence from the burials is not enough to prove a commit; the ID must also have been issued and
// not belong to another record. With NextID 12, ID 7 can pass while ID 12 was not handed out yet
// and is refused.
Error inspectCommittedRestore(const Service& s, PendingGrave& pending,
                              const ledger::State& state) {
  const ledger::Burial& burial = *pending.Burial;
  if (state.Index(burial.ID) >= 0 || state.ProposalIndex(burial.ID) >= 0 ||
      burial.ID >= state.NextID) {
    return Error("intent ID is not a committed burial");
  }
  if (Error err = checkCommittedGrave(s, burial)) return err;
  pending.Status = kPendingRestoreCommitted;
  // A missing receipt is no error: the status stays "committed" and recovery writes a new receipt.
  // One that is present can turn the status into "abandoned".
  if (const ledger::RestoreCleanup* record = cleanupFor(state, burial.ID)) {
    if (Error err = checkRestoreCleanupIntent(*record, burial)) return err;
    if (record->Kind == "abandoned") pending.Status = kPendingRestoreAbandoned;
    pending.cleanup = *record;
  }
  return Error();
}

// After a commit the grave may be gone or empty, and either counts as success. Anything left
// inside contradicts the ledger.
Error checkCommittedGrave(const Service& s, const ledger::Burial& burial) {
  fs::FS& fs = fsOf(s);
  auto dir = graveDir(s, burial);
  if (!dir) return Is(dir.error(), fs::ErrNotFound) ? Error() : dir.error();
  auto id = fs.Identify(*dir);
  if (!id) {
    // A directory also seems to vanish when its drive is unplugged, so absence counts only while
    // the volume is online.
    if (missingOnOnlineVolume(s, *dir, id.error(), volumeIdentity(burial))) return Error();
    return id.error();
  }
  if (!burial.GraveID || !(*id == *burial.GraveID)) {
    return Error("grave directory identity changed");
  }
  auto names = graves::listDirectory(fs, *dir, *id);
  if (!names) return names.error();
  if (names->empty()) return Error();
  return Error("ledger contradicts the nonempty grave; resurrection is not proven committed");
}

Error checkRestoreCleanupIntent(const ledger::RestoreCleanup& cleanup,
                                const ledger::Burial& burial) {
  // A receipt whose burial names no grave has nothing to compare and skips this test; its kind and
  // intent are still checked.
  if (!cleanup.Burial.Grave.empty() && !sameBurial(cleanup.Burial, burial)) {
    return Error("cleanup receipt conflicts with manifest");
  }
  if (cleanup.Kind != "resurrected" && cleanup.Kind != "abandoned") {
    return Error("unknown cleanup kind");
  }
  if (cleanup.Restore && !validRestoreIntent(&*cleanup.Restore, burial)) {
    return Error("invalid destination identity or name");
  }
  return Error();
}

// The burial is still recorded, so the grave directory has to exist; unlike in
// checkCommittedGrave, a missing one is an error. Its content tells how far the move got.
Error inspectUncommittedRestore(const Service& s, PendingGrave& pending) {
  fs::FS& fs = fsOf(s);
  const ledger::Burial& burial = *pending.Burial;
  auto dir = graveDir(s, burial);
  if (!dir) return dir.error();
  auto id = fs.Identify(*dir);
  if (!id) return id.error();
  if (!burial.GraveID || !(*id == *burial.GraveID)) {
    return Error("grave directory identity changed");
  }
  auto names = graves::listDirectory(fs, *dir, *id);
  if (!names) return names.error();
  // Something is still in the grave, so the move did not take place. Once the content verifies,
  // dropping the intent is enough.
  if (!names->empty()) {
    if (Error err = verifyGrave(s, burial).err) return err;
    pending.Status = kPendingRestoreReady;
    return Error();
  }
  // An empty grave suggests that the object moved, but only finding its identity under the planned
  // parent proves it. The path found is kept, as the name may differ from the planned one.
  auto found = findRestored(s, pending.restore->Parent, burial, pending.restore->Name);
  if (!found) return found.error();
  pending.Status = kPendingResurrected;
  pending.Path = *found;
  return Error();
}

CommitResult commitResurrection(const Service& s, const std::string& restored,
                                const std::string& detail, const ledger::RestoreIntent& intent,
                                const ledger::Burial& burial) {
  return commitResurrections(s, {MovedResurrection{restored, detail, intent, burial}}).front();
}

// Results come back in the order of `moved`. `settled` says that the ledger no longer holds the
// burial, `err` that the commit or its audit is still owed, and `warning` that only the clean-up
// remained incomplete.
std::vector<CommitResult> commitResurrections(const Service& s,
                                              const std::vector<MovedResurrection>& moved) {
  std::vector<CommitResult> out(moved.size());
  std::vector<Error> refused(moved.size());
  std::vector<char> committed(moved.size(), 0);
  const Time at = now(s);
  Error updated = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    // Clears the marks on entry, so that running the callback again would not mix in results of an
    // earlier run.
    std::fill(refused.begin(), refused.end(), Error());
    std::fill(committed.begin(), committed.end(), 0);
    // A few resurrections look their burials up one by one; a table of every burial pays
    // only for many.
    const bool walk = moved.size() <= kLookupsWithoutTable;
    std::unordered_map<int64_t, std::size_t> positions;
    if (!walk) {
      positions.reserve(state.Burials.size());
      for (std::size_t i = 0; i < state.Burials.size(); ++i) {
        positions.emplace(state.Burials[i].ID, i);
      }
    }
    auto position = [&](int64_t id) -> std::optional<std::size_t> {
      if (walk) {
        const int index = state.BurialIndex(id);
        if (index < 0) return std::nullopt;
        return static_cast<std::size_t>(index);
      }
      auto it = positions.find(id);
      if (it == positions.end()) return std::nullopt;
      return it->second;
    };
    // Collects the IDs committed in this update. Erasing waits until the loop ends, because the
    // positions in the table would shift with each removal.
    std::unordered_set<int64_t> gone;
    for (std::size_t k = 0; k < moved.size(); ++k) {
      const MovedResurrection& m = moved[k];
      const std::optional<std::size_t> found = position(m.burial.ID);
      // A burial that is no longer recorded, or that appears a second time in `moved`, is neither
      // refused nor committed. It ends up settled, without another event or another count in the
      // statistics.
      if (!found || gone.count(m.burial.ID)) continue;
      const ledger::Burial recorded = state.Burials[*found];
      // Refuses this entry alone; the others in the batch still commit.
      if (!sameBurial(recorded, m.burial)) {
        refused[k] = wrapped("burial changed during resurrection", fs::ErrUnsafeToRecycle);
        continue;
      }
      spareRestoredWatch(s, state, m.restored, recorded);
      spareWatchObject(s, state, recorded.WatchID,
                       recorded.Identity ? &*recorded.Identity : nullptr, m.restored, "restored");
      if (recorded.Identity) spareAutomaticObject(s, state, *recorded.Identity, m.restored);
      state.Stats.Resurrected++;
      state.Stats.ResurrectedBytes = ledger::SaturatingAdd(state.Stats.ResurrectedBytes, recorded.Size);
      gone.insert(m.burial.ID);
      // Older receipts of the ID go first, which leaves one per burial. The new one is added in
      // the same update that drops the burial, so the ledger has no state in which neither
      // mentions the grave.
      std::erase_if(state.RestoreCleanups,
                    [&](const ledger::RestoreCleanup& c) { return c.Burial.ID == m.burial.ID; });
      state.RestoreCleanups.push_back(
          ledger::RestoreCleanup{"resurrected", m.burial, m.restored, m.intent, at});
      committed[k] = 1;
    }
    // A moved object's record goes only when its commit cannot be refused any more.
    if (!gone.empty()) {
      std::erase_if(state.Burials, [&](const ledger::Burial& b) { return gone.count(b.ID) > 0; });
    }
    return Error();
  });
  // An error that concerns only the audit leaves the ledger change in force, so it does not count
  // as a failed commit.
  const bool failed = updated && !onlyAudit(updated);
  std::vector<ledger::Event> events;
  for (std::size_t k = 0; k < moved.size(); ++k) {
    CommitResult& r = out[k];
    r.path = moved[k].restored;
    Error cause = refused[k] ? refused[k] : (failed ? updated : Error());
    if (cause) {
      // The callback may have set this mark before the update as a whole failed; left standing, it
      // would suggest a commit that did not last.
      committed[k] = 0;
      r.err = Error(fmt::format("resurrection moved to {}; ledger commit needs retry: {}",
                                moved[k].restored, cause.Message()),
                    {cause});
      continue;
    }
    r.settled = true;
    if (committed[k]) {
      events.push_back(ledger::Event{now(s), "resurrected", moved[k].burial.ID, moved[k].restored,
                                     moved[k].detail});
    }
  }
  Error audit;
  if (!events.empty()) audit = s.Store.RecordCommitted(std::move(events));
  // Each grave is checked here, then the checked ones are removed from a few threads: the
  // removals are independent, and the disk serves their waits together.
  std::vector<std::size_t> removing;
  std::vector<checkedGrave> checked;
  for (std::size_t k = 0; k < moved.size(); ++k) {
    CommitResult& r = out[k];
    if (!r.settled) continue;
    // While an audit entry is owed, grave and receipt stay, so that recovery can confirm the
    // resurrection again. The batch's audit error touches only the entries that contributed an
    // event.
    if (Error owed = joinErr(updated, committed[k] ? audit : Error())) {
      r.err = owed;
      continue;
    }
    if (committed[k]) (void)afterStep(s, "restore-committed");
    auto check = checkRestoredGrave(s, moved[k].burial);
    if (!check) {
      // The object is restored and the ledger settled, so trouble from here on is a warning.
      r.warning = check.error();
      continue;
    }
    removing.push_back(k);
    checked.push_back(std::move(*check));
  }
  // Each task writes only its own slot, so the threads need no lock.
  std::vector<Error> removed(removing.size());
  fs::EachBounded(removing.size(), kRemovalThreads,
                  [&](std::size_t i) { removed[i] = removeCheckedGrave(checked[i]); });
  std::vector<const ledger::Burial*> cleaning;
  std::vector<std::size_t> cleaned;
  for (std::size_t i = 0; i < removing.size(); ++i) {
    const std::size_t k = removing[i];
    // The receipt of a grave that could not be removed is left out of the retirement and keeps
    // pointing to the remains.
    if (removed[i]) {
      out[k].warning = removed[i];
      continue;
    }
    cleaning.push_back(&moved[k].burial);
    cleaned.push_back(k);
  }
  // One update retires all the receipts, so its failure applies to each grave cleaned in this
  // batch.
  if (Error err = retireCleanups(s, cleaning)) {
    for (std::size_t k : cleaned) out[k].warning = err;
  }
  return out;
}

// The receipt goes last: if removing the grave fails, it is still there for another attempt.
Error cleanRestoreIntent(const Service& s, const ledger::Burial& burial) {
  if (Error err = removeRestoredGrave(s, burial)) return err;
  return retireCleanup(s, burial);
}

Error removeRestoredGrave(const Service& s, const ledger::Burial& burial) {
  auto checked = checkRestoredGrave(s, burial);
  if (!checked) return checked.error();
  return removeCheckedGrave(*checked);
}

// Decides whether the directory may be removed without removing it. A matching identity gives
// `present`; verified absence gives a grave with `present` false, which still leaves its manifest
// to delete. A different directory at that path, or an unclear failure, is refused.
Result<checkedGrave> checkRestoredGrave(const Service& s, const ledger::Burial& burial) {
  fs::FS& fs = fsOf(s);
  checkedGrave grave{pathutil::Dir(burial.Grave), false};
  auto id = fs.Identify(grave.dir);
  if (id && burial.GraveID && *id == *burial.GraveID) {
    grave.present = true;
  } else if (id || !missingOnOnlineVolume(s, grave.dir, id.error(), volumeIdentity(burial))) {
    Error cause = id ? Error("grave directory identity changed") : id.error();
    return Fail(wrapped("cannot clean restored grave", cause));
  }
  return grave;
}

// The directory goes before the manifest, so an interruption between them leaves the manifest to
// find the grave by. For a burial at /g/7/x these are /g/7 and /g/7.json. A manifest already gone
// counts as removed.
Error removeCheckedGrave(const checkedGrave& grave) {
  if (grave.present) {
    if (Error err = graves::removePath(grave.dir)) return err;
  }
  if (Error err = graves::removePath(grave.dir + ".json"); err && !Is(err, fs::ErrNotFound)) {
    return err;
  }
  return Error();
}

// Acts on the status that inspection set. In the branches that confirm a receipt the order is
// receipt, audit event, clean-up, and a failure stops before the next step, so the evidence lasts
// until the event is recorded.
RestoreRecovery recoverRestoreIntent(const Service& s, const PendingGrave& pending) {
  RestoreRecovery r;
  const std::string& status = pending.Status;
  if (!pending.Burial) {
    r.err = Error(pending.Error.empty() ? "unverifiable grave manifest" : pending.Error);
    return r;
  }
  const ledger::Burial& burial = *pending.Burial;
  // The object did not leave its grave. After a second check only the manifest is removed; burial
  // and grave stay, and `settled` remains false.
  if (status == kPendingRestoreReady) {
    if (Error err = verifyGrave(s, burial).err) {
      r.warning = err;
    } else if (Error removed = graves::removePath(pending.Manifest);
               removed && !Is(removed, fs::ErrNotFound)) {
      r.warning = removed;
    }
    return r;
  }
  if (status == kPendingResurrected && pending.restore) {
    CommitResult c = commitResurrection(s, pending.Path,
                                        "recovered resurrection from " + pending.Manifest,
                                        *pending.restore, burial);
    return RestoreRecovery{c.settled, c.path, c.warning, c.err};
  }
  if (status == kPendingRestoreCommitted) {
    std::string path;
    // Failing to find the object does not undo a commit. The failure becomes a warning, the path
    // stays empty, and the event names the burial's original path instead.
    Error lookup;
    if (pending.restore) {
      auto found = findRestored(s, pending.restore->Parent, burial, pending.restore->Name);
      if (found) {
        path = *found;
      } else {
        lookup = found.error();
      }
    } else {
      path = pending.Path;
      lookup = Error("cleanup receipt lacks destination identity");
    }
    if (lookup) {
      lookup = wrapped("resurrection already committed; actual restored path unavailable", lookup);
    }
    r.path = path;
    if (Error err = retainCleanup(s, "resurrected", path, pending)) {
      r.err = joinErr(lookup, err);
      return r;
    }
    r.settled = true;
    Error audit = s.Store.RecordCommitted({ledger::Event{now(s), "resurrected", burial.ID, path.empty() ? burial.Path : path,
                          "confirmed after an unconfirmed commit"}});
    if (audit) {
      r.warning = lookup;
      r.err = audit;
      return r;
    }
    r.warning = joinErr(lookup, cleanRestoreIntent(s, burial));
    return r;
  }
  // The receipt is confirmed with no restored path, and `settled` stays false because nothing was
  // resurrected.
  if (status == kPendingRestoreAbandoned) {
    if (Error err = retainCleanup(s, "abandoned", "", pending)) {
      r.err = err;
      return r;
    }
    std::string detail(kAbandonedReason);
    if (pending.restore) {
      detail = fmt::format("restore parent={}; planned name={}; {}",
                           identityText(pending.restore->Parent), Quote(pending.restore->Name),
                           kAbandonedReason);
    }
    if (Error audit = s.Store.RecordCommitted({ledger::Event{now(s), "abandoned", burial.ID, burial.Path, detail}})) {
      r.err = audit;
      return r;
    }
    r.warning = cleanRestoreIntent(s, burial);
    return r;
  }
  // Reached by every status not handled above, including a resurrected one without an intent.
  r.err = Error(pending.Error.empty() ? "unverifiable grave manifest" : pending.Error);
  return r;
}

// Conditions for giving up a record: a valid intent for this very burial, and a grave directory
// that is present, has the recorded identity and is empty. A missing directory fails here too.
Error verifyAbandonedGrave(const Service& s, const ledger::Burial& burial,
                           const PendingGrave& pending) {
  if (!pending.restoreValid || !pending.Burial || !sameBurial(*pending.Burial, burial)) {
    return fs::ErrUnsafeToRecycle;
  }
  fs::FS& fs = fsOf(s);
  auto dir = graveDir(s, burial);
  if (!dir) return dir.error();
  auto id = fs.Identify(*dir);
  if (!id) return id.error();
  if (!burial.GraveID || !(*id == *burial.GraveID)) {
    return wrapped("grave directory identity changed", fs::ErrUnsafeToRecycle);
  }
  auto names = graves::listDirectory(fs, *dir, *id);
  if (!names) return names.error();
  if (names->empty()) return Error();
  return wrapped(fmt::format("grave is not empty; yeld reap or yeld resurrect {} retries the "
                             "pending intent",
                             burial.ID),
                 fs::ErrUnsafeToRecycle);
}

// Reports on two channels: a refusal goes into `result` and returns no error, while a ledger or
// audit failure is returned. The action starts as blocked, so an early exit reports that.
Error purgeRestoreIntent(const Service& s, bool dryRun, const ledger::Burial& burial,
                         const PendingGrave& pending, GraveResult& result) {
  result.Ref = fmt::format("#{}", burial.ID);
  result.Action = std::string(kBlocked);
  result.Burial = burial;
  if (Error err = verifyAbandonedGrave(s, burial, pending)) {
    result.Error = err.Message();
    result.Err = err;
    return Error();
  }
  const ledger::RestoreIntent& intent = *pending.restore;
  auto found = findRestored(s, intent.Parent, burial, intent.Name);
  // An object found under the planned parent makes this a completed resurrection, so it is
  // committed as such, not abandoned.
  if (found) {
    result.Action = std::string(kResurrected);
    result.Path = *found;
    if (dryRun) return Error();
    CommitResult c =
        commitResurrection(s, *found, "recovered during explicit purge", intent, burial);
    if (c.warning) result.Warning = c.warning.Message();
    return c.err;
  }
  // Only "not found" shows that the object is absent; with any other failure it may still be
  // there, and the record is kept.
  if (!Is(found.error(), fs::ErrNotFound)) {
    Error err = wrapped(unverifiableHint(burial.ID), found.error());
    result.Error = err.Message();
    result.Err = err;
    return Error();
  }
  result.Action = "abandoned";
  if (dryRun) return Error();
  const Time at = now(s);
  Error updated = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    int index = state.BurialIndex(burial.ID);
    // The burial was compared outside this update and may have changed since, so it is looked up
    // and compared again before it is erased.
    if (index < 0 || !sameBurial(state.Burials[index], burial)) return fs::ErrUnsafeToRecycle;
    state.Burials.erase(state.Burials.begin() + index);
    std::erase_if(state.RestoreCleanups,
                  [&](const ledger::RestoreCleanup& c) { return c.Burial.ID == burial.ID; });
    state.RestoreCleanups.push_back(ledger::RestoreCleanup{"abandoned", burial, "", intent, at});
    return Error();
  });
  if (updated && !onlyAudit(updated)) {
    // The ledger was not changed, so the result must not claim an abandonment.
    result.Action.clear();
    return updated;
  }
  Error audit = s.Store.RecordCommitted({ledger::Event{now(s), "abandoned", burial.ID, burial.Path,
                        fmt::format("restore parent={}; planned name={}; reason={}",
                                    identityText(intent.Parent), Quote(intent.Name),
                                    found.error().Message())}});
  Error owed = joinErr(updated, audit);
  // As in recovery, the grave is cleaned only once both the ledger change and its event are
  // recorded.
  if (!owed) {
    if (Error cleaned = cleanRestoreIntent(s, burial)) result.Warning = cleaned.Message();
  }
  return owed;
}

// Returns the path of the object with the burial's identity inside the planned parent. The name in
// `hint` only speeds up the search; a match is decided by identity.
Result<std::string> findRestored(const Service& s, const fs::Identity& parent,
                                 const ledger::Burial& burial, const std::string& hint) {
  if (!burial.Identity) {
    return Fail(Errorf("#{}: the burial record lacks its object's identity", burial.ID));
  }
  fs::FS& fs = fsOf(s);
  auto found = fs.FindRestored(parent, *burial.Identity);
  // Only a file system without look-up by identity goes on to the search below. Other failures,
  // "not found" among them, are final.
  if (found || !Is(found.error(), fs::ErrUnsupported)) return found;

  // Without a look-up by identity the planned parent is the folder of the burial's path while it
  // still has the recorded identity; a folder moved since is searched for near where it was.
  const std::string folder = pathutil::Dir(burial.Path);
  auto resolved = fs.Resolve(folder);
  Result<fs::Identity> folderID = resolved ? fs.IdentifyFollowing(*resolved)
                                           : Result<fs::Identity>(Fail(resolved.error()));
  if (!folderID || folderID->Serial != parent.Serial || folderID->FileID != parent.FileID) {
    auto moved = fs::LocateNear(fs, parent, fs::LocateHint{burial.Project, folder});
    if (!moved) {
      // Reports the earliest step that failed: resolving the folder, identifying it, or finding it
      // to be a different one.
      if (!resolved) return Fail(joinErr(found.error(), resolved.error()));
      if (!folderID) return Fail(joinErr(found.error(), folderID.error()));
      return Fail(Wrapf(found.error(), "{} is no longer the planned parent", folder));
    }
    resolved = std::move(*moved);
  }
  auto matches = [&](const std::string& path) {
    auto id = fs.Identify(path);
    return id && *id == *burial.Identity;
  };
  // Trying the planned name first usually saves a listing. If the object was renamed since, the
  // walk over all names still finds it.
  if (!hint.empty()) {
    std::string candidate = pathutil::Join({*resolved, hint});
    if (matches(candidate)) return candidate;
  }
  auto names = graves::listDirectory(fs, *resolved);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    std::string candidate = pathutil::Join({*resolved, name});
    if (matches(candidate)) return candidate;
  }
  // This error kind carries meaning: purgeRestoreIntent takes it as leave to abandon the record,
  // so a failed listing above must not be reported as "not found".
  return Fail(Wrapf(fs::ErrNotFound, "the restored object is not in {}", *resolved));
}

}  // namespace yeld::lifecycle::internal
