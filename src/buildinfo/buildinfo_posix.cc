/*
 * Opens the path once and checks the descriptor itself, so the type test and the reads concern the
 * same object, then hands its bytes on piece by piece.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "buildinfo/buildinfo.h"
#include "errors/syserror.h"

namespace yeld::buildinfo {

Error ReadPieces(const std::string& path, const std::function<bool(std::string_view)>& each) {
  // Non-blocking, so that a FIFO at the name is refused rather than waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Errorf("open {}: {}", path, SystemMessage(errno));
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Errorf("stat {}: {}", path, SystemMessage(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = Errorf("open {}: not a regular file", path);
  } else {
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Errorf("read {}: {}", path, SystemMessage(errno));
        break;
      }
      // The view lasts only until the next read overwrites buf. A false from the callback leaves
      // err empty, just as the file's end does.
      if (n == 0 || !each(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace yeld::buildinfo
