// A failed operation on two paths (a rename, a hard link), which names both.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace yeld {

// "<op> <old> <new>: <cause>". Wraps Err.
struct LinkError {
  std::string Op;
  std::string Old;
  std::string New;
  Error Err;
  std::string Message() const { return Op + " " + Old + " " + New + ": " + Err.Message(); }
  std::vector<Error> Causes() const { return {Err}; }
};

}  // namespace yeld
