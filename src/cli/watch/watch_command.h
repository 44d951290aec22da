// `yeld watch`: folder policies, set, removed, cleared of exclusions and listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command/command.h"
#include "core/ledger/decisions.h"
#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::cli::watch {

std::unique_ptr<Command> NewCmd();

// The filter change the given flags ask for (only the flags given take part).
Result<ledger::WatchFilterPatch> parseFilterPatch(Command& cmd);
// `~`, `~/...` and `~\...` joined onto the home folder; anything else unchanged.
Result<std::string> expandHome(const std::string& path, const procrun::Env& env);
// "1.0 KiB .. 2.0 KiB", ">= 1.0 KiB" or "<= 1.0 KiB"; empty without bounds.
std::string formatSizeFilter(int64_t min, int64_t max);

}  // namespace yeld::cli::watch
