// The Windows path rules as pure functions over UTF-8 strings. The two system calls they need
// (full path, long path) are passed in, so the rules run and are tested on every target; on
// Windows the runtime functions of pathutil.h call them with the real calls.
//
// Separators are `\` and `/`; results use `\`. Prefix tests are byte comparisons.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace yeld::pathutil::win {

// A failed system call, with its Windows error code. These rules run on every host, so the
// record stays apart from the host's own (errors/syserror.h), whose codes are errno on Linux.
struct SystemError {
  std::uint32_t Code = 0;
  std::string Text;
  std::string Message() const { return Text; }
};

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;

struct Ops {
  // GetFullPathNameW: resolves relative and drive-relative forms against the current
  // directories and applies Windows' normalisation (`.` and `..`, doubled separators, `/` to `\`,
  // trailing dots and blanks dropped); `\\?\` paths come back unchanged.
  std::function<Result<std::string>(const std::string&)> FullPath;
  // GetLongPathNameW: the path of an existing object with short (8.3) names expanded. A missing
  // object fails with a SystemError of code 2 (file not found) or 3 (path not found).
  std::function<Result<std::string>(const std::string&)> LongPath;
};

// ---------------------------------------------------------------------------------------------
// Lexical operations.

bool IsSeparator(char c);
// `X:`; for `\\.`, `\\?` and `\??` paths the prefix and the next component (`\\?\C:`,
// `\\?\UNC`, `\\.\PIPE`, but `\\.\UNC\host\share`); `\\host\share`; otherwise empty.
std::string_view VolumeName(std::string_view path);
// Lexical cleaning: `/` to `\`, repeated separators collapsed, `.` removed, `..` applied, no
// trailing separator except after a root; "." for an empty result. A relative result never
// begins with something that would read as a volume or a device path.
std::string Clean(std::string_view path);
// The non-empty elements joined with `\`, then cleaned ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
// The cleaned part before the last separator, with the volume name.
std::string Dir(std::string_view path);
// The last component after trailing separators are removed ("." for "", `\` for a root).
std::string Base(std::string_view path);
// The part up to and including the last separator after the volume name, and the rest.
std::pair<std::string_view, std::string_view> Split(std::string_view path);
// `X:\...`, a share or a device form.
bool IsAbs(std::string_view path);

// ---------------------------------------------------------------------------------------------
// The path rules.

// The one safe absolute form of a path, or a refusal saying what to use instead: device paths,
// streams, reserved device names in folders or outside local drives, extended-length paths that
// Windows would read differently, and NUL characters are refused. A reserved device name as the
// leaf is held literally in extended-length form (`C:\work\con.txt` gives
// `\\?\C:\work\con.txt`). A trailing separator is kept when it marks a directory.
Result<std::string> Abs(std::string_view path, const Ops& ops);
// Whether the path ends in a separator that marks a directory (not a volume root's).
bool RequiresDirectory(std::string_view path);
// Refuses device paths, streams and reserved leaf names not held literally.
Error WholeObject(std::string_view path);
// Succeeds when Windows reads the path as exactly the name it spells.
Error Unchanged(std::string_view path, const Ops& ops);
// Whether a name is a DOS device name (CON, NUL.txt, COM1:x, "lpt1 ", ...).
bool IsReservedLeaf(std::string_view name);
// The form paths are compared in: an extended-length drive path without its `\\?\` prefix,
// unless a component ends in a dot or a blank (which only the prefix keeps).
std::string ComparisonPath(std::string_view path);
// `desktop.ini` and the folder-label writer's temporary files, in any case.
bool IsExplorerMetadata(std::string_view name);
// Abs with the short names of the existing part of the path expanded.
Result<std::string> LongAbs(std::string_view path, const Ops& ops);
// The cleaned path's directory; a volume root is its own parent.
std::string Parent(std::string_view path);
// `C:\`, `\\host\share\`, `\\?\C:\`, `\\?\UNC\host\share\`; `\` for a path without a volume.
std::string VolumeRoot(std::string_view path);

}  // namespace yeld::pathutil::win
