#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/fs/fs.h"
#include "core/ledger/internal.h"
#include "core/ledger/mapped.h"
#include "support/temp_dir.h"

namespace yeld::ledger {
namespace {

struct MappedFixture : ::testing::Test {
  testing::TempDir dir;
  Store store{.Home = (dir / "data").string()};

  void SetUp() override { ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); })); }
  std::string path(const char* name) const { return store.PathOf(name); }
};

// Whatever stands in the file's place, the mapped read gives what the copying read gives: the
// same text, or the same error, and never waits on a FIFO.
TEST_F(MappedFixture, GivesWhatTheCopyingReadGives) {
  std::string large(size_t{3} << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  testing::WriteFileBytes(path("text.json"), R"({"version":18,"items":[]})");
  testing::WriteFileBytes(path("large.json"), large);
  testing::WriteFileBytes(path("empty.json"), "");
  std::filesystem::create_symlink(path("text.json"), path("link.json"));
  ASSERT_EQ(::mkfifo(path("fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(path("folder.json"));
  for (const char* name :
       {"text.json", "large.json", "empty.json", "link.json", "fifo.json", "folder.json", "none.json"}) {
    auto copied = readData(store, name);
    auto mapped = mapData(store, name);
    ASSERT_EQ(bool(copied), bool(mapped)) << name;
    if (copied) {
      EXPECT_TRUE(mapped->Text() == *copied) << name;
    } else {
      EXPECT_EQ(mapped.error().Message(), copied.error().Message()) << name;
      EXPECT_EQ(Is(mapped.error(), fs::ErrNotFound), Is(copied.error(), fs::ErrNotFound)) << name;
    }
  }
}

// While the mapped text is held nobody can cut the file short under it: an open for writing
// waits (here, opened without waiting, it is refused) until the text is let go. A file someone
// holds open for writing is read as a copy.
TEST_F(MappedFixture, TheFileCannotBeCutShortWhileItsTextIsHeld) {
  testing::WriteFileBytes(path("probe"), "");
  const int probe = ::open(path("probe").c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
  ::close(probe);
  if (!leases) GTEST_SKIP() << "the temporary folder's file system grants no read leases";
  const std::string bytes(size_t{1} << 20, 'x');
  testing::WriteFileBytes(path("store.json"), bytes);
  {
    auto mapped = mapData(store, kStoreFile);
    ASSERT_TRUE(mapped) << mapped.error().Message();
    const int writer = ::open(path("store.json").c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    EXPECT_LT(writer, 0) << "the file was opened for writing under its mapped text";
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(mapped->Text() == bytes);
    mappedText moved = std::move(*mapped);
    EXPECT_TRUE(moved.Text() == bytes);
  }
  const int writer = ::open(path("store.json").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0) << "let go with its text: " << std::strerror(errno);
  auto copied = mapData(store, kStoreFile);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(copied->Text() == bytes);
  ::close(writer);
}

// A file mapped ahead of its reading stands for the file named only while it is that very file
// and nobody has asked to write it.
TEST_F(MappedFixture, AFileMappedAheadIsStillHeldOnlyWhileNothingCouldHaveChangedIt) {
  testing::WriteFileBytes(path("probe"), "");
  const int probe = ::open(path("probe").c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
  ::close(probe);
  if (!leases) GTEST_SKIP() << "the temporary folder's file system grants no read leases";
  const std::string bytes(size_t{1} << 16, 'x');
  const struct {
    const char* what;
    std::function<void()> meanwhile;
    bool held;
  } cases[] = {
      {"left alone", [] {}, true},
      {"read by someone else", [&] { EXPECT_EQ(readData(store, kStoreFile).value_or(""), bytes); }, true},
      {"opened to be written",
       [&] {
         const int writer = ::open(path("store.json").c_str(), O_WRONLY | O_NONBLOCK);
         EXPECT_LT(writer, 0);
         if (writer >= 0) ::close(writer);
       },
       false},
      {"replaced",
       [&] {
         testing::WriteFileBytes(path("other"), bytes);
         std::filesystem::rename(path("other"), path("store.json"));
       },
       false},
      {"removed", [&] { std::filesystem::remove(path("store.json")); }, false},
      {"swapped for a link to itself",
       [&] {
         std::filesystem::rename(path("store.json"), path("kept"));
         std::filesystem::create_symlink(path("kept"), path("store.json"));
       },
       false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path("store.json"));
    std::filesystem::remove(path("kept"));
    testing::WriteFileBytes(path("store.json"), bytes);
    auto held = mapHeld(store, kStoreFile);
    ASSERT_TRUE(held) << c.what;
    EXPECT_TRUE(held->Text() == bytes) << c.what;
    c.meanwhile();
    EXPECT_EQ(stillHeld(*held, store, kStoreFile), c.held) << c.what;
  }
  // What mapData would read as a copy or refuse is not mapped ahead at all.
  std::filesystem::remove(path("store.json"));
  EXPECT_FALSE(mapHeld(store, kStoreFile));
  testing::WriteFileBytes(path("store.json"), "");
  EXPECT_FALSE(mapHeld(store, kStoreFile));
  std::filesystem::remove(path("store.json"));
  ASSERT_EQ(::mkfifo(path("store.json").c_str(), 0600), 0);
  EXPECT_FALSE(mapHeld(store, kStoreFile));
}

}  // namespace
}  // namespace yeld::ledger
