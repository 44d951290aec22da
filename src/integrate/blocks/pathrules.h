// Which program paths the system writes into hosts' files and recognises there as its own: on
// Windows an absolute `yeld.exe` (a drive or share path, or a WSL `/mnt/<drive>/` path), on Linux
// the absolute path of `yeld`. Both rule sets are pure functions, so each is tested everywhere.
#pragma once

#include <string_view>

namespace yeld::integrate::blocks {

enum class PathRules { kWindows, kPOSIX };

// The rules of the system this program runs on.
PathRules HostPathRules();

// The last path element, `/` and `\` both separating.
std::string_view LastElement(std::string_view path);
// Whether the name is "yeld" or "yeld.exe" in any letter case.
bool YeldName(std::string_view name);
// An absolute path under the rules: a drive or share path on Windows, a path from "/" on POSIX.
bool AbsoluteProgram(std::string_view path, PathRules rules);

}  // namespace yeld::integrate::blocks
