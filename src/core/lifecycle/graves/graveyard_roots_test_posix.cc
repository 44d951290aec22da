// What a graveyard root's volume means on Linux, where bind mounts share a file system's serial.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/testing/graves_test_support.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {
namespace {

// A grave recorded under a mount point that is gone (a bind mount taken away) while its file
// system is still mounted elsewhere is offline, not removed: its serial alone would call it gone.
TEST(GraveyardVolumeTest, AGraveUnderAnotherMountPointOfTheSameFileSystemIsNotGone) {
  yeld::testing::TempDir tmp;
  const std::string base = testing::Utf8(std::filesystem::canonical(tmp.path()));
  auto fs = testing::NativeFS();
  Service s = testing::MakeService(pathutil::Join({base, "data"}), *fs);
  const Error missing = Wrap(fs::ErrNotFound, "stat x");
  const std::string gone = pathutil::Join({base, "nope"});

  fs::Identity here = *fs->Identify(base);
  fs::Identity unmounted = here;
  unmounted.Volume = pathutil::Join({base, "was-a-mount"}) + "/";
  fs::Identity unrecorded = here;
  unrecorded.Volume.clear();

  EXPECT_TRUE(missingOnOnlineVolume(s, gone, missing, &here));
  EXPECT_TRUE(missingOnOnlineVolume(s, gone, missing, &unrecorded));
  EXPECT_FALSE(missingOnOnlineVolume(s, gone, missing, &unmounted));
}

}  // namespace
}  // namespace yeld::lifecycle
