/*
 * Detects an inherited descriptor: the read end reports end of file only when no process holds the
 * write end open any more.
 */
#include "support/pipe_end.h"

#include <poll.h>
#include <unistd.h>

namespace yeld::testing {

bool PipeReachesItsEnd(const std::function<void()>& start) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  start();
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, 20000);
  char byte = 0;
  const bool ended = ready == 1 && ::read(fds[0], &byte, 1) == 0;
  ::close(fds[0]);
  return ended;
}

}  // namespace yeld::testing
