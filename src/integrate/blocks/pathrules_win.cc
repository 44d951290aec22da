/*
 * Selects the Windows path rules for builds that include it.
 */
#include "integrate/blocks/pathrules.h"

namespace yeld::integrate::blocks {

PathRules HostPathRules() { return PathRules::kWindows; }

}  // namespace yeld::integrate::blocks
