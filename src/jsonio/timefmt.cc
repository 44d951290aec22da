#include "jsonio/timefmt.h"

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
  const Civil c = utc.CivilOf(t);
  // Every file writes times by the million: the digits are put down by hand.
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

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&]() { return Fail(Errorf("parsing time {}: not an RFC 3339 time", Quote(s))); };
  size_t i = 0;
  auto digits = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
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
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T', 't') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = kNanosPerSecond / 10;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (expect('Z', 'z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset == 0) {
    return Time{};
  }
  const int64_t seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                          minute * 60 + second - offset;
  const int64_t max_seconds = Time::max().time_since_epoch().count() / kNanosPerSecond;
  const int64_t min_seconds = Time::min().time_since_epoch().count() / kNanosPerSecond;
  if (seconds >= max_seconds) return kFarFuture;
  if (seconds <= min_seconds) {
    return Fail(Errorf("parsing time {}: year outside the supported range", Quote(s)));
  }
  return Time{Duration{seconds * kNanosPerSecond + nanos}};
}

}  // namespace yeld::jsonio
