/*
 * Replaces a file by writing the full content beside it and renaming that over the target, so a
 * reader finds either the old content or the new.
 */
#include "gui/atomic.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "gui/api.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace stdfs = std::filesystem;

Error writeFileAtomic(const std::string& path, std::string_view bytes) {
  const std::string dir = pathutil::Dir(path);
  std::error_code ec;
  if (!stdfs::is_directory(NativePath(dir), ec)) {
    stdfs::create_directories(NativePath(dir), ec);
    if (ec) return Errorf("create {}: {}", dir, ec.message());
    stdfs::permissions(NativePath(dir), stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  }
  std::random_device rd;
  // Two 32-bit draws form one 64-bit number. Extending path keeps the temporary file in the
  // target's folder, as a plain rename needs one file system.
  const std::string tmp = fmt::format("{}.tmp-{}", path, (uint64_t{rd()} << 32) | rd());
  const stdfs::path native = NativePath(tmp);
  {
    std::ofstream out(native, std::ios::binary | std::ios::trunc);
    if (!out) return Errorf("write {}: cannot create it", tmp);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes buffered bytes, so a full disk may show only now.
    out.close();
    if (!out) {
      stdfs::remove(native, ec);
      return Errorf("write {}: cannot write it", tmp);
    }
  }
  stdfs::permissions(native, stdfs::perms::owner_read | stdfs::perms::owner_write,
                     stdfs::perm_options::replace, ec);
  stdfs::rename(native, NativePath(path), ec);
  if (ec) {
    // A separate code keeps the rename's reason in ec.
    std::error_code ignored;
    stdfs::remove(native, ignored);
    return Errorf("replace {}: {}", path, ec.message());
  }
  return Error();
}

}  // namespace yeld::gui
