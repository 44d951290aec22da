// Folder-policy filters (extensions never or alone registered, size bounds) and the consent of
// folder policies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/state.h"

namespace yeld::ledger {

// ".tmp" from "TMP" or " .Tmp ": a leading dot, lower case, 2 to 64 bytes, inner dots allowed
// (".tar.gz") but not leading, trailing or doubled, and no white space, control character or
// any of " ' * , / : ; < > ? [ \ ] |.
Result<std::string> NormalizeWatchExt(std::string_view text);
bool validExtRune(char32_t rune);
// Each normalised, sorted by bytes, duplicates removed; an empty list stays empty.
Result<std::vector<std::string>> NormalizeWatchExts(const std::vector<std::string>& exts);
// Checks the bounds and normalises both lists.
Result<WatchFilters> NormalizeWatchFilters(const WatchFilters& filters);

// Whether `next` registers no more than `current`.
bool WatchFiltersTighterOrEqual(const WatchFilters& current, const WatchFilters& next);

// Why the policy's filters skip a child, or an empty text. A negative size means unknown.
std::string WatchFilterSkipReason(std::string_view path, int64_t size, bool is_dir,
                                  const WatchPolicy& policy);
std::string watchSizeFilterSkipReason(int64_t size, const WatchPolicy& policy);
bool WatchMatchesIgnoreExt(std::string_view path, const std::vector<std::string>& exts);
// The first entry matching the lower-case name; entries are trimmed, lower-cased and dotted.
std::optional<std::string> matchAnyWatchExt(std::string_view name,
                                            const std::vector<std::string>& exts);
// A single extension matches the name's own extension; a multi-part one (".tar.gz") matches
// the end of a longer name.
bool matchWatchExt(std::string_view name, std::string_view ext, std::string_view pattern);

// Returns approved policies whose approval is not tied to their current revision (and every
// approval of a ledger older than version 12) to pending, each with a fresh proposal created at
// now, and gives one audit event per demoted policy.
std::vector<Event> migrateWatchConsent(State& state, Time now);

}  // namespace yeld::ledger
