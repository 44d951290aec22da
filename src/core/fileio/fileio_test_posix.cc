#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/fileio/fileio.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace yeld::fileio {
namespace {

using testing::ExpectPrompt;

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

// What ReadShared takes: a regular file, also through a link, within its bound.
TEST(FileioPosixTest, ReadSharedReadsOnlyRegularFilesWithinTheirBound) {
  testing::TempDir dir;
  const std::string file = (dir / "config").string();
  const std::string link = (dir / "link").string();
  const std::string fifo = (dir / "fifo").string();
  testing::WriteFileBytes(file, "0123456789");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto through = ReadShared(link);
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(*through, "0123456789") << "a link given by the user is followed";
  EXPECT_TRUE(ReadShared(file, 10));
  auto big = ReadShared(file, 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + file + ": larger than 9 bytes");

  const std::string folder = dir.str();
  for (const std::string& odd : {fifo, std::string("/dev/null"), folder}) {
    Result<std::string> got = Fail(Error("unread"));
    ExpectPrompt(odd, [&] { got = ReadShared(odd); });
    ASSERT_FALSE(got) << odd;
    EXPECT_TRUE(Is(got.error(), ErrNotRegularFile)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), "open " + odd + ": not a regular file");
  }
}

// A file that is often absent: a missing name, a link to nothing or a missing folder is absent;
// what is there is read as ReadShared reads it, so a FIFO or a folder is still refused.
TEST(FileioPosixTest, ReadSharedIfPresentTellsAbsentFromUnreadable) {
  testing::TempDir dir;
  const std::string file = (dir / "state.json").string();
  const std::string dangling = (dir / "dangling").string();
  const std::string fifo = (dir / "fifo").string();
  testing::WriteFileBytes(file, "{}");
  ASSERT_EQ(::symlink((dir / "gone").string().c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto present = ReadSharedIfPresent(file);
  ASSERT_TRUE(present) << present.error().Message();
  EXPECT_EQ(present->value_or("absent"), "{}");
  for (const std::string& absent : {(dir / "missing").string(), dangling, (dir / "no" / "f").string()}) {
    auto got = ReadSharedIfPresent(absent);
    ASSERT_TRUE(got) << absent << ": " << got.error().Message();
    EXPECT_FALSE(got->has_value()) << absent;
  }
  for (const std::string& odd : {fifo, dir.str()}) {
    Result<std::optional<std::string>> got = Fail(Error("unread"));
    ExpectPrompt(odd, [&] { got = ReadSharedIfPresent(odd); });
    ASSERT_FALSE(got) << odd;
    EXPECT_TRUE(Is(got.error(), ErrNotRegularFile)) << got.error().Message();
  }
}

// A FIFO planted under the temporary name would hold the writer until a reader came.
TEST(FileioPosixTest, AFIFOUnderTheTemporaryNameFailsTheWriteAtOnce) {
  testing::TempDir dir;
  const std::string store = (dir / "store.json").string();
  testing::WriteFileBytes(store, "old");
  ASSERT_EQ(::mkfifo((store + ".tmp").c_str(), 0600), 0);
  Error err;
  ExpectPrompt(store + ".tmp", [&] { err = WriteDurably(store, "new"); });
  EXPECT_TRUE(Is(err, ErrNotRegularFile)) << err.Message();
  EXPECT_EQ(testing::ReadFileBytes(store), "old");
}

// A link in a lock file's place is never followed, by path or beneath a folder, to a file or to
// nothing; a FIFO is refused without waiting.
TEST(FileioPosixTest, LockFilesRefuseLinksAndFIFOs) {
  testing::TempDir dir;
  const std::string target = (dir / "target").string();
  const std::string link = (dir / "x.lock").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto folder = OpenFolder(dir.str());
  ASSERT_TRUE(folder);
  for (bool present : {false, true}) {
    if (present) testing::WriteFileBytes(target, "keep");
    auto by_path = LockFile(link, true);
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error().Message(), "open " + link + ": not a regular file");
    auto beneath = TryLockFileAt(*folder, "x.lock", false);
    ASSERT_FALSE(beneath);
    EXPECT_TRUE(Is(beneath.error(), ErrNotRegularFile));
    EXPECT_EQ(beneath.error().Message(), "open " + link + ": not a regular file");
    EXPECT_EQ(std::filesystem::exists(target), present) << "nothing made through the link";
  }
  EXPECT_EQ(testing::ReadFileBytes(target), "keep");

  const std::string fifo = (dir / "f.lock").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<Release> got = Fail(Error("unlocked"));
  ExpectPrompt(fifo, [&] { got = LockFileAt(*folder, "f.lock", true); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNotRegularFile)) << got.error().Message();
}

}  // namespace
}  // namespace yeld::fileio
