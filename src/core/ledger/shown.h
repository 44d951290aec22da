// The ledger read to show the graveyard, with the locks held only while files are read.
//
// store.json and the snapshot it names are read under graveyard.lock and store.lock (shared). The
// snapshot is then decoded without them: its text is held unchanged while it is mapped, and the
// hash that store.json gives for it is checked against what is decoded. A published snapshot
// stays in its place until a commit leaves it neither current nor previous; that commit may write
// over it in place, but only where no one has it open or mapped (a write lease shows it), so the
// decoding gives what it would have given under the locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/ledger/mapped.h"
#include "core/ledger/records.h"
#include "core/ledger/store.h"
#include "errors/error.h"

namespace yeld::ledger {

// The whole ledger, normalised, as ReadGraveyardView reads it, with the same verdicts. The locks
// are held while store.json is read and decoded and the snapshot is mapped. They are let go before
// the snapshot is decoded. `unlocked`, when given, then runs on another thread beside the decoding,
// and before this returns. It runs only when the locks were taken and the hot part was read.
// `taken`, when given, starts on another thread once the locks are taken, beside the whole reading
// (the locks may still be held while it runs, or not), and has ended when this returns.
Result<State> ReadGraveyardViewUnlocking(const Store& s, const std::function<void()>& unlocked,
                                         const std::function<void()>& taken = {});

// The two halves of loadGraveyard for a reading to show (coldUse::kShow, the text not kept).
// openShownGraveyard does what needs the locks: it settles a state that needs no snapshot, or
// whose snapshot the process remembers (nullopt), or else maps the snapshot the state names.
// decodeShownGraveyard decodes the mapped text, checks it and takes it into the state.
Result<std::optional<mappedText>> openShownGraveyard(const Store& s, State& state);
struct earlyShown;
Error decodeShownGraveyard(State& state, mappedText text, earlyShown* ahead = nullptr);

// The snapshot that a store.json text names first, mapped here (under the caller's locks) and
// decoded and hashed on a helper while the caller decodes store.json; none where the text names
// none as this program writes it, or the snapshot is short or cannot be held. Given to
// decodeShownGraveyard, it stands for the reading of the snapshot only where it is the one the
// decoded store.json names, read whole, with its hash and owner; else that reading is made.
std::shared_ptr<earlyShown> startEarlyShown(const Store& s, std::string_view store_text);

// shownIndexMatches and normalizeSnapshotIdentities in one walk of the burials: whether the
// index is the one of the cold lists as far as a reading to show compares it, with the burials'
// identities then normalised whatever the answer, and *normalized telling whether any was
// changed.
bool shownIndexMatchesNormalizing(std::vector<Burial>& burials,
                                  const std::vector<RestoreCleanup>& cleanups,
                                  const graveyardIndex& index, bool* normalized);

}  // namespace yeld::ledger
