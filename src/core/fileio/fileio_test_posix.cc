#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fileio/fileio.h"
#include "support/temp_dir.h"

namespace yeld::fileio {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileioPosixTest, NewFilesAreOwnerOnly) {
  testing::TempDir dir;
  const mode_t old = ::umask(0);
  const std::string store = (dir / "store.json").string();
  const std::string lock = (dir / "store.lock").string();
  Error err = WriteDurably(store, "{}");
  auto release = LockFile(lock, true);
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(release);
  (*release)();
  EXPECT_EQ(modeOf(store), 0600u);
  EXPECT_EQ(modeOf(lock), 0600u);
}

// A symbolic link planted under the temporary name is not followed: the write fails and the
// link's target stays as it was.
TEST(FileioPosixTest, TemporaryNameThatIsALinkIsNotFollowed) {
  testing::TempDir dir;
  const std::string store = (dir / "store.json").string();
  const std::string victim = (dir / "victim").string();
  testing::WriteFileBytes(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), (store + ".tmp").c_str()), 0);
  Error err = WriteDurably(store, "new");
  EXPECT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("write store: open ")) << err.Message();
  EXPECT_EQ(testing::ReadFileBytes(victim), "precious");
}

}  // namespace
}  // namespace yeld::fileio
