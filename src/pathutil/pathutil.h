// Paths as this system handles them on the platform it runs on. Every path that enters the
// system is made absolute in one safe form with Abs before it is registered, buried or compared.
//
// On Windows these are the rules of pathutil/win.h with the real system calls; on Linux those of
// pathutil/posix.h (absolute means a leading `/`, names are case-sensitive, the volume root is
// the mount point). Refusals are error values whose texts say what to use instead. No function
// keeps state; all are safe to call from any thread (Abs and LongAbs read the process's current
// directory).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace yeld::pathutil {

// The preferred separator: `\` on Windows, `/` on Linux.
char Separator();
bool IsSeparator(char c);

// Lexical operations; see the dialects' headers.
std::string_view VolumeName(std::string_view path);
std::string Clean(std::string_view path);
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::pair<std::string_view, std::string_view> Split(std::string_view path);
bool IsAbs(std::string_view path);

// The one safe absolute form of a path, or a refusal. An empty path is the working directory; a
// trailing separator that marks a directory is kept.
Result<std::string> Abs(std::string_view path);
// For a command that makes many relative paths absolute: the working directory, read once, that
// UnderWorkingDir takes. None where Abs does not resolve every relative path against one folder
// (Windows, where `C:name` names another drive's working directory) or where it cannot be read.
std::optional<std::string> SharedWorkingDir();
// The absolute spelling under a folder SharedWorkingDir gave of a plain relative path (not
// empty, without `..` or a trailing separator), which Abs and the file system's look-ups take as
// they take the path itself while that is the working directory; none for any other path.
std::optional<std::string> UnderWorkingDir(std::string_view dir, std::string_view path);
// Whether a trailing separator marks the path as a directory (a volume root's does not).
bool RequiresDirectory(std::string_view path);
// Refuses paths that name less than a whole file or directory (streams, devices).
Error WholeObject(std::string_view path);
// Succeeds when the system reads the path as exactly the name it spells.
Error Unchanged(std::string_view path);
// Refuses a path the system resolves to another place than its cleaned text: on Linux one in
// which `..` follows a symbolic link (Abs refuses it too). Windows cleans `..` lexically itself
// and accepts every path here.
Error KernelAgrees(std::string_view path);
// Whether a name is a reserved device name (always false on Linux).
bool IsReservedLeaf(std::string_view name);
// The form in which paths are compared.
std::string ComparisonPath(std::string_view path);
// Files of Explorer's own that the system leaves alone (`desktop.ini` and label temporaries).
bool IsExplorerMetadata(std::string_view name);
// Abs with short names of the existing part of the path expanded.
Result<std::string> LongAbs(std::string_view path);
// The cleaned path's directory; a volume root is its own parent.
std::string Parent(std::string_view path);
// The root of the volume that holds the path, with a trailing separator.
std::string VolumeRoot(std::string_view path);

}  // namespace yeld::pathutil
