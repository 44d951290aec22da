#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/lifecycle/graves/sizes_platform.h"

namespace yeld::lifecycle::internal {

Result<EntryStat> statEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(Errorf("lstat {}: {}", path, std::strerror(errno)));
  }
  EntryStat e;
  if (S_ISLNK(st.st_mode)) {
    e.kind = EntryKind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    e.kind = EntryKind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    e.kind = EntryKind::kFile;
    e.size = static_cast<int64_t>(st.st_size);
  }
  return e;
}

bool entryMissing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

Result<std::vector<std::string>> directoryNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(Errorf("open directory {}: {}", path, std::strerror(errno)));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(Errorf("read directory {}: {}", path, std::strerror(err)));
  return names;
}

}  // namespace yeld::lifecycle::internal
