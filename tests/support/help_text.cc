/*
 * Collects command names from help text: after the heading, each line indented by two spaces gives
 * its first word, so "  login  Sign in" gives "login".
 */
#include "support/help_text.h"

namespace yeld::testing {

std::vector<std::string> ListedCommands(const std::string& help) {
  std::vector<std::string> names;
  size_t at = help.find("Available Commands:\n");
  if (at == std::string::npos) return names;
  at = help.find('\n', at) + 1;
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    const size_t start = at + 2;
    names.push_back(help.substr(start, help.find(' ', start) - start));
    at = help.find('\n', at) + 1;
  }
  return names;
}

}  // namespace yeld::testing
