// Errors the operating system reports (errno values on Linux, Win32 error codes on Windows) and
// the failed operations on paths that carry them. One record serves every component; each keeps
// its own mapping of codes to sentinels by handing the record the sentinel it means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"

namespace yeld {

// An error of the operating system with the system's text for its code. When Sentinel is set
// the record wraps it, so that Is(err, Sentinel) holds (fs::ErrNotFound for a missing file).
struct SystemError {
  std::int64_t Code = 0;
  std::string Text;
  Error Sentinel;

  std::string Message() const { return Text; }
  std::vector<Error> Causes() const;
};

// An operation on a path that failed: "<op> <path>: <cause>". Wraps Err.
struct PathError {
  std::string Op;
  std::string Path;
  Error Err;
  std::string Message() const { return Op + " " + Path + ": " + Err.Message(); }
  std::vector<Error> Causes() const { return {Err}; }
};

// The system's message for a code: strerror's text on Linux; on Windows FormatMessage's text
// without the line break at its end, or "Windows error N" where the system has none.
std::string SystemMessage(std::int64_t code);
// SystemMessage on one line and without its closing full stop, for texts that go on after it.
// Linux messages have neither, so there both give the same text.
std::string SystemMessageLine(std::int64_t code);

// The record of `code` with SystemMessage's text, wrapping `sentinel` when one is given.
Error SystemErrorOf(std::int64_t code, Error sentinel = Error());
// The calling thread's last error code: errno on Linux, GetLastError() on Windows.
std::int64_t LastSystemCode();
// The code of the first SystemError that err is or wraps; 0 when there is none.
std::int64_t SystemCode(const Error& err);

}  // namespace yeld
