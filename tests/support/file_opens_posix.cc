#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "support/file_opens.h"

namespace yeld::testing {

FileOpens::FileOpens(const std::string& path) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Closes are watched too: inotify folds an event into an identical one still unread, so
  // back-to-back opens would count as one.
  if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

FileOpens::~FileOpens() {
  if (fd_ >= 0) close(fd_);
}

int FileOpens::Count() {
  if (fd_ < 0) return -1;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if (event.mask & IN_OPEN) ++count_;
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  return count_;
}

}  // namespace yeld::testing
