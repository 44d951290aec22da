/*
 * Works on paths as text, with / as the only separator and case significant. Clean is the base:
 * the comparisons reduce both sides with it first, so a//b and a/./b count as the same path. It
 * removes .. without looking at the disk, so links are not taken into account. VolumeRoot alone
 * reads the system, going through the mount table on each call.
 */
#include <fstream>
#include <sstream>
#include <vector>

#include "core/guard/pathops.h"

namespace yeld::guard::pathops {
namespace {

// Mount points in /proc/self/mountinfo escape blanks, tabs, newlines and backslashes in octal.
std::string unescapeMount(std::string_view s) {
  std::string out;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // A blank is written \040, which gives 0 * 64 + 4 * 8 + 0 = 32. A backslash without three
    // octal digits after it is kept as it is.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
        octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // The mount point is the fifth field; a line with fewer fields is passed over.
    if (fields >> id >> parent >> dev >> root >> point) points.push_back(unescapeMount(point));
  }
  return points;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A .. removes the element before it. With none left it is dropped at the root but kept in a
      // relative path: /a/../../b gives /b, a/../../b gives ../b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return Clean(name);
  if (name.empty()) return Clean(dir);
  return Clean(std::string(dir) + "/" + std::string(name));
}

std::string VolumeRoot(std::string_view path) {
  std::string p = Clean(path);
  std::string best = "/";
  for (const auto& point : mountPoints()) {
    // The longest match wins, so a nested mount beats the one around it. The added slash keeps
    // /mnt from matching /mnt2.
    if (point.size() > best.size() && (p == point || p.starts_with(point + "/"))) best = point;
  }
  return best == "/" ? best : best + "/";
}

bool SamePath(std::string_view a, std::string_view b) { return Clean(a) == Clean(b); }

// The size test asks for a separator and at least one more character, which rules out the folder
// itself. The root becomes an empty string, so /x still passes with 2 >= 0 + 2.
bool IsInside(std::string_view path, std::string_view dir) {
  std::string d = Clean(dir);
  while (!d.empty() && d.back() == '/') d.pop_back();
  std::string c = Clean(path);
  return c.size() >= d.size() + 2 && c.compare(0, d.size(), d) == 0 && c[d.size()] == '/';
}

}  // namespace yeld::guard::pathops
