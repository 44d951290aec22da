/*
 * Gives the host planners their path helpers: a host's user folder, joining, and the check that
 * project files stay inside the project.
 */
#include <fmt/format.h>

#include "integrate/hosts/families.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {

Result<std::string> UserDir(std::string_view host) {
  userdirs::Dir d = userdirs::AgentDir(host, HostEnv());
  if (d.err) return Fail(d.err);
  return d.path;
}

Error InsideProject(const Scope& scope, const std::vector<std::string>& paths) {
  std::vector<std::string> all;
  for (const auto& p : paths) {
    all.push_back(p);
    // The backup path beside each file is held to the same bound.
    all.push_back(p + ".bak");
  }
  return CheckInside(scope, scope.Project, all);
}

std::string Join(std::string_view a, std::string_view b) { return pathutil::Join({a, b}); }

}  // namespace yeld::integrate::hosts
