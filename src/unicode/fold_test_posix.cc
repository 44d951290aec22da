/*
 * Reports full case tables, so the tests that need them run.
 */
#include "unicode/fold_test_platform.h"

namespace yeld::unicode::testing {

bool FullCaseTables() { return true; }

}  // namespace yeld::unicode::testing
