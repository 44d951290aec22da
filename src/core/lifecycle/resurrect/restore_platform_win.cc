/*
 * Sorts Windows error codes into restore kinds and measures names in UTF-16 units, which
 * resurrectName holds to 255.
 */
#include <windows.h>

#include "core/lifecycle/resurrect/restore_parents.h"
#include "errors/quote.h"
#include "errors/syserror.h"

namespace yeld::lifecycle::internal {


std::string systemRestoreKind(const Error& err) {
  switch (SystemCode(err)) {
    case ERROR_CANT_RESOLVE_FILENAME:
      return "loop";
    case ERROR_PATH_NOT_FOUND:
      return "not_directory";
    case ERROR_ACCESS_DENIED:
      return "permission";
    case ERROR_FILE_NOT_FOUND:
      return "missing";
    default:
      return "";
  }
}

bool pathNotFound(const Error& err) { return SystemCode(err) == ERROR_PATH_NOT_FOUND; }

// systemRestoreKind reads this code back as "not_directory", and pathNotFound is true for it too.
Error notDirectoryError() { return SystemErrorOf(ERROR_PATH_NOT_FOUND); }

std::size_t nameLengthUnits(std::string_view name) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    char32_t r = DecodeRune(name, i, &len);
    // Characters from U+10000 up take a surrogate pair: "a" plus U+1F600 counts 1 + 2 = 3.
    n += r >= 0x10000 ? 2 : 1;
    i += len;
  }
  return n;
}

}  // namespace yeld::lifecycle::internal
