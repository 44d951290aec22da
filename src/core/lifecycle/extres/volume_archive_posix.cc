// Confined access to the volume archives: every name is resolved beneath an open directory with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), one element at a time.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs/fs.h"
#include "core/lifecycle/extres/volume_archive.h"

namespace yeld::lifecycle::volumes {

namespace {

// Turns a directory descriptor and a name into stats, readers, writes and removals. A caller
// starts at openDirectory, steps down with openDirBeneath and hands the result to the file calls;
// those directory descriptors go back through closeDir, while an fdGrave closes its own. The
// openers beneath a folder share openBeneath. A failed system call on a name becomes an
// errnoError, which marks ENOENT so that missing() can tell an absent entry from other trouble.
Error errnoError(std::string_view what, const std::string& name, int err) {
  if (err == ENOENT) {
    return Error(fmt::format("{} {}: {}", what, name, std::strerror(err)), {fs::ErrNotFound});
  }
  return Errorf("{} {}: {}", what, name, std::strerror(err));
}

int openBeneath(dirHandle dir, const std::string& name, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, static_cast<int>(dir), name.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) {
    // Kernels before 5.6: the name is a single element, so O_NOFOLLOW refuses the same links.
    if (name.find('/') != std::string::npos || name == "..") {
      // O_NOFOLLOW guards the last element alone, so openat must not be given a path or "..".
      // EXDEV is also what RESOLVE_BENEATH reports for a name that escapes, so callers see the
      // same kind of error on either route.
      errno = EXDEV;
      return -1;
    }
    fd = openat(static_cast<int>(dir), name.c_str(), static_cast<int>(how.flags), 0600);
  }
  return static_cast<int>(fd);
}

// Owns the descriptor from construction on. Read may return fewer bytes than asked, and 0 means
// the end of the file; a read interrupted by a signal is tried again.
class fdGrave : public extres::GraveFile {
 public:
  explicit fdGrave(int fd) : fd_(fd) {}
  ~fdGrave() override { close(fd_); }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return Fail(Errorf("read archive: {}", std::strerror(errno)));
    }
  }
  Error Rewind() override {
    if (lseek(fd_, 0, SEEK_SET) != 0) return Errorf("rewind archive: {}", std::strerror(errno));
    return Error();
  }

 private:
  int fd_;
};

// The link flag can be set only from a stat that did not follow the name, as in statBeneath; an
// fstat describes the opened file itself.
entryStat fromStat(const struct stat& st) {
  entryStat e;
  e.exists = true;
  e.dir = S_ISDIR(st.st_mode);
  e.regular = S_ISREG(st.st_mode);
  e.link = S_ISLNK(st.st_mode);
  e.size = st.st_size;
  return e;
}

}  // namespace

bool missing(const Error& err) { return Is(err, fs::ErrNotFound); }

Result<dirHandle> openDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  return fd;
}

// An absent entry is a success with exists false, so callers must look at exists and not only at
// the error.
Result<entryStat> statBeneath(dirHandle dir, const std::string& name) {
  struct stat st {};
  if (name.find('/') != std::string::npos || name == ".." || name.empty()) {
    return Fail(Errorf("{}: not a single name", name));
  }
  if (fstatat(static_cast<int>(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return entryStat{};
    return Fail(errnoError("stat", name, errno));
  }
  return fromStat(st);
}

Result<dirHandle> openDirBeneath(dirHandle dir, const std::string& name) {
  const int fd = openBeneath(dir, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail(errnoError("open", name, errno));
  return fd;
}

Result<std::unique_ptr<extres::GraveFile>> openFileBeneath(dirHandle dir, const std::string& name,
                                                           entryStat& st) {
  const int fd = openBeneath(dir, name, O_RDONLY);
  if (fd < 0) return Fail(errnoError("open", name, errno));
  struct stat s {};
  // The open descriptor is examined, not the name again, so st describes the very file that will
  // be read even if the name is replaced meanwhile. The kind is only reported here: the caller has
  // to check st.regular.
  if (fstat(fd, &s) != 0) {
    const int err = errno;
    close(fd);
    return Fail(errnoError("stat", name, err));
  }
  st = fromStat(s);
  return std::make_unique<fdGrave>(fd);
}

Error unlinkBeneath(dirHandle dir, const std::string& name, bool directory) {
  // Without AT_REMOVEDIR a directory is refused; with it only an empty one goes. A link is removed
  // itself, not its target.
  if (unlinkat(static_cast<int>(dir), name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
    return errnoError("remove", name, errno);
  }
  return Error();
}

Error writeBeneath(dirHandle dir, const std::string& name, std::string_view bytes) {
  const int fd = openBeneath(dir, name, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return errnoError("create", name, errno);
  while (!bytes.empty()) {
    const ssize_t w = write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return errnoError("write", name, err);
    }
    // A write may be partial: with 10 bytes left and 4 written, the loop goes on with the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  const bool synced = fsync(fd) == 0;
  // Saved before close, which may change errno.
  const int err = errno;
  close(fd);
  return synced ? Error() : errnoError("flush", name, err);
}

void closeDir(dirHandle dir) {
  if (dir >= 0) close(static_cast<int>(dir));
}

}  // namespace yeld::lifecycle::volumes
