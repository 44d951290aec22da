// `yeld log`: the newest events of the audit log, oldest first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command/command.h"
#include "core/ledger/state.h"

namespace yeld::cli::log {

std::unique_ptr<Command> NewCmd();

// One event as a line: local time to the second, the ID, the action in nine columns, the path
// and the detail, control characters escaped.
std::string EventLine(const ledger::Event& e);

}  // namespace yeld::cli::log
