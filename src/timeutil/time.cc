/*
 * Converts between instants, held as signed 64-bit nanoseconds since 1970, and calendar dates in a
 * zone. Reading goes from an instant to floored Unix seconds, adds the zone's offset, then splits
 * the sum into a day count and a time of day. Building runs the other way: fields become local
 * seconds, the zone's FromLocal picks the instant, and FromUnix clamps it to what Time can hold.
 * The system clock adds a process-wide atomic offset to each reading.
 */
#include "timeutil/time.h"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "timeutil/clock_offset.h"
#include "timeutil/local_zone.h"

namespace yeld {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds towards negative infinity where plain division rounds towards zero: -1 over 86400 gives
// -1, not 0. Times before 1970 depend on this, as the remainder then is never negative for a
// positive divisor.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

class FixedZone final : public Zone {
 public:
  explicit FixedZone(int offset) : offset_(offset) {}
  int OffsetAt(int64_t) const override { return offset_; }
  // One offset holds at every instant, so no gap or repeated hour needs resolving as in the base
  // method.
  int64_t FromLocal(int64_t local_seconds) const override { return local_seconds - offset_; }
  std::string Name() const override {
    if (offset_ == 0) return "UTC";
    int a = offset_ < 0 ? -offset_ : offset_;
    return fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }

 private:
  int offset_;
};

const std::shared_ptr<const Zone>& UtcZone() {
  // Allocated once and never deleted, so it stays usable while other statics are destroyed at
  // exit.
  static const auto* zone = new std::shared_ptr<const Zone>(std::make_shared<FixedZone>(0));
  return *zone;
}

// The civil date of a day count since 1970-01-01 (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  // Moves day 0 to 1 March of year 0, so a leap day comes last in its year. For z = 0: era 4, doe
  // 135080, yoe 369, doy 306, mp 10, which is 1 January; January and February belong to the next
  // civil year, so 1969 becomes 1970.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// Nanoseconds the system's clock reads ahead of the machine's; zero unless a program under test
// was given a test clock.
std::atomic<int64_t> systemOffset{0};

class SystemClockImpl final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) +
           Duration(systemOffset.load(std::memory_order_relaxed));
  }
};

}  // namespace

int64_t UnixSeconds(Time t) {
  return FloorDiv(t.time_since_epoch().count(), 1'000'000'000);
}

Time FromUnix(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  // Brings nanoseconds into 0 to 999999999, which the limit checks below rely on: (0, -1) becomes
  // second -1 with 999999999.
  seconds += FloorDiv(nanoseconds, kPerSecond);
  nanoseconds -= FloorDiv(nanoseconds, kPerSecond) * kPerSecond;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t last = kMax / kPerSecond;
  if (seconds > last || (seconds == last && nanoseconds > kMax % kPerSecond)) return Time::max();
  // kMin / kPerSecond rounds towards zero: the earliest second Time holds is the one before it,
  // and that one only in part.
  const int64_t first = kMin / kPerSecond - 1;
  // The first second is -9223372037, and Time holds it only from nanosecond 145224192 on.
  if (seconds < first || (seconds == first && nanoseconds < kPerSecond + kMin % kPerSecond)) {
    return Time::min();
  }
  // Below the epoch the sum is taken from the second above, so that no step leaves int64.
  if (seconds < 0) return Time{Duration((seconds + 1) * kPerSecond - (kPerSecond - nanoseconds))};
  return Time{Duration(seconds * kPerSecond + nanoseconds)};
}

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Normalise the month first so that month 13 or 0 carries into the year.
  year += FloorDiv(month - 1, 12);
  // Month 13 of 2024 becomes month 1 of 2025, and month 0 becomes month 12 of the year before. The
  // day is not normalised but simply added, so day 0 is the last day of the previous month.
  month = month - 1 - FloorDiv(month - 1, 12) * 12 + 1;
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month >= 1 && month <= 12) {
    if (month != 2) return kDays[month - 1];
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  // A month outside the year carries into the next or the one before.
  return static_cast<int>(DaysFromCivil(year, month + 1, 1) - DaysFromCivil(year, month, 1));
}

