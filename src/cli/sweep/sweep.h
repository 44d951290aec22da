// `yeld sweep` (alias `reap`): bury everything that is due now.
#pragma once

#include <memory>
#include <vector>

#include "cli/command/command.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "i18n/localizer.h"

namespace yeld::cli::sweep {

std::unique_ptr<Command> NewCmd();

// The text form of a sweep's outcomes: one line per outcome on out, the size-limit texts on err.
void printOutcomes(const std::vector<lifecycle::Outcome>& outcomes, bool dry_run,
                   const i18n::Localizer& loc, Output& out, Output& err);

}  // namespace yeld::cli::sweep
