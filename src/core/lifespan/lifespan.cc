/*
 * Turns written durations and expiry times into nanosecond durations and instants, and prints
 * durations back in three styles. Both parsers work on a trimmed text but keep the text as passed
 * for quoting in errors. ParseAt tries the absolute forms first, whose instant stays in seconds
 * until checkFuture has bounded it, then a bare clock reading, which it resolves against today's
 * date in the given location. The printers differ in rounding: to the nearest second or minute,
 * not at all, or up to a whole second.
 */
#include "core/lifespan/lifespan.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "errors/quote.h"

namespace yeld::lifespan {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

struct Unit {
  char letter;
  int64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {'s', Duration(seconds(1)).count()}, {'m', Duration(minutes(1)).count()},
    {'h', Duration(hours(1)).count()},   {'d', Duration(hours(24)).count()},
    {'w', Duration(hours(24 * 7)).count()},
};

const Unit* FindUnit(char c) {
  for (const Unit& u : kUnits) {
    if (u.letter == c) return &u;
  }
  return nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Removes surrounding white space, Unicode spaces included.
std::string_view TrimSpace(std::string_view s) {
  // first == s.size() stands for nothing kept yet, so a blank text yields an empty view. last
  // moves past each non-space character, which keeps inner blanks: " 1d 12h " becomes "1d 12h".
  // The result points into s.
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const char32_t r = DecodeRune(s, i, &n);
    if (!IsSpaceRune(r)) {
      if (first == s.size()) first = i;
      last = i + n;
    }
    i += n;
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

Error FormsError(std::string_view text) {
  return Errorf("invalid duration {}: use forms like 30m, 2h, 1d12h", Quote(text));
}

Error TooLongError(std::string_view text) {
  return Errorf("duration {} is longer than 10 years", Quote(text));
}

// Reads exactly n digits at s[i].
std::optional<int> Digits(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (!IsDigit(s[k])) return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

struct ClockReading {
  int hour, minute;
};

// "H:MM" or "HH:MM" filling all of s, hour 0-23, minute 0-59.
std::optional<ClockReading> ParseClock(std::string_view s) {
  const size_t colon = s.find(':');
  // A missing colon gives npos and fails here too, before colon + 3 is computed. "9:05" has its
  // colon at 1 and 4 characters; "10:5" has it at 2, where 5 characters are needed.
  if (colon != 1 && colon != 2) return std::nullopt;
  if (s.size() != colon + 3) return std::nullopt;
  auto h = Digits(s, 0, colon);
  auto m = Digits(s, colon + 1, 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return ClockReading{*h, *m};
}

struct DateTime {
  int year, month, day, hour = 0, minute = 0;
};

// The three absolute forms: date and time separated by blanks or by 'T', or the date alone.
std::optional<DateTime> ParseAbsolute(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = Digits(s, 0, 4);
  auto mo = Digits(s, 5, 2);
  auto d = Digits(s, 8, 2);
  if (!y || !mo || !d || *mo < 1 || *mo > 12 || *d < 1 || *d > DaysInMonth(*y, *mo)) {
    return std::nullopt;
  }
  DateTime dt{*y, *mo, *d};
  std::string_view rest = s.substr(10);
  if (rest.empty()) return dt;
  if (rest[0] == 'T') {
    rest.remove_prefix(1);
  } else {
    const size_t blanks = rest.find_first_not_of(" \t");
    if (blanks == 0 || blanks == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blanks);
  }
  auto clock = ParseClock(rest);
  if (!clock) return std::nullopt;
  dt.hour = clock->hour;
  dt.minute = clock->minute;
  return dt;
}

// The instant at which loc's wall clock reads the date and time, in whole Unix seconds (kept in
// seconds so that years far from now cannot overflow).
int64_t LocalInstant(const Location& loc, const DateTime& dt) {
  const int64_t local = DaysFromCivil(dt.year, dt.month, dt.day) * 86400 +
                        int64_t{dt.hour} * 3600 + int64_t{dt.minute} * 60;
  return loc.zone().FromLocal(local);
}

// Compares in whole seconds first and makes a Time only of an instant near now, so a year such as
// 9999 is refused before any conversion.
Result<Time> checkFuture(int64_t instant_seconds, Time now, std::string_view text) {
  const int64_t now_seconds = UnixSeconds(now);
  // The instant has no fraction, so it lies after now exactly when its second does.
  if (instant_seconds <= now_seconds) {
    return Fail(Errorf("time {} is not in the future", Quote(text)));
  }
  const int64_t max_seconds = std::chrono::duration_cast<seconds>(kMaxLifespan).count();
  // The extra second allows for the fraction dropped from now; the exact limit is the comparison
  // below. An instant 3650 days and 1 second after now's whole second gets past here and is
  // refused there.
  if (instant_seconds - now_seconds > max_seconds + 1) {
    return Fail(Errorf("time {} is more than 10 years away", Quote(text)));
  }
  const Time instant = FromUnix(instant_seconds);
  if (instant - now > kMaxLifespan) {
    return Fail(Errorf("time {} is more than 10 years away", Quote(text)));
  }
  return instant;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string s(TrimSpace(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.empty()) return Fail(Error("empty duration"));

  const int64_t max = kMaxLifespan.count();
  int64_t sum = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsDigit(s[i])) return Fail(FormsError(text));
    size_t j = i;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j == s.size()) return Fail(FormsError(text));
    const Unit* unit = FindUnit(s[j]);
    if (unit == nullptr) {
      // The unit may be a multi-byte character, so it is decoded whole for the message. It comes
      // from the lowered copy: "5Y" is reported as unit 'y'.
      size_t n = 0;
      char32_t r = DecodeRune(s, j, &n);
      return Fail(Errorf("invalid duration {}: unknown unit {} (use s, m, h, d, w)", Quote(text),
                         QuoteRune(r)));
    }
    int64_t number = 0;
    for (size_t k = i; k < j; ++k) {
      const int digit = s[k] - '0';
      // Tested before multiplying, so number cannot overflow however many digits there are.
      // Leading zeros are harmless, as number stays 0.
      if (number > (INT64_MAX - digit) / 10) return Fail(TooLongError(text));
      number = number * 10 + digit;
    }
    // Keeps sum at or below max by dividing what is left instead of multiplying first. For
    // "3650d1s" the days use up max, 0 nanoseconds are left, and 1 > 0 / 1,000,000,000 refuses the
    // second.
    if (number > (max - sum) / unit->nanoseconds) return Fail(TooLongError(text));
    sum += number * unit->nanoseconds;
    i = j + 1;
  }
  if (sum == 0) return Fail(Errorf("duration {} must be positive", Quote(text)));
  return Duration(sum);
}

Result<Time> ParseAt(std::string_view text, Time now, const Location& loc) {
  const std::string_view s = TrimSpace(text);
  // A text that only looks like a date, such as 2024-02-30, yields nothing here, then fails
  // ParseClock too and gets the message that lists the forms.
  if (auto dt = ParseAbsolute(s)) return checkFuture(LocalInstant(loc, *dt), now, text);

  auto clock = ParseClock(s);
  if (!clock) {
    return Fail(Errorf(R"(invalid time {}: use "2026-01-31 18:30", "2026-01-31" or "18:30")",
                       Quote(text)));
  }
  const Civil today = loc.CivilOf(now);
  const Time first = loc.Date(today.year, today.month, today.day, clock->hour, clock->minute);
  if (first > now) return first;
  // Where the clock was set back an hour, the same reading comes round a second time.
  const Time second = first + hours(1);
  // On other days an hour later reads differently, so this test picks out the repeated hour.
  const Civil again = loc.CivilOf(second);
  if (again.hour == clock->hour && again.minute == clock->minute && second > now) return second;
  // Date carries a day past the month's end over: day 32 of December is 1 January. Asking by
  // calendar day, not adding 24 hours, keeps the reading right across a clock change.
  return loc.Date(today.year, today.month, today.day + 1, clock->hour, clock->minute);
}

void AppendRemaining(std::string& out, Duration remaining) {
  // A listing writes one per line: the digits are put down without a format string.
  auto number = [&](int64_t v, char unit) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, end);
    out.push_back(unit);
  };
  const int64_t ns = remaining.count();
  if (ns <= 0) {
    out += "due";
    return;
  }
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kMinute = 60 * kSecond;
  if (ns < kMinute) {
    number((ns + kSecond / 2) / kSecond, 's');
    return;
  }

  // Rounding comes before the split into days, hours and minutes so that it carries: 23h59m30s
  // makes 1440 minutes and prints as "1d", not "23h 60m".
  int64_t total = ns / kMinute;
  // Looks at the remainder rather than adding half a minute to ns, which would overflow for
  // Duration::max().
  if (ns % kMinute >= kMinute / 2) ++total;
  const int64_t days = total / 1440;
  const int64_t hours_in_day = total % 1440 / 60;
  const int64_t mins = total % 60;
  if (days > 0) {
    number(days, 'd');
    if (hours_in_day > 0) {
      out.push_back(' ');
      number(hours_in_day, 'h');
    }
    return;
  }
  if (hours_in_day > 0) {
    number(hours_in_day, 'h');
    if (mins > 0) {
      out.push_back(' ');
      number(mins, 'm');
    }
    return;
  }
  number(mins, 'm');
}

std::string FormatRemaining(Duration remaining) {
  std::string out;
  AppendRemaining(out, remaining);
  return out;
}

std::string DurationText(Duration d) {
  if (d == Duration::zero()) return "0s";
  std::string sign = d < Duration::zero() ? "-" : "";
  auto ns = d < Duration::zero() ? -d.count() : d.count();
  if (ns < 1'000'000'000) {
    // Below a second the largest unit that fits: ns, µs or ms.
    auto unit = [&](int64_t per, const char* name) {
      std::string text = fmt::format("{}", static_cast<double>(ns) / static_cast<double>(per));
      return sign + text + name;
    };
    if (ns < 1000) return sign + fmt::format("{}ns", ns);
    if (ns < 1'000'000) return unit(1000, "µs");
    return unit(1'000'000, "ms");
  }
  const int64_t hours = ns / 3'600'000'000'000;
  ns %= 3'600'000'000'000;
  const int64_t minutes = ns / 60'000'000'000;
  ns %= 60'000'000'000;
  std::string seconds = fmt::format("{}", ns / 1'000'000'000);
  if (int64_t frac = ns % 1'000'000'000; frac != 0) {
    // Nine digits with leading zeros keep each digit in its place: 1.05s leaves 50,000,000 ns,
    // padded to "050000000" and cut to "05".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    seconds += "." + digits;
  }
  std::string out = sign;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  return out + seconds + "s";
}

std::string LifespanText(Duration d) {
  // Rounded up so that a positive duration never reads "0s": 0.2s gives "1s".
  int64_t s = std::chrono::ceil<std::chrono::seconds>(d).count();
  if (s <= 0) return "0s";
  std::string out;
  for (const auto& [per, unit] : {std::pair<int64_t, char>{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}}) {
    // Units are taken from the largest down and those with nothing to show are left out: 129,600
    // seconds is 1 day, leaving 43,200 for 12 hours, hence "1d12h".
    if (s >= per) {
      out += fmt::format("{}{}", s / per, unit);
      s %= per;
    }
  }
  return out;
}

}  // namespace yeld::lifespan
