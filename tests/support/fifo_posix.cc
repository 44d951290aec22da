#include "support/fifo.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace yeld::testing {

void ExpectPrompt(const std::string& fifo, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread run([&] {
    fn();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!done) {
    ADD_FAILURE() << "still waiting on the FIFO " << fifo;
    std::signal(SIGPIPE, SIG_IGN);  // a writer let in finds nobody reading
    // Both ends at once: a reader waiting for a writer and a writer waiting for a reader go on.
    int other = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (other >= 0) ::close(other);
  }
  run.join();
}

}  // namespace yeld::testing
