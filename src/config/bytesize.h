// Byte sizes written by people ("500MB", "10GiB", "unlimited"). Every unit is binary; 0 means
// no limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::config {

// The size in bytes; 0 for the empty text, zero and "unlimited".
Result<int64_t> ParseByteSize(std::string_view text);

struct NormalizedByteSize {
  std::string text;  // the number as written followed by the unit's canonical spelling
  int64_t bytes = 0;
};
// The canonical spelling for storing the size back, with its value; no limit gives "".
Result<NormalizedByteSize> NormalizeByteSize(std::string_view text);

}  // namespace yeld::config
