// The single instance on Linux: a lock file held with an open-file-description lock decides
// which launch is first; it listens on a Unix socket (mode 0600) beside the lock, in
// XDG_RUNTIME_DIR or else the data directory. Both are named by a digest of the instance id, so
// a long data directory gives names of a fixed length; a folder whose path is too long for a
// socket address is reached through its descriptor. A peer of another user is refused.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "desktop/instance.h"
#include "hashing/sha256.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"

namespace yeld::desktop {

namespace {

constexpr size_t kMaxHandOver = 64 * 1024;
constexpr auto kHandOverWait = std::chrono::seconds(5);

Error sysError(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string runtimeDir(const std::string& data_dir, const procrun::Env& env) {
  const std::string xdg = env.Get("XDG_RUNTIME_DIR");
  if (xdg.starts_with('/')) {
    struct stat st {};
    if (::stat(xdg.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      return xdg;
    }
  }
  return data_dir;
}

// The socket's address: the full path when it fits, else the name beneath the folder's
// descriptor (held open in `dir`).
Result<sockaddr_un> address(const std::string& folder, const std::string& name, Fd& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = pathutil::Join({folder, name});
  if (path.size() >= sizeof(addr.sun_path)) {
    dir = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Fail(sysError(fmt::format("open {}", folder)));
    path = fmt::format("/proc/self/fd/{}/{}", dir.get(), name);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Reads up to a line feed within the deadline; nullopt on timeout, overflow or a closed peer.
std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string data;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
    if (const size_t nl = data.find('\n'); nl != std::string::npos) return data.substr(0, nl);
    if (data.size() > kMaxHandOver) return std::nullopt;
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class Server : public InstanceServer {
 public:
  Server(Fd listener, fileio::Release lock, HandOver hand_over)
      : listener_(std::move(listener)), lock_(std::move(lock)), hand_over_(std::move(hand_over)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      stop_read_ = Fd(pipe_fds[0]);
      stop_write_ = Fd(pipe_fds[1]);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() override {
    if (stop_write_.get() >= 0) (void)!::write(stop_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
    if (lock_) lock_();
  }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      if (!peerIsUs(client.get())) continue;
      // One launch at a time, each bounded: a peer that never finishes its line is dropped.
      auto line = readLine(client.get(), std::chrono::steady_clock::now() + std::chrono::seconds(2));
      if (!line) continue;
      std::vector<std::string> args;
      if (jsonio::Unmarshal(*line, args)) continue;
      (void)writeAll(client.get(), "ok\n");
      hand_over_(std::move(args));
    }
  }

  Fd listener_;
  fileio::Release lock_;
  HandOver hand_over_;
  Fd stop_read_, stop_write_;
  std::thread thread_;
};

// Hands the arguments to the running window; false when none answers on the socket yet.
Result<bool> handOver(const sockaddr_un& addr, const std::vector<std::string>& args) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return Fail(sysError("socket"));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return false;
  }
  if (!peerIsUs(s.get())) return Fail(Error("the running window belongs to another user"));
  auto json = jsonio::Marshal(args);
  if (!json) return Fail(json.error());
  if (!writeAll(s.get(), *json + "\n")) return false;
  auto ack = readLine(s.get(), std::chrono::steady_clock::now() + kHandOverWait);
  return ack && *ack == "ok";
}

}  // namespace

Result<std::unique_ptr<InstanceServer>> ClaimInstance(const std::string& id,
                                                      const std::string& data_dir,
                                                      const std::vector<std::string>& args,
                                                      const procrun::Env& env,
                                                      HandOver hand_over) {
  const std::string folder = runtimeDir(data_dir, env);
  const std::string stem = "yeld-gui-" + hashing::Sha256Hex(id).substr(0, 32);
  Fd dir;
  auto addr = address(folder, stem + ".sock", dir);
  if (!addr) return Fail(addr.error());
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  while (true) {
    auto lock = fileio::TryLockExclusive(pathutil::Join({folder, stem + ".lock"}));
    if (!lock) return Fail(lock.error());
    if (lock->acquired) {
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listener.get() < 0) return Fail(sysError("socket"));
      // A socket left by a window that ended is stale: the lock says none runs.
      ::unlink(addr->sun_path);
      const mode_t old = ::umask(0177);
      const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr),
                               sizeof(*addr));
      ::umask(old);
      if (bound != 0 || ::listen(listener.get(), 8) != 0) {
        return Fail(sysError(fmt::format("listen on {}", pathutil::Join({folder, stem + ".sock"}))));
      }
      return std::unique_ptr<InstanceServer>(
          new Server(std::move(listener), std::move(lock->release), std::move(hand_over)));
    }
    auto handed = handOver(*addr, args);
    if (!handed) return Fail(handed.error());
    if (*handed) return std::unique_ptr<InstanceServer>();
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Error("the window of this data directory does not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace yeld::desktop
