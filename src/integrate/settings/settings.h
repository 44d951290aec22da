// Changes of the system's own config.toml, one key at a time, planned as changes of the engine
// so that they are applied with its re-check and backup. The value's text is replaced where it
// stands, or one line is inserted, so the user's comments and layout stay; the configuration is
// checked before and after. A missing file is planned as the full commented default file with
// the one value set.
#pragma once

#include <string>
#include <string_view>

#include "integrate/engine/engine.h"

namespace yeld::integrate {

Read PlanGraveyardMaxSizeConfig(const std::string& path, std::string_view size);
Read PlanLanguageConfig(const std::string& path, std::string_view language);
Read PlanTelemetryConfig(const std::string& path, bool enabled);
Read PlanProposalsModeConfig(const std::string& path, std::string_view mode);
// table.key = literal (a TOML value's text).
Read PlanConfigValue(const std::string& path, std::string_view table, std::string_view key,
                     std::string_view literal);

}  // namespace yeld::integrate
