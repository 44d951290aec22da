#include "procrun/procrun.h"

#include <fmt/format.h>

namespace yeld::procrun {

std::string ExitError::Message() const { return fmt::format("exit status {}", code); }

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out = enclose ? "\"" : "";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  if (enclose) {
    out.append(slashes * 2, '\\');
    out.push_back('"');
  } else {
    out.append(slashes, '\\');
  }
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(program);
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace yeld::procrun
