#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cli/hook/hook_command.h"
#include "errors/syserror.h"

namespace yeld::cli::hook {

namespace {

class stdoutWriter : public yeld::hook::Output {
 public:
  yeld::Result<std::size_t> Write(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Wrap(SystemErrorOf(errno), "write standard output"));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
};

}  // namespace

Streams ProcessStreams() {
  // A host that stopped reading must not end the hook by a signal: the write fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  static stdoutWriter out;
  Streams s;
  s.out = &out;
  const auto deadline = std::chrono::steady_clock::now() + kInputWait;
  s.in = [deadline](char* buffer, std::size_t size) -> yeld::Result<std::size_t> {
    for (;;) {
      // A host that never closes its end must not hold the hook past the host's own timeout.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(inputWaitError());
      pollfd in{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&in, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Fail(Wrap(SystemErrorOf(errno), "wait for standard input"));
      if (ready == 0) continue;
      const ssize_t n = ::read(STDIN_FILENO, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Wrap(SystemErrorOf(errno), "read standard input"));
      return static_cast<std::size_t>(n);
    }
  };
  return s;
}

namespace platform {
// Linux names are case-sensitive.
std::string FoldCase(std::string_view path) { return std::string(path); }
}  // namespace platform

}  // namespace yeld::cli::hook
