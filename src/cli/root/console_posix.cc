#include "cli/root/root.h"

namespace yeld::cli::root {

void PrepareConsole() {}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace yeld::cli::root
