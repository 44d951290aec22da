#include "hook/paths.h"

#include "pathutil/posix.h"

namespace yeld::hook {

namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool windowsSeparator(char c) { return c == '\\' || c == '/'; }

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::size_t kMaxPatchLine = 4u << 20;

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

yeld::Result<std::vector<std::string>> localPatchPaths(std::string_view text) {
  constexpr std::string_view kEnvironment = "*** Environment ID:";
  constexpr std::string_view kNamed[] = {"*** Add File:", "*** Update File:", "*** Move to:"};
  constexpr std::string_view kSections[] = {"*** Add File:", "*** Update File:", "*** Delete File:"};
  std::vector<std::string> paths;
  bool before_first_file = true;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (raw.size() > kMaxPatchLine) {
      return Fail(Wrap(Errorf("line exceeds {} bytes", kMaxPatchLine),
                       "apply_patch skipped: execution environment could not be verified"));
    }
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view trimmed = trimSpace(raw);
    if (raw.starts_with(kEnvironment) || (before_first_file && trimmed.starts_with(kEnvironment))) {
      return Fail(Error("apply_patch skipped: Environment ID cannot be verified as local"));
    }
    if (raw == "*** Begin Patch") {
      before_first_file = true;
    } else {
      for (std::string_view header : kSections) {
        if (trimmed.starts_with(header)) before_first_file = false;
      }
    }
    for (std::string_view header : kNamed) {
      if (!raw.starts_with(header)) continue;
      const std::string_view path = trimSpace(raw.substr(header.size()));
      if (!path.empty()) paths.emplace_back(path);
    }
  }
  return paths;
}

}  // namespace yeld::hook
