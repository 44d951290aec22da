// The target's own lists for DefaultGuard, before cleaning.
#pragma once

#include <string>
#include <vector>

#include "core/guard/guard.h"
#include "procrun/env.h"

namespace yeld::guard {

struct DefaultLists {
  std::vector<std::string> Keep;
  std::vector<std::string> System;
  std::vector<std::string> Exempt;
};

DefaultLists PlatformDefaults(const std::string& dataDir, const std::vector<std::string>& extra,
                              const procrun::Env& env, const SystemFacts& facts);

}  // namespace yeld::guard
