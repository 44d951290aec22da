// Sums that stop at their type's limit instead of wrapping round.
#pragma once

#include <cstdint>

namespace yeld {

// A byte or event total held at the type's limit: the logical sizes of sparse files can each
// reach it, and counts read back from files are anybody's.
inline int64_t SaturatingAdd(int64_t total, int64_t n) {
  int64_t sum = 0;
  if (__builtin_add_overflow(total, n, &sum)) return n > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace yeld
