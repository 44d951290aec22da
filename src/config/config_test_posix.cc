// The configuration file replaced by things that are not files: a FIFO with no writer would stall
// every command, a device would be read without end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/config.h"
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

}  // namespace
}  // namespace yeld::config
