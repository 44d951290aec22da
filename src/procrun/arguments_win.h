// How a program reads its own command line on Windows. Windows only: included from _win.cc files.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace yeld::procrun {

// The arguments after the program name of a command line, split as CommandLineToArgvW splits it,
// as UTF-8. An argument holding an unpaired surrogate has no UTF-8 form and fails the whole line:
// turned into U+FFFD it would name another file.
Result<std::vector<std::string>> CommandLineArguments(const wchar_t* command_line);

}  // namespace yeld::procrun
