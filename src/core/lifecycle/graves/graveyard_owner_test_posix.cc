#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/graves/internal.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {

using namespace internal;
namespace {

namespace stdfs = std::filesystem;

// A stand-in volume root: the check looks at `<volume>/.velmoria` and every folder below it.
TEST(KeyedRootFolders, OnlyTheUsersOwnFoldersThatOthersCannotWriteAreUsed) {
  yeld::testing::TempDir tmp;
  std::string volume = stdfs::canonical(tmp.path()).string() + "/vol/";
  std::string velmoria = volume + ".velmoria";
  std::string graveyard = velmoria + "/graveyard";
  std::string root = graveyard + "/0123456789ab";
  stdfs::create_directories(root);
  for (const auto& dir : {velmoria, graveyard, root}) ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_FALSE(graves::checkKeyedRootFolders(volume, root));
  EXPECT_FALSE(graves::checkKeyedRootFolders(volume, root + "/not-yet")) << "missing is fine";

  ASSERT_EQ(::chmod(graveyard.c_str(), 0777), 0);
  Error err = graves::checkKeyedRootFolders(volume, root);
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle));
  EXPECT_EQ(err.Message(), "graveyard folder " + graveyard +
                               " may be written by others and is not used: unsafe to recycle");
  ASSERT_EQ(::chmod(graveyard.c_str(), 0700), 0);

  stdfs::remove(root);
  stdfs::create_directory_symlink(tmp.path(), root);
  EXPECT_EQ(graves::checkKeyedRootFolders(volume, root).Message(),
            "graveyard folder " + root + " is not a real directory: unsafe to recycle");
  stdfs::remove(root);

  // A file mounted over a path is that path's volume root: no graveyard can lie under it, which
  // is no reason to refuse, while a .velmoria that is a file still is.
  const std::string file = volume + "mounted.txt";
  yeld::testing::WriteFileBytes(file, "x");
  EXPECT_FALSE(graves::checkKeyedRootFolders(file, file + "/.velmoria/graveyard/0123456789ab"));
  stdfs::remove_all(velmoria);
  yeld::testing::WriteFileBytes(velmoria, "x");
  EXPECT_EQ(graves::checkKeyedRootFolders(volume, root).Message(),
            "graveyard folder " + velmoria + " is not a real directory: unsafe to recycle");
  stdfs::remove(velmoria);
  stdfs::create_directories(root);
  for (const auto& dir : {velmoria, graveyard, root}) ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(velmoria.c_str(), 65534, 65534), 0);
  EXPECT_EQ(graves::checkKeyedRootFolders(volume, root).Message(),
            "graveyard folder " + velmoria +
                " belongs to another user (uid 65534) and is not used: unsafe to recycle");
}

}  // namespace
}  // namespace yeld::lifecycle
