// The resident pipe on Linux: a Unix stream socket named after the data directory, inside it.
// The data directory is owner-only already; the client also refuses a server whose peer
// credentials name another user, before it sends a byte.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemonipc/client.h"
#include "daemonipc/conn.h"
#include "daemonipc/frames.h"

namespace yeld::daemonipc {

namespace {

Error sysError(std::string_view what, int code) {
  return Errorf("{}: {}", what, std::strerror(code));
}

class fdConn final : public Conn {
 public:
  explicit fdConn(int fd) : fd_(fd) {}
  ~fdConn() override { ::close(fd_); }

  void SetDeadline(Context::Clock::time_point at) override { deadline_ = at; }

  Error WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (Error err = wait(POLLOUT)) return err;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return sysError("write", errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Error();
  }

  yeld::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    for (;;) {
      if (Error err = wait(POLLIN)) return Fail(err);
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(sysError("read", errno));
      }
      return static_cast<std::size_t>(n);
    }
  }

  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }

  int fd() const { return fd_; }

 private:
  Error wait(short events) {
    for (;;) {
      int timeout = -1;
      if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Context::Clock::now());
        if (left.count() <= 0) return ErrDeadlineExceeded;
        timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return sysError("poll", errno);
      }
      if (r == 0) return ErrDeadlineExceeded;
      return Error();
    }
  }

  int fd_;
  std::optional<Context::Clock::time_point> deadline_;
};

// The socket's address. A data directory too long for sun_path is reached through its open
// descriptor's name under /proc, which names the same folder in a few bytes.
struct address {
  sockaddr_un un{};
  socklen_t len = 0;
  int dirfd = -1;
  ~address() {
    if (dirfd >= 0) ::close(dirfd);
  }
};

Error makeAddress(const std::string& home, address& a) {
  a.un.sun_family = AF_UNIX;
  std::string path = home + "/" + PipeName(home);
  if (path.size() >= sizeof a.un.sun_path) {
    a.dirfd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a.dirfd < 0) return sysError("open " + home, errno);
    path = "/proc/self/fd/" + std::to_string(a.dirfd) + "/" + PipeName(home);
    if (path.size() >= sizeof a.un.sun_path) return Error("resident socket path is too long");
  }
  std::memcpy(a.un.sun_path, path.data(), path.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return Error();
}

Error verifyPipeOwner(const fdConn& conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return Error("resident pipe handle unavailable");
  }
  if (peer.uid != ::geteuid()) return Error("resident pipe owner differs from current user");
  return Error();
}

// The socket's folder must be the user's own and closed to everyone else; one that others may
// enter is closed to them, one that another user owns or others may write is refused.
Error ownerOnlyFolder(const std::string& home) {
  const int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return sysError("open " + home, errno);
  struct stat st {};
  Error err;
  if (::fstat(dir, &st) != 0) {
    err = sysError("stat " + home, errno);
  } else if (st.st_uid != ::geteuid()) {
    err = Errorf("resident socket folder {} belongs to another user", home);
  } else if ((st.st_mode & 022) != 0) {
    err = Errorf("resident socket folder {} may be written by others", home);
  } else if ((st.st_mode & 077) != 0 && ::fchmod(dir, st.st_mode & 0700) != 0) {
    err = sysError("chmod " + home, errno);
  }
  ::close(dir);
  return err;
}

class socketListener final : public Listener {
 public:
  socketListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    (void)!::pipe2(wake_, O_CLOEXEC);
  }
  ~socketListener() override {
    Close();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  yeld::Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError("poll", errno));
      }
      if (p[1].revents != 0) return Fail(Error("listener closed"));
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        // Out of descriptors or memory for now: the client stays queued, so waiting on the
        // socket would spin; try again shortly, still listening for Close.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd w{wake_[0], POLLIN, 0};
          (void)::poll(&w, 1, 100);
          continue;
        }
        return Fail(sysError("accept", errno));
      }
      auto conn = std::make_unique<fdConn>(c);
      // Another user's process is hung up on before anything it sent is read.
      if (verifyPipeOwner(*conn)) continue;
      return std::unique_ptr<Conn>(std::move(conn));
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    (void)!::write(wake_[1], "x", 1);
    ::unlink(path_.c_str());
  }

 private:
  int fd_;
  std::string path_;
  int wake_[2] = {-1, -1};
  bool closed_ = false;
};

}  // namespace

yeld::Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& home) {
  if (Error err = ctx.Err()) return Fail(err);
  address a;
  if (Error err = makeAddress(home, a)) return Fail(err);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(sysError("socket", errno));
  auto conn = std::make_unique<fdConn>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.un), a.len) != 0) {
    return Fail(sysError("connect " + PipeName(home), errno));
  }
  if (Error err = verifyPipeOwner(*conn)) return Fail(err);
  if (auto deadline = ctx.Deadline()) conn->SetDeadline(*deadline);
  return std::unique_ptr<Conn>(std::move(conn));
}

yeld::Result<std::string> Endpoint(const std::string& home) { return PipeName(home); }

bool Absent(const std::string& home) {
  struct stat st {};
  const std::string path = home + "/" + PipeName(home);
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

yeld::Result<std::unique_ptr<Listener>> Listen(const std::string& home) {
  address a;
  if (Error err = makeAddress(home, a)) return Fail(err);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket", errno));
  const std::string path = home + "/" + PipeName(home);
  if (Error err = ownerOnlyFolder(home)) {
    ::close(fd);
    return Fail(err);
  }
  // A socket left by a daemon that died; a live one would answer a connect.
  ::unlink(a.un.sun_path);
  // The folder admits nobody else, so the moment between bind and chmod exposes nothing; the
  // process-wide umask is not touched because other threads of the daemon create files.
  int code = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.un), a.len) != 0 ||
      ::chmod(a.un.sun_path, 0600) != 0 || ::listen(fd, 64) != 0) {
    code = errno;
  }
  if (code != 0) {
    ::close(fd);
    return Fail(sysError("listen " + PipeName(home), code));
  }
  return std::unique_ptr<Listener>(std::make_unique<socketListener>(fd, path));
}

}  // namespace yeld::daemonipc
