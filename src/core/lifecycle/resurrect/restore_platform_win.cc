#include <windows.h>

#include "core/lifecycle/resurrect/restore_parents.h"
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

Error notDirectoryError() { return SystemErrorOf(ERROR_PATH_NOT_FOUND); }

}  // namespace yeld::lifecycle::internal
