// A time zone with one daylight-saving period, for tests of code that reads wall clocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "timeutil/time.h"

namespace yeld::testing {

// Standard offset outside [dst_start, dst_end), daylight offset inside (instants in Unix seconds).
class DstZone final : public Zone {
 public:
  DstZone(int standard_offset, int daylight_offset, int64_t dst_start, int64_t dst_end)
      : standard_(standard_offset), daylight_(daylight_offset), start_(dst_start), end_(dst_end) {}
  int OffsetAt(int64_t s) const override { return (s >= start_ && s < end_) ? daylight_ : standard_; }
  std::string Name() const override { return "Test/DST"; }

 private:
  int standard_, daylight_;
  int64_t start_, end_;
};

// UTC+1, UTC+2 from 2024-03-31 01:00 UTC (local 02:00 becomes 03:00) to 2024-10-27 01:00 UTC
// (local 03:00 becomes 02:00 again).
inline Location CentralEurope2024() {
  return Location(std::make_shared<DstZone>(3600, 7200, 1711846800, 1729990800));
}

}  // namespace yeld::testing
