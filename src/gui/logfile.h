// A log of the data directory opened for reading beside the programs that write and rotate it:
// only a regular file is read (a link, folder, pipe or device is refused), with full sharing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "errors/error.h"

namespace yeld::gui {

class LogFile {
 public:
  virtual ~LogFile() = default;
  virtual int64_t Size() const = 0;
  // Reads up to n bytes at offset; the count read (0 at the end).
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) = 0;
};

// The open file; null when nothing is at the path. Errors read "open <path>: <reason>".
Result<std::unique_ptr<LogFile>> OpenLog(const std::string& path);

}  // namespace yeld::gui
