// `yeld list` (alias `ls`): what is tracked, soonest expiry first. The resident daemon's
// rendering is printed when it answers; otherwise the ledger is read here.
#pragma once

#include <memory>

#include "cli/command/command.h"

namespace yeld::cli::list {

std::unique_ptr<Command> NewCmd();

// Whether the daemon's listing was printed, and the write error.
std::pair<bool, Error> printedByResident(const IO& io, bool json);
Error printLocally(const IO& io, bool json);

}  // namespace yeld::cli::list
