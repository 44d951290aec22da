#include "hook/paths.h"

#include "pathutil/posix.h"

namespace yeld::hook {

namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool windowsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

namespace win {

std::optional<std::string> NativePath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path[0] != '/') return std::string(path);
  const std::string clean = pathutil::posix::Clean(path);
  if (clean.size() < 6 || !clean.starts_with("/mnt/") || !asciiLetter(clean[5])) return std::nullopt;
  const char drive = clean[5] >= 'a' ? static_cast<char>(clean[5] - 'a' + 'A') : clean[5];
  std::string out{drive, ':', '\\'};
  if (clean.size() == 6) return out;
  if (clean[6] != '/') return std::nullopt;
  for (char c : std::string_view(clean).substr(7)) out += c == '/' ? '\\' : c;
  return out;
}

bool IsAbs(std::string_view path) {
  if (DriveAbs(path)) return true;
  return path.size() >= 2 && windowsSeparator(path[0]) && windowsSeparator(path[1]);
}

bool DriveAbs(std::string_view path) {
  return path.size() >= 3 && asciiLetter(path[0]) && path[1] == ':' && windowsSeparator(path[2]);
}

}  // namespace win


}  // namespace yeld::hook
