#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <thread>

#include "daemon/entry.h"

namespace yeld::daemon {

void OnTerminate(std::function<void()> stop) {
  // Blocked here, before any other thread exists, so that every later thread inherits the mask
  // and only the waiting thread below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop = std::move(stop)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) stop();
    }
  }).detach();
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void SetProcessEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace yeld::daemon
