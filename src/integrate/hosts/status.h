// Whether a host's MCP entry or skill is installed and current, derived by planning its removal
// and its installation as read-only previews; a host set up by hand reports its steps.
#pragma once

#include <string>

#include "integrate/hosts/registry.h"

namespace yeld::integrate::hosts {

struct ExtensionStatus {
  bool Installed = false;
  bool Current = false;
  std::string StatusText;
  bool Manual = false;
};

// kind "skill" or "mcp".
Result<ExtensionStatus> InspectExtensionFor(const Scope& scope, const std::string& host,
                                            const std::string& kind, const std::string& executable);

}  // namespace yeld::integrate::hosts
