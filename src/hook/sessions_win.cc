/*
 * Appends blocks of bytes to a file and reads creation times through the Win32 API. Both functions
 * widen the path first and stop if that fails, one with the error, the other with no time.
 */
#include <windows.h>

#include "errors/utf16.h"
#include "hook/sessions.h"

namespace yeld::hook::platform {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

}  // namespace

Error appendFile(const std::string& path, std::string_view bytes) {
  auto wide = utf16::WidenStrict(path);
  if (!wide) return wide.error();
  // FILE_APPEND_DATA without FILE_WRITE_DATA puts each write at the current end of the file, and
  // the share flags let other processes append meanwhile. The reparse flag opens a link itself,
  // not its target.
  HANDLE h = CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open {}: error {}", path, GetLastError());
  Error err;
  DWORD written = 0;
  if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    err = Errorf("write {}: error {}", path, GetLastError());
  } else if (written != bytes.size()) {
    err = Errorf("write {}: short write", path);
  }
  if (!CloseHandle(h) && !err) err = Errorf("close {}: error {}", path, GetLastError());
  return err;
}

std::optional<Time> birthTime(const std::string& path) {
  auto wide = utf16::WidenStrict(path);
  if (!wide) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const int64_t ticks = (static_cast<int64_t>(data.ftCreationTime.dwHighDateTime) << 32) |
                        data.ftCreationTime.dwLowDateTime;
  const int64_t since = ticks - kEpochDelta;
  // For example, 15000000 ticks since 1970 give 1 second and 5000000 * 100 = 500000000
  // nanoseconds.
  return FromUnix(since / 10000000, (since % 10000000) * 100);
}

}  // namespace yeld::hook::platform
