#include "pathutil/win.h"

#include <algorithm>

#include "errors/quote.h"

namespace yeld::pathutil::win {

namespace {

constexpr std::string_view kExtended = R"(\\?\)";

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// A prefix ignoring ASCII case, separators matching either separator, and ending at a separator
// or at the end of s.
bool HasPathPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsSeparator(prefix[i])) {
      if (!IsSeparator(s[i])) return false;
    } else if (AsciiLower(prefix[i]) != AsciiLower(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsSeparator(s[prefix.size()]);
}

// The length of `\\host\share` starting the search for separators at from.
size_t UncLength(std::string_view path, size_t from) {
  int count = 0;
  for (size_t i = from; i < path.size(); ++i) {
    if (IsSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

size_t VolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !IsSeparator(path[0])) return 0;
  if (HasPathPrefixFold(path, R"(\\.\UNC)")) return UncLength(path, 8);
  if (HasPathPrefixFold(path, R"(\\.)") || HasPathPrefixFold(path, R"(\\?)") ||
      HasPathPrefixFold(path, R"(\??)")) {
    if (path.size() <= 4) return path.size();
    const size_t sep = path.find_first_of(R"(\/)", 4);
    return sep == std::string_view::npos ? path.size() : sep;
  }
  if (path.size() >= 2 && IsSeparator(path[1])) return UncLength(path, 2);
  return 0;
}

std::string ToBackslash(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string_view TrimTrailingSeparators(std::string_view s) {
  while (!s.empty() && IsSeparator(s.back())) s.remove_suffix(1);
  return s;
}

// Cleans rest, the part of a path after a volume name vol of length vol_len.
std::string CleanAfterVolume(std::string_view original, size_t vol_len) {
  const std::string vol = ToBackslash(original.substr(0, vol_len));
  const std::string_view rest = original.substr(vol_len);
  if (rest.empty()) {
    // A share or device volume alone stays as it is; `C:` means the drive's current folder.
    if (vol_len > 1 && IsSeparator(original[0]) && IsSeparator(original[1])) return vol;
    return vol + ".";
  }
  const bool rooted = IsSeparator(rest[0]);
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < rest.size();) {
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    const std::string_view part = rest.substr(i, j - i);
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
  if (parts.empty() && !rooted) out += '.';
  if (vol_len == 0 && !parts.empty()) {
    // Keep `a\..\c:` from becoming the drive `c:`, and `\a\..\??\x` from becoming a device path.
    if (!rooted && parts[0].find(':') != std::string_view::npos) out = ".\\" + out;
    if (rooted && parts[0] == "??") out = "\\." + out;
  }
  return out;
}

template <class Range>
std::string JoinRange(const Range& elems) {
  std::string out;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (out.empty()) {
      out = e;
      continue;
    }
    if (IsSeparator(out.back())) {
      // Never let joining create a share path (`\` and `host` must not give `\\host`).
      while (!e.empty() && IsSeparator(e.front())) e.remove_prefix(1);
    } else {
      out += '\\';
    }
    out += e;
  }
  return out.empty() ? out : Clean(out);
}

bool IsExtendedDrive(std::string_view p) {
  return p.size() >= 7 && p.starts_with(kExtended) && p[5] == ':' && p[6] == '\\';
}

bool DevicePath(std::string_view path) {
  const std::string p = ToBackslash(path.substr(0, 4));
  return p == R"(\\.\)" || p == R"(\??\)";
}

Error DeviceRefusal(std::string_view path) {
  return Errorf("device path {} is not a file; use a drive or share path", Quote(path));
}

Error NormalizationError(std::string_view path) {
  return Errorf(
      "Windows normalization changes {} into another name; this spelling cannot be used safely; "
      "use an ID",
      Quote(path));
}

// True when a component other than `.` and `..` ends in a dot or a blank.
bool EndsANameWithDotOrBlank(std::string_view rest) {
  for (size_t i = 0; i <= rest.size();) {
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    const std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == "." || part == "..") continue;
    if (part.back() == '.' || part.back() == ' ') return true;
  }
  return false;
}

Result<std::string> FullPath(const Ops& ops, std::string_view path) {
  return ops.FullPath(std::string(path));
}

// Makes an ordinary path absolute through the system. `shown` is the text the refusals quote.
Result<std::string> OrdinaryAbsolute(std::string_view path, std::string_view shown,
                                     const Ops& ops) {
  if (!path.starts_with(kExtended)) {
    auto full = FullPath(ops, path.empty() ? "." : path);
    if (!full) return full;
    // The system drops a dot or blank that ends a name, so `trail.` would name the other object
    // `trail`: refuse rather than act on what was not asked for.
    if (EndsANameWithDotOrBlank(path.substr(VolumeNameLength(path)))) {
      return Fail(Errorf(
          "Windows drops the dot or space that ends a name in {}, so it names {}; give that exact "
          "name, or use an ID for a name that truly ends so",
          Quote(shown), Quote(Clean(*full))));
    }
    return Clean(*full);
  }
  auto full = FullPath(ops, path);
  if (!full) return full;
  if (*full != path) return Fail(NormalizationError(shown));
  const std::string_view rest = path.substr(kExtended.size());
  std::string candidate;
  if (rest.size() >= 4 && EqualAsciiFold(rest.substr(0, 4), R"(UNC\)")) {
    candidate = std::string(R"(\\)") + std::string(path.substr(8));
  } else {
    if (VolumeNameLength(rest) != 2 || !IsAbs(rest)) {
      return Fail(Errorf("extended path {} is not a drive or UNC path; use an ID", Quote(shown)));
    }
    candidate = rest;
  }
  auto candidate_full = FullPath(ops, candidate);
  if (!candidate_full) return candidate_full;
  if (*candidate_full != candidate) return Fail(NormalizationError(shown));
  return candidate;
}

// Checks a path and each of its ancestors up to the root with Unchanged.
Error UnchangedUpToRoot(std::string path, const Ops& ops) {
  for (;;) {
    if (Error err = Unchanged(path, ops)) return err;
    std::string parent = Parent(path);
    if (parent == path) return {};
    path = std::move(parent);
  }
}

Result<std::string> ReservedAbsolute(std::string_view path, std::string_view dir,
                                     std::string_view leaf, const Ops& ops) {
  if (leaf.find_first_of(R"(:<>"|?*)") != std::string_view::npos || leaf.back() == '.' ||
      leaf.back() == ' ') {
    return Fail(NormalizationError(path));
  }
  if ((!path.starts_with(kExtended) && EndsANameWithDotOrBlank(dir.substr(VolumeNameLength(dir)))) ||
      (path.starts_with(kExtended) &&
       (path.find('/') != std::string_view::npos || path.ends_with(R"(\\)")))) {
    return Fail(NormalizationError(path));
  }
  // The underscore keeps Windows from turning the device name into a device path.
  const std::string probe = std::string(dir) + "_" + std::string(leaf);
  auto resolved = OrdinaryAbsolute(probe, path, ops);
  if (!resolved) return resolved;
  const std::string resolved_dir = Dir(*resolved);
  if (VolumeNameLength(resolved_dir) != 2 || !IsAbs(resolved_dir)) {
    return Fail(Errorf("reserved Windows filename {} requires a local drive path", Quote(leaf)));
  }
  if (Error err = UnchangedUpToRoot(resolved_dir, ops)) return Fail(err);
  return std::string(kExtended) + Join({resolved_dir, leaf});
}

Result<std::string> Absolute(std::string_view path, const Ops& ops) {
  const std::string p = ToBackslash(path);
  if (DevicePath(path) || (p.starts_with(kExtended) && !path.starts_with(kExtended))) {
    return Fail(DeviceRefusal(path));
  }
  const auto [dir, leaf] = Split(TrimTrailingSeparators(p));
  const std::string_view components = dir.substr(VolumeNameLength(dir));
  for (size_t i = 0; i <= components.size();) {
    size_t j = components.find('\\', i);
    if (j == std::string_view::npos) j = components.size();
    const std::string_view component = components.substr(i, j - i);
    if (IsReservedLeaf(component)) {
      return Fail(Errorf("reserved Windows directory component {} cannot be used safely; use an ID",
                         Quote(component)));
    }
    i = j + 1;
  }
  if (IsReservedLeaf(leaf)) return ReservedAbsolute(path, dir, leaf, ops);
  return OrdinaryAbsolute(path, path, ops);
}

Result<std::string> LongExistingPrefix(const std::string& path, const Ops& ops) {
  std::string current = path;
  std::vector<std::string> missing;
  for (;;) {
    auto got = ops.LongPath(current);
    if (got) {
      std::string out = *got;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = Join({out, *it});
      return out;
    }
    const SystemError* sys = As<SystemError>(got.error());
    std::string parent = Parent(current);
    if (sys != nullptr && (sys->Code == kErrorFileNotFound || sys->Code == kErrorPathNotFound) &&
        parent != current) {
      missing.push_back(Base(current));
      current = std::move(parent);
      continue;
    }
    return Fail(Wrapf(got.error(), "GetLongPathName {}", current));
  }
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string_view VolumeName(std::string_view path) {
  return path.substr(0, VolumeNameLength(path));
}

std::string Clean(std::string_view path) { return CleanAfterVolume(path, VolumeNameLength(path)); }

std::string Join(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }

std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

std::string Dir(std::string_view path) {
  const size_t vol_len = VolumeNameLength(path);
  size_t i = path.size();
  while (i > vol_len && !IsSeparator(path[i - 1])) --i;
  // path[vol_len, i) is the directory part after the volume, with its last separator.
  std::string dir = CleanAfterVolume(std::string(path.substr(vol_len, i - vol_len)), 0);
  const std::string vol = ToBackslash(path.substr(0, vol_len));
  if (dir == "." && vol_len > 2) return vol;
  return vol + dir;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  path = TrimTrailingSeparators(path);
  path.remove_prefix(VolumeNameLength(path));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  return path.empty() ? std::string("\\") : std::string(path);
}

std::pair<std::string_view, std::string_view> Split(std::string_view path) {
  const size_t vol_len = VolumeNameLength(path);
  size_t i = path.size();
  while (i > vol_len && !IsSeparator(path[i - 1])) --i;
  return {path.substr(0, i), path.substr(i)};
}

bool IsAbs(std::string_view path) {
  const size_t len = VolumeNameLength(path);
  if (len == 0) return false;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  return path.size() > len && IsSeparator(path[len]);
}

// No Windows name holds these characters, so a path with one names nothing; the texts say which
// slip of a command line put it there, since the file system would only call the name invalid.
Error ForbiddenCharacter(std::string_view abs, std::string_view shown) {
  const std::string_view rest = abs.substr(VolumeNameLength(abs));
  if (rest.find('"') != std::string_view::npos) {
    // "C:\my dir\" reaches the program as C:\my dir", and followed by more arguments it
    // swallows them into that one.
    return Errorf(
        "path {} holds a double quote, which no Windows name can hold; a backslash right before "
        "a closing quote keeps the quote in the argument, so end a quoted folder without its "
        "backslash (\"C:\\my dir\" rather than \"C:\\my dir\\\")",
        Quote(shown));
  }
  if (rest.find_first_of("*?") != std::string_view::npos) {
    // cmd and PowerShell hand a Windows program its patterns unexpanded.
    return Errorf(
        "path {} holds a wildcard, which no Windows name can hold and which Windows programs get "
        "unexpanded; name each path, or use yeld rm in bash, where the shell expands patterns",
        Quote(shown));
  }
  if (const size_t at = rest.find_first_of("<>|"); at != std::string_view::npos) {
    return Errorf("path {} holds {}, which no Windows name can hold", Quote(shown),
                  QuoteRune(static_cast<unsigned char>(rest[at])));
  }
  return Error();
}

Result<std::string> Abs(std::string_view path, const Ops& ops) {
  if (path.find('\0') != std::string_view::npos) {
    return Fail(Errorf("path {} contains a NUL character and cannot be used safely; use an ID",
                       Quote(path)));
  }
  auto abs = Absolute(path, ops);
  if (!abs) return abs;
  if (Error err = ForbiddenCharacter(*abs, path)) return Fail(err);
  if (Error err = WholeObject(*abs)) return Fail(err);
  if (RequiresDirectory(path) && !abs->ends_with('\\')) abs->push_back('\\');
  return abs;
}

bool RequiresDirectory(std::string_view path) {
  if (path.empty() || !IsSeparator(path.back())) return false;
  return TrimTrailingSeparators(path) != TrimTrailingSeparators(VolumeRoot(path));
}

Error WholeObject(std::string_view path) {
  if (DevicePath(path)) return DeviceRefusal(path);
  const std::string root = VolumeRoot(path);
  const std::string_view rest = path.starts_with(root) ? path.substr(root.size()) : path;
  if (rest.find(':') != std::string_view::npos) {
    return Errorf("{} names a stream; Velmoria only handles whole files or directories",
                  Quote(path));
  }
  if (IsReservedLeaf(Base(path))) {
    if (ComparisonPath(path) != path) return {};
    return Errorf(
        "reserved Windows filename {} needs a literal local drive path; register the file again",
        Quote(path));
  }
  return {};
}

Error Unchanged(std::string_view path, const Ops& ops) {
  const std::string comparison = ComparisonPath(path);
  std::string text;
  if (comparison == path) {
    if (IsExtendedDrive(path) || IsReservedLeaf(Base(path))) return NormalizationError(path);
    text = path;
  } else {
    if (IsReservedLeaf(Base(path))) {
      auto abs = Abs(path, ops);
      return abs ? Error() : abs.error();
    }
    text = comparison;
  }
  auto full = FullPath(ops, text);
  if (!full) return full.error();
  if (*full != text) return NormalizationError(text);
  return {};
}

bool IsReservedLeaf(std::string_view name) {
  std::string_view s = name.substr(0, name.find('.'));
  s = s.substr(0, s.find(':'));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty() || s.find_first_of(R"(\/)") != std::string_view::npos) return false;
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view n : kNames) {
    if (EqualAsciiFold(s, n)) return true;
  }
  if (s.size() < 4) return false;
  const std::string_view stem = s.substr(0, 3);
  if (!EqualAsciiFold(stem, "COM") && !EqualAsciiFold(stem, "LPT")) return false;
  const std::string_view number = s.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\u00B9" || number == "\u00B2" || number == "\u00B3";
}

std::string ComparisonPath(std::string_view path) {
  if (!IsExtendedDrive(path)) return std::string(path);
  const std::string_view rest = path.substr(7);
  for (size_t i = 0; i < rest.size();) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string_view component = rest.substr(i, j - i);
    if (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
      return std::string(path);
    }
    i = j + 1;
  }
  return std::string(path.substr(kExtended.size()));
}

