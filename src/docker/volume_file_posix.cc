/*
 * Backs both volume file interfaces with one class over a POSIX descriptor. The two factory
 * functions open the descriptor and hand it to the object, which owns it until Close or
 * destruction; failures come back as errors naming the action, the path and the system's message.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "docker/volume_file.h"

namespace yeld::docker {

namespace {

Error errnoError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

class fdFile : public NewFile, public ReadFile {
 public:
  fdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Write(std::string_view b) override {
    // write may accept fewer bytes than offered: if it takes 4 of 10, the loop goes on with the
    // remaining 6. A call interrupted by a signal is repeated.
    while (!b.empty()) {
      const ssize_t w = ::write(fd_, b.data(), b.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return errnoError("write", path_, errno);
      }
      b.remove_prefix(static_cast<std::size_t>(w));
    }
    return Error();
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      // Zero is passed on and means end of file; a short count is not an error.
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return Fail(errnoError("read", path_, errno));
    }
  }
  Error Close() override {
    const int fd = fd_;
    // Cleared first, so neither the destructor nor a second Close can close a number the system
    // may have reused.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return errnoError("close", path_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<NewFile>> CreateExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(errnoError("create", path, errno));
  return std::make_unique<fdFile>(fd, path);
}

Result<std::unique_ptr<ReadFile>> OpenForReading(const std::string& path) {
  // O_NOFOLLOW covers the last path component only; links among the parent folders are still
  // followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  return std::make_unique<fdFile>(fd, path);
}

}  // namespace yeld::docker
