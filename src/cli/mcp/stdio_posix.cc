#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli/mcp/mcp.h"

namespace yeld::cli::mcp {

void PrepareStreams() { std::signal(SIGPIPE, SIG_IGN); }

namespace {

// Waits until the descriptor is ready for the events; false when it cannot be waited on.
bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool retryable(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

}  // namespace

bool WaitReadable(std::FILE* in, int code) {
  if (!retryable(code)) return false;
  return code == EINTR || waitFor(::fileno(in), POLLIN);
}

// The bytes go to the descriptor itself: a buffered stream that meets a full non-blocking pipe
// drops what it held, while write(2) says exactly how much it took.
Error WriteStream(std::FILE* out, std::string_view bytes) {
  if (std::fflush(out) != 0) return Error(std::strerror(errno));
  const int fd = ::fileno(out);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      if (waitFor(fd, POLLOUT)) continue;
    }
    return Error(std::strerror(code));
  }
  return Error();
}

}  // namespace yeld::cli::mcp
