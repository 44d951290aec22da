// TEMPORARY: local Windows path rules until src/pathutil lands; then these forward to it.
#include <windows.h>

#include "winfs/internal.h"

namespace yeld::winfs::detail {

namespace {
bool isSep(char c) { return c == '\\' || c == '/'; }

std::size_t volumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    std::size_t i = 2;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i < p.size()) ++i;
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  }
  return 0;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string VolumeRoot(std::string_view path) {
  std::string lowered;
  for (std::size_t i = 0; i < path.size() && i < 8; ++i) lowered += lower(path[i]);
  if (lowered == R"(\\?\unc\)") {
    std::string rest = R"(\\)" + std::string(path.substr(8));
    return std::string(path.substr(0, 8)) + rest.substr(2, volumeNameLen(rest) - 2) + "\\";
  }
  if (path.starts_with(R"(\\?\)")) {
    std::size_t i = 4;
    while (i < path.size() && !isSep(path[i])) ++i;
    return std::string(path.substr(0, i)) + "\\";
  }
  return std::string(path.substr(0, volumeNameLen(path))) + "\\";
}

std::string Clean(std::string_view path) {
  std::size_t vlen = volumeNameLen(path);
  std::string vol(path.substr(0, vlen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vlen);
  bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string comp(rest.substr(i, j - i));
    i = j;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(comp);
      continue;
    }
    parts.push_back(comp);
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "\\" + std::string(b));
}

std::string Dir(std::string_view path) {
  std::size_t vlen = volumeNameLen(path);
  std::size_t i = path.size();
  while (i > vlen && !isSep(path[i - 1])) --i;
  std::string d = Clean(path.substr(vlen, i - vlen));
  if (d == "." && vlen > 0) d.clear();
  return std::string(path.substr(0, vlen)) + d;
}

std::string Base(std::string_view path) {
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  path = path.substr(volumeNameLen(path));
  std::size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  std::string_view b = path.substr(i);
  if (b.empty()) return "\\";
  return std::string(b);
}

std::string Parent(std::string_view path) {
  std::string c = Clean(path);
  std::string root = VolumeRoot(c);
  auto trim = [](std::string s) {
    while (!s.empty() && isSep(s.back())) s.pop_back();
    return s;
  };
  if (trim(c) == trim(root)) return c;
  return Dir(c);
}

bool IsReservedLeaf(std::string_view name) {
  std::string_view n = name.substr(0, name.find('.'));
  n = n.substr(0, n.find(':'));
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  if (n.empty()) return false;
  std::string u;
  for (char c : n) u += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  static const char* kNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",
                                 "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1",
                                 "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",
                                 "LPT9", "CONIN$", "CONOUT$"};
  for (const char* k : kNames) {
    if (u == k) return true;
  }
  return false;
}

bool RequiresDirectory(std::string_view path) {
  if (path.empty() || !isSep(path.back())) return false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && isSep(s.back())) s.remove_suffix(1);
    return s;
  };
  return trim(path) != trim(VolumeRoot(path));
}

Result<std::string> AbsPath(std::string_view path) {
  if (path.starts_with(R"(\\?\)")) {
    std::string c = TrimLongPrefix(path);
    if (IsReservedLeaf(Base(c))) return std::string(path);
    return c;
  }
  auto wide = Wide(path);
  if (!wide) return Fail(wide.error());
  wchar_t buf[32768];
  DWORD n = GetFullPathNameW(wide->empty() ? L"." : wide->c_str(), 32768, buf, nullptr);
  if (n == 0) return Fail(LastError());
  std::string out = Clean(Narrow(std::wstring_view(buf, n)));
  if (IsReservedLeaf(Base(out))) return R"(\\?\)" + out;
  if (RequiresDirectory(path) && !out.ends_with('\\')) out += '\\';
  return out;
}

Error Unchanged(std::string_view) { return Error(); }

}  // namespace yeld::winfs::detail
