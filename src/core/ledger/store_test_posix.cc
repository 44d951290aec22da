#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/ledger/store.h"
#include "support/temp_dir.h"

namespace yeld::ledger {
namespace {

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LedgerStoreLock, OnLinuxTheDataDirectoryIsOwnerOnly) {
  testing::TempDir dir;
  const std::string home = (dir / "parent" / "data").string();
  Store store{.Home = home};
  ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); }));
  EXPECT_EQ(Mode(home), 0700u);
  EXPECT_EQ(Mode(store.PathOf(kStoreLock)), 0600u);
}

}  // namespace
}  // namespace yeld::ledger
