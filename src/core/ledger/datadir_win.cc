#include <filesystem>
#include <system_error>

#include "core/ledger/store.h"

namespace yeld::ledger {

Error createDataDir(const std::string& home) {
  std::error_code ec;
  // The path is UTF-8; a narrow std::filesystem::path would read it in the ANSI code page.
  std::filesystem::create_directories(
      std::filesystem::path(std::u8string(home.begin(), home.end())), ec);
  if (ec) return Errorf("mkdir {}: {}", home, ec.message());
  return Error();
}

}  // namespace yeld::ledger
