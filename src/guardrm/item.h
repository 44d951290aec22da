// The parameter grammar of the remove-item replacement: a small, non-interactive part of
// PowerShell's Remove-Item, bound the way PowerShell binds it (names without regard to case,
// unique prefixes), with exactly one plain file-system path.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "guardrm/path_rules.h"

namespace yeld::guardrm {

struct ItemOptions {
  bool Recursive = false;
  bool Force = false;
  bool Literal = false;  // the path was bound by -LiteralPath
  std::vector<std::string> Paths;  // exactly one after a successful parse
};

// The path is read in the dialect of rules. PowerShell takes a colon for a drive or provider
// qualifier on every system, so only a Windows drive letter may carry one.
Result<ItemOptions> ParseRemoveItem(std::span<const std::string> args,
                                    PathRules rules = TargetPathRules());

// The canonical lower-case parameter an argument beginning with "-" names (exactly, or as the
// unique prefix of one), or the error naming the argument as typed.
Result<std::string> ItemParameter(std::string_view arg);

}  // namespace yeld::guardrm
