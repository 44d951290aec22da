// `yeld update`: the state of the release check and of this installation, a forced check, and
// the installation of the cached newer release through the hand-off to a temporary copy.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/command/command.h"
#include "update/release.h"

namespace yeld::cli::update {

// checker replaces the forced check's settings (tests point it at their server).
std::unique_ptr<Command> NewCmd(std::string version, std::optional<yeld::update::Checker> checker = std::nullopt);

}  // namespace yeld::cli::update
