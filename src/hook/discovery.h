// Project discovery inside the system folders. Agents are sometimes started in a system folder,
// where looking for the enclosing Git project can be denied; such a denial is a skip, not the
// gateway's trouble, and the diagnostics do not count it as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace yeld::hook {

// Program Files, Program Files (x86) and the Windows folder as the known-folder service reports
// them (unverified; a folder it cannot report is left out). On Linux the folders of the system
// itself: /usr, /etc, /bin and the like.
std::vector<std::string> systemDiscoveryRoots();

// The form a path is compared in: absolute, cleaned and, where names ignore case, lower-cased;
// nothing for a relative path or one that cannot be made absolute.
std::optional<std::string> discoveryComparisonPath(std::string_view path);

// Whether the path is one of the folders or lies inside one (the folder followed by a
// separator). Folders and paths without a comparison form never match.
bool inProtectedDiscoveryRoot(std::string_view path, const std::vector<std::string>& folders);

// Whether the error is, or wraps, a failed operation on a path inside a system folder whose
// cause is a permission denial.
bool skipDiscoveryDenied(const Error& err);

// Whether the error is, or wraps, the system's refusal of access.
bool IsPermission(const Error& err);

namespace platform {
std::vector<std::string> SystemRoots();
// The path with letter case folded where the platform's names ignore case.
std::string FoldCase(std::string_view path);
bool IsPermissionCode(std::int64_t code);
}  // namespace platform

}  // namespace yeld::hook
