#include <gtest/gtest.h>

#include "support/child.h"

int main(int argc, char** argv) {
  int child = yeld::testing::RunChildIfRequested(argc, argv);
  if (child >= 0) return child;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
