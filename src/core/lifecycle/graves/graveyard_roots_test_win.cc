#include <gtest/gtest.h>

#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/testing/graves_test_support.h"

namespace yeld::lifecycle {
namespace {

// Windows names ignore letter case, so the key belongs to the directory however it is spelled.
TEST(LedgerKeyTest, DataDirectoriesDifferingOnlyInCaseShareTheKey) {
  auto fs = testing::NativeFS();
  Service upper = testing::MakeService("C:\\Users\\Me\\AppData\\Local\\Yeld", *fs);
  Service lower = testing::MakeService("c:\\users\\me\\appdata\\local\\yeld\\", *fs);
  EXPECT_EQ(ledgerKey(upper), ledgerKey(lower));
  EXPECT_EQ(graveyardRoot(upper, "D:\\work\\a.txt"),
            "D:\\.velmoria\\graveyard\\" + ledgerKey(upper));
  EXPECT_EQ(graveyardRoot(upper, "c:\\work\\a.txt"), "C:\\Users\\Me\\AppData\\Local\\Yeld\\graveyard");
}

}  // namespace
}  // namespace yeld::lifecycle
