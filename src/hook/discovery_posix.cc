#include <cerrno>

#include "hook/discovery.h"

namespace yeld::hook::platform {

// The folders of the system itself, where an agent has no project of its own.
std::vector<std::string> SystemRoots() {
  return {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/opt",
          "/proc", "/run", "/sbin", "/snap", "/sys", "/usr", "/var"};
}

// Linux names are case-sensitive.
std::string FoldCase(std::string_view path) { return std::string(path); }

bool IsPermissionCode(std::int64_t code) { return code == EACCES || code == EPERM; }

}  // namespace yeld::hook::platform
