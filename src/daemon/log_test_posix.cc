// What only Linux lets stand in the log's place: a FIFO, and a link the daemon would follow.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/log.h"
#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

using yeld::testing::ReadFileBytes;
using yeld::testing::WriteFileBytes;

// Before, a FIFO named yeldd.log held the daemon at its first line until a reader came, and a
// link had it append its lines to the file the link pointed at.
TEST(LogPosixTest, ALinkOrAFIFOInTheLogsPlaceTakesNoLine) {
  yeld::testing::TempDir tmp;
  const auto fifo_dir = tmp / "fifo";
  std::filesystem::create_directories(fifo_dir);
  ASSERT_EQ(::mkfifo((fifo_dir / "yeldd.log").c_str(), 0600), 0);
  Log((fifo_dir / "yeldd.log").string()).Line("dropped");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo_dir / "yeldd.log"));

  const auto link_dir = tmp / "link";
  std::filesystem::create_directories(link_dir);
  WriteFileBytes(tmp / "profile", "# mine\n");
  std::filesystem::create_symlink(tmp / "profile", link_dir / "yeldd.log");
  Log((link_dir / "yeldd.log").string()).Line("dropped");
  EXPECT_EQ(ReadFileBytes(tmp / "profile"), "# mine\n");
}

}  // namespace
}  // namespace yeld::daemon
