// `yeld extend`: push the expiries of tracked items back.
#pragma once

#include <memory>

#include "cli/command/command.h"

namespace yeld::cli::extend {

std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::extend
