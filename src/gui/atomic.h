// The window's own small files (monthly-review.json, onboarding.json) are replaced whole: a new
// file beside the target, owner-only, renamed over it.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::gui {

// Creates the folder (owner-only) when missing, writes a temporary file named after the target
// with ".tmp-" and a random number, restricts it to the owner and renames it over the target.
// On failure the temporary file is removed and the target is as it was.
Error writeFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace yeld::gui
