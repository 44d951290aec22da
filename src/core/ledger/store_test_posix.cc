#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/fs/fs.h"
#include "core/ledger/datadir.h"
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

// A large file is read in parts at once: each part in its place, to the last byte, and a file
// over a smaller bound is still cut at it, whether it is read in parts or in order.
TEST(LedgerDataDir, ALargeFileReadsAsItStands) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  Store store{.Home = home};
  ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); }));
  auto d = dataDir::Open(home);
  ASSERT_TRUE(d) << d.error().Message();
  for (const size_t size : {(size_t{9} << 20) + 3, (size_t{1} << 20) + 1, size_t{1} << 20,
                            (size_t{1} << 20) - 1, size_t{3017259}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    std::ofstream(store.PathOf("big.json"), std::ios::binary | std::ios::trunc) << bytes;
    auto read = d->Read("big.json");
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_TRUE(*read == bytes) << "read " << read->size() << " of " << bytes.size() << " bytes";
    const int64_t bound = static_cast<int64_t>(size / 2);
    auto bounded = d->Read("big.json", bound);
    ASSERT_TRUE(bounded) << bounded.error().Message();
    EXPECT_TRUE(*bounded == bytes.substr(0, size / 2));
  }
}

// A link that cannot be made names the file it links and the name it wanted.
TEST(LedgerDataDir, AFailedLinkNamesBothPaths) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  Store store{.Home = home};
  ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); }));
  std::ofstream(store.PathOf("a.tmp")) << "x";
  std::ofstream(store.PathOf("a.json")) << "y";
  auto d = dataDir::Open(home);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Link("a.tmp", "a.json").Message(),
            "link " + home + "/a.tmp " + home + "/a.json: File exists");
  EXPECT_TRUE(Is(d->Link("gone.tmp", "b.json"), fs::ErrNotFound));
}

// A FIFO in a file's place is refused at once rather than waited on, as a read refuses it.
TEST(LedgerDataDir, AFifoHoldsNoTextAndIsNotWaitedOn) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  Store store{.Home = home};
  ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); }));
  ASSERT_EQ(::mkfifo(store.PathOf("f.json").c_str(), 0600), 0);
  auto d = dataDir::Open(home);
  ASSERT_TRUE(d) << d.error().Message();
  auto holds = d->Holds("f.json", "");
  ASSERT_FALSE(holds);
  EXPECT_TRUE(Is(holds.error(), fileio::ErrNotRegularFile)) << holds.error().Message();
}

}  // namespace
}  // namespace yeld::ledger
