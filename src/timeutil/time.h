// Time values shared by every component: instants, durations, time zones and clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace yeld {

using Duration = std::chrono::nanoseconds;

// An instant in UTC with nanosecond resolution, from the year 1678 to 2261.
//
// The value-initialised Time{} is "the zero time": it stands for "no time set" wherever a record
// or a result may lack an instant, never for a real moment (the Unix epoch is not a time the
// system ever records). Test it with IsZero.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline bool IsZero(Time t) { return t == Time{}; }

// Seconds since the Unix epoch, rounded towards minus infinity, and back. An instant outside the
// years Time holds (a file system may date a file in 2446) is taken as the nearest end of them,
// never wrapped round to the other side.
int64_t UnixSeconds(Time t);
Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);

enum class Weekday { kSunday, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

// The reading of a wall clock in some zone.
struct Civil {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  Weekday weekday = Weekday::kThursday;
  int offset_seconds = 0;  // east of UTC
};

// A time zone. Implementations must be safe to use from any thread.
class Zone {
 public:
  virtual ~Zone() = default;
  // The offset from UTC (seconds east) in force at the instant unix_seconds.
  virtual int OffsetAt(int64_t unix_seconds) const = 0;
  // The instant at which the wall clock reads local_seconds (seconds since 1970-01-01 00:00 of
  // the wall clock). Where the reading occurs twice the earlier instant is taken; where it never
  // occurs (clocks set forward), the reading is taken with the offset in force before the change,
  // which lands after it: the way mktime resolves tm_isdst = -1. The default derives this from
  // OffsetAt, assuming offsets change at most once within a day.
  virtual int64_t FromLocal(int64_t local_seconds) const;
  virtual std::string Name() const = 0;
};

// A handle to a time zone; cheap to copy.
class Location {
 public:
  // UTC.
  Location();
  explicit Location(std::shared_ptr<const Zone> zone);

  static Location UTC();
  // The process's local zone as the C runtime sees it.
  static Location Local();
  // A zone with a fixed offset (seconds east of UTC), for tests.
  static Location Fixed(int offset_seconds);

  // The wall-clock reading of t in this zone.
  Civil CivilOf(Time t) const;
  // The instant at which the wall clock in this zone reads the given date and time. Fields out of
  // range are normalised (month 13 is January of the next year, day 0 the last day of the month
  // before, hour 24 the next day's midnight).
  Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
            int64_t nanosecond = 0) const;
  int OffsetAt(Time t) const;
  std::string Name() const { return zone_->Name(); }
  const Zone& zone() const { return *zone_; }

 private:
  std::shared_ptr<const Zone> zone_;
};

// Days since 1970-01-01 of a proleptic Gregorian date (month and day may be out of range).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

// The number of days in a month of a year.
int DaysInMonth(int year, int month);

// RFC 3339 in the local zone: whole seconds, or with the fraction of a second when `fraction`
// is set (trailing zeros dropped); "Z" when the zone's offset is zero.
std::string LocalRFC3339(Time t, bool fraction = false);

// The source of the current time. Logic takes a Clock, never reads the system's own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's clock (shared, never destroyed).
const Clock& SystemClock();

// A clock for tests: reads what it was set to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time now = Time{}) : now_(now) {}
  Time Now() const override { return now_; }
  void Set(Time now) { now_ = now; }
  void Advance(Duration d) { now_ += d; }

 private:
  Time now_;
};

}  // namespace yeld
