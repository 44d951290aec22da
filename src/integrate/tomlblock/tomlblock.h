// One block of TOML that the system owns inside a user's file, between the marker lines
// "# yeld:<id>:begin" and "# yeld:<id>:end". It is installed at the end of the file, refreshed
// where it stands and removed, and never touches a byte outside the block; the block must be
// intact, owned and self-contained, and the user's settings must mean after the edit exactly
// what they meant before.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "integrate/engine/engine.h"

namespace yeld::integrate {

struct TOMLBlock {
  std::string ID;    // [a-z][a-z0-9-]*
  std::string Body;  // the block's TOML without its markers
  std::function<bool(const toml::table&)> Owned;
  // Rewrites an existing block's text (markers and its leading line break included) in place.
  std::function<Result<std::string>(std::string_view)> Refresh;
  bool Remove = false;
};

Read PlanTOMLBlock(const Scope& scope, const std::string& path, const TOMLBlock& block);
// Every string value of key directly in the table at tablePath (the key parts as written)
// replaced by value; every other byte stays.
Result<std::string> RefreshTOMLString(std::string_view block, const std::vector<std::string>& tablePath,
                                      std::string_view key, std::string_view value);

}  // namespace yeld::integrate
