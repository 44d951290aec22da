/*
 * Builds text for other command interpreters: quoted strings for PowerShell and POSIX shells, and
 * command lines by the Windows rules. The functions work on bytes and share no state;
 * WSLExecutable finishes with QuotePOSIX, and WindowsCommandLine applies QuoteWindowsArg to each
 * part.
 */
#include "procrun/procrun.h"

#include <fmt/format.h>

namespace yeld::procrun {

std::string ExitError::Message() const { return fmt::format("exit status {}", code); }

std::string QuotePowerShell(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // U+2018 to U+201B are the bytes E2 80 98 to E2 80 9B, so the three bytes are doubled as a
      // unit and the index moves past them.
      const std::string_view quote = text.substr(i, 3);
      out.append(quote);
      out.append(quote);
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string QuotePOSIX(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string WSLExecutable(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return {};
  const char drive = path[0];
  if (!((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z'))) return {};
  std::string unix_path = "/mnt/";
  unix_path.push_back(drive >= 'A' && drive <= 'Z' ? static_cast<char>(drive - 'A' + 'a') : drive);
  for (char c : path.substr(2)) unix_path.push_back(c == '\\' ? '/' : c);
  return QuotePOSIX(unix_path);
}

std::string QuoteWindowsArg(std::string_view arg) {
  // Without the quotes an empty argument would vanish from the line.
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out = enclose ? "\"" : "";
  // Backslashes are held back until the next character is known, as they need doubling only before
  // a quote: a\"b has one pending and becomes a\\\"b.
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
