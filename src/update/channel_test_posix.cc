// Links, which the Windows test run cannot make, and programs run through the POSIX shell.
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

// A program the updater runs (the installed yeld's --version, a package manager, a script) may
// print without end: the run keeps a bounded part of each stream, so neither the updater's memory
// nor the update log it is copied into grows with it.
TEST(RunCommandTest, EndlessOutputIsKeptOnlyUpToTheLimit) {
  std::string out;
  const Error err = runCommand(Context(), &out,
                               {"sh", "-c", "yes 'yeld version 2.4.0' | head -c 20000000; yes e | head -c 20000000 >&2"});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(out.starts_with("yeld version 2.4.0\n")) << out.substr(0, 40);
  EXPECT_LE(out.size(), 2 * kOutputLimit + 100);
  EXPECT_TRUE(out.ends_with("(output beyond 4194304 bytes was not kept)\n")) << out.substr(out.size() - 60);
  // What stays below the limit is kept whole, with no note.
  std::string small;
  EXPECT_FALSE(runCommand(Context(), &small, {"sh", "-c", "echo out; echo err >&2"}));
  EXPECT_EQ(small, "out\nerr\n");
}

}  // namespace
}  // namespace yeld::update
