#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/ledger/store.h"

namespace yeld::ledger {

// The parents get the usual modes; only the data directory itself is made owner-only, at
// creation, so it is never visible to others in between.
Error createDataDir(const std::string& home) {
  std::filesystem::path dir(home);
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Error();
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Errorf("mkdir {}: {}", dir.parent_path().string(), ec.message());
  }
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("mkdir {}: {}", home, std::strerror(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) return Errorf("mkdir {}: not a directory", home);
  return Error();
}

}  // namespace yeld::ledger
