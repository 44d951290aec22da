#include "core/lifecycle/watch/internal.h"

namespace yeld::lifecycle::internal::watches {

std::string shownShellQuote(std::string_view text) { return powershellQuote(text); }

}  // namespace yeld::lifecycle::internal::watches
