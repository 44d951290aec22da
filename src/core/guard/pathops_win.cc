/*
 * Works on Windows paths as text, without asking the file system. A path is split into a volume
 * part, measured by volumeNameLen, and the elements after it, which Clean reduces; .. cannot climb
 * out of the volume. SamePath and IsInside first bring both sides to one form through comparison
 * and then ignore the case of ASCII letters.
 */
#include <vector>

#include "core/guard/pathops.h"

namespace yeld::guard::pathops {
namespace {

bool sep(char c) { return c == '\\' || c == '/'; }

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Folds A to Z only; other letters, such as accented ones, have to match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// End of the component starting at i.
size_t componentEnd(std::string_view p, size_t i) {
  while (i < p.size() && !sep(p[i])) ++i;
  return i;
}

// True when p begins with prefix (separators matching either kind, letters in any case) and
// the prefix is followed by a separator or the end.
bool hasPrefixFold(std::string_view p, std::string_view prefix) {
  if (p.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (sep(prefix[i]) ? !sep(p[i]) : lower(p[i]) != lower(prefix[i])) return false;
  }
  return p.size() == prefix.size() || sep(p[prefix.size()]);
}

// Index of the second separator at or after `from`, so that host and share both belong to the
// volume: \\host\share\x counted from 2 gives 12. Without a second separator the whole path is the
// volume.
size_t uncLen(std::string_view p, size_t from) {
  int count = 0;
  for (size_t i = from; i < p.size(); ++i) {
    if (sep(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t volumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && letter(p[0])) return 2;
  if (p.empty() || !sep(p[0])) return 0;
  if (hasPrefixFold(p, "\\\\.\\UNC")) return uncLen(p, 8);
  // Device forms take one more element as their volume: \\?\C:\x gives 6, the length of \\?\C:.
  // For \\?\UNC\host\share that is only \\?\UNC, which is why VolumeRoot treats this form by
  // itself.
  if (hasPrefixFold(p, "\\\\.") || hasPrefixFold(p, "\\\\?") || hasPrefixFold(p, "\\??")) {
    if (p.size() == 3) return 3;
    return componentEnd(p, 4);
  }
  if (p.size() >= 2 && sep(p[1])) return uncLen(p, 2);
  return 0;
}

std::string slashes(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

std::string comparison(std::string_view path) {
  std::string c = Clean(path);
  if (c.size() >= 7 && c.starts_with("\\\\?\\") && c[5] == ':' && c[6] == '\\') {
    size_t i = 7;
    while (i < c.size()) {
      size_t end = componentEnd(c, i);
      if (end > i && (c[end - 1] == '.' || c[end - 1] == ' ')) return c;
      i = end + 1;
    }
    return c.substr(4);
  }
  return c;
}

}  // namespace

std::string Clean(std::string_view path) {
  size_t vl = volumeNameLen(path);
  std::string vol = slashes(std::string(path.substr(0, vl)));
  std::string_view rest = path.substr(vl);
  if (rest.empty()) {
    // A bare share is complete as it stands, while a bare drive means its current folder: C:
    // becomes C:. with a dot.
    if (vl > 1 && sep(path[0]) && sep(path[1])) return vol;
    return vol + ".";
  }
  bool rooted = sep(rest.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = componentEnd(rest, i);
    std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  // Nothing is left after the volume, as with C:a\.., which becomes C:. with a dot.
  if (out == vol && !rooted) out += '.';
  return out;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return Clean(name);
  if (name.empty()) return Clean(dir);
  return Clean(std::string(dir) + "\\" + std::string(name));
}

std::string VolumeRoot(std::string_view path) {
  // The share is measured in its plain form and put back behind the prefix: \\?\UNC\host\share\x
  // gives \\?\UNC\host\share\.
  if (path.size() >= 8 && path.starts_with("\\\\?\\") && equalFold(path.substr(4, 4), "UNC\\")) {
    std::string share = "\\\\" + std::string(path.substr(8));
    return std::string(path.substr(0, 8)) + std::string(share.substr(2, volumeNameLen(share) - 2)) +
           "\\";
  }
  return std::string(path.substr(0, volumeNameLen(path))) + "\\";
}

bool SamePath(std::string_view a, std::string_view b) {
  return equalFold(comparison(a), comparison(b));
}

bool IsInside(std::string_view path, std::string_view dir) {
  std::string d = comparison(dir);
  while (!d.empty() && sep(d.back())) d.pop_back();
  std::string c = comparison(path);
  return c.size() >= d.size() + 2 && equalFold(std::string_view(c).substr(0, d.size()), d) &&
         sep(c[d.size()]);
}

}  // namespace yeld::guard::pathops
