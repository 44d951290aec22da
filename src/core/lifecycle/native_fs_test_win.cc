#include "core/lifecycle/graves_test_support.h"
#include "winfs/winfs.h"

namespace yeld::lifecycle::testing {

std::unique_ptr<fs::FS> NativeFS() { return std::make_unique<winfs::FS>(); }

// Another drive would mean writing a graveyard at its root; the tests that need one run on Linux.
std::string OtherVolume(const std::string&) { return ""; }

}  // namespace yeld::lifecycle::testing
