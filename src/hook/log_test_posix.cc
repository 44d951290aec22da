#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "hook/log.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

// A FIFO where the log should be is neither opened for writing (which would wait for a reader)
// nor turned over.
TEST(LogPosixTest, AFifoInPlaceOfTheLogIsNotWaitedFor) {
  yeld::testing::TempDir tmp;
  const std::string home = tmp.str();
  ASSERT_EQ(::mkfifo((home + "/hook.log").c_str(), 0600), 0);
  Logf(home, "dropped");
  struct stat st {};
  ASSERT_EQ(::lstat((home + "/hook.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(home + "/hook.log.1"));
}

}  // namespace
}  // namespace yeld::hook
