#include "core/lifecycle/purge/purge_test_support.h"

namespace yeld::lifecycle::testing {

// Linux deletes entry by entry beneath pinned folders: always available.
std::string GravePurgeUnavailable(fs::FS&, const std::string&) { return ""; }

}  // namespace yeld::lifecycle::testing
