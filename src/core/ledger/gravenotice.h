// The grave-notice index grave-notice-paths.json: every buried path, read by agent hooks
// without any lock to tell cheaply that a path has no burial.
#pragma once

#include <string_view>

namespace yeld::ledger {

// Whether a path names the buried object itself or, for a buried folder, lies inside it. Both
// are cleaned lexically and then compared exactly (no case folding).
bool BurialPathMatches(std::string_view buried, bool is_dir, std::string_view path);

}  // namespace yeld::ledger
