// The path operations the guard uses, in the running target's dialect.
#pragma once

#include <string>
#include <string_view>

namespace yeld::guard::pathops {

std::string Clean(std::string_view path);
std::string Join(std::string_view dir, std::string_view name);
// The root of the volume holding the path, with a trailing separator: `C:\`, `\\host\share\`;
// on Linux the mount point of the file system that holds it.
std::string VolumeRoot(std::string_view path);
bool SamePath(std::string_view a, std::string_view b);
// Strictly inside: never the folder itself.
bool IsInside(std::string_view path, std::string_view dir);

}  // namespace yeld::guard::pathops
