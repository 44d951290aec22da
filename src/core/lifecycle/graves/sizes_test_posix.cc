// Sizes where a bind mount of the same file system lies below the folder measured.
#include <gtest/gtest.h>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/context.h"
#include "support/bind_mount.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;

class MountedSizesTest : public EngineTest {};

// What a mount below shows lies elsewhere: the measure of a grave or of a folder never enters it.
TEST_F(MountedSizesTest, AMountBelowCountsNothing) {
  if (Error err = yeld::testing::EnterPrivateMountNamespace()) GTEST_SKIP() << err.Message();
  const std::string elsewhere = dir("elsewhere");
  file("elsewhere/huge", std::string(10000, 'x'));
  const std::string tree = dir("tree");
  file("tree/a", "123");
  const std::string target = dir("tree/sub/mnt");
  const std::string fileTarget = file("tree/sub/mnt.txt", "");
  yeld::testing::ScopedBindMount folder, single;
  if (Error err = folder.Mount(elsewhere, target)) GTEST_SKIP() << err.Message();
  if (Error err = single.Mount(elsewhere + "/huge", fileTarget)) GTEST_SKIP() << err.Message();
  EXPECT_EQ(treeSize(tree), 3);
  auto strict = measureDirSize(tree, false);
  ASSERT_TRUE(strict) << strict.error().Message();
  EXPECT_EQ(*strict, 3);
}

}  // namespace
}  // namespace yeld::lifecycle
