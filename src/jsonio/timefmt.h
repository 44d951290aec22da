// RFC 3339 texts of instants as every file the system owns writes them.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::jsonio {

// The latest instant Time can hold stands for every later one: it is written as
// 9999-01-01T00:00:00Z (the files' "never"), and every instant after the range of Time reads
// back as it.
inline constexpr Time kFarFuture = Time::max();

// "2024-05-01T10:00:00.5Z": UTC, the fraction to nanoseconds without trailing zeros (no point
// when it is zero). The zero time is written 0001-01-01T00:00:00Z and kFarFuture
// 9999-01-01T00:00:00Z.
std::string FormatTime(Time t);
// Appends FormatTime(t) to out.
void AppendTime(std::string& out, Time t);

// Reads an RFC 3339 date and time with an optional fraction (digits beyond nanoseconds are
// dropped) and a zone of Z or a signed hours-and-minutes offset. 0001-01-01T00:00:00Z reads as
// the zero time; instants after the range of Time read as kFarFuture; other instants outside
// the range, and malformed texts, are errors.
Result<Time> ParseTime(std::string_view text);

}  // namespace yeld::jsonio
