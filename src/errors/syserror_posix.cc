#include <cerrno>
#include <cstring>

#include "errors/syserror.h"

namespace yeld {

std::string SystemMessage(std::int64_t code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return std::string(strerror_r(static_cast<int>(code), buf, sizeof buf));
}

std::string SystemMessageLine(std::int64_t code) { return SystemMessage(code); }

std::int64_t LastSystemCode() { return errno; }

}  // namespace yeld
