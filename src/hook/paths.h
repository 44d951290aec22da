// The forms in which agents' paths are trusted. A host on Windows may run inside WSL and send
// /mnt/<drive>/... paths; NativePath gives a path's form on this machine, or refuses it. On Windows
// the rules of namespace win apply; on Linux a host's paths are already this machine's, so a
// path is refused only when empty and "absolute" means a leading "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
// NativePath and localPatchPaths, which the Codex dialect defines for every host.
#include "hook/codex.h"

namespace yeld::hook {

// Absolute on this machine: on Windows a drive or share followed by a separator, or a path that
// begins with two separators.
bool LocalAbs(std::string_view path);
// A plain local path from the root of a drive: on Windows a letter, ":" and a separator.
bool DriveAbs(std::string_view path);


// The Windows rules, callable on every target.
namespace win {
// A path not beginning with "/" unchanged; /mnt/<letter>[/...] as that drive's path; every other
// POSIX path and the empty path refused.
std::optional<std::string> NativePath(std::string_view path);
bool IsAbs(std::string_view path);
bool DriveAbs(std::string_view path);
}  // namespace win

}  // namespace yeld::hook
