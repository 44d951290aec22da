// `yeld add` (alias `mark`): give paths a lifespan.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command/command.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/time.h"

namespace yeld::cli::add {

std::unique_ptr<Command> NewCmd();

struct Parsed {
  std::vector<std::string> paths;
  Time expiry{};
};
// With --at every argument is a path; otherwise the last argument is the lifespan.
Result<Parsed> parseExpiry(const std::vector<std::string>& args, const std::string& at,
                           Time reference, bool json, const procrun::Env& env);

}  // namespace yeld::cli::add
