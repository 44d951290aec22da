// The hidden `context-menu` command behind the Explorer menu's policy, spare and resurrect
// entries: the daemon's receiver runs it and shows its combined output in one notification.
#pragma once

#include <memory>

#include "cli/command/command.h"

namespace yeld::cli::contextmenu {

std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::contextmenu
