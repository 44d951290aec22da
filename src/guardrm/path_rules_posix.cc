/*
 * Fixes the target path rules to POSIX, ParseRemove's default dialect.
 */
#include "guardrm/path_rules.h"

namespace yeld::guardrm {

PathRules TargetPathRules() { return kPosixPathRules; }

}  // namespace yeld::guardrm
