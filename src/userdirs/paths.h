// The lexical path operations this subsystem needs, in the running platform's dialect: on
// Windows `\` and `/` separate and drive and share roots exist; on Linux `/` alone separates.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::userdirs {

// The platform's preferred separator.
char Separator();
bool IsSeparator(char c);
bool IsAbsPath(std::string_view path);
// Lexical cleaning: "." and ".." elements and doubled or trailing separators removed.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
template <class... Rest>
std::string JoinPath(std::string_view a, std::string_view b, Rest... rest) {
  return JoinPath(JoinPath(a, b), rest...);
}
// The parent of the cleaned path; a root is its own parent.
std::string ParentPath(std::string_view path);
// The last element of the cleaned path.
std::string BaseName(std::string_view path);
// The root of an absolute path ("/" or "C:\", "\\host\share\").
std::string VolumeRootOf(std::string_view path);
// The absolute form against the working directory, cleaned; device paths, streams and
// reserved names refused on Windows.
Result<std::string> AbsPath(std::string_view path);
// An error when the platform's own normalisation would spell the absolute path differently
// (trailing dots or blanks of an element on Windows); never on Linux.
Error CheckUnchanged(std::string_view path);
// The path relative to base when it lies at or below it (leading elements compared as the
// platform compares names); nullopt-like error otherwise.
Result<std::string> RelPath(std::string_view base, std::string_view path);
// Whether names compare ignoring case on this platform.
bool NamesIgnoreCase();

}  // namespace yeld::userdirs
