/*
 * Fixes the target path rules to Windows, ParseRemove's default dialect.
 */
#include "guardrm/path_rules.h"

namespace yeld::guardrm {

PathRules TargetPathRules() { return kWindowsPathRules; }

}  // namespace yeld::guardrm
