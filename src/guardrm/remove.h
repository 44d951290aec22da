// The argument grammars of rm and rmdir as the replacement commands accept them, restricted to
// what can be buried without guessing, and the path shapes every replacement refuses under
// Windows rules. The translation into burying commands runs the same parser, so it only proposes
// what the command will accept.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "guardrm/path_rules.h"
#include "procrun/env.h"

namespace yeld::guardrm {

struct RemoveOptions {
  bool Recursive = false;
  bool Force = false;
  bool Dir = false;
  bool Verbose = false;
  bool Help = false;
  std::vector<std::string> Paths;  // the operands in order
};

// With rmdir set, the rmdir grammar. POSIXLY_CORRECT in env (even empty) ends the options at
// the first operand. "--help" ends parsing at once with Help set and no path checks. Operands
// are read in the dialect of rules.
Result<RemoveOptions> ParseRemove(std::span<const std::string> args, bool rmdir,
                                  const procrun::Env& env, PathRules rules = TargetPathRules());

// A segment (split at "/" and "\", "." and ".." excepted) that ends in a dot or a space: Windows
// would drop it and name another object.
bool AmbiguousWindowsPath(std::string_view path);
// A segment that is exactly "..".
bool HasParentSegment(std::string_view path);

}  // namespace yeld::guardrm
