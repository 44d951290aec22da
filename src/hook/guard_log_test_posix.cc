// The delete-guard log on Linux: owner-only, and a FIFO in its place is never waited on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "hook/guard_log.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

TEST(GuardLogPosixTest, CreatedOwnerOnly) {
  yeld::testing::TempDir tmp;
  const std::string home = (tmp / "data").string();
  // With the mask cleared, the modes found below come from the creating calls alone; a strict
  // inherited mask could hide a mode that is too wide. It is restored before the first assertion,
  // which may leave the test early.
  const mode_t old = ::umask(0);
  AuditEvent e;
  e.Kind = "denied";
  e.Command = "rm -rf secret-project";
  const Error err = Record(home, e);
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat((home + "/delete-guard.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A plain blocking open of a FIFO waits for a process at the other end, and there is none here.
// Both calls must return with an error.
TEST(GuardLogPosixTest, FIFOInTheLogsPlace) {
  yeld::testing::TempDir tmp;
  const std::string home = (tmp / "data").string();
  std::filesystem::create_directories(home);
  const std::string log = home + "/delete-guard.jsonl";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  AuditEvent e;
  e.Kind = "denied";
  Error written;
  yeld::testing::ExpectPrompt(log, [&] { written = Record(home, e); });
  EXPECT_TRUE(written);
  // Starts as a success, so the final check passes only if ReadCounts really returned a failure.
  yeld::Result<Counts> counts = Counts{};
  yeld::testing::ExpectPrompt(log, [&] { counts = ReadCounts(home); });
  EXPECT_FALSE(counts);
}

}  // namespace
}  // namespace yeld::hook
