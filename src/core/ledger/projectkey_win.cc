/*
 * Binds ProjectKey to the Windows rules, so paths differing only in case share a key.
 */
#include "core/ledger/projectkey.h"
#include "core/ledger/records.h"

namespace yeld::ledger {

std::string ProjectKey(std::string_view path) { return windowsProjectKey(path); }

}  // namespace yeld::ledger
