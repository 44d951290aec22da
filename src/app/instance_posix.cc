#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/instance.h"
#include "core/fs/fs.h"
#include "pathutil/pathutil.h"

extern char** environ;

namespace yeld::app::platform {

namespace {

Error Errno(std::string_view what, int err) {
  return Errorf("{}: {}", what, std::strerror(err));
}

// The lock file of a named object: the name without the namespace a Windows object name begins
// with (Local\), which names no folder here.
std::string ObjectFileName(std::string_view name) {
  if (const std::size_t slash = name.rfind('\\'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string file(name);
  file += ".lock";
  return file;
}

std::string ObjectPath(const ObjectName& object) {
  return pathutil::Join({ObjectFolder(object.data_dir), ObjectFileName(object.name)});
}

// The byte that exists for the object's lifetime, and the one held while the mutex is owned.
constexpr off_t kExistsByte = 0;
constexpr off_t kOwnedByte = 1;

bool Held(int fd, off_t byte) {
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = byte;
  lk.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lk) != 0) return false;
  return lk.l_type != F_UNLCK;
}

bool Lock(int fd, off_t byte, short type) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = byte;
  lk.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd OpenExisting(const ObjectName& object) {
  return Fd(open(ObjectPath(object).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
}

class PosixOwnedMutex : public OwnedMutex {
 public:
  explicit PosixOwnedMutex(Fd fd) : fd_(std::move(fd)) {}
  Error Release() override {
    if (!Lock(fd_.get(), kOwnedByte, F_UNLCK)) return Errno("release mutex", errno);
    return Error();
  }

 private:
  Fd fd_;
};

class PosixOwnedEvent : public OwnedEvent {
 public:
  PosixOwnedEvent(Fd fd, std::string signal) : fd_(std::move(fd)), signal_(std::move(signal)) {}
  ~PosixOwnedEvent() override { unlink(signal_.c_str()); }
  bool IsSet() override { return access(signal_.c_str(), F_OK) == 0; }

 private:
  Fd fd_;
  std::string signal_;
};

Result<Fd> CreateObject(const ObjectName& object, bool* existed) {
  *existed = false;
  const std::string path = ObjectPath(object);
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Fail(Errno("create " + path, errno));
  if (!Lock(fd.get(), kExistsByte, F_WRLCK)) {
    if (errno == EAGAIN || errno == EACCES) {
      *existed = true;
      return Fd();
    }
    return Fail(Errno("lock " + path, errno));
  }
  return fd;
}

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since boot) and field 3 (the
// state), read after the command name, which may hold blanks and parentheses.
bool ReadStat(uint32_t pid, uint64_t* start, char* state) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return false;
  std::istringstream rest(text.substr(close_paren + 1));
  std::string field;
  int index = 2;
  while (rest >> field) {
    ++index;
    if (index == 3) *state = field.empty() ? '?' : field[0];
    if (index == 22) {
      *start = std::strtoull(field.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

class PosixProcess : public Process {
 public:
  PosixProcess(uint32_t pid, bool child) : pid_(pid), child_(child) {}
  uint32_t pid() const override { return pid_; }

  Result<uint64_t> Created() override {
    uint64_t start = 0;
    char state = 0;
    if (!ReadStat(pid_, &start, &state)) {
      if (child_ && reaped_) return start_;
      return Fail(Errorf("process {} exited", pid_));
    }
    start_ = start;
    return start;
  }

  Result<bool> Wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Ended()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Result<int> ExitCode() override {
    if (!child_) return Fail(fs::ErrUnsupported);
    if (!Ended()) return Fail(Error("process has not exited"));
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return 128 + (WIFSIGNALED(status_) ? WTERMSIG(status_) : 0);
  }

 private:
  bool Ended() {
    if (child_) {
      if (reaped_) return true;
      int status = 0;
      pid_t got = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
      if (got == static_cast<pid_t>(pid_)) {
        reaped_ = true;
        status_ = status;
        return true;
      }
      return got < 0;
    }
    uint64_t start = 0;
    char state = 0;
    if (!ReadStat(pid_, &start, &state)) return true;
    return state == 'Z' || state == 'X' || (start_ != 0 && start != start_);
  }

  uint32_t pid_;
  bool child_;
  bool reaped_ = false;
  int status_ = 0;
  uint64_t start_ = 0;
};

}  // namespace

std::string ObjectFolder(const std::string& data_dir) {
  // In a runtime folder that others may write, another user could hold a lock file of our name
  // and pass for our daemon, so that none would ever start.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return data_dir;
  struct stat st {};
  if (lstat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return data_dir;
  }
  return runtime;
}

std::vector<std::string> ObjectFolderWatches(const std::string& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  const std::string folder = pathutil::Clean(runtime);
  const std::string data = pathutil::ComparisonPath(pathutil::Clean(data_dir));
  if (folder == "/" || pathutil::ComparisonPath(folder) == data) return {};
  // The data directory is watched for its own changes already, and must not be taken for one of
  // these (a runtime folder made inside it).
  const std::string parent = pathutil::Parent(folder);
  if (pathutil::ComparisonPath(parent) == data) return {folder};
  return {folder, parent};
}

Result<std::string> UserID() { return std::to_string(static_cast<unsigned long>(getuid())); }

bool MutexExists(const ObjectName& object) {
  Fd fd = OpenExisting(object);
  return fd.get() >= 0 && Held(fd.get(), kExistsByte);
}

Result<MutexWait> WaitMutex(const ObjectName& object, std::chrono::milliseconds timeout) {
  Fd fd = OpenExisting(object);
  if (fd.get() < 0) {
    if (errno == ENOENT) return MutexWait::kMissing;
    return Fail(Errno("open " + ObjectPath(object), errno));
  }
  if (!Held(fd.get(), kExistsByte)) return MutexWait::kMissing;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Lock(fd.get(), kOwnedByte, F_WRLCK)) {
      Lock(fd.get(), kOwnedByte, F_UNLCK);
      // An owner that died while starting leaves neither byte held.
      return Held(fd.get(), kExistsByte) ? MutexWait::kAcquired : MutexWait::kAbandoned;
    }
    if (errno != EAGAIN && errno != EACCES) return Fail(Errno("wait for mutex", errno));
    if (std::chrono::steady_clock::now() >= deadline) return MutexWait::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::unique_ptr<OwnedMutex>> CreateOwnedMutex(const ObjectName& object, bool* existed) {
  auto fd = CreateObject(object, existed);
  if (!fd) return Fail(fd.error());
  if (*existed) return std::unique_ptr<OwnedMutex>();
  if (!Lock(fd->get(), kOwnedByte, F_WRLCK)) return Fail(Errno("own mutex", errno));
  return std::unique_ptr<OwnedMutex>(std::make_unique<PosixOwnedMutex>(std::move(*fd)));
}

Result<bool> SignalEvent(const ObjectName& object, bool set) {
  Fd fd = OpenExisting(object);
  if (fd.get() < 0 || !Held(fd.get(), kExistsByte)) {
    if (fd.get() < 0 && errno != ENOENT) return Fail(Errno("open " + ObjectPath(object), errno));
    return false;
  }
  if (set) {
    const std::string signal = ObjectPath(object) + ".set";
    // Without waiting: a FIFO at the signal's name refuses the open rather than holding the
    // caller until a reader comes.
    int s = open(signal.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (s < 0) return Fail(Errno("set event " + signal, errno));
    close(s);
  }
  return true;
}

Result<std::unique_ptr<OwnedEvent>> CreateOwnedEvent(const ObjectName& object, bool* existed) {
  auto fd = CreateObject(object, existed);
  if (!fd) return Fail(fd.error());
  if (*existed) return std::unique_ptr<OwnedEvent>();
  const std::string signal = ObjectPath(object) + ".set";
  unlink(signal.c_str());
  return std::unique_ptr<OwnedEvent>(std::make_unique<PosixOwnedEvent>(std::move(*fd), signal));
}

Result<std::unique_ptr<Process>> OpenProcess(uint32_t pid) {
  uint64_t start = 0;
  char state = 0;
  if (pid == 0 || !ReadStat(pid, &start, &state)) {
    return Fail(Errorf("open process {}: no such process", pid));
  }
  return std::unique_ptr<Process>(std::make_unique<PosixProcess>(pid, false));
}

uint32_t CurrentPid() { return static_cast<uint32_t>(getpid()); }

Result<uint64_t> CurrentCreated() {
  uint64_t start = 0;
  char state = 0;
  if (!ReadStat(CurrentPid(), &start, &state)) return Fail(Error("read /proc/self/stat"));
  return start;
}

Result<std::unique_ptr<Process>> StartDetached(const std::string& program,
                                               const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing else of the caller's goes along: a pipe its own caller waits on to close would
  // otherwise stay open for the detached child's whole life.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  std::string arg0 = program;
  argv.push_back(arg0.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errno("fork/exec " + program, rc));
  return std::unique_ptr<Process>(std::make_unique<PosixProcess>(static_cast<uint32_t>(pid), true));
}

std::string DaemonFileName() { return "yeldd"; }

}  // namespace yeld::app::platform
