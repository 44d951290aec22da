/*
 * Lists directories through fs::FS and removes single paths through std::filesystem, handing
 * failures back as errors; a listing given only a path identifies it first and reads under that
 * identity.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/lifecycle/graves/internal.h"

namespace yeld::lifecycle::internal::graves {

Result<std::vector<std::string>> listDirectory(fs::FS& fs, const std::string& path,
                                               const fs::Identity& id) {
  return fs::ListFolder(fs, path, id);
}

Result<std::vector<std::string>> listDirectory(fs::FS& fs, const std::string& path) {
  auto id = fs.Identify(path);
  if (!id) return Fail(id.error());
  return listDirectory(fs, path, *id);
}

Error eachDirectoryName(fs::FS& fs, const std::string& path,
                        const std::function<void(std::string& name)>& each) {
  auto id = fs.Identify(path);
  if (!id) return id.error();
  auto dir = fs.OpenBurialDirectory(path, *id);
  if (!dir) return dir.error();
  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    // A failure here can follow batches already handed to `each`, so a caller must discard what it
    // gathered, as manifestNames does.
    if (Error err = (*dir)->ReadNames(1024, batch)) {
      (void)(*dir)->Close();
      return err;
    }
    if (batch.empty()) break;
    for (std::string& name : batch) each(name);
  }
  return (*dir)->Close();
}

Error removePath(const std::string& path) {
  std::error_code ec;
  // The bytes are taken as UTF-8 whatever the system's narrow encoding; a directory that still has
  // entries is not removed and gives an error.
  std::filesystem::remove(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) {
    Error err(fmt::format("remove {}: {}", path, ec.message()));
    if (ec == std::errc::no_such_file_or_directory) return Error(err.Message(), {fs::ErrNotFound});
    return err;
  }
  return Error();
}

}  // namespace yeld::lifecycle::internal::graves
