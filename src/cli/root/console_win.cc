/*
 * Switches the console to UTF-8 and reads the arguments from the wide command line, as argv can
 * lose characters outside the ANSI code page.
 */
#include <windows.h>

#include "cli/root/root.h"
#include "procrun/arguments_win.h"

namespace yeld::cli::root {

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void PrepareHeap() {}

Result<std::vector<std::string>> ProcessArguments(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return procrun::CommandLineArguments(GetCommandLineW());
}

}  // namespace yeld::cli::root
