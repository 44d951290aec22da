// Inspecting a path before it is buried: the guard's check of its spelling, long form, identity
// and type, the guard, and the identity once more, so that an object swapped during the guard's
// walk is never taken.
#include <fmt/format.h>

#include "core/lifecycle/engine.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

Error ValidateMetadata(std::string_view name, std::string_view value) {
  constexpr std::size_t kLimit = 4096;
  if (value.size() > kLimit) return Errorf("{} exceeds {} bytes", name, kLimit);
  return Error();
}

std::pair<std::optional<candidate>, Error> inspect(const Service& s, const std::string& path,
                                                   bool force) {
  if (Error err = guard::CheckGiven(path)) return {std::nullopt, err};
  auto long_path = s.FS->LongPath(path);
  if (!long_path) return {std::nullopt, Wrapf(long_path.error(), "refusing {}", path)};
  std::string p = pathutil::Clean(long_path->Path);
  auto first = s.FS->Inspect(p);
  if (!first) {
    if (Is(first.error(), fs::ErrNotFound)) {
      return {std::nullopt, Wrapf(first.error(), "{} does not exist", p)};
    }
    return {std::nullopt, Wrapf(first.error(), "refusing {}", p)};
  }
  if (Error err = s.Guard.CheckContext(storeContext(s), p, force)) return {std::nullopt, err};
  auto second = s.FS->Identify(p);
  if (!second) return {std::nullopt, Wrapf(second.error(), "refusing {}", p)};
  candidate c;
  c.path = p;
  c.isDir = (first->Mode & fs::ModeDir) != 0;
  c.searched = c.isDir && !force;
  c.identity = *second;
  if (!(first->Identity == *second)) return {c, errRegistrationTargetChanged()};
  return {c, Error()};
}

}  // namespace yeld::lifecycle
