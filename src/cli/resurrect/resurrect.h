// `yeld resurrect` (alias `raise`): bring graves back by reference, or the latest deletion batch
// of the current session or Git project.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command/command.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "i18n/localizer.h"

namespace yeld::cli::resurrect {

// The command without its description and flag texts: they come from the catalogue in the
// user's language when something shows them (Localize), so that running a command pays nothing
// for them.
std::unique_ptr<Command> NewCmd();

// Puts the command's description and flag texts in loc's language. Its help does so by itself;
// the command list and completion call it.
void Localize(const i18n::Localizer& loc, Command& cmd);

// The success line of one resurrection: its burial's ID and the path it came back to.
std::string ResultLine(const lifecycle::GraveResult& r, const i18n::Localizer& loc);

// With --last no reference is accepted; without it at least one is needed.
Error checkArgs(bool last, const std::vector<std::string>& args, const std::string& command_path);

}  // namespace yeld::cli::resurrect
