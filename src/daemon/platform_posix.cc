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

Result<std::vector<std::string>> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void SetProcessEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::string_view> FlagHelp(std::string_view name) {
  if (name == "home") {
    return "data directory (default: YELD_HOME, else $XDG_DATA_HOME/velmoria or ~/.local/share/velmoria)";
  }
  if (name == "config-dir") {
    return "configuration directory (default: YELD_CONFIG_DIR, else $XDG_CONFIG_HOME/velmoria or "
           "~/.config/velmoria)";
  }
  if (name == "once") return "do one round of work (reap and purge) and exit";
  if (name == "tray") return "run as the resident daemon with its icon in the desktop's notification area, where there is one";
  if (name == "supervise") return "supervise the resident daemon and start it again when it fails";
  if (name == "managed") return "apply the crash budget for a resident daemon a service manager runs";
  if (name == "usage-report") return "";
  if (name == "version") return "print the version and exit";
  // The Explorer modes work here too, but no file manager starts them (its actions run yeld
  // context-menu themselves), so the usage leaves them out.
  return std::nullopt;
}

}  // namespace yeld::daemon
