#include <windows.h>

#include "timeutil/local_zone.h"

namespace yeld {

namespace {

// SYSTEMTIME holds the years 1601 to 30827; outside them the offset at the nearest end is used.
constexpr int64_t kFirst = -11644473600 + 86400;   // 1601-01-02 UTC
constexpr int64_t kLast = 910692730085 - 86400;    // 30827-12-30 UTC
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kEpochTicks = 116444736000000000;  // 1970-01-01 in FILETIME ticks

int64_t Clamp(int64_t s) { return s < kFirst ? kFirst : (s > kLast ? kLast : s); }

bool ToSystemTime(int64_t unix_seconds, SYSTEMTIME& out) {
  const uint64_t ticks = static_cast<uint64_t>(unix_seconds * kTicksPerSecond + kEpochTicks);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  return FileTimeToSystemTime(&ft, &out) != 0;
}

bool ToUnix(const SYSTEMTIME& st, int64_t& out) {
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  out = (ticks - kEpochTicks) / kTicksPerSecond;
  return true;
}

// The system's zone with its rules for every year, never the C runtime's reading of TZ, which
// a program inherits from whatever started it.
class WindowsLocalZone final : public Zone {
 public:
  WindowsLocalZone() { valid_ = GetDynamicTimeZoneInformation(&zone_) != TIME_ZONE_ID_INVALID; }

  int OffsetAt(int64_t unix_seconds) const override {
    if (!valid_) return 0;
    const int64_t at = Clamp(unix_seconds);
    SYSTEMTIME utc{}, local{};
    if (!ToSystemTime(at, utc)) return 0;
    // The zone's rules of that year (dynamic zones change them), applied to the moment.
    TIME_ZONE_INFORMATION year{};
    if (!GetTimeZoneInformationForYear(utc.wYear, &zone_, &year) ||
        !SystemTimeToTzSpecificLocalTime(&year, &utc, &local)) {
      return 0;
    }
    int64_t local_seconds = 0;
    if (!ToUnix(local, local_seconds)) return 0;
    return static_cast<int>(local_seconds - at);
  }

  std::string Name() const override { return "Local"; }

 private:
  mutable DYNAMIC_TIME_ZONE_INFORMATION zone_{};
  bool valid_ = false;
};

}  // namespace

std::shared_ptr<const Zone> LocalZone() {
  static const auto* zone = new std::shared_ptr<const Zone>(std::make_shared<WindowsLocalZone>());
  return *zone;
}

}  // namespace yeld
