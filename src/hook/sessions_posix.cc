#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hook/sessions.h"

namespace yeld::hook::platform {

Error appendFile(const std::string& path, std::string_view bytes) {
  // Without O_NONBLOCK a FIFO planted in place of the record would hold the hook until a reader
  // came; with it the open fails at once, and anything else that is not a file is refused below.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) err = Errorf("open {}: not a regular file", path);
  // One write per block, so that blocks of processes appending at once do not interleave.
  if (!err) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) err = Errorf("write {}: {}", path, std::strerror(errno));
    else if (static_cast<std::size_t>(n) != bytes.size()) err = Errorf("write {}: short write", path);
  }
  if (::close(fd) != 0 && !err) err = Errorf("close {}: {}", path, std::strerror(errno));
  return err;
}

std::optional<Time> birthTime(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0) return std::nullopt;
  if ((st.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return FromUnix(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
}

}  // namespace yeld::hook::platform
