// Lifespans as users and agents write them: "30m", "2h", "1d12h", "1w"; absolute expiry times
// ("2026-01-31 18:30", "2026-01-31", "18:30"); and remaining times printed back ("1d 2h").
// The texts are fixed English, never localised. All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifespan {

// The longest lifespan: 3650 days exactly (the messages call it 10 years).
inline constexpr Duration kMaxLifespan = std::chrono::hours(24 * 3650);

// Parses a sequence of segments of digits and a unit (s, m, h, d, w), such as "1d12h", after
// trimming surrounding white space and ignoring case. The sum must be positive and at most
// kMaxLifespan. On failure the duration is zero and the error names the text as passed.
Result<Duration> ParseDuration(std::string_view text);

// Parses an absolute expiry ("YYYY-MM-DD H:MM" with blanks or an upper-case T between date and
// time, or "YYYY-MM-DD" for that day's midnight), which must lie strictly after now and at most
// kMaxLifespan later; or a time of day alone ("H:MM"), meaning its next occurrence after now.
// Dates and times are read in loc, the location of the reference time.
Result<Time> ParseAt(std::string_view text, Time now, const Location& loc = Location::UTC());

// A remaining duration as "due", "45s", "12m", "3h 5m", "2h", "1d 4h" or "6d".
std::string FormatRemaining(Duration remaining);
void AppendRemaining(std::string& out, Duration remaining);

// A duration as Go prints it: "10m0s", "1h2m3s", "1.5s", "0s".
std::string DurationText(Duration d);
// A duration as lifespans are written, in whole seconds rounded up: "10m", "9m58s", "1d12h", "0s".
std::string LifespanText(Duration d);

}  // namespace yeld::lifespan
