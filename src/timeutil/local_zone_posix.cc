#include <time.h>

#include <cerrno>

#include "timeutil/local_zone.h"

namespace yeld {

namespace {

// The zone's rules are read by the first conversion, as localtime_r and mktime read them when
// they are not read yet: a command that converts no local time, a hook call's, reads no zone file.
class PosixLocalZone final : public Zone {
 public:
  int OffsetAt(int64_t unix_seconds) const override {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
  }

  int64_t FromLocal(int64_t local_seconds) const override {
    // Hand mktime already normalised fields so that it only has to pick the offset.
    time_t as_utc = static_cast<time_t>(local_seconds);
    struct tm tm {};
    if (gmtime_r(&as_utc, &tm) == nullptr) return Zone::FromLocal(local_seconds);
    tm.tm_isdst = -1;
    errno = 0;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno != 0) return Zone::FromLocal(local_seconds);
    return static_cast<int64_t>(t);
  }

  std::string Name() const override { return "Local"; }
};

}  // namespace

std::shared_ptr<const Zone> LocalZone() {
  static const auto* zone = new std::shared_ptr<const Zone>(std::make_shared<PosixLocalZone>());
  return *zone;
}

}  // namespace yeld
