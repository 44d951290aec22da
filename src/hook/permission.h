// The description of who a hook ran as and which file operation it was refused, appended to a
// hook.log line when an event fails for lack of access, so that `yeld doctor`, run by the owner,
// can explain it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace yeld::hook {

// The diagnostic as compact JSON: user, sid, pid, the process token's facts, the parent process
// and the refused operation with its path (made absolute).
std::string permissionDetails(const Error& err, std::string_view user, std::string_view sid);

// The summary of a hook.log line for the diagnostics, and whether the line concerns access.
std::pair<std::string, bool> PermissionSummary(std::string_view line);

inline constexpr std::string_view kPermissionMarker = "; permission_diagnostic=";
inline constexpr std::string_view kPermissionAdvice =
    "The hook continues without blocking the agent; affected work is skipped or deferred. yeld "
    "doctor under the same account diagnoses access. A writable YELD_HOME must be explicitly "
    "configured and uses a separate ledger; no automatic fallback is created.";

namespace platform {

// The current user's name and identifier (the SID on Windows, the uid on Linux); "unknown" for
// each that cannot be read.
std::pair<std::string, std::string> CurrentUser();

// What the process token and the parent process tell; each query that fails leaves its field
// empty and adds "<name>: <error>" to errors.
struct ProcessFacts {
  std::uint32_t pid = 0;
  std::string integrity_sid;
  std::optional<bool> app_container, restricted, elevated;
  std::uint32_t parent_pid = 0;
  std::string parent_image;
  std::vector<std::string> errors;
};
ProcessFacts ReadProcessFacts();

}  // namespace platform

}  // namespace yeld::hook
