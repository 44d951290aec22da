// `yeld reject`: declines proposals by number (the decide command of `yeld approve`).
#pragma once

#include <memory>

#include "cli/command/command.h"

namespace yeld::cli::reject {

std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::reject
