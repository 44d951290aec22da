/*
 * Parses the arguments of rm and rmdir into RemoveOptions and refuses operands that could name
 * something other than what was written. ParseRemove reads the options first, through LongOption
 * and ShortOptions, and checks the operands only after the loop, so a bad option is reported
 * before a bad path. OperandError combines the shape, dot and trailing-character checks under the
 * given rules.
 */
#include "guardrm/remove.h"

#include "errors/quote.h"
#include "guardrm/internal.h"

namespace yeld::guardrm {
namespace internal {

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:" and "C:dir" depend on the current directory of the drive; "C:/dir" and "C:\dir" do not and
// pass.
bool DriveRelative(std::string_view path) {
  return path.size() >= 2 && IsASCIILetter(path[0]) && path[1] == ':' &&
         (path.size() == 2 || (path[2] != '/' && path[2] != '\\'));
}

bool IsPathSeparator(char c, PathRules rules) { return c == '/' || (rules.windows && c == '\\'); }

Error OperandShapeError(std::string_view path, PathRules rules) {
  if (!rules.windows) return Error();
  if (path.starts_with('/')) {
    return Errorf(
        "POSIX absolute path is ambiguous on Windows; use a drive-qualified or relative path: {}",
        path);
  }
  if (DriveRelative(path)) {
    return Errorf("drive-relative path is unsupported; use an absolute or ordinary relative path: {}",
                  path);
  }
  return Error();
}

// Splits at both separators whatever the rules, and drops empty segments: "x//y /" gives "x" and
// "y ". Callers may therefore use back() on a segment. The views point into path and must not
// outlive it.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace internal

using namespace internal;

bool AmbiguousWindowsPath(std::string_view path) {
  for (std::string_view seg : Segments(path)) {
    if (seg == "." || seg == "..") continue;
    if (seg.back() == '.' || seg.back() == ' ') return true;
  }
  return false;
}

bool HasParentSegment(std::string_view path) {
  for (std::string_view seg : Segments(path)) {
    if (seg == "..") return true;
  }
  return false;
}

namespace {

// Names must match exactly, so abbreviations and "--force=yes" are refused. "--preserve-root" is
// accepted for rm without setting anything.
Error LongOption(const std::string& a, bool rmdir, RemoveOptions& o) {
  const bool rmOnly = a == "--dir" || a == "--force" || a == "--recursive" || a == "--preserve-root";
  if (rmOnly && rmdir) return Errorf("unsupported rmdir option '{}'", a);
  if (a == "--dir") {
    o.Dir = true;
  } else if (a == "--force") {
    o.Force = true;
  } else if (a == "--recursive") {
    o.Recursive = true;
  } else if (a == "--verbose") {
    o.Verbose = true;
  } else if (a != "--preserve-root") {
    return Errorf("unsupported option '{}'", a);
  }
  return Error();
}

// Goes through the cluster by code point, not by byte, so that a refusal quotes a whole character.
// rmdir takes only "v".
Error ShortOptions(std::string_view cluster, bool rmdir, RemoveOptions& o) {
  for (std::size_t i = 0; i < cluster.size();) {
    std::size_t length = 1;
    std::string c;
    AppendRune(c, DecodeRune(cluster, i, &length));
    i += length;
    if (c == "v") {
      o.Verbose = true;
    } else if (rmdir) {
      return Errorf("unsupported rmdir option -- '{}'", c);
    } else if (c == "r" || c == "R") {
      o.Recursive = true;
    } else if (c == "d") {
      o.Dir = true;
    } else if (c == "f") {
      o.Force = true;
    } else {
      return Errorf("unsupported option -- '{}'", c);
    }
  }
  return Error();
}

// Trailing separators are cut before the last segment is compared, so "a/.//" is still seen as
// ".". Under POSIX rules "/" trims to nothing and passes.
Error OperandError(std::string_view path, PathRules rules) {
  if (Error err = OperandShapeError(path, rules)) return err;
  std::string_view trimmed = path;
  while (!trimmed.empty() && IsPathSeparator(trimmed.back(), rules)) trimmed.remove_suffix(1);
  const std::size_t sep = trimmed.find_last_of(rules.windows ? "/\\" : "/");
  const std::string_view last = sep == std::string_view::npos ? trimmed : trimmed.substr(sep + 1);
  if (last == "." || last == "..") {
    return Errorf("refusing to remove '.' or '..' directory: {}", path);
  }
  // Looks at every segment, not only the last: "a./b" is refused as well.
  if (rules.windows && AmbiguousWindowsPath(path)) {
    return Errorf("path has a trailing dot or space: {}", path);
  }
  return Error();
}

}  // namespace

Result<RemoveOptions> ParseRemove(std::span<const std::string> args, bool rmdir,
                                  const procrun::Env& env, PathRules rules) {
  RemoveOptions o;
  o.Dir = rmdir;
  const bool posixly_correct = env.Lookup("POSIXLY_CORRECT").has_value();
  bool options = true;
  for (const std::string& a : args) {
    if (options && a == "--") {
      options = false;
      continue;
    }
    // A lone "-" is an operand. Once options is false, everything is, including a second "--".
    if (!options || a == "-" || !a.starts_with('-')) {
      o.Paths.push_back(a);
      if (posixly_correct) options = false;
      continue;
    }
    if (a == "--help") {
      o.Help = true;
      return o;
    }
    Error err = a.starts_with("--") ? LongOption(a, rmdir, o)
                                    : ShortOptions(std::string_view(a).substr(1), rmdir, o);
    if (err) return Fail(err);
  }
  // With force set, no operands is a valid request and leaves Paths empty.
  if (o.Paths.empty() && !o.Force) return Fail(Error("missing operand"));
  for (const std::string& p : o.Paths) {
    if (Error err = OperandError(p, rules)) return Fail(err);
  }
  return o;
}

}  // namespace yeld::guardrm
