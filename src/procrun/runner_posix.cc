/*
 * Starts programs and finds them on a POSIX system. Run makes the pipes, spawns the child and then
 * does everything in one thread: a loop looks at the context, reaps the child, feeds standard
 * input and collects both outputs until the pipes are closed and the child is reaped. A time limit
 * and the caller's cancellation arrive through one derived context. In Run a descriptor of -1
 * stands for a closed or unused pipe end.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errors/quote.h"
#include "procrun/procrun.h"

namespace yeld::procrun {

constinit const Error::Sentinel kErrNotFound("executable file not found in $PATH");
const Error ErrNotFound(kErrNotFound);

namespace {

using Clock = Context::Clock;

Error Errno(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

class PosixRunner : public Runner {
 public:
  Output Run(const Context& parent, const Command& cmd) const override {
    Output res;
    auto [ctx, cancel] = cmd.timeout.count() > 0 ? Context::WithTimeout(parent, cmd.timeout)
                                                 : Context::WithCancel(parent);
    struct CancelAtEnd {
      Context::CancelFunc f;
      ~CancelAtEnd() { f(); }
    } cancel_at_end{cancel};
    if (ctx.Done()) {
      res.error = ctx.Err();
      return res;
    }

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
    auto close_all = [&] {
      for (int* p : {out_pipe, err_pipe, in_pipe}) {
        CloseFd(p[0]);
        CloseFd(p[1]);
      }
    };
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (!cmd.input.empty() && pipe2(in_pipe, O_CLOEXEC) != 0)) {
      // errno is read before close_all, which may change it.
      res.error = Errno("pipe", errno);
      close_all();
      return res;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (cmd.input.empty()) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    // This must follow the dup2 actions, whose source descriptors it closes.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The exec comes after the change of directory, so a relative cmd.path is resolved from
    // cmd.dir.
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own, so that stopping it reaches everything it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec; the empty mask and the default actions keep this
    // process's settings from reaching the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> argv_s;
    argv_s.push_back(cmd.path);
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = cmd.env;
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child now has its own copies. If the parent kept the write ends, its reads would never
    // see end of file.
    CloseFd(out_pipe[1]);
    CloseFd(err_pipe[1]);
    CloseFd(in_pipe[0]);
    if (rc != 0) {
      res.error = Errorf("fork/exec {}: {}", cmd.path, std::strerror(rc));
      close_all();
      return res;
    }
    res.started = true;
    // poll reports room for some bytes, not for all that remain. A blocking write could wait on a
    // child that is itself waiting for its output to be read.
    if (in_pipe[1] >= 0) fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    size_t written = 0;
    bool stopped = false;
    std::optional<Clock::time_point> give_up;  // after stopping: when to stop waiting for pipes
    int status = 0;
    bool reaped = false;
    // The new session makes pid also the process group's ID, so -pid reaches the group. A process
    // that has left the group may still hold a pipe open, hence the deadline.
    auto stop = [&] {
      if (stopped) return;
      stopped = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      give_up = Clock::now() + cmd.wait_delay;
    };

    // give_up is set only by stop, so a descendant that holds an output pipe keeps an unstopped
    // run going after the child has ended.
    while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0 || !reaped) {
      if (!stopped && ctx.Done()) stop();
      if (give_up && Clock::now() >= *give_up) break;
      if (!reaped) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) reaped = true;
      }
      std::vector<pollfd> fds;
      for (int fd : {out_pipe[0], err_pipe[0]}) {
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
      if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
      if (fds.empty()) {
        if (reaped) break;
        // Pipes are closed but the child still runs: wait for it in short steps.
        usleep(2000);
        continue;
      }
      // A cancellation does not wake poll, so the short timeout bounds how late it is noticed.
      int timeout_ms = 10;
      int n = poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0 && errno != EINTR) break;
      for (const auto& p : fds) {
        if (!p.revents) continue;
        if (p.fd == in_pipe[1]) {
          if (p.revents & (POLLERR | POLLHUP)) {
            CloseFd(in_pipe[1]);
            continue;
          }
          ssize_t k = write(p.fd, cmd.input.data() + written, cmd.input.size() - written);
          if (k > 0) written += static_cast<size_t>(k);
          if ((k < 0 && errno != EAGAIN && errno != EINTR) || written >= cmd.input.size())
            CloseFd(in_pipe[1]);
          continue;
        }
        char buf[65536];
        ssize_t k = read(p.fd, buf, sizeof buf);
        if (k > 0) {
          const bool is_out = p.fd == out_pipe[0];
          std::string& into = is_out ? res.out : res.err;
          size_t take = static_cast<size_t>(k);
          // With a bound of 1000 and 600 bytes held, a read of 700 keeps 400 and sets the cut
          // flag. The inner min keeps the subtraction from wrapping, and reading goes on so that
          // the child does not block on a full pipe.
          if (cmd.max_output > 0) take = std::min(take, cmd.max_output - std::min(cmd.max_output, into.size()));
          into.append(buf, take);
          if (take < static_cast<size_t>(k)) (is_out ? res.out_cut : res.err_cut) = true;
        } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
          CloseFd(p.fd == out_pipe[0] ? out_pipe[0] : err_pipe[0]);
        }
      }
    }
    close_all();
    if (!reaped) {
      if (!stopped) kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // A stop outranks the exit status, even when the child had ended by itself; output read so far
    // stays in res.
    if (stopped) {
      res.error = ctx.Err();
      return res;
    }
    if (WIFEXITED(status)) {
      res.exit_code = WEXITSTATUS(status);
      if (res.exit_code != 0) res.error = Error::Typed(ExitError{res.exit_code, res.err});
    } else if (WIFSIGNALED(status)) {
      res.error = Errorf("signal: {}", strsignal(WTERMSIG(status)));
    }
    return res;
  }
};

}  // namespace

const Runner& RealRunner() {
  static const PosixRunner runner;
  return runner;
}

Result<std::string> LookPath(std::string_view name, const Env& env) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return Fail(Wrap(ErrNotFound, fmt::format("exec: {}", Quote(n))));
  }
  std::string path = env.Get("PATH");
  size_t start = 0;
  // With <= the last entry is handled and start then passes the size: for "/bin" it goes from 0 to
  // 5. An empty PATH makes one turn that finds nothing.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // POSIX reads an empty entry as the current directory; it is skipped like the relative ones.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + n;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Fail(Wrap(ErrNotFound, fmt::format("exec: {}", Quote(n))));
}

}  // namespace yeld::procrun

namespace yeld::procrun {
Result<std::string> SelfExecutable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Errno("readlink /proc/self/exe", errno));
  // readlink adds no terminating NUL, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace yeld::procrun
