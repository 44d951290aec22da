// The forms in which agents' paths are trusted: "absolute" and drive paths on this machine, and
// the Windows rules callable on every target. NativePath and the apply_patch paths come from the
// Codex dialect.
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
bool IsAbs(std::string_view path);
bool DriveAbs(std::string_view path);
}  // namespace win

}  // namespace yeld::hook
