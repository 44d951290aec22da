// The system's temporary folder on Linux, taken as mktemp(1) takes it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "registration/internal.h"

namespace yeld::registration {

Result<std::string> internal::SystemTemp() {
  // TMPDIR when it names a folder at all, else /tmp: a TMPDIR set but empty means no choice.
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return Fail(Errorf("system temporary folder {}: {}", dir,
                       ec ? ec.message() : std::string("not a directory")));
  }
  return dir;
}

}  // namespace yeld::registration
