// `yeld cancel` (alias `spare`): stop tracking objects and leave them where they are.
#pragma once

#include <memory>
#include <string>

#include "cli/command/command.h"
#include "core/lifecycle/model/service.h"
#include "i18n/localizer.h"

namespace yeld::cli::cancel {

std::unique_ptr<Command> NewCmd();

// The line for one item that is no longer tracked: containers are "kept", everything else stays
// on disk.
std::string CanceledLine(const i18n::Localizer& loc, const ledger::Item& item);

}  // namespace yeld::cli::cancel
