/*
 * Turns an operand into the absolute path to delete and checks the folders that its ".."
 * components climb out of. The check works on the operand as typed.
 */
#include "cli/cmdutil/cmdutil.h"
#include "cli/remove/objects.h"
#include "cli/remove/remove.h"
#include "pathutil/pathutil.h"

namespace yeld::cli::remove {

// The outer failure means that no absolute path could be formed. The inner error is the verdict on
// ".." and is taken from the original text, because an absolute path may no longer show those
// components.
Result<std::pair<std::string, Error>> DeletionPath(const std::string& path) {
  auto abs = pathutil::Abs(path);
  if (!abs) return Fail(abs.error());
  return std::pair<std::string, Error>{*abs, CheckParentTraversal(path)};
}

Error CheckParentTraversal(const std::string& path) {
  const char sep = pathutil::Separator();
  std::string p = path;
  for (char& c : p) {
    if (pathutil::IsSeparator(c)) c = sep;
  }
  const std::string volume(pathutil::VolumeName(p));
  std::string_view rest = std::string_view(p).substr(volume.size());
  std::string prefix = volume;
  if (rest.starts_with(sep)) prefix += sep;

  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t next = rest.find(sep, start);
    parts.push_back(rest.substr(start, next == std::string_view::npos ? next : next - start));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  // Only the components before the last ".." are checked. For "a/b/../c" that is index 2, so "a"
  // and then "a/b" must be directories, while "c" is left to the caller.
  std::size_t last = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") last = i;
  }
  if (last == parts.size() || last == 0) return Error();
  for (std::size_t i = 0; i < last; ++i) {
    // Leading and doubled separators leave empty parts.
    if (parts[i].empty()) continue;
    if (pathutil::IsReservedLeaf(parts[i])) {
      return Error("reserved Windows directory component in parent traversal");
    }
    if (!prefix.empty() && prefix.back() != sep) prefix += sep;
    prefix += parts[i];
    auto object = LookupObject(prefix, false);
    // Links are not followed here, so "link/../x" is refused even if the link leads to a folder.
    if (!object || object->kind != ObjectKind::kDirectory) return Error("No such file or directory");
  }
  return Error();
}

}  // namespace yeld::cli::remove
