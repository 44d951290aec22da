#pragma once

#include <memory>
#include <string>
#include <utility>

#include "errors/error.h"
#include "gui/api.h"
#include "procrun/env.h"

namespace yeld::gui {

// The paths of yeld and yeldd in the folder.
std::pair<std::string, std::string> companionExecutables(const std::string& folder);

// The back end over the data directory and configuration that env names.
Result<std::unique_ptr<API>> Open(const procrun::Env& env);

}  // namespace yeld::gui
