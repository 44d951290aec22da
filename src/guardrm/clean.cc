#include "guardrm/clean.h"

#include <string_view>

namespace yeld::guardrm {
namespace {

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Error OperandError(std::string_view path) {
  if (path.starts_with('/')) {
    return Errorf(
        "POSIX absolute path is ambiguous on Windows; use a drive-qualified or relative path: {}",
        path);
  }
  if (path.size() >= 2 && IsASCIILetter(path[0]) && path[1] == ':' &&
      (path.size() == 2 || (path[2] != '/' && path[2] != '\\'))) {
    return Errorf("drive-relative path is unsupported; use an absolute or ordinary relative path: {}",
                  path);
  }
  return Error();
}

}  // namespace

Result<CleanOptions> ParseClean(std::span<const std::string> args) {
  CleanOptions o;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      o.Args.push_back(a);
      options = false;
      continue;
    }
    if (!options || !a.starts_with('-') || a == "-") {
      if (Error err = OperandError(a)) return Fail(err);
      o.Paths.push_back(a);
      o.Args.push_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      if (a == "--force") {
        ++o.Force;
        o.Args.push_back(a);
      } else if (a == "--quiet") {
        o.Quiet = true;
      } else if (a == "--dry-run") {
        o.DryRun = true;
        o.Args.push_back(a);
      } else if (a == "--exclude") {
        if (i + 1 >= args.size()) return Fail(Errorf("option '{}' requires a value", a));
        o.Args.push_back(a);
        o.Args.push_back(args[++i]);
      } else if (a.starts_with("--exclude=")) {
        o.Args.push_back(a);
      } else {
        return Fail(Errorf("unsupported option '{}'", a));
      }
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      if (c == 'X' || c == 'd' || c == 'x') {
        o.Args.push_back(std::string("-") + c);
      } else if (c == 'e') {
        std::string value;
        if (j + 1 < a.size()) {
          value = a.substr(j + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Fail(Error("option '-e' requires a value"));
        }
        o.Args.push_back("-e");
        o.Args.push_back(std::move(value));
        break;
      } else if (c == 'f') {
        ++o.Force;
        o.Args.push_back("-f");
      } else if (c == 'n') {
        o.DryRun = true;
        o.Args.push_back("-n");
      } else if (c == 'q') {
        o.Quiet = true;
      } else {
        return Fail(Errorf("unsupported option -- '{}'", c));
      }
    }
  }
  return o;
}

}  // namespace yeld::guardrm
