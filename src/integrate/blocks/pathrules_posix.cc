/*
 * Selects the POSIX path rules for builds that include it.
 */
#include "integrate/blocks/pathrules.h"

namespace yeld::integrate::blocks {

PathRules HostPathRules() { return PathRules::kPOSIX; }

}  // namespace yeld::integrate::blocks
