// Links, which the Windows test run cannot make.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "update/channel.h"

namespace yeld::update {
namespace {

TEST(ChannelTest, ALinkIsClassifiedByWhereItLeads) {
  procrun::MapEnv env;
  yeld::testing::TempDir tmp;
  const auto real = tmp / "scoop" / "apps" / "velmoria" / "2.4.0";
  std::filesystem::create_directories(real);
  yeld::testing::WriteFileBytes(real / "yeld", "x");
  std::filesystem::create_symlink(real / "yeld", tmp / "yeld");
  const Installation got = installation((tmp / "yeld").string(), env);
  EXPECT_EQ(got.channel, "scoop");
  EXPECT_EQ(got.exe, (real / "yeld").string());
}

}  // namespace
}  // namespace yeld::update
