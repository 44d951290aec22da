#include <gtest/gtest.h>

#include <cstdlib>

#include "timeutil/local_zone.h"

namespace yeld {
namespace {

// The local zone is the one TZ names, in winter and in summer, with no call to tzset by anyone:
// its first conversion reads it. Run in a fresh process, so that nothing earlier in this one has
// read the zone already.
TEST(LocalZonePosix, FollowsTZFromItsFirstConversion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("TZ", "XST-7XDT-8,M3.2.0,M11.1.0", 1);
        const auto zone = LocalZone();
        int failures = 0;
        struct Case {
          int64_t at;
          int offset;
        };
        for (const Case c : {Case{1798761600, 7 * 3600} /* 2027-01-01 */,
                             Case{1814400000, 8 * 3600} /* 2027-07-01 */}) {
          if (zone->OffsetAt(c.at) != c.offset) ++failures;
          if (zone->FromLocal(c.at + c.offset) != c.at) ++failures;
        }
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace yeld
