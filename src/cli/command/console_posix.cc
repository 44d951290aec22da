/*
 * Claims no stream as a console, so the caller writes the bytes itself.
 */
#include "cli/command/console.h"

namespace yeld::cli::detail {

bool WriteToConsole(std::FILE*, std::string_view, Error&) { return false; }

}  // namespace yeld::cli::detail
