// `yeld mktemp`: a temporary directory that buries itself when its lifespan runs out.
#pragma once

#include <memory>

#include "cli/command/command.h"

namespace yeld::cli::mktemp {

std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::mktemp
