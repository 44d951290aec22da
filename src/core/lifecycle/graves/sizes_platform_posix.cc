#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ledger/records.h"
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

heldFolder::heldFolder(const std::string& path)
    : fd_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

heldFolder::~heldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

bool heldFolder::entryMissing(const std::string& path, std::size_t below) const {
  if (fd_ < 0 || below >= path.size()) return internal::entryMissing(path);
  // The rest of the path is the end of its text, and so ends where the text does. Whether
  // anything stands there is asked without its attributes, as the caller's own rights allow
  // (a sixth less than a full examination); a failure for another reason than an absent name
  // (a system or sandbox without that call among them) is left to the examination.
  const char* rest = path.c_str() + below;
  if (::faccessat(fd_, rest, F_OK, AT_SYMLINK_NOFOLLOW | AT_EACCESS) == 0) return false;
  if (errno == ENOENT || errno == ENOTDIR) return true;
  struct stat st;
  return ::fstatat(fd_, rest, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
         (errno == ENOENT || errno == ENOTDIR);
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

Result<int64_t> sumRegularFiles(const std::string& path, bool tolerant) {
  // Each folder is opened beneath the one that listed it and its entries are examined relative
  // to it: no path is resolved again from the root for every entry.
  struct Folder {
    int fd;
    std::string path;
  };
  std::vector<Folder> stack;
  int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    if (tolerant) return int64_t{0};
    return Fail(Errorf("open directory {}: {}", path, std::strerror(errno)));
  }
  // The walk never leaves the mount it starts on: a mount below (a bind mount of this very file
  // system included) shows what lies elsewhere.
  struct statx here {};
  if (::statx(top, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &here) != 0) {
    const int err = errno;
    ::close(top);
    if (tolerant) return int64_t{0};
    return Fail(Errorf("stat directory {}: {}", path, std::strerror(err)));
  }
  auto sameMount = [&](const struct statx& st) {
    if (st.stx_dev_major != here.stx_dev_major || st.stx_dev_minor != here.stx_dev_minor) {
      return false;
    }
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        (st.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
      return false;
    }
    return !(st.stx_mask & STATX_MNT_ID) || !(here.stx_mask & STATX_MNT_ID) ||
           st.stx_mnt_id == here.stx_mnt_id;
  };
  stack.push_back({top, path});
  int64_t total = 0;
  Error failed;
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    DIR* dir = failed ? nullptr : ::fdopendir(folder.fd);
    if (!dir) {
      if (!failed && !tolerant) {
        failed = Errorf("open directory {}: {}", folder.path, std::strerror(errno));
      }
      ::close(folder.fd);
      continue;
    }
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct statx st {};
      if (::statx(::dirfd(dir), entry->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                  STATX_TYPE | STATX_SIZE | STATX_MNT_ID, &st) != 0) {
        if (tolerant) continue;
        failed = Errorf("lstat {}/{}: {}", folder.path, name, std::strerror(errno));
        break;
      }
      if (!sameMount(st)) continue;
      if (S_ISREG(st.stx_mode)) {
        total = ledger::SaturatingAdd(total, static_cast<int64_t>(st.stx_size));
      } else if (S_ISDIR(st.stx_mode)) {
        int sub = ::openat(::dirfd(dir), entry->d_name,
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          if (tolerant) continue;
          failed = Errorf("open directory {}/{}: {}", folder.path, name, std::strerror(errno));
          break;
        }
        stack.push_back({sub, folder.path + "/" + std::string(name)});
      }
      errno = 0;
    }
    if (!failed && errno != 0 && !tolerant) {
      failed = Errorf("read directory {}: {}", folder.path, std::strerror(errno));
    }
    ::closedir(dir);
  }
  if (failed) return Fail(failed);
  return total;
}

}  // namespace yeld::lifecycle::internal
