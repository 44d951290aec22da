#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "checkup/dirfs.h"
#include "pathutil/pathutil.h"

namespace yeld::checkup::dirfs {

namespace {

Kind kindOf(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return Kind::Dir;
    case DT_REG:
      return Kind::File;
    case DT_LNK:
      return Kind::Link;
    default:
      return Kind::Other;
  }
}

Info infoOf(const struct stat& st) {
  Info info;
  if (S_ISDIR(st.st_mode)) {
    info.kind = Kind::Dir;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = Kind::File;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = Kind::Link;
    info.reparse = true;
  }
  info.size = st.st_size;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  // Held at the ends of what Time can hold: a file system keeps times centuries beyond them.
  info.modified = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return info;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool Each(const std::string& dir, const std::function<bool(const Entry&)>& each, bool follow) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  std::unique_ptr<DIR, DirCloser> d(fdopendir(fd));
  if (!d) {
    close(fd);
    return false;
  }
  while (const dirent* e = readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Entry entry{e->d_name, kindOf(e->d_type)};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.kind = infoOf(st).kind;
      }
    }
    if (!each(entry)) break;
  }
  return true;
}

std::optional<Info> Lstat(const std::string& path) {
  struct statx sx {};
  if (path.empty() ||
      statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME, &sx) != 0) {
    return std::nullopt;
  }
  struct stat st {};
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  Info info = infoOf(st);
  // A mounted folder is a reparse point on Windows. A bind mount shows a folder (or a file)
  // again elsewhere on the same device, so only the mount itself can tell: walking into one
  // would offer what lies beyond it, or the same files twice.
  if (info.kind != Kind::Link && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    info.reparse = true;
  }
  return info;
}

bool IsDirFollowing(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The kernel's own name of an opened object: resolving the path once, by the open, and naming
// what was opened leaves no room for a link swapped in between the steps of a walk along the
// path, as realpath's step-by-step resolution does.
std::optional<std::string> openedPath(int fd) {
  char buf[PATH_MAX + 1];
  std::string proc = "/proc/self/fd/";
  proc += std::to_string(fd);
  const ssize_t n = readlink(proc.c_str(), buf, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> resolve(const std::string& path, const Info* seen) {
  if (path.empty()) return std::nullopt;
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (seen != nullptr && seen->inode != 0 &&
      (fstat(fd, &st) != 0 || st.st_dev != seen->device || st.st_ino != seen->inode)) {
    close(fd);
    return std::nullopt;
  }
  std::optional<std::string> named = openedPath(fd);
  close(fd);
  if (named) return named;
  // Without /proc the step-by-step resolution is all there is.
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  free(r);
  return out;
}

}  // namespace

std::optional<std::string> RealPathOf(const std::string& path, const Info& seen) {
  return resolve(path, &seen);
}

std::optional<std::string> RealPath(const std::string& path) { return resolve(path, nullptr); }

bool IsBusy(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return true;
  // The temporary folder of Linux is shared by every user: a file of another user is theirs to
  // hold, as a file that cannot be opened without sharing is on Windows.
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    close(fd);
    return true;
  }
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  const bool locked = fcntl(fd, F_OFD_GETLK, &lk) != 0 || lk.l_type != F_UNLCK;
  struct flock posix {};
  posix.l_type = F_WRLCK;
  posix.l_whence = SEEK_SET;
  const bool posixLocked = fcntl(fd, F_GETLK, &posix) != 0 || posix.l_type != F_UNLCK;
  close(fd);
  return locked || posixLocked;
}

std::optional<std::vector<std::string>> FirstNames(const std::string& dir, size_t limit) {
  std::vector<std::string> out;
  if (!Each(dir, [&](const Entry& e) {
        if (out.size() >= limit) return false;
        out.push_back(e.name);
        return out.size() < limit;
      })) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> ReadHead(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string out;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = read(fd, out.data() + got, limit - got);
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  return out;
}

std::string TempDir() {
  const char* t = getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

bool IsRecycleBinName(std::string_view name) {
  if (name == ".Trash") return true;
  if (!name.starts_with(".Trash-") || name.size() == 7) return false;
  return std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Join(std::string_view dir, std::string_view name) {
  return pathutil::Join({dir, name});
}

std::string Key(std::string_view path) {
  std::string k = pathutil::ComparisonPath(pathutil::Clean(path));
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

}  // namespace yeld::checkup::dirfs
