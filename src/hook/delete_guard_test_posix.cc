// The program path the guard names, when "yeld" on the search path is this very program.
#include <gtest/gtest.h>

#include <filesystem>

#include "hook/delete_guard.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

namespace stdfs = std::filesystem;

// PATH leads through the link bin/yeld to prog, so prog and its alias match, while another file or
// a missing one does not.
TEST(GuardPathPosixTest, TheBareNameWhenThePathFindsThisProgram) {
  yeld::testing::TempDir tmp;
  stdfs::create_directories(tmp / "bin");
  // Both files hold the same bytes, so a comparison by content would take other for prog.
  for (const char* name : {"prog", "other"}) {
    yeld::testing::WriteFileBytes(tmp / name, "#!/bin/sh\n");
    stdfs::permissions(tmp / name, stdfs::perms::owner_all);
  }
  stdfs::create_symlink(tmp / "prog", tmp / "bin" / "yeld");
  stdfs::create_symlink(tmp / "prog", tmp / "alias");
  procrun::MapEnv env;
  env.Set("PATH", (tmp / "bin").string());
  EXPECT_TRUE(yeldOnPATHIsSelf((tmp / "prog").string(), env));
  EXPECT_TRUE(yeldOnPATHIsSelf((tmp / "alias").string(), env)) << "links are resolved on both sides";
  EXPECT_FALSE(yeldOnPATHIsSelf((tmp / "other").string(), env));
  EXPECT_FALSE(yeldOnPATHIsSelf((tmp / "missing").string(), env));

  guardrm::Context ctx;
  ctx.Shell = "bash";
  EXPECT_EQ(deleteGuardExecutableOf((tmp / "alias").string(), ctx, env, false).value(), "yeld");
  EXPECT_EQ(deleteGuardExecutableOf((tmp / "other").string(), ctx, env, false).value(),
            "'" + (tmp / "other").string() + "'");

  // The entry bin leads to the link only while the current directory is tmp, hence the change of
  // directory below.
  procrun::MapEnv relative;
  relative.Set("PATH", "bin");
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(tmp.path());
  EXPECT_FALSE(yeldOnPATHIsSelf((tmp / "prog").string(), relative)) << "only absolute results count";
  // The current directory belongs to the whole process, so it is put back for later tests; a
  // failed EXPECT above still reaches this line.
  stdfs::current_path(before);
}

}  // namespace
}  // namespace yeld::hook
