#include <time.h>

#include "timeutil/local_zone.h"

namespace yeld {

namespace {

// The CRT knows local time only from 1970 to 3000; outside that range the offset at the nearest
// end is used.
constexpr int64_t kFirst = 0;
constexpr int64_t kLast = 32535215999;  // 3000-12-31 23:59:59 UTC

int64_t Clamp(int64_t s) { return s < kFirst ? kFirst + 86400 : (s > kLast ? kLast - 86400 : s); }

class WindowsLocalZone final : public Zone {
 public:
  WindowsLocalZone() { _tzset(); }

  int OffsetAt(int64_t unix_seconds) const override {
    __time64_t t = static_cast<__time64_t>(Clamp(unix_seconds));
    struct tm tm {};
    if (_localtime64_s(&tm, &t) != 0) return 0;
    const __time64_t as_utc = _mkgmtime64(&tm);
    if (as_utc == -1) return 0;
    return static_cast<int>(as_utc - t);
  }

  int64_t FromLocal(int64_t local_seconds) const override {
    if (local_seconds != Clamp(local_seconds)) return Zone::FromLocal(local_seconds);
    __time64_t as_utc = static_cast<__time64_t>(local_seconds);
    struct tm tm {};
    if (_gmtime64_s(&tm, &as_utc) != 0) return Zone::FromLocal(local_seconds);
    tm.tm_isdst = -1;
    const __time64_t t = _mktime64(&tm);
    if (t == -1) return Zone::FromLocal(local_seconds);
    return static_cast<int64_t>(t);
  }

  std::string Name() const override { return "Local"; }
};

}  // namespace

std::shared_ptr<const Zone> LocalZone() {
  static const auto* zone = new std::shared_ptr<const Zone>(std::make_shared<WindowsLocalZone>());
  return *zone;
}

}  // namespace yeld
