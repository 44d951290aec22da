#include <gtest/gtest.h>

#include "e2e_support.h"

namespace yeld::e2e {
namespace {

TEST(EntryTest, VersionAndRootHelp) {
  Home h;
  Ran v = h.Yeld({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "yeld version 2.4.0\n");
  Ran help = h.Yeld({});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("Usage:\n  yeld [command]"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace yeld::e2e