int64_t Zone::FromLocal(int64_t local_seconds) const {
  // Probes a day to each side to find the offsets around a possible change, then keeps a candidate
  // only if the zone really has that offset there. In a repeated hour both hold and the earlier
  // instant wins. In a gap neither does: where 02:00 jumps to 03:00, 02:30 takes the earlier
  // offset and reads back as 03:30.
  const int before = OffsetAt(local_seconds - kSecondsPerDay);
  const int after = OffsetAt(local_seconds + kSecondsPerDay);
  const int64_t with_before = local_seconds - before;
  const int64_t with_after = local_seconds - after;
  const bool before_holds = OffsetAt(with_before) == before;
  const bool after_holds = OffsetAt(with_after) == after;
  if (before_holds && after_holds) return std::min(with_before, with_after);
  if (after_holds) return with_after;
  // Either only the earlier offset holds, or the reading falls into a gap.
  return with_before;
}

Location::Location() : zone_(UtcZone()) {}

// A null zone becomes UTC, because the methods below use zone_ without checking it.
Location::Location(std::shared_ptr<const Zone> zone)
    : zone_(zone ? std::move(zone) : UtcZone()) {}

Location Location::UTC() { return Location(); }

Location Location::Local() { return Location(LocalZone()); }

Location Location::Fixed(int offset_seconds) {
  return Location(std::make_shared<FixedZone>(offset_seconds));
}

int Location::OffsetAt(Time t) const { return zone_->OffsetAt(UnixSeconds(t)); }

Civil Location::CivilOf(Time t) const {
  const int64_t secs = UnixSeconds(t);
  const int64_t nanos = t.time_since_epoch().count() - secs * 1'000'000'000;
  Civil c;
  c.offset_seconds = zone_->OffsetAt(secs);
  const int64_t local = secs + c.offset_seconds;
  // Floored, so local second -1 is day -1 at 23:59:59.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t rem = local - days * kSecondsPerDay;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = static_cast<int>(nanos);
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<Weekday>((days % 7 + 7 + 4) % 7);
  return c;
}

Time Location::Date(int year, int month, int day, int hour, int minute, int second,
                    int64_t nanosecond) const {
  const int64_t extra_seconds = FloorDiv(nanosecond, 1'000'000'000);
  nanosecond -= extra_seconds * 1'000'000'000;
  // Fields out of range carry through the sum, so hour 25 is 01:00 on the next day. The carry
  // happens in local time, before the offset is chosen, so adding a day keeps the wall-clock time
  // across a daylight-saving change.
  const int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay +
                        int64_t{hour} * 3600 + int64_t{minute} * 60 + second + extra_seconds;
  return FromUnix(zone_->FromLocal(local), nanosecond);
}

const Clock& SystemClock() {
  static const auto* clock = new SystemClockImpl();
  return *clock;
}

void SetSystemClockOffset(Duration offset) {
  // Relaxed order suffices because no other data is published along with the offset.
  systemOffset.store(offset.count(), std::memory_order_relaxed);
}

Duration SystemClockOffset() { return Duration(systemOffset.load(std::memory_order_relaxed)); }

std::string LocalRFC3339(Time t, bool fraction) {
  const Civil c = Location::Local().CivilOf(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second);
  if (fraction && c.nanosecond) {
    // Padded to nine digits first, so 5000000 gives .005; the nonzero check above guarantees that
    // the trimming stops.
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (c.offset_seconds == 0) return out + "Z";
  // The sign is taken off before dividing, so -12600 prints as -03:30.
  const int off = c.offset_seconds < 0 ? -c.offset_seconds : c.offset_seconds;
  return out + fmt::format("{}{:02d}:{:02d}", c.offset_seconds < 0 ? '-' : '+', off / 3600,
                           (off % 3600) / 60);
}

}  // namespace yeld
