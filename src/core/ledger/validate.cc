/*
 * Checks a ledger held in memory and returns the first broken rule as an Error, where an Error
 * that tests false means success. validateContainerState is the entry for object shapes: it passes
 * items, burials and proposal candidates to validateObjectKind, then runs the two intent journal
 * checks. Items and burials are first scanned on several threads for the first record that is not
 * a plain file, and the serial pass starts there. validateHotLedger is a separate entry for
 * versions and graveyard references and calls none of the shape checks.
 */
#include "core/ledger/validate.h"

#include <algorithm>
#include <vector>

#include "core/fs/parallel.h"
#include "jsonio/value.h"

namespace yeld::ledger {

namespace {

// Gives null for an empty optional, so that items, burials and candidates can share
// validateObjectKind. The pointer refers into the record and must not outlive it.
template <class T>
const T* Ptr(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}

template <class T>
const T* Ptr(const jsonio::Boxed<T>& v) {
  return v ? &*v : nullptr;
}

bool ValidPhase(std::string_view phase) {
  return phase.empty() || phase == "prepared" || phase == "sent" || phase == "confirmed";
}

bool ValidReason(std::string_view reason) {
  return reason.empty() || reason == "bury" || reason == "expired";
}

// A claim that we stopped the object needs a recorded was_running of true: (true, unset) and
// (true, false) fail, (false, unset) passes because nothing is claimed.
bool StopEvidenceFits(bool stopped_by_us, const std::optional<bool>& was_running) {
  return !stopped_by_us || (was_running && *was_running);
}

}  // namespace

bool ValidExternalCredential(std::string_view kind, const extres::Credential& c) {
  // These kinds are refused even if the credential's own Kind agrees, so a credential cannot stand
  // in for a container or a volume.
  if (kind.empty() || kind == "container" || kind == "docker-volume") return false;
  if (c.Kind != kind || c.Key.empty() || c.Display.empty()) return false;
  return !c.Payload.empty() && jsonio::Valid(c.Payload.bytes);
}

Error validateObjectKind(std::string_view kind, const docker::Identity* container,
                         const docker::Volume* volume, const extres::Credential* credential,
                         const fs::Identity* identity) {
  bool ok = false;
  if (kind.empty()) {
    // The identity is not looked at here: a plain file may come with one or without.
    ok = !container && !volume && !credential;
  } else if (kind == "container") {
    ok = container && !volume && !credential && !identity && container->Valid();
  } else if (kind == "docker-volume") {
    // Check returns an Error, so its negation means the volume passed. It comes after the null
    // test because it dereferences the pointer.
    ok = !container && volume && !credential && !identity && !volume->Check();
  } else {
    ok = !container && !volume && credential && !identity &&
         ValidExternalCredential(kind, *credential);
  }
  return ok ? Error() : docker::ErrIdentityChanged;
}

Error validateContainerIntents(const State& state) {
  std::set<int64_t> seen;
  for (const ContainerIntent& intent : state.ContainerIntents) {
    // The item wins if both are set. That is harmless to the result, as each operation below
    // refuses an intent with both. With neither, the ID is 0 and fails the next test.
    const int64_t id = intent.Item ? intent.Item->ID : intent.Burial ? intent.Burial->ID : 0;
    const docker::Identity* container = intent.Item     ? Ptr(intent.Item->Container)
                                        : intent.Burial ? Ptr(intent.Burial->Container)
                                                        : nullptr;
    // IDs must be positive and unique within this journal, so one object has at most one open
    // container intent.
    if (intent.Token.empty() || IsZero(intent.At) || id <= 0 || seen.contains(id) || !container) {
      return docker::ErrIdentityChanged;
    }
    if (!container->Valid()) return docker::ErrIdentityChanged;
    seen.insert(id);
    if (!ValidPhase(intent.Phase) || !ValidReason(intent.Reason) ||
        !StopEvidenceFits(intent.StoppedByUs, intent.WasRunning)) {
      return docker::ErrIdentityChanged;
    }
    // Stop and resume act on a live item, start and rm on a burial. Any other operation, the empty
    // one included, is refused.
    if (intent.Operation == "stop" || intent.Operation == "resume") {
      if (!intent.Item || intent.Burial || intent.Item->Kind != "container" ||
          !intent.Item->Container || !intent.Item->Container->Valid()) {
        return docker::ErrIdentityChanged;
      }
    } else if (intent.Operation == "start" || intent.Operation == "rm") {
      if (!intent.Burial || intent.Item || intent.Burial->Kind != "container" ||
          !intent.Burial->Container || !intent.Burial->Container->Valid()) {
        return docker::ErrIdentityChanged;
      }
    } else {
      return docker::ErrIdentityChanged;
    }
  }
  return Error();
}

// The caller owns the seen set and passes the same one for the whole journal; a fresh set for each
// call would let duplicates through.
Error validateExternalIntent(std::set<int64_t>& seen, const ExternalIntent& intent) {
  const int64_t id = intent.Item ? intent.Item->ID : intent.Burial ? intent.Burial->ID : 0;
  const extres::Credential* credential = intent.Item     ? Ptr(intent.Item->External)
                                         : intent.Burial ? Ptr(intent.Burial->External)
                                                         : nullptr;
  if (intent.Token.empty() || IsZero(intent.At) || id <= 0 || seen.contains(id) || !credential ||
      !ValidExternalCredential(intent.Kind, *credential)) {
    return extres::ErrExternalIdentityChanged;
  }
  // The ID stays in the set even if a later test refuses this intent.
  seen.insert(id);
  if (!ValidPhase(intent.Phase) || !ValidReason(intent.Reason) ||
      !StopEvidenceFits(intent.StoppedByUs, intent.WasRunning)) {
    return extres::ErrExternalIdentityChanged;
  }
  if (intent.Operation == "stop" || intent.Operation == "resume") {
    // The credential's Kind already equals intent.Kind, so this makes item, intent and credential
    // agree on one kind.
    if (!intent.Item || intent.Burial || intent.Item->Kind != intent.Kind) {
      return extres::ErrExternalIdentityChanged;
    }
  } else if (intent.Operation == "start" || intent.Operation == "rm") {
    if (!intent.Burial || intent.Item || intent.Burial->Kind != intent.Kind) {
      return extres::ErrExternalIdentityChanged;
    }
  } else {
    return extres::ErrExternalIdentityChanged;
  }
  return Error();
}

Error validateExternalIntents(const State& state) {
  std::set<int64_t> seen;
  for (const ExternalIntent& intent : state.ExternalIntents) {
    if (Error err = validateExternalIntent(seen, intent)) return err;
  }
  return Error();
}

namespace {

// Whether an item or a burial is of a plain file or folder, as nearly every one is.
template <class Record>
bool plainRecord(const Record& r) {
  return r.Kind.empty() && !r.Container && !r.Volume && !r.External;
}

// The position of the first record that is not plain, or the number of records. A large ledger's
// items or burials are looked at in parts on a few threads: the records are large and read from
// memory, so the more threads wait on it side by side, the sooner the pass is done.
template <class List>
size_t firstObjectRecord(const List& records) {
  constexpr size_t kPart = 8192;
  constexpr size_t kThreads = 8;
  // Each slot starts at records.size(), meaning "none found", and is written only by its own part,
  // so the threads need no lock.
  std::vector<size_t> found(fs::PartsOf(records.size(), kPart), records.size());
  fs::EachPart(records.size(), kPart, kThreads, [&](size_t part, size_t first, size_t last) {
    size_t i = first;
    while (i < last && plainRecord(records[i])) ++i;
    if (i < last) found[part] = i;
  });
  // The minimum gives the lowest position whatever order the parts finish in. An empty vector has
  // no minimum to dereference, hence the test.
  return found.empty() ? records.size() : *std::min_element(found.begin(), found.end());
}

}  // namespace

Error validateContainerState(const State& state) {
  // Skipping plain records changes no result, since validateObjectKind accepts them anyway. If all
  // are plain, the start equals the size and the loop does not run.
  for (size_t i = firstObjectRecord(state.Items); i < state.Items.size(); ++i) {
    const Item& item = state.Items[i];
    if (plainRecord(item)) continue;
    if (Error err = validateObjectKind(item.Kind, Ptr(item.Container), Ptr(item.Volume),
                                       Ptr(item.External), Ptr(item.Identity))) {
      return err;
    }
  }
  // A plain burial is valid: only the others are checked, in their order.
  for (size_t i = firstObjectRecord(state.Burials); i < state.Burials.size(); ++i) {
    const Burial& b = state.Burials[i];
    if (plainRecord(b)) continue;
    if (Error err = validateObjectKind(b.Kind, Ptr(b.Container), Ptr(b.Volume), Ptr(b.External),
                                       Ptr(b.Identity))) {
      return err;
    }
  }
  for (const Proposal& p : state.Proposals) {
    for (const Candidate& c : p.Candidates) {
      // Candidates are checked without a file identity, so that rule cannot fail for them.
      if (Error err = validateObjectKind(c.Kind, Ptr(c.Container), Ptr(c.Volume), Ptr(c.External),
                                         nullptr)) {
        return err;
      }
    }
  }
  if (Error err = validateContainerIntents(state)) return err;
  return validateExternalIntents(state);
}

bool wellFormedGraveyardReference(const GraveyardReference& ref) {
  if (ref.Generation.size() != 26) return false;
  for (char c : ref.Generation) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  // The generation is limited to letters and digits by now, so a matching file name has no
  // directory part. Only the length of the hash is checked, not its characters.
  return ref.File == "graveyard." + ref.Generation + ".json" && ref.Hash.size() == 64;
}

Error validateHotLedger(const State& state) {
  // Returns before the split-layout rules, so inline burials are accepted in these versions.
  if (state.Version <= 16) {
    if (state.Graveyard || state.PreviousGraveyard || state.GraveyardIndex) {
      return Error("legacy store contains a v17 graveyard reference");
    }
    return Error();
  }
  // Both optionals are proved present here, which the dereferences further down rely on.
  if (state.DataID.empty() || !state.Graveyard || !wellFormedGraveyardReference(*state.Graveyard) ||
      !state.GraveyardIndex) {
    return Error("v17 store requires an owned graveyard reference and safety index");
  }
  if (!state.Burials.empty() || !state.RestoreCleanups.empty()) {
    return Error("v17 hot store contains inline graveyard evidence");
  }
  if (state.PreviousGraveyard && !wellFormedGraveyardReference(*state.PreviousGraveyard)) {
    return Error("invalid previous graveyard reference");
  }
  const graveyardIndex& index = *state.GraveyardIndex;
  // Equal neighbours and an empty list count as sorted; {5, 4} does not.
  bool sorted = std::is_sorted(index.Keys.begin(), index.Keys.end());
  if (index.MaxID < 0 || index.ReservedAudit < 0 || !sorted) {
    return Error("invalid graveyard safety index");
  }
  return Error();
}

}  // namespace yeld::ledger
