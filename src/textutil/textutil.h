// Counts, byte sizes and due times as user-facing texts print them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "timeutil/time.h"

namespace yeld::textutil {

// "1 file", "0 files", "-1 files": the singular for exactly one, else the plural (the singular
// with "s" when none is given).
std::string Count(std::int64_t n, std::string_view singular);
std::string Count(std::int64_t n, std::string_view singular, std::string_view plural);

// "1023 B", "1.5 KiB", "1024.0 KiB", "2.0 GiB": binary units with one decimal.
std::string Bytes(std::int64_t n);

// "due", or "in " and the remaining time ("in 2h 5m").
std::string DueIn(Duration remaining);

}  // namespace yeld::textutil
