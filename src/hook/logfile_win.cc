/*
 * Moves the file pointer to the end, where later writes append, and returns the new 64-bit
 * position as the size.
 */
#include <windows.h>

#include "errors/syserror.h"
#include "hook/logfile.h"

namespace yeld::hook::platform {

yeld::Result<std::int64_t> SeekEnd(const fileio::File& file) {
  LARGE_INTEGER zero{}, end{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(file.native()), zero, &end, FILE_END)) {
    return Fail(SystemErrorOf(static_cast<std::int64_t>(GetLastError())));
  }
  return static_cast<std::int64_t>(end.QuadPart);
}

}  // namespace yeld::hook::platform
