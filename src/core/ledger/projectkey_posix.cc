#include "core/ledger/records.h"
#include "pathutil/posix.h"

namespace yeld::ledger {

// Linux names are case-sensitive, so the key is the cleaned path as it is.
std::string ProjectKey(std::string_view path) { return pathutil::posix::Clean(path); }

}  // namespace yeld::ledger
