// `yeld config`: where the configuration file and the data directory are and which settings are
// in effect; `--create` writes the default file; `--language`, `--max-size` and `telemetry on|off`
// change one setting each through the integration engine, so an edit never overwrites a file
// that changed meanwhile and keeps the rest of the file as it was.
#pragma once

#include <memory>

#include "cli/command/command.h"

namespace yeld::cli::configcmd {

std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::configcmd
