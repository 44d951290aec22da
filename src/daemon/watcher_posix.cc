/*
 * Watches folders through one inotify descriptor, with an eventfd beside it so that another thread
 * can end a wait. Add and Remove keep a map from watch descriptor to folder; Next polls both
 * descriptors, reads the queued records and uses the map to name their folders. The mutex guards
 * the map and both descriptors, and Next lets go of it while it polls.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "daemon/watcher.h"

namespace yeld::daemon {

constinit const Error::Sentinel kErrNotWatched("can't remove non-existent watch");
const Error ErrNotWatched(kErrNotWatched);

namespace {

Error Errno(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~InotifyWatcher() override { (void)Close(); }

  Error Add(const std::string& dir) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Error("watcher closed");
    const uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                          IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    int wd = inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) return Errno("watch " + dir, errno);
    // inotify returns the same descriptor for a folder already watched, so adding it again
    // overwrites its entry and makes no second one.
    dirs_[wd] = dir;
    return Error();
  }

  Error Remove(const std::string& dir) override {
    std::lock_guard lock(mu_);
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if (it->second != dir) continue;
      const int wd = it->first;
      // Erased first, so that records still queued for this descriptor find no folder in Next and
      // are skipped. EINVAL below means the kernel had already ended the watch, which counts as
      // success.
      dirs_.erase(it);
      if (fd_ >= 0 && inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) {
        return Errno("unwatch " + dir, errno);
      }
      return Error();
    }
    return ErrNotWatched;
  }

  Result<std::vector<ChangeEvent>> Next(std::chrono::milliseconds timeout) override {
    int fd, wake;
    {
      std::lock_guard lock(mu_);
      fd = fd_;
      wake = wake_;
    }
    if (fd < 0) return Fail(Error("data directory watcher closed"));
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // A negative timeout would make poll wait forever, so it becomes 0; the upper bound,
    // 1073741824 ms (about 12 days), fits an int.
    const int ms = timeout.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
    int n = poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) return std::vector<ChangeEvent>{};
      return Fail(Errno("poll", errno));
    }
    std::vector<ChangeEvent> events;
    // Reading resets the eventfd's counter: several Interrupts before this point end one wait, not
    // several. One made before Next began still counts.
    if (fds[1].revents & POLLIN) {
      uint64_t v = 0;
      (void)!read(wake, &v, sizeof v);
    }
    if (!(fds[0].revents & POLLIN)) return events;
    alignas(inotify_event) char buf[16384];
    ssize_t len = read(fd, buf, sizeof buf);
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) return events;
      return Fail(Errno("read inotify", errno));
    }
    std::lock_guard lock(mu_);
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Step past the record before any continue below. len counts the name with its NUL padding
      // and is 0 when there is no name.
      p += sizeof(inotify_event) + ev->len;
      ChangeEvent out;
      // An overflow record carries descriptor -1, so it must be caught before the lookup; its
      // event names no folder.
      if (ev->mask & IN_Q_OVERFLOW) {
        out.overflow = true;
        events.push_back(out);
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      out.dir = it->second;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        out.gone = true;
        // IN_IGNORED is the kernel's last word on a watch. A deleted folder sends IN_DELETE_SELF
        // first, so it is reported gone twice and leaves the map the second time.
        if (ev->mask & IN_IGNORED) dirs_.erase(it);
        events.push_back(out);
        continue;
      }
      if (ev->len > 0) out.name = ev->name;
      if (ev->mask & IN_CREATE) {
        out.op = ChangeOp::kCreate;
      } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        out.op = ChangeOp::kWrite;
      } else if (ev->mask & IN_DELETE) {
        out.op = ChangeOp::kRemove;
      } else if (ev->mask & IN_MOVED_TO) {
        // A file renamed into place (the durable writes) is new under its name.
        out.op = ChangeOp::kCreate;
      } else if (ev->mask & IN_MOVED_FROM) {
        out.op = ChangeOp::kRename;
      }
      // An attribute change matches no branch above and goes out as kOther.
      events.push_back(out);
    }
    return events;
  }

  void Interrupt() override {
    std::lock_guard lock(mu_);
    if (wake_ < 0) return;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    Error err;
    if (fd_ >= 0 && close(fd_) != 0) err = Errno("close inotify", errno);
    if (wake_ >= 0) close(wake_);
    // The -1 marks the watcher closed for the other methods and lets the destructor call Close
    // again without harm.
    fd_ = wake_ = -1;
    dirs_.clear();
    return err;
  }

 private:
  std::mutex mu_;
  int fd_;
  int wake_;
  std::map<int, std::string> dirs_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> NewWatcher() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Errno("inotify_init1", errno));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // close may overwrite errno, so the cause is kept first.
    int e = errno;
    close(fd);
    return Fail(Errno("eventfd", e));
  }
  return std::unique_ptr<Watcher>(std::make_unique<InotifyWatcher>(fd, wake));
}

}  // namespace yeld::daemon
