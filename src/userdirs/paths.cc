#include "userdirs/paths.h"

#include <filesystem>
#include <vector>

#include "errors/quote.h"

namespace yeld::userdirs {
namespace {

bool Win() { return Separator() == '\\'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Length of the volume part: "C:", "\\host\share", "\\?\C:", or 0.
size_t VolumeLen(std::string_view p) {
  if (!Win()) return 0;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 6 && (p.starts_with("\\\\?\\") || p.starts_with("//?/")) && p[5] == ':') return 6;
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    size_t i = 2;
    if (p.size() > 8 && EqualFold(p.substr(2, 6), "?\\unc\\")) i = 8;
    size_t host_end = i;
    while (host_end < p.size() && !IsSeparator(p[host_end])) ++host_end;
    if (host_end >= p.size()) return p.size();
    size_t share_end = host_end + 1;
    while (share_end < p.size() && !IsSeparator(p[share_end])) ++share_end;
    return share_end;
  }
  return 0;
}

std::vector<std::string_view> Elements(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j;
  }
  return out;
}

bool ReservedName(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  for (auto& c : base) c = Lower(c);
  static const char* kNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* n : kNames) {
    if (base == n) return true;
  }
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
      base[3] <= '9')
    return true;
  return false;
}

}  // namespace

bool IsSeparator(char c) { return c == '/' || (Win() && c == '\\'); }

bool IsAbsPath(std::string_view path) {
  if (!Win()) return !path.empty() && path[0] == '/';
  size_t v = VolumeLen(path);
  if (v == 0) return false;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  return path.size() > v && IsSeparator(path[v]);
}

std::string CleanPath(std::string_view path) {
  size_t v = VolumeLen(path);
  std::string vol(path.substr(0, v));
  if (Win()) {
    for (auto& c : vol) {
      if (c == '/') c = '\\';
    }
  }
  std::string_view rest = path.substr(v);
  bool rooted = !rest.empty() && IsSeparator(rest[0]);
  std::vector<std::string_view> out;
  for (auto e : Elements(rest)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string result = vol;
  if (rooted) result.push_back(Separator());
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result.push_back(Separator());
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + Separator() + std::string(b));
}

std::string VolumeRootOf(std::string_view path) {
  size_t v = VolumeLen(path);
  std::string root = CleanPath(path.substr(0, v));
  if (v == 0) root.clear();
  root.push_back(Separator());
  return root;
}

std::string ParentPath(std::string_view path) {
  std::string clean = CleanPath(path);
  std::string root = VolumeRootOf(clean);
  if (clean.size() <= root.size()) return IsAbsPath(clean) ? root : clean;
  size_t cut = clean.find_last_of(Win() ? "\\" : "/");
  if (cut == std::string::npos) return ".";
  if (cut < root.size()) return root;
  return clean.substr(0, cut);
}

std::string BaseName(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t cut = clean.find_last_of(Win() ? "\\/:" : "/");
  return cut == std::string::npos ? clean : clean.substr(cut + 1);
}

Result<std::string> AbsPath(std::string_view path) {
  if (Win()) {
    if (path.starts_with("\\\\.\\") || path.starts_with("\\??\\") || path.starts_with("//./") ||
        path.starts_with("//?/"))
      return Fail(Errorf("device path {} is not a file; use a drive or share path", Quote(path)));
    size_t v = VolumeLen(path);
    if (path.substr(v).find(':') != std::string_view::npos)
      return Fail(Errorf("{} names a stream; Velmoria only handles whole files or directories",
                         Quote(path)));
    auto elems = Elements(path.substr(v));
    if (!elems.empty() && ReservedName(elems.back()) && !path.starts_with("\\\\?\\"))
      return Fail(Errorf(
          "reserved Windows filename {} needs a literal local drive path; register the file again",
          Quote(path)));
  }
  if (IsAbsPath(path)) return CleanPath(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Errorf("getwd: {}", ec.message()));
  auto u8 = cwd.u8string();
  std::string base(u8.begin(), u8.end());
  if (Win() && !path.empty() && IsSeparator(path[0])) return CleanPath(VolumeRootOf(base) + std::string(path));
  if (Win() && VolumeLen(path) == 2) {
    // "C:x" is relative to the drive's own working folder; take the drive root.
    return JoinPath(std::string(path.substr(0, 2)) + "\\", path.substr(2));
  }
  return JoinPath(base, path);
}

Error CheckUnchanged(std::string_view path) {
  if (!Win()) return {};
  size_t v = VolumeLen(path);
  auto elems = Elements(path.substr(v));
  for (size_t i = 0; i < elems.size(); ++i) {
    auto e = elems[i];
    if (e == "." || e == "..") continue;
    bool bad = e.back() == '.' || e.back() == ' ';
    if (!bad && i + 1 == elems.size() && ReservedName(e) && !path.starts_with("\\\\?\\")) bad = true;
    if (bad)
      return Errorf(
          "Windows normalization changes {} into another name; this spelling cannot be used "
          "safely; use an ID",
          Quote(path));
  }
  return {};
}

Result<std::string> RelPath(std::string_view base, std::string_view path) {
  std::string b = CleanPath(base), p = CleanPath(path);
  if (!EqualFold(VolumeRootOf(b), VolumeRootOf(p)) || IsAbsPath(b) != IsAbsPath(p))
    return Fail(Errorf("Rel: can't make {} relative to {}", p, b));
  auto be = Elements(std::string_view(b).substr(VolumeLen(b)));
  auto pe = Elements(std::string_view(p).substr(VolumeLen(p)));
  size_t i = 0;
  while (i < be.size() && i < pe.size() &&
         (NamesIgnoreCase() ? EqualFold(be[i], pe[i]) : be[i] == pe[i]))
    ++i;
  std::string out;
  for (size_t k = i; k < be.size(); ++k) {
    if (be[k] == "..") return Fail(Errorf("Rel: can't make {} relative to {}", p, b));
    if (!out.empty()) out.push_back(Separator());
    out += "..";
  }
  for (size_t k = i; k < pe.size(); ++k) {
    if (!out.empty()) out.push_back(Separator());
    out += pe[k];
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace yeld::userdirs
