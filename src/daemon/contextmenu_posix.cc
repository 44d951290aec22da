#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "daemon/contextmenu.h"
#include <cstring>
#include "pathutil/pathutil.h"

namespace yeld::daemon::contextmenu {

bool IsYeldProgram(std::string_view path) { return pathutil::IsAbs(path) && pathutil::Base(path) == "yeld"; }

std::string_view YeldProgramRequirement() { return "context menu requires the absolute yeld path"; }

Result<std::string> ReadProcessStdin(size_t limit, std::chrono::milliseconds timeout) {
  using steady = std::chrono::steady_clock;
  const steady::time_point deadline = steady::now() + timeout;
  std::string data;
  char buf[1 << 16];
  while (data.size() < limit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errorf("poll: {}", std::strerror(errno)));
    }
    if (ready == 0) return std::unexpected(Errorf("no end of input within {} seconds", timeout.count() / 1000));
    const ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Errorf("read: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Explorer's drop targets are COM objects: there is nothing to serve them to here.
Error ServeDropTarget(const std::string&, const std::function<Error(const DropSelection&)>&) {
  return Error("the context menu drop server exists only on Windows");
}

}  // namespace yeld::daemon::contextmenu
