#include "core/lifecycle/model/record_index.h"
#include "core/pathcheck/pathcheck.h"

namespace yeld::lifecycle::internal {

// Names are compared exactly: the cleaned path itself (a path already clean as it is).
std::string samePathKey(std::string_view path) { return pathcheck::posix::Cleaned(path); }

}  // namespace yeld::lifecycle::internal
