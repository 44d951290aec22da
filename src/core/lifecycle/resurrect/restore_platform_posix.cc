#include <cerrno>

#include "core/lifecycle/resurrect/restore_parents.h"
#include "errors/syserror.h"

namespace yeld::lifecycle::internal {


std::string systemRestoreKind(const Error& err) {
  switch (SystemCode(err)) {
    case ELOOP:
      return "loop";
    case ENOTDIR:
      return "not_directory";
    case EACCES:
    case EPERM:
      return "permission";
    case ENOENT:
      return "missing";
    default:
      return "";
  }
}

// Linux reports a missing folder on the way as ENOENT, like a missing leaf.
bool pathNotFound(const Error&) { return false; }

Error notDirectoryError() { return SystemErrorOf(ENOTDIR); }

// NAME_MAX counts bytes, so a name of multi-byte characters reaches it sooner.
std::size_t nameLengthUnits(std::string_view name) { return name.size(); }

}  // namespace yeld::lifecycle::internal
