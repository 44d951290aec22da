/*
 * Reads link status and folder listings through direct system calls. Lstat and ReadDir share
 * modeOf and sysError, so both report the same mode words and the same wrapped errors. ReadDir
 * opens the folder once, and the reading and any further status query go through that descriptor.
 */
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
  // ENOTDIR means that a parent in the path is not a folder, so the path cannot exist either.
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
    // O_NOFOLLOW makes a final symbolic link fail to open, and O_DIRECTORY does the same for
    // anything that is not a folder.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(sysError("open", path, errno));
    std::vector<DirEntry> entries;
    // The failure is held until the descriptor is closed, so both outcomes close it.
    Error failure = readEntries(fd, path, entries);
    ::close(fd);
    if (failure) return Fail(failure);
    return entries;
  }

 private:
  // The listing read straight into a small buffer: a folder's few entries need no allocation of
  // a directory stream each.
  static Error readEntries(int fd, const std::string& path, std::vector<DirEntry>& entries) {
    // The kernel's records are read in place as dirent64, which needs this alignment.
    alignas(8) char buf[8192];
    for (;;) {
      const ssize_t n = ::getdents64(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("readdir", path, errno);
      }
      if (n == 0) return Error();
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buf + at);
        // Records vary in length. The step comes before the `continue` lines below, which would
        // otherwise read the same record again.
        at += d->d_reclen;
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry{.name = std::string(name), .mode = 0};
        // Some file systems do not give the type in the listing, so it is asked for by name
        // relative to the open folder, again without following a link.
        if (d->d_type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed while listing
            return sysError("lstat", path + "/" + entry.name, errno);
          }
          entry.mode = modeOf(st.st_mode);
        } else {
          entry.mode =
              d->d_type == DT_LNK ? fs::ModeSymlink : d->d_type == DT_DIR ? fs::ModeDir : 0;
        }
        entries.push_back(std::move(entry));
      }
    }
  }
};

}  // namespace

std::shared_ptr<const TreeReader> SystemTreeReader() {
  // Made on the first call and then shared by later callers; the reader has no state of its own.
  static const auto reader = std::make_shared<const PosixTreeReader>();
  return reader;
}

}  // namespace yeld::guard
