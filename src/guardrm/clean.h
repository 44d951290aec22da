// The argument grammar of git clean as the replacement command accepts it, restricted to what can
// be buried without guessing. The detector uses it to tell a dry run from a deletion.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "errors/error.h"
#include "guardrm/path_rules.h"

namespace yeld::guardrm {

struct CleanOptions {
  bool DryRun = false;
  bool Quiet = false;
  int Force = 0;  // how many times a force option was given
  // The accepted options in canonical form, every "--", and the operands, in order. Only the
  // first "--" ends the options; a later one is an operand, in Paths too, as Git reads it.
  std::vector<std::string> Args;
  std::vector<std::string> Paths;
};

// Fails on the first unsupported option, missing value or operand that is ambiguous under rules;
// the message carries the offending argument.
Result<CleanOptions> ParseClean(std::span<const std::string> args,
                                PathRules rules = TargetPathRules());

}  // namespace yeld::guardrm
