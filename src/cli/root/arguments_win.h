// How the program reads its own command line on Windows. Windows only: included from _win.cc
// files.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace yeld::cli::root {

// The arguments after the program name of a command line, split as CommandLineToArgvW splits
// it, as UTF-8; an argument holding an unpaired surrogate fails the whole line.
Result<std::vector<std::string>> ArgumentsOf(const wchar_t* command_line);

}  // namespace yeld::cli::root
