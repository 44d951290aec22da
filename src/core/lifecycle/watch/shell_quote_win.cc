/*
 * Quotes text for display as PowerShell expects, by handing it to procrun.
 */
#include "core/lifecycle/watch/internal.h"
#include "procrun/procrun.h"

namespace yeld::lifecycle::internal::watches {

std::string shownShellQuote(std::string_view text) { return procrun::QuotePowerShell(text); }

}  // namespace yeld::lifecycle::internal::watches
