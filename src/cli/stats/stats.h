// `yeld stats` (alias `eulogy`): what the system has done: tracked items, the graveyard and its
// limit, the lifetime counters and the delete guard's counts.
#pragma once

#include <memory>

#include "cli/command/command.h"

namespace yeld::cli::stats {

std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::stats
