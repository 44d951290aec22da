// The supervisor's events on Linux: app's lock-file objects (the creator holds the lock file for
// as long as the event exists; setting it creates "<lock file>.set"), waited for with inotify on
// the folder that holds them.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/instance.h"
#include "pathutil/pathutil.h"
#include "supervisor/supervisor.h"

namespace yeld::supervisor {

namespace {

class posixEvent : public Event {
 public:
  explicit posixEvent(std::unique_ptr<app::platform::OwnedEvent> owned) : owned_(std::move(owned)) {}
  bool IsSet() override { return owned_->IsSet(); }

 private:
  std::unique_ptr<app::platform::OwnedEvent> owned_;
};

class posixEvents : public Events {
 public:
  explicit posixEvents(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::unique_ptr<Event>> Create(std::string_view suffix, bool* existed) const override {
    auto name = app::DaemonMutexName(data_dir_);
    if (!name) return Fail(name.error());
    auto owned = app::platform::CreateOwnedEvent({*name + std::string(suffix), data_dir_}, existed);
    if (!owned) return Fail(owned.error());
    if (*existed) return std::unique_ptr<Event>();
    return std::unique_ptr<Event>(std::make_unique<posixEvent>(std::move(*owned)));
  }

  Result<bool> Wait(Event& a, Event& b, std::chrono::milliseconds timeout) const override {
    const std::string dir = app::platform::ObjectFolder(data_dir_);
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return Fail(Errorf("inotify: {}", std::strerror(errno)));
    struct closer {
      int fd;
      ~closer() { close(fd); }
    } close_fd{fd};
    if (inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
      return Fail(Errorf("watch {}: {}", dir, std::strerror(errno)));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Checked after the watch is in place, so a signal between the two is not missed.
      if (a.IsSet() || b.IsSet()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return Fail(Errorf("wait for supervisor events: {}", std::strerror(errno)));
      if (n > 0) {
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
      }
    }
  }

 private:
  std::string data_dir_;
};

}  // namespace

std::unique_ptr<Events> PlatformEvents(const std::string& data_dir) { return std::make_unique<posixEvents>(data_dir); }

}  // namespace yeld::supervisor
