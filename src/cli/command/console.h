// Text for a console window: Windows consoles take UTF-16, whatever their code page; elsewhere
// the bytes go to the stream as they are.
#pragma once

#include <cstdio>
#include <string_view>

#include "errors/error.h"

namespace yeld::cli::detail {

// Writes UTF-8 text to file when file is a console that needs it in another form, setting err on
// failure, and returns true; false when file is no such console and the caller writes the bytes.
bool WriteToConsole(std::FILE* file, std::string_view text, Error& err);

}  // namespace yeld::cli::detail
