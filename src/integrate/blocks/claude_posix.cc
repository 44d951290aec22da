// Linux: the program starts in a process group of its own and waits behind a gate (a pipe it
// reads before exec) until the group is set up, so nothing it starts escapes the group; the
// group is killed at the deadline and at the end of every run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/claude.h"
#include "integrate/blocks/claude_platform.h"

namespace yeld::integrate::blocks {
namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::vector<std::string>> ClaudeHardlinkNames(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Errorf("{}: {}", path, std::strerror(errno)));
  if (S_ISDIR(st.st_mode) || st.st_nlink == 1) return std::vector<std::string>{path};
  // Linux cannot list a file's other names, and one of them may lie inside the project.
  return Fail(Errorf("enumerate hard-link names for {}: the file has {} names, which cannot be listed", Quote(path),
                     st.st_nlink));
}

ClaudeRun RunClaude(const std::string& executable, const std::vector<std::string>& args, const procrun::Env& env) {
  ClaudeRun result;
  std::vector<std::string> argvS{executable};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = env.Entries();
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  int gate[2] = {-1, -1}, out[2] = {-1, -1};
  if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    result.err = Errorf("pipe: {}", std::strerror(errno));
    for (int* fd : {&gate[0], &gate[1], &out[0], &out[1]}) closeFd(*fd);
    return result;
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto deadline = Clock::now() + ClaudeTimeout();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(gate[0], &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (devnull >= 0) ::close(devnull);
  closeFd(gate[0]);
  closeFd(out[1]);
  if (pid < 0) {
    result.err = Errorf("fork/exec {}: {}", executable, std::strerror(forkErrno));
    closeFd(gate[1]);
    closeFd(out[0]);
    return result;
  }
  // The group is set from both sides, so it exists before the gate opens whichever runs first.
  ::setpgid(pid, pid);
  ClaudeOutput capture;
  bool timedOut = false;
  if (Clock::now() >= deadline) {
    timedOut = true;
  } else {
    const char go = 1;
    if (::write(gate[1], &go, 1) != 1) result.err = Errorf("start {}: {}", executable, std::strerror(errno));
  }
  closeFd(gate[1]);
  int status = 0;
  bool reaped = false;
  std::optional<Clock::time_point> giveUp;  // once the child is gone: how long its pipe may stay open
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  if (timedOut || result.err) killGroup();
  while (out[0] >= 0) {
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      giveUp = Clock::now() + std::chrono::seconds(1);
    }
    const auto now = Clock::now();
    if (!timedOut && !reaped && now >= deadline) {
      timedOut = true;
      killGroup();
      giveUp = now + std::chrono::seconds(1);
    }
    if (giveUp && now >= *giveUp) break;
    pollfd p{out[0], POLLIN, 0};
    const int n = ::poll(&p, 1, 20);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      char buf[65536];
      const ssize_t k = ::read(out[0], buf, sizeof buf);
      if (k > 0) {
        capture.Write(std::string_view(buf, static_cast<size_t>(k)));
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeFd(out[0]);
      }
    }
  }
  closeFd(out[0]);
  // Whatever the program left running goes with it.
  killGroup();
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.output = capture.Bytes();
  if (timedOut) {
    result.err = Error("context deadline exceeded");
  } else if (!result.err) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      result.err = Errorf("exit status {}", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      result.err = Errorf("signal: {}", strsignal(WTERMSIG(status)));
    }
  }
  return result;
}

}  // namespace yeld::integrate::blocks
