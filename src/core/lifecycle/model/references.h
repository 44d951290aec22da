// References to tracked items and graves: a number (an ID, `12` or `#12`) or a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/state.h"
#include "errors/error.h"

namespace yeld::lifecycle {

struct Service;

// A reference that failed, with the kind the front end localises ("cli.reference." + Kind).
struct ReferenceError {
  std::string Kind;      // "burial_id", "burial_path", "untracked" or "already_buried"
  std::string Ref;       // the reference as the caller gave it
  std::string BurialID;  // for "already_buried": the grave's ID or a placeholder
  Error cause;

  std::string Message() const { return cause.Message(); }
  std::vector<Error> Causes() const { return {cause}; }
};

inline constexpr std::string_view kRefBurialID = "burial_id";
inline constexpr std::string_view kRefBurialPath = "burial_path";
inline constexpr std::string_view kRefUntracked = "untracked";
inline constexpr std::string_view kRefAlreadyBuried = "already_buried";

// The ID of an ID reference: one optional leading "#", an optional sign and decimal digits
// fitting 64 bits, nothing else. `hash` tells whether the "#" was there.
std::optional<int64_t> idReference(std::string_view reference, bool* hash = nullptr);

struct Found {
  int index = -1;    // into the state's items; -1 when nothing matches
  std::string path;  // the path the item is known by from now on
};
// The tracked item a reference names. A bare number that names no item is tried as a path; one
// written with "#" never is.
Result<Found> find(const Service& s, const ledger::State& state, std::string_view reference);

// The long, verified form of a path reference.
Result<std::string> referencePath(const Service& s, std::string_view reference);

// The burial a reference names (-1 when none), loading the graveyard part of the state when the
// reference may match one.
Result<int> findBurial(const Service& s, ledger::State& state, std::string_view reference);

// The error for a reference that findBurial did not find.
Error missingBurial(std::string_view reference);

}  // namespace yeld::lifecycle
