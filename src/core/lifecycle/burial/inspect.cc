// Inspecting a path before it is buried: the guard's check of its spelling, long form, identity
// and type, the guard, and the identity once more, so that an object swapped during the guard's
// walk is never taken.
#include <fmt/format.h>

#include "core/lifecycle/burial/internal.h"
#include "errors/quote.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

// The ledger's JSON holds text, and a name that is not UTF-8 would come back as other bytes: a
// record of a path that is not the object's own.
Error recordablePath(std::string_view path) {
  if (jsonio::ValidUTF8(path)) return Error();
  return Errorf("refusing {}: the path is not valid UTF-8, so the ledger cannot record it exactly",
                Quote(path));
}

Error ValidateMetadata(std::string_view name, std::string_view value) {
  constexpr std::size_t kLimit = 4096;
  if (value.size() > kLimit) return Errorf("{} exceeds {} bytes", name, kLimit);
  if (!jsonio::ValidUTF8(value)) {
    return Errorf("{} {} is not valid UTF-8, so the ledger cannot record it exactly", name,
                  Quote(value));
  }
  return Error();
}

Result<firstLook> lookFirst(const Service& s, const std::string& path) {
  return lookFirst(s, path, path);
}

Result<firstLook> lookFirst(const Service& s, const std::string& path, const std::string& spelt) {
  if (Error err = recordablePath(path)) return Fail(err);
  if (Error err = guard::CheckGiven(path)) return Fail(err);
  auto long_path = s.FS->LongPath(spelt);
  if (!long_path) return Fail(Wrapf(long_path.error(), "refusing {}", path));
  firstLook look;
  look.path = pathutil::Clean(long_path->Path);
  if (Error err = recordablePath(look.path)) return Fail(err);
  Result<fs::Inspection> first = long_path->Object ? Result<fs::Inspection>(*long_path->Object)
                                                   : s.FS->Inspect(look.path);
  if (!first) {
    if (Is(first.error(), fs::ErrNotFound)) {
      // The system's own wording ("lstat ...: No such file or directory") says no more than this.
      return Fail(Wrapf(fs::ErrNotFound, "{} does not exist", look.path));
    }
    return Fail(Wrapf(first.error(), "refusing {}", look.path));
  }
  look.object = std::move(*first);
  return look;
}

namespace {

// `forBurial`: the folder is about to be buried, so its inventory may stand for the guard's
// repository search.
std::pair<std::optional<candidate>, Error> inspectFirstLook(const Service& s,
                                                            const firstLook& look, bool force,
                                                            const Result<std::string>* real,
                                                            bool forBurial) {
  const std::string& p = look.path;
  const bool isDir = (look.object.Mode & fs::ModeDir) != 0;
  int64_t entries = 0;
  std::shared_ptr<lifespanSnapshot> inventoried;
  Error guarded = forBurial && isDir && !force
                      ? guardFolder(s, look, real, &entries, &inventoried)
                      : s.Guard.CheckInspected(storeContext(s), p, look.object.Mode, force,
                                               &entries, real);
  if (guarded) return {std::nullopt, guarded};
  auto second = s.FS->Identify(p);
  if (!second) return {std::nullopt, Wrapf(second.error(), "refusing {}", p)};
  candidate c;
  c.path = p;
  c.isDir = isDir;
  c.searched = c.isDir && !force;
  c.entries = entries;
  c.identity = *second;
  if (!(look.object.Identity == *second)) return {c, errRegistrationTargetChanged()};
  c.inventoried = std::move(inventoried);
  return {c, Error()};
}

}  // namespace

std::pair<std::optional<candidate>, Error> inspectLooked(const Service& s, const firstLook& look,
                                                         bool force,
                                                         const Result<std::string>* real) {
  return inspectFirstLook(s, look, force, real, false);
}

std::pair<std::optional<candidate>, Error> inspect(const Service& s, const std::string& path,
                                                   bool force) {
  auto look = lookFirst(s, path);
  if (!look) return {std::nullopt, look.error()};
  return inspectFirstLook(s, *look, force, nullptr, true);
}

}  // namespace yeld::lifecycle::internal
