#include "jsonio/timefmt.h"

#include <cstring>

#include <fmt/format.h>

#include "errors/quote.h"

namespace yeld::jsonio {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

}  // namespace

std::string FormatTime(Time t) {
  std::string out;
  AppendTime(out, t);
  return out;
}

namespace {

// The text of a civil time, digit by digit: every file writes times by the million.
void appendCivil(std::string& out, const Civil& c) {
  char text[32];
  char* p = text;
  auto digits = [&](int v, int n) {
    for (int k = n - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += n;
  };
  if (c.year >= 0 && c.year <= 9999) {
    digits(c.year, 4);
  } else {
    out += fmt::format("{:04d}", c.year);
  }
  *p++ = '-';
  digits(c.month, 2);
  *p++ = '-';
  digits(c.day, 2);
  *p++ = 'T';
  digits(c.hour, 2);
  *p++ = ':';
  digits(c.minute, 2);
  *p++ = ':';
  digits(c.second, 2);
  if (c.nanosecond != 0) {
    *p++ = '.';
    int frac = c.nanosecond;
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    digits(frac, width);
  }
  *p++ = 'Z';
  out.append(text, static_cast<size_t>(p - text));
}

}  // namespace

void AppendTime(std::string& out, Time t) {
  if (IsZero(t)) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  if (t == kFarFuture) {
    out += "9999-01-01T00:00:00Z";
    return;
  }
  // One zone for every call: a fresh one per time would share its count across the writer
  // threads.
  static const Location utc = Location::UTC();
  const int64_t secs = UnixSeconds(t);
  const auto nanos = static_cast<int>(t.time_since_epoch().count() - secs * kNanosPerSecond);
  const int64_t days = secs / kSecondsPerDay - (secs % kSecondsPerDay < 0 ? 1 : 0);
  const auto rem = static_cast<int>(secs - days * kSecondsPerDay);
  // The texts of the last dates this thread wrote are kept, each in the place its count of days
  // picks: the times of one file mostly fall on a few days (an item's creation and expiry on two
  // days next to each other), and finding the date of a count of days is most of the work.
  struct Date {
    bool kept = false;
    int64_t days = 0;
    char text[10] = {};
  };
  thread_local Date dates[4];
  Date& date = dates[static_cast<uint64_t>(days) % 4];
  if (!date.kept || date.days != days) {
    const Civil c = utc.CivilOf(FromUnix(days * kSecondsPerDay));
    if (c.year < 0 || c.year > 9999) {
      appendCivil(out, utc.CivilOf(t));
      return;
    }
    char* p = date.text;
    for (int k = 3, y = c.year; k >= 0; --k, y /= 10) p[k] = static_cast<char>('0' + y % 10);
    p[4] = '-';
    p[5] = static_cast<char>('0' + c.month / 10);
    p[6] = static_cast<char>('0' + c.month % 10);
    p[7] = '-';
    p[8] = static_cast<char>('0' + c.day / 10);
    p[9] = static_cast<char>('0' + c.day % 10);
    date.days = days;
    date.kept = true;
  }
  char text[32];
  std::memcpy(text, date.text, sizeof date.text);
  auto two = [&](size_t at, char before, int v) {
    text[at] = before;
    text[at + 1] = static_cast<char>('0' + v / 10);
    text[at + 2] = static_cast<char>('0' + v % 10);
  };
  two(10, 'T', rem / 3600);
  two(13, ':', rem / 60 % 60);
  two(16, ':', rem % 60);
  char* p = text + 19;
  if (nanos != 0) {
    *p++ = '.';
    int frac = nanos;
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    for (int k = width - 1; k >= 0; --k, frac /= 10) p[k] = static_cast<char>('0' + frac % 10);
    p += width;
  }
  *p++ = 'Z';
  out.append(text, static_cast<size_t>(p - text));
}

namespace {

struct civilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  // Seconds east of UTC.
  int64_t offset = 0;
};

// The form every file of ours writes, "2006-01-02T15:04:05.999999999Z" with 0 to 9 digits of
// fraction, read by fixed places; false for anything else, which the general reading then takes.
bool readWritten(std::string_view s, civilTime* c) {
  const size_t n = s.size();
  if (n < 20 || n > 30 || n == 21 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[n - 1] != 'Z' || (n > 20 && s[19] != '.')) {
    return false;
  }
  unsigned bad = 0;
  auto num = [&](size_t at, size_t count) {
    int v = 0;
    for (size_t k = at; k < at + count; ++k) {
      const unsigned d = static_cast<unsigned>(s[k] - '0');
      bad |= d > 9 ? 1u : 0u;
      v = v * 10 + static_cast<int>(d);
    }
    return v;
  };
  c->year = num(0, 4);
  c->month = num(5, 2);
  c->day = num(8, 2);
  c->hour = num(11, 2);
  c->minute = num(14, 2);
  c->second = num(17, 2);
  c->nanos = 0;
  c->offset = 0;
  if (n > 20) {
    const size_t digits = n - 21;
    int64_t nanos = num(20, digits);
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
    c->nanos = nanos;
  }
  return bad == 0;
}

// The general reading: RFC 3339 as the header says.
bool readGeneral(std::string_view s, civilTime* c) {
  size_t i = 0;
  auto digits = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char ch = s[i + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto expect = [&](char a, char b = 0) {
    if (i < s.size() && (s[i] == a || (b != 0 && s[i] == b))) {
      ++i;
      return true;
    }
    return false;
  };
  if (!digits(4, c->year) || !expect('-') || !digits(2, c->month) || !expect('-') ||
      !digits(2, c->day) || !expect('T', 't') || !digits(2, c->hour) || !expect(':') ||
      !digits(2, c->minute) || !expect(':') || !digits(2, c->second)) {
    return false;
  }
  c->nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = kNanosPerSecond / 10;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      c->nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return false;
  }
  c->offset = 0;
  if (expect('Z', 'z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return false;
    c->offset = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  return i == s.size();
}

}  // namespace

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&]() { return Fail(Errorf("parsing time {}: not an RFC 3339 time", Quote(s))); };
  civilTime c;
  if (!readWritten(s, &c) && !readGeneral(s, &c)) return bad();
  // The times of one file mostly fall on a few days: the last dates this thread found valid are
  // kept with their count of days, each in the place its day of the month picks. Every field
  // has four digits at most, or two.
  struct KnownDate {
    int64_t key = -1;
    int64_t days = 0;
  };
  thread_local KnownDate known[2];
  const int64_t key = (int64_t{c.year} * 100 + c.month) * 100 + c.day;
  KnownDate& date = known[static_cast<size_t>(c.day) % 2];
  const bool seen = date.key == key;
  const bool valid_date = seen || (c.month >= 1 && c.month <= 12 && c.day >= 1 &&
                                   c.day <= DaysInMonth(c.year, c.month));
  if (!valid_date || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return bad();
  }
  if (c.year == 1 && c.month == 1 && c.day == 1 && c.hour == 0 && c.minute == 0 &&
      c.second == 0 && c.nanos == 0 && c.offset == 0) {
    return Time{};
  }
  if (!seen) {
    date.key = key;
    date.days = DaysFromCivil(c.year, c.month, c.day);
  }
  const int64_t seconds =
      date.days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second - c.offset;
  const int64_t max_seconds = Time::max().time_since_epoch().count() / kNanosPerSecond;
  if (seconds >= max_seconds) return kFarFuture;
  // The earliest second Time holds it holds only in part, from Time::min on; the clamped time of
  // a file dated before it is written as Time::min and must read back as it.
  constexpr int64_t kMin = Time::min().time_since_epoch().count();
  constexpr int64_t first = kMin / kNanosPerSecond - 1;
  if (seconds < first || (seconds == first && c.nanos < kNanosPerSecond + kMin % kNanosPerSecond)) {
    return Fail(Errorf("parsing time {}: year outside the supported range", Quote(s)));
  }
  if (seconds == first) return FromUnix(seconds, c.nanos);
  return Time{Duration{seconds * kNanosPerSecond + c.nanos}};
}

}  // namespace yeld::jsonio
