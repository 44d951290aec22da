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

namespace yeld::integrate::hosts {

// A bridge-based payload at <root>/<relative> with its runtime settings beside it
// (velmoria/<host>.json; runtime.json for openclaw), both owned assets, the payload written last
// and removed first. The guard stays on once a settings file has it on.
Result<Plan> PlanPlugin(const Scope& scope, const std::string& root, const std::string& host,
                        const std::string& id, std::string_view tmpl, const std::string& relative,
                        const std::string& executable, bool uninstall);

// The host-named marked block (<!-- yeld:<host>:begin --> ... <!-- yeld:<host>:end -->) in a
// Markdown instruction file several hosts may share.
Read PlanPluginRules(const Scope& scope, const std::string& path, const std::string& host, bool uninstall);

}  // namespace yeld::integrate::hosts
