#include "guardrm/item.h"

#include <array>
#include <set>

#include "guardrm/internal.h"
#include "guardrm/remove.h"

namespace yeld::guardrm {

using namespace internal;

namespace {

// Only the first four are accepted; the others are known so that their prefixes are not misread.
constexpr std::array<std::string_view, 23> kParameters = {
    "-path",          "-literalpath",       "-recurse",         "-force",
    "-filter",        "-include",           "-exclude",         "-whatif",
    "-confirm",       "-credential",        "-stream",          "-verbose",
    "-debug",         "-erroraction",       "-warningaction",   "-informationaction",
    "-progressaction", "-errorvariable",    "-warningvariable", "-informationvariable",
    "-outvariable",   "-outbuffer",         "-pipelinevariable"};

bool UnicodeDash(std::string_view a) {
  return a.size() >= 3 && a[0] == '\xE2' && a[1] == '\x80' &&
         (a[2] == '\x93' || a[2] == '\x94' || a[2] == '\x95');
}

bool DriveColonAt(std::string_view path, std::size_t i, PathRules rules) {
  return rules.windows && i == 1 && IsASCIILetter(path[0]);
}

Error ValidatePaths(const ItemOptions& o, PathRules rules) {
  if (o.Paths.empty()) return Error("Missing mandatory parameter: Path");
  if (o.Paths.size() > 1) return Error("Remove-Item accepts exactly one path");
  const std::string& p = o.Paths[0];
  if (rules.windows && p.find('"') != std::string::npos) {
    return Errorf("double quote is invalid in a Windows path: {}", p);
  }
  if (Error err = OperandShapeError(p, rules)) return err;
  if (p.empty()) return Error("Cannot bind argument to parameter 'Path' because it is an empty string");
  if (rules.windows && AmbiguousWindowsPath(p)) {
    return Errorf("path has a trailing dot or space: {}", p);
  }
  if (p.starts_with('~')) return Errorf("PowerShell tilde expansion is unsupported: {}", p);
  if (!o.Literal && p.find('`') != std::string::npos) {
    return Errorf("PowerShell wildcard backtick escapes are unsupported: {}", p);
  }
  if (!o.Literal && p.find_first_of("*?[]") != std::string::npos) {
    return Errorf(
        "wildcards are unsupported; use yeld rm in bash for shell expansion, or -LiteralPath for "
        "literal names (including [ and ]): {}",
        p);
  }
  for (std::size_t i = p.find(':'); i != std::string::npos; i = p.find(':', i + 1)) {
    if (!DriveColonAt(p, i, rules)) return Errorf("Only filesystem paths are supported: {}", p);
  }
  return Error();
}

}  // namespace

Result<std::string> ItemParameter(std::string_view arg) {
  const std::string lower = Lower(arg);
  std::string_view found;
  int matches = 0;
  for (std::string_view name : kParameters) {
    if (name == lower) return std::string(name);
    if (name.starts_with(lower)) {
      found = name;
      ++matches;
    }
  }
  if (matches != 1) {
    return Fail(Errorf("unknown or ambiguous Remove-Item parameter '{}'", arg));
  }
  return std::string(found);
}

Result<ItemOptions> ParseRemoveItem(std::span<const std::string> args, PathRules rules) {
  for (const std::string& a : args) {
    if (UnicodeDash(a)) {
      return Fail(Errorf(
          "Unicode dash parameter prefix is unsupported; use an explicit path such as .\\{}", a));
    }
  }
  ItemOptions o;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with('-')) {
      o.Paths.push_back(a);
      continue;
    }
    auto name = ItemParameter(a);
    if (!name) return Fail(name.error());
    if (!seen.insert(*name).second) {
      return Fail(Errorf("Parameter '{}' was specified more than once", *name));
    }
    if (*name == "-path" || *name == "-literalpath") {
      if (!o.Paths.empty()) return Fail(Error("Path and LiteralPath cannot be bound more than once"));
      if (i + 1 >= args.size() || args[i + 1].starts_with('-')) {
        return Fail(Errorf("Missing an argument for parameter '{}'", a.substr(1)));
      }
      o.Literal = *name == "-literalpath";
      o.Paths.push_back(args[++i]);
    } else if (*name == "-force") {
      o.Force = true;
    } else if (*name == "-recurse") {
      o.Recursive = true;
    } else {
      return Fail(Errorf("unsupported Remove-Item parameter '{}'", a));
    }
  }
  if (Error err = ValidatePaths(o, rules)) return Fail(err);
  return o;
}

}  // namespace yeld::guardrm
