/*
 * Seeks to the end of the open file, so that the offset returned is its size and later writes
 * append.
 */
#include <unistd.h>

#include <cerrno>

#include "errors/syserror.h"
#include "hook/logfile.h"

namespace yeld::hook::platform {

yeld::Result<std::int64_t> SeekEnd(const fileio::File& file) {
  const off_t end = ::lseek(static_cast<int>(file.native()), 0, SEEK_END);
  if (end < 0) return Fail(SystemErrorOf(errno));
  return static_cast<std::int64_t>(end);
}

}  // namespace yeld::hook::platform
