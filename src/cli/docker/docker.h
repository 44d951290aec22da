// `yeld docker`: give Docker containers a lifespan and list those registered.
#pragma once

#include <memory>

#include "cli/command/command.h"

namespace yeld::cli::docker {

std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::docker
