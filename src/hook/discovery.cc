/*
 * Decides whether a failed project lookup may be passed over: there must be a path error, its
 * cause a permission denial, and its path under a system root. Path and roots go through the same
 * comparison form, so the prefix test works on cleaned, case-folded text.
 */
#include "hook/discovery.h"

#include "errors/syserror.h"
#include "pathutil/pathutil.h"

namespace yeld::hook {

namespace {

// Searches the tree of causes depth first. The depth limit ends the recursion even if the causes
// are nested very deeply.
bool anyPermission(const Error& err, int depth) {
  if (!err || depth > 64) return false;
  if (const SystemError* se = err.Get<SystemError>()) {
    if (platform::IsPermissionCode(se->Code)) return true;
  }
  for (const Error& cause : err.Causes()) {
    if (anyPermission(cause, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> systemDiscoveryRoots() { return platform::SystemRoots(); }

std::optional<std::string> discoveryComparisonPath(std::string_view path) {
  if (path.empty() || !pathutil::IsAbs(path)) return std::nullopt;
  auto abs = pathutil::Abs(path);
  if (!abs) return std::nullopt;
  return platform::FoldCase(pathutil::Clean(*abs));
}

bool inProtectedDiscoveryRoot(std::string_view path, const std::vector<std::string>& folders) {
  const auto form = discoveryComparisonPath(path);
  if (!form) return false;
  for (const std::string& folder : folders) {
    const auto root = discoveryComparisonPath(folder);
    if (!root) continue;
    if (*form == *root) return true;
    std::string prefix = *root;
    // The separator keeps siblings out: /usr holds /usr/lib but not /usrlocal. A root already
    // ending in one gets no second.
    if (prefix.empty() || !pathutil::IsSeparator(prefix.back())) prefix += pathutil::Separator();
    if (form->starts_with(prefix)) return true;
  }
  return false;
}

bool IsPermission(const Error& err) { return anyPermission(err, 0); }

bool skipDiscoveryDenied(const Error& err) {
  const PathError* pe = As<PathError>(err);
  // The denial must be the cause of this path's failure; one elsewhere among joined errors does
  // not count.
  if (pe == nullptr || !IsPermission(pe->Err)) return false;
  return inProtectedDiscoveryRoot(pe->Path, systemDiscoveryRoots());
}

}  // namespace yeld::hook
