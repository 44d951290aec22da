// The plugin payloads as installed: a self-contained template with its inline settings filled in.
#pragma once

#include <string>
#include <string_view>

#include "integrate/engine/engine.h"

namespace yeld::integrate::hosts {

// The template with its settings: the executable and the guard, which is the scope's, or on when
// the file installed at path already has it on (an install without the guard never turns off a
// guard an earlier install turned on). The executable must be an absolute yeld.
Result<std::string> PluginPayload(const Scope& scope, const std::string& path, std::string_view tmpl,
                                  const std::string& executable);

}  // namespace yeld::integrate::hosts
