// `yeld bury`: move paths into the graveyard now (or, in recycle mode, files to the system
// Recycle Bin), recording the agent session and Git project of the call.
#pragma once

#include <memory>
#include <string>

#include "cli/command/command.h"
#include "core/lifecycle/model/service.h"
#include "i18n/localizer.h"

namespace yeld::cli::bury {

std::unique_ptr<Command> NewCmd();

// The line printed for one successful result.
std::string SuccessLine(const lifecycle::GraveResult& result, const i18n::Localizer& loc);

}  // namespace yeld::cli::bury
