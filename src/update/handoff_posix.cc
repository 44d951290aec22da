#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "jsonio/value.h"
#include "update/handoff.h"

extern char** environ;

namespace yeld::update {

namespace {

std::vector<char*> cstrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<long long> spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& dir, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : null_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : null_fd, 2);
  // Only the three standard streams go along, as with every detached start.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargv = cstrings(argv);
  auto cenv = cstrings(env);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (null_fd >= 0) ::close(null_fd);
  if (rc != 0) return Fail(Errorf("start {}: {}", path, std::strerror(rc)));
  // The child runs on by itself; a helper reaps it so that it leaves no zombie behind.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return static_cast<long long>(pid);
}

}  // namespace

Result<Started> spawnWithPipe(const std::string& path, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  auto pid = spawn(path, args, env, dir, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Fail(pid.error());
  }
  return Started{*pid, fds[0]};
}

Result<std::string> readPipe(const Context& ctx, std::intptr_t fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (auto first = firstJSONValue(out)) return std::string(*first);
    if (ctx.Done()) return Fail(ctx.Err());
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    const int ready = poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) return Fail(Errorf("read: {}", std::strerror(errno)));
    if (ready <= 0) continue;
    const ssize_t n = ::read(static_cast<int>(fd), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read: {}", std::strerror(errno)));
    }
    if (n == 0) {
      if (out.empty()) return Fail(Error("EOF"));
      return Fail(Error("unexpected EOF"));
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(Errorf("update handoff receipt exceeds {} bytes", limit));
  }
}

void closePipe(std::intptr_t fd) { ::close(static_cast<int>(fd)); }
void killProcess(long long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }
long long selfPid() { return static_cast<long long>(getpid()); }

bool processRunning(long long pid) {
  // Cut down to pid_t, a larger number would name another process, or (-1) every one.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) {
    // A process that has ended but is not yet reaped is not running.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", pid);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return true;
    char state = 0;
    const int got = std::fscanf(f, "%*d %*s %c", &state);
    std::fclose(f);
    return !(got == 1 && state == 'Z');
  }
  return errno == EPERM;
}

Error waitProcess(long long pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (processRunning(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("process {} did not exit within {}s", pid, limit.count() / 1000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Error();
}

Error spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto pid = spawn(path, args, env, "", -1);
  return pid ? Error() : pid.error();
}

void unsetOrigin() {
  ::unsetenv("YELD_UPDATE_ORIGIN");
  // The launcher reads only the receipt; later writes to a closed pipe must not end the copy.
  ::signal(SIGPIPE, SIG_IGN);
}

Error copyProgram(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("open {}: {}", from, std::strerror(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Errorf("create {}: {}", to, std::strerror(e));
  }
  std::vector<Error> errs;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      errs.push_back(Errorf("read {}: {}", from, std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      errs.push_back(Errorf("write {}: {}", to, std::strerror(errno)));
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0) errs.push_back(Errorf("close {}: {}", to, std::strerror(errno)));
  return yeld::Join(errs);
}

}  // namespace yeld::update
