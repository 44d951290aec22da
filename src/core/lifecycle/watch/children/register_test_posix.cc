// Times only a Linux file system gives a file: a modification dated past the years a Time holds.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

class RegisterPosixTest : public WatchFixture {};

// Before, a file dated 2446 read as 1861 and, under the "modified" basis, was due at once: an
// untouched download with a bogus date was buried ten minutes after it was first seen.
TEST_F(RegisterPosixTest, AFileDatedBeyondTheRangeIsNotDueAtOnce) {
  ledger::WatchPolicy p = approvePolicy("30d", "modified");
  const std::string f = file("dl/future.bin");
  const timespec times[2] = {{15000000000, 0}, {15000000000, 0}};  // the year 2445
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  if (st.st_mtime < 9300000000) GTEST_SKIP() << "the file system cannot date a file past 2262";
  ASSERT_FALSE(RegisterWatchChild(svc, p, f));
  ledger::State s = state();
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].ExpiresAt, Time::max());
  auto due = s.NextDue();
  ASSERT_TRUE(due);
  EXPECT_GT(*due, clock + std::chrono::hours(24 * 365 * 200));
}

}  // namespace
}  // namespace yeld::lifecycle::testing
