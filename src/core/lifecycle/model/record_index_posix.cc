#include "core/lifecycle/model/record_index.h"
#include "pathutil/posix.h"

namespace yeld::lifecycle::internal {

// Names are compared exactly: the cleaned path itself.
std::string samePathKey(std::string_view path) { return pathutil::posix::Clean(path); }

}  // namespace yeld::lifecycle::internal
