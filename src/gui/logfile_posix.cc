/*
 * Opens the log without blocking and checks through the open descriptor that it is a regular file,
 * so the check and the later reads concern the same file even if the path is rotated meanwhile.
 * PosixLog then owns the descriptor and closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gui/logfile.h"

namespace yeld::gui {

namespace {

class PosixLog : public LogFile {
 public:
  PosixLog(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~PosixLog() override { ::close(fd_); }
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    // A signal can interrupt the read before any data arrives; that is retried rather than
    // reported.
    while (true) {
      const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(Errorf("read: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_;
  // Taken once at open; later growth does not change it.
  int64_t size_;
};

}  // namespace

Result<std::unique_ptr<LogFile>> OpenLog(const std::string& path) {
  // Not following a link, and not waiting on a pipe's writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unique_ptr<LogFile>();
    if (errno == ELOOP) return Fail(Errorf("open {}: not a regular file", path));
    return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("open {}: not a regular file", path));
  }
  return std::unique_ptr<LogFile>(new PosixLog(fd, static_cast<int64_t>(st.st_size)));
}

}  // namespace yeld::gui
