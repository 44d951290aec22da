// The system's temporary folder on Windows, as the system names it for this user.
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "registration/internal.h"

namespace yeld::registration {

Result<std::string> internal::SystemTemp() {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Errorf("system temporary folder: {}", ec.message()));
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace yeld::registration
