/*
 * Looks up and removes entries relative to an already open folder's descriptor, so a later change
 * of the folder's path does not redirect the call. Removal first asks StatEntry what the entry is,
 * then lets the kernel enforce that it is an empty directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cli/uninstall/confined.h"

namespace yeld::cli::uninstall {
namespace {

Error sysError(int err, std::string_view op, const fileio::Folder& folder, const std::string& name) {
  return Errorf("{} {}/{}: {}", op, folder.Path(), name, std::strerror(err));
}

// One path component only: a slash or ".." would let the lookup leave the open folder.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

Result<EntryFacts> StatEntry(const fileio::Folder& folder, const std::string& name) {
  if (!plainName(name)) return Fail(Errorf("invalid entry name {}", name));
  struct stat st {};
  if (::fstatat(static_cast<int>(folder.native()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(sysError(errno, "stat", folder, name));
  }
  EntryFacts f;
  f.directory = S_ISDIR(st.st_mode);
  f.link = S_ISLNK(st.st_mode);
  f.socket = S_ISSOCK(st.st_mode);
  // Both parts are hexadecimal, the inode padded to 32 digits: device 0x801 and inode 0x2a give
  // "801:" followed by 30 zeros and "2a".
  f.id = fmt::format("{:x}:{:032x}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  return f;
}

Error RemoveEmptyFolder(const fileio::Folder& folder, const std::string& name) {
  auto facts = StatEntry(folder, name);
  if (!facts) return facts.error();
  if (!facts->directory) return Errorf("remove {}/{}: not a directory", folder.Path(), name);
  // AT_REMOVEDIR fails on a file, a link or a folder with content, even one put there after the
  // check above.
  if (::unlinkat(static_cast<int>(folder.native()), name.c_str(), AT_REMOVEDIR) != 0) {
    return sysError(errno, "remove", folder, name);
  }
  return Error();
}

}  // namespace yeld::cli::uninstall
