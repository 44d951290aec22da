#include "core/lifecycle/testing/graves_test_support.h"
#include "support/second_volume.h"
#include "winfs/winfs.h"

namespace yeld::lifecycle::testing {

std::unique_ptr<fs::FS> NativeFS() { return std::make_unique<winfs::FS>(); }

// Another volume's graveyard is made at its root, so only a drive the test run offers for that
// will do; a machine's own drives are left alone.
std::string OtherVolume(const std::string& beside) {
  return yeld::testing::SecondVolumeRoot(beside);
}

}  // namespace yeld::lifecycle::testing