bool IsExplorerMetadata(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
  return lower == "desktop.ini" || (lower.starts_with(".yeld-labels-") && lower.ends_with(".tmp"));
}

Result<std::string> LongAbs(std::string_view path, const Ops& ops) {
  auto abs = Abs(path, ops);
  if (!abs) return abs;
  auto expanded = LongExistingPrefix(Clean(*abs), ops);
  if (!expanded) return expanded;
  if (Error err = UnchangedUpToRoot(*expanded, ops)) return Fail(err);
  if (RequiresDirectory(path) && !expanded->ends_with('\\')) expanded->push_back('\\');
  return expanded;
}

std::string Parent(std::string_view path) {
  std::string cleaned = Clean(path);
  if (TrimTrailingSeparators(cleaned) == TrimTrailingSeparators(VolumeRoot(cleaned))) {
    return cleaned;
  }
  return Dir(cleaned);
}

std::string VolumeRoot(std::string_view path) {
  if (path.size() >= 8 && EqualAsciiFold(path.substr(0, 8), R"(\\?\unc\)")) {
    const std::string share = std::string(R"(\\)") + std::string(path.substr(8));
    return std::string(path.substr(0, 8)) + share.substr(2, VolumeNameLength(share) - 2) + "\\";
  }
  return std::string(VolumeName(path)) + "\\";
}

}  // namespace yeld::pathutil::win
