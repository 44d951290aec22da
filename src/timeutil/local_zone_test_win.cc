#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "timeutil/local_zone.h"

namespace yeld {
namespace {

// The offset the system's own conversion gives for a moment.
int SystemOffset(int64_t unix_seconds) {
  const uint64_t ticks = static_cast<uint64_t>(unix_seconds) * 10000000 + 116444736000000000;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  FileTimeToSystemTime(&ft, &utc);
  SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  FILETIME back{};
  SystemTimeToFileTime(&local, &back);
  const uint64_t local_ticks = (static_cast<uint64_t>(back.dwHighDateTime) << 32) | back.dwLowDateTime;
  return static_cast<int>((static_cast<int64_t>(local_ticks) - static_cast<int64_t>(ticks)) / 10000000);
}

// TZ set for the C runtime (as Git Bash and other shells leave it) moves nothing: local time is
// the system's zone, in winter and in summer, and a local reading turns back into its instant.
TEST(LocalZoneWin, FollowsTheSystemZoneNotTheRuntimesTZ) {
  _putenv_s("TZ", "XYZ-7");
  _tzset();
  const auto zone = LocalZone();
  for (const int64_t at : {int64_t{1798761600} /* 2027-01-01 */, int64_t{1814400000} /* 2027-07-01 */}) {
    EXPECT_EQ(zone->OffsetAt(at), SystemOffset(at)) << at;
    EXPECT_EQ(zone->FromLocal(at + zone->OffsetAt(at)), at) << at;
  }
  _putenv_s("TZ", "");
  _tzset();
}

}  // namespace
}  // namespace yeld
