// `yeld docker`, `yeld podman` and `yeld nerdctl`: give containers of each engine a lifespan and
// list those registered.
#pragma once

#include <memory>

#include "cli/command/command.h"

namespace yeld::cli::docker {

std::unique_ptr<Command> NewCmd();
std::unique_ptr<Command> NewPodmanCmd();
std::unique_ptr<Command> NewNerdctlCmd();

}  // namespace yeld::cli::docker
