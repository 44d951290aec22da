/*
 * Implements the path rules for systems with `/` as separator. Most functions work on text alone
 * and rest on Clean and Split; Abs, KernelAgrees and VolumeRoot also query the system through the
 * Ops they are given. Cleaning removes `..` by text, while the kernel follows links first, so Abs
 * and KernelAgrees run ClimbFromLink on the path as written to refuse those where the two could
 * differ.
 */
#include "pathutil/posix.h"

#include "errors/quote.h"

namespace yeld::pathutil::posix {

namespace {

template <class Range>
std::string JoinRange(const Range& elems) {
  std::string out;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!out.empty()) out += '/';
    out += e;
  }
  // All-empty input stays empty here, since Clean would turn it into `.`.
  return out.empty() ? out : Clean(out);
}

// The components of a path, without empty ones and `.`.
std::vector<std::string_view> Components(std::string_view path) {
  // The views point into the caller's text, which must outlive them. `..` is kept for
  // ClimbFromLink to interpret.
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

std::string Rooted(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Walks path below base (the working directory, or "" for an absolute path) as the kernel
// does. The working directory holds no links, so only what the caller wrote is examined.
Error ClimbFromLink(std::string_view base, std::string_view path, const Ops& ops) {
  if (!ops.IsSymlink || path.find("..") == std::string_view::npos) return {};
  std::vector<std::string_view> stack = Components(base);
  // Counts how many components at the bottom of the stack still come from base; anything above
  // them was written by the caller and gets checked.
  size_t trusted = stack.size();
  for (std::string_view part : Components(path)) {
    if (part != "..") {
      stack.push_back(part);
      continue;
    }
    if (stack.empty()) continue;
    // With base `/w` and path `a/../b`, the stack holds two parts against one from base, so `/w/a`
    // is tested for a link before it is popped.
    if (stack.size() > trusted) {
      const std::string link = Rooted(stack);
      if (ops.IsSymlink(link)) {
        return Errorf(
            "path {} uses .. after the symbolic link {}, which the system resolves from the "
            "link's target; give the real location instead",
            Quote(path), Quote(link));
      }
    } else {
      // Leaving a base folder lowers the count. For `../x/..` below `/w` it drops to 0, so `x` is
      // checked; without this it would pass for a part of base.
      --trusted;
    }
    stack.pop_back();
  }
  return {};
}

}  // namespace

bool IsSeparator(char c) { return c == '/'; }

std::string_view VolumeName(std::string_view) { return {}; }

// Lets Clean and Dir skip splitting and rebuilding. It accepts absolute paths only, so relative
// ones take the full route even when already clean.
bool IsClean(std::string_view p) {
  const std::size_t n = p.size();
  if (n == 0 || p[0] != '/') return false;
  if (n == 1) return true;
  if (p[n - 1] == '/') return false;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] != '/') continue;
    const char next = p[i + 1];
    if (next == '/') return false;
    if (next != '.') continue;
    const std::size_t j = i + 2;
    // Rejects whole components `.` and `..` but not names that merely start with dots, such as
    // `/.a` or `/..a`. Testing j == n first also keeps the reads of p[j] in range.
    if (j == n || p[j] == '/') return false;
    if (p[j] == '.' && (j + 1 == n || p[j + 1] == '/')) return false;
  }
  return true;
}

std::string Clean(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `..` removes a preceding name, but not a `..` kept earlier. At the root it is dropped, so
      // `/../a` gives `/a`; in a relative path it stays, so `a/../../b` gives `../b`.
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

std::string Join(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }

std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

std::string Dir(std::string_view path) {
  // A trailing slash counts as the cut, so `/a/b/` gives `/a/b`, not `/a`; Parent cleans first for
  // that reason. `/a` gives `/` and `a` gives `.`.
  const std::string_view head = Split(path).first;
  // The folder of a clean path is its text before the last slash, as it stands.
  if (head.size() > 1 && IsClean(head.substr(0, head.size() - 1))) {
    return std::string(head.substr(0, head.size() - 1));
  }
  return Clean(head);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // Nothing is left when the path was all slashes, which names the root; `a/b/` gives `b`.
  return path.empty() ? "/" : std::string(path);
}

std::pair<std::string_view, std::string_view> Split(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {path.substr(0, cut), path.substr(cut)};
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path, const Ops& ops) {
  // System calls that take C strings stop at a NUL, so they would act on a shorter path than the
  // one examined here.
  if (path.find('\0') != std::string_view::npos) {
    return Fail(Errorf("path {} contains a NUL character and cannot be used safely; use an ID",
                       Quote(path)));
  }
  std::string abs;
  if (IsAbs(path)) {
    abs = Clean(path);
    // The check needs the original path, as abs has already lost its `..` components.
    if (Error err = ClimbFromLink("", path, ops)) return Fail(err);
  } else {
    auto wd = ops.WorkingDir();
    if (!wd) return Fail(Wrap(wd.error(), "working directory"));
    // Join drops empty elements, so an empty path gives the working directory itself.
    abs = Join({*wd, path});
    if (Error err = ClimbFromLink(*wd, path, ops)) return Fail(err);
  }
  // Cleaning removed the trailing slash, so it is restored: `a/` below `/w` gives `/w/a/`. The
  // second test prevents `//` when the path collapses to the root, as `/a/../` does.
  if (RequiresDirectory(path) && !abs.ends_with('/')) abs.push_back('/');
  return abs;
}

Error KernelAgrees(std::string_view path, const Ops& ops) {
  // Leaves early for paths without `..`, which then cannot fail on an unreadable working
  // directory.
  if (!ops.IsSymlink || path.find("..") == std::string_view::npos) return {};
  if (IsAbs(path)) return ClimbFromLink("", path, ops);
  auto wd = ops.WorkingDir();
  if (!wd) return Wrap(wd.error(), "working directory");
  return ClimbFromLink(*wd, path, ops);
}

bool RequiresDirectory(std::string_view path) {
  // A path of slashes alone is the root and does not count as marked.
  return path.ends_with('/') && path.find_first_not_of('/') != std::string_view::npos;
}

Error WholeObject(std::string_view) { return {}; }

Error Unchanged(std::string_view) { return {}; }

bool IsReservedLeaf(std::string_view) { return false; }

std::string ComparisonPath(std::string_view path) { return std::string(path); }

bool IsExplorerMetadata(std::string_view name) {
  return name == "desktop.ini" || (name.starts_with(".yeld-labels-") && name.ends_with(".tmp"));
}

Result<std::string> LongAbs(std::string_view path, const Ops& ops) { return Abs(path, ops); }

std::string Parent(std::string_view path) {
  std::string cleaned = Clean(path);
  if (cleaned == "/") return cleaned;
  return Dir(cleaned);
}

std::string VolumeRoot(std::string_view path, const Ops& ops) {
  std::string abs;
  if (IsAbs(path)) {
    abs = Clean(path);
  } else {
    auto wd = ops.WorkingDir();
    if (!wd) return "/";
    abs = Join({*wd, path});
  }
  std::string mount = ops.MountPoint(abs);
  // There is no error return, so an unusable answer falls back to `/`, as an unreadable working
  // directory does above.
  if (mount.empty() || mount[0] != '/') return "/";
  if (!mount.ends_with('/')) mount.push_back('/');
  return mount;
}

}  // namespace yeld::pathutil::posix
