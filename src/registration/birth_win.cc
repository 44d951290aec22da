#include <windows.h>

#include "errors/utf16.h"
#include "registration/internal.h"

namespace yeld::registration::internal {

std::optional<Time> BirthTime(const std::string& path) {
  auto wide = utf16::WidenStrict(path);
  if (!wide) return std::nullopt;
  // The attribute query reads the entry itself: a final link is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const uint64_t ticks = (uint64_t{data.ftCreationTime.dwHighDateTime} << 32) |
                         data.ftCreationTime.dwLowDateTime;
  // 100-nanosecond ticks since 1601-01-01.
  constexpr int64_t kEpochDelta = 11644473600LL;
  const int64_t seconds = static_cast<int64_t>(ticks / 10000000ULL) - kEpochDelta;
  const int64_t nanos = static_cast<int64_t>(ticks % 10000000ULL) * 100;
  return FromUnix(seconds, nanos);
}

}  // namespace yeld::registration::internal
