#include "textutil/textutil.h"

#include <fmt/format.h>

#include "core/lifespan/lifespan.h"

namespace yeld::textutil {

std::string Count(std::int64_t n, std::string_view singular) {
  if (n == 1) return fmt::format("{} {}", n, singular);
  return fmt::format("{} {}s", n, singular);
}

std::string Count(std::int64_t n, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

std::string Bytes(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  // The unit is fixed before rounding, so 1048575 stays in KiB as 1024.0.
  std::int64_t div = kUnit;
  int exp = 0;
  for (std::int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string DueIn(Duration remaining) {
  if (remaining <= Duration::zero()) return "due";
  return "in " + lifespan::FormatRemaining(remaining);
}

}  // namespace yeld::textutil
