#include <sys/stat.h>

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace yeld::buildinfo {
namespace {

// A FIFO where the program should be is refused at once, never waited on.
TEST(BuildStamp, AFifoIsNotWaitedOn) {
  testing::TempDir dir;
  const std::string fifo = (dir / "yeld-gui").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::ExpectPrompt(fifo, [&] {
    auto read = Read(fifo);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), "open " + fifo + ": not a regular file");
  });
}

}  // namespace
}  // namespace yeld::buildinfo
