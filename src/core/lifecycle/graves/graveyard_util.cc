#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/lifecycle/graves/internal.h"

namespace yeld::lifecycle::internal::graves {

Result<std::vector<std::string>> listDirectory(fs::FS& fs, const std::string& path,
                                               const fs::Identity& id) {
  auto dir = fs.OpenBurialDirectory(path, id);
  if (!dir) return Fail(dir.error());
  std::vector<std::string> names;
  for (;;) {
    std::size_t before = names.size();
    if (Error err = (*dir)->ReadNames(64, names)) {
      (void)(*dir)->Close();
      return Fail(err);
    }
    if (names.size() == before) break;
  }
  if (Error err = (*dir)->Close()) return Fail(err);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> listDirectory(fs::FS& fs, const std::string& path) {
  auto id = fs.Identify(path);
  if (!id) return Fail(id.error());
  return listDirectory(fs, path, *id);
}

Error removePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) {
    Error err(fmt::format("remove {}: {}", path, ec.message()));
    if (ec == std::errc::no_such_file_or_directory) return Error(err.Message(), {fs::ErrNotFound});
    return err;
  }
  return Error();
}

}  // namespace yeld::lifecycle::internal::graves
