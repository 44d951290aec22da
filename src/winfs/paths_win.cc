// The Windows path rules as the rest of winfs uses them, from pathutil's runtime dialect.
#include "pathutil/pathutil.h"
#include "winfs/internal.h"

namespace yeld::winfs::detail {

std::string VolumeRoot(std::string_view path) { return pathutil::VolumeRoot(path); }
std::string Clean(std::string_view path) { return pathutil::Clean(path); }
// pathutil takes its parts as a braced list; winfs needs just this form with two, as when
// MakeGrave appends a folder name to a volume root.
std::string Join(std::string_view a, std::string_view b) { return pathutil::Join({a, b}); }
std::string Dir(std::string_view path) { return pathutil::Dir(path); }
std::string Base(std::string_view path) { return pathutil::Base(path); }
// For a volume root this must return the argument unchanged. PinFoldersAbove and MakeGrave climb
// until Parent(p) == p and would not stop otherwise.
std::string Parent(std::string_view path) { return pathutil::Parent(path); }
bool IsReservedLeaf(std::string_view name) { return pathutil::IsReservedLeaf(name); }
bool RequiresDirectory(std::string_view path) { return pathutil::RequiresDirectory(path); }
Result<std::string> AbsPath(std::string_view path) { return pathutil::Abs(path); }
Error Unchanged(std::string_view path) { return pathutil::Unchanged(path); }

}  // namespace yeld::winfs::detail
