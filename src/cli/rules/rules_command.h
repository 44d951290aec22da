// `yeld rules` (with `check` and `apply`), `yeld trust` and `yeld untrust`: the rules in force
// in a project, trying and applying them to paths, and the review that makes a project's
// .yeldrules take effect.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command/command.h"
#include "i18n/localizer.h"
#include "registration/engine.h"

namespace yeld::cli::rules {

std::unique_ptr<Command> NewCmd();
std::unique_ptr<Command> NewTrustCmd();
std::unique_ptr<Command> NewUntrustCmd();

// The lines `rules check` and `rules apply` print for their decisions.
std::string DecisionLines(const std::vector<registration::Decision>& decisions,
                          const i18n::Localizer& loc);

}  // namespace yeld::cli::rules
