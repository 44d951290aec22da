#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/fs.h"
#include "core/guard/tree.h"
#include "errors/syserror.h"

namespace yeld::guard {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  const bool missing = err == ENOENT || err == ENOTDIR;
  return Wrapf(SystemErrorOf(err, missing ? fs::ErrNotFound : Error()), "{} {}", op, path);
}

fs::Mode modeOf(mode_t mode) {
  if (S_ISLNK(mode)) return fs::ModeSymlink;
  return S_ISDIR(mode) ? fs::ModeDir : 0;
}

class PosixTreeReader final : public TreeReader {
 public:
  Result<fs::Mode> Lstat(const std::string& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(sysError("lstat", path, errno));
    return modeOf(st.st_mode);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(sysError("open", path, errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(fd);
      return Fail(sysError("open", path, err));
    }
    std::vector<DirEntry> entries;
    Error failure;
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) failure = sysError("readdir", path, errno);
        break;
      }
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{.name = name, .mode = 0};
      if (d->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed while listing
          failure = sysError("lstat", path + "/" + name, errno);
          break;
        }
        entry.mode = modeOf(st.st_mode);
      } else {
        entry.mode = d->d_type == DT_LNK ? fs::ModeSymlink : d->d_type == DT_DIR ? fs::ModeDir : 0;
      }
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    if (failure) return Fail(failure);
    return entries;
  }
};

}  // namespace

std::shared_ptr<const TreeReader> SystemTreeReader() {
  static const auto reader = std::make_shared<const PosixTreeReader>();
  return reader;
}

}  // namespace yeld::guard
