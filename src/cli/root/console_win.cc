#include <windows.h>
#include <shellapi.h>

#include "cli/root/root.h"
#include "errors/utf16.h"

namespace yeld::cli::root {

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void PrepareHeap() {}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(utf16::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace yeld::cli::root
