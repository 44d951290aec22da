// The configuration file replaced by things that are not files: a FIFO with no writer would stall
// every command, a device would be read without end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/config.h"
#include "config/platform_file.h"
#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::config {
namespace {

struct Fixture {
  testing::TempDir tmp;
  std::string dir = userdirs::JoinPath(tmp.str(), "cfg");
  std::string file = userdirs::JoinPath(dir, "config.toml");
  procrun::MapEnv env{{"YELD_CONFIG_DIR", dir}};
  Fixture() { std::filesystem::create_directories(dir); }
};

TEST(ConfigPosix, AFifoIsRefusedWithoutWaitingForAWriter) {
  Fixture f;
  ASSERT_EQ(mkfifo(f.file.c_str(), 0600), 0);
  // Should the reader block on the FIFO, a passing writer lets it go on, so the test fails
  // instead of hanging.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int fd = open(f.file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
  });
  Loaded loaded = Load(f.env);
  done = true;
  writer.join();
  EXPECT_EQ(loaded.err.Message(), f.file + ": not a regular file");
}

TEST(ConfigPosix, LinksAreFollowedToRegularFilesOnly) {
  Fixture f;
  const std::string real = userdirs::JoinPath(f.tmp.str(), "real.toml");
  testing::WriteFileBytes(real, "[ui]\ntray = false\n");
  std::filesystem::create_symlink(real, f.file);
  Loaded loaded = Load(f.env);
  ASSERT_FALSE(loaded.err) << loaded.err.Message();
  EXPECT_FALSE(loaded.Config.UI.Tray);

  std::filesystem::remove(f.file);
  std::filesystem::create_symlink("/dev/zero", f.file);
  loaded = Load(f.env);
  EXPECT_EQ(loaded.err.Message(), f.file + ": not a regular file");
  EXPECT_TRUE(loaded.Config.UI.Tray);
}

// A file may hold more than its stated size (the system's own files state none): it is read to
// its end, within the bound all the same.
TEST(ConfigPosix, AFileIsReadPastItsStatedSizeUpToTheBound) {
  const std::string path = "/proc/self/cmdline";
  std::ifstream in(path, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_LT(static_cast<size_t>(st.st_size), whole.size());
  ASSERT_GT(whole.size(), 8u);
  for (const size_t limit : {size_t{1} << 20, whole.size(), whole.size() - 1}) {
    SCOPED_TRACE(limit);
    auto read = ReadRegularFile(path, limit);
    if (limit < whole.size()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), fmt::format("{}: larger than {} bytes", path, limit));
      continue;
    }
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, whole);
  }
}

}  // namespace
}  // namespace yeld::config
