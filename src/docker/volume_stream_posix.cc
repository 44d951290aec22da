// The long `docker` commands that stream an archive: the child's standard output goes to the
// sink as it arrives and its standard input comes from the source, never held whole in memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "docker/volume.h"
#include "procrun/procrun.h"

// Runs one `docker` command as a child process and serves its three streams from a single thread.
// RunStreaming builds the command line and the pipes, spawns the child in its own process group,
// then loops on poll until both outputs have closed or something on this side fails. Such a
// failure, the deadline included, is kept in `problem` and leads to a kill of the group before the
// child is reaped. A descriptor is -1 once closed, and the loop, the poll set and closeAll all go
// by that.
extern char** environ;

namespace yeld::docker {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kErrCap = 8192;
constexpr std::size_t kChunk = 256 * 1024;

// The reset to -1 makes a second call harmless: it cannot close a number the system has handed out
// again.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Trims the child's text and puts it last: "\nno such volume\n" ends the message as ": no such
// volume", and blank text adds nothing. The error wraps both ErrDockerUnavailable and the cause,
// so Is finds either.
Error failed(std::string_view sub, const Error& cause, std::string_view stderrText = "") {
  std::string tail(stderrText);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ' || tail.back() == '\r')) {
    tail.pop_back();
  }
  std::size_t lead = 0;
  while (lead < tail.size() && (tail[lead] == '\n' || tail[lead] == ' ')) ++lead;
  tail.erase(0, lead);
  return Error(fmt::format("docker {}: {}: {}{}{}", sub, ErrDockerUnavailable.Message(),
                           cause.Message(), tail.empty() ? "" : ": ", tail),
               {ErrDockerUnavailable, cause});
}

}  // namespace

Error RunStreaming(const Context& parent, const CLI& bound, std::vector<std::string> args,
                   ByteSource* in, ByteSink* out) {
  // Taken before the target flags go in front, so errors name the subcommand and not `--context`.
  const std::string sub = args.empty() ? "" : args.front();
  if (bound.target) {
    if (!bound.target->Context.empty()) {
      args.insert(args.begin(), {"--context", bound.target->Context});
    } else {
      args.insert(args.begin(), {"--host", bound.target->Endpoint});
    }
  }
  const procrun::Env& env = bound.env ? *bound.env : procrun::ProcessEnv();
  auto path = procrun::LookPath(bound.Executable.empty() ? "docker" : bound.Executable, env);
  if (!path) return failed(sub, path.error());
  std::vector<std::string> envp = bound.targetEnvironment();
  auto [ctx, cancel] = Context::WithTimeout(parent, 600s);
  struct cancelAtEnd {
    Context::CancelFunc f;
    ~cancelAtEnd() { f(); }
  } atEnd{cancel};

  int o[2] = {-1, -1}, e[2] = {-1, -1}, i[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {o, e, i}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0 || pipe2(i, O_CLOEXEC) != 0) {
    // Saved first, because the closes may change errno.
    const int err = errno;
    closeAll();
    return failed(sub, Errorf("pipe: {}", std::strerror(err)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, i[0], 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child lead a new group whose id is its pid, so kill(-pid) also reaches what
  // it started.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argvs = {*path};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv, envv;
  // argv and envv point into argvs and envp, so neither may change before the spawn returns.
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& a : envp) envv.push_back(a.data());
  envv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While a write end stays open here, the reads below would not see end of file.
  closeFd(i[0]);
  closeFd(o[1]);
  closeFd(e[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    closeAll();
    return failed(sub, Errorf("start: {}", std::strerror(rc)));
  }
  if (!in) closeFd(i[1]);
  // A blocking write to a full pipe could wait for a child that is itself waiting for its output
  // to be read.
  if (i[1] >= 0) fcntl(i[1], F_SETFL, fcntl(i[1], F_GETFL) | O_NONBLOCK);

  std::string errText, pending;
  std::size_t pendingAt = 0;
  std::vector<char> buf(kChunk);
  Error problem;
  bool inDone = !in;
  // Input does not keep the loop going: a child may finish without reading it all.
  while (o[0] >= 0 || e[0] >= 0) {
    if (ctx.Done()) {
      problem = ctx.Err();
      break;
    }
    // The next chunk is read once the last is fully written, so one chunk at most is held.
    if (!inDone && pendingAt >= pending.size()) {
      pending.resize(kChunk);
      auto got = in->Read(pending.data(), pending.size());
      if (!got) {
        problem = got.error();
        break;
      }
      pending.resize(*got);
      pendingAt = 0;
      if (*got == 0) {
        inDone = true;
        closeFd(i[1]);
      }
    }
    pollfd fds[3];
    nfds_t n = 0;
    int oi = -1, ei = -1, ii = -1;
    if (o[0] >= 0) fds[oi = static_cast<int>(n++)] = {o[0], POLLIN, 0};
    if (e[0] >= 0) fds[ei = static_cast<int>(n++)] = {e[0], POLLIN, 0};
    if (i[1] >= 0 && pendingAt < pending.size()) fds[ii = static_cast<int>(n++)] = {i[1], POLLOUT, 0};
    // The 200 ms limit brings a quiet loop back to the deadline check.
    if (poll(fds, n, 200) < 0) {
      if (errno == EINTR) continue;
      problem = Errorf("poll: {}", std::strerror(errno));
      break;
    }
    if (ii >= 0 && fds[ii].revents) {
      const ssize_t w = write(i[1], pending.data() + pendingAt, pending.size() - pendingAt);
      if (w > 0) {
        pendingAt += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading: what it says on exit tells why.
        closeFd(i[1]);
        inDone = true;
      }
    }
    // A hang-up also sets revents; the read then returns 0 and the descriptor is closed.
    if (oi >= 0 && fds[oi].revents) {
      const ssize_t r = read(o[0], buf.data(), buf.size());
      if (r > 0) {
        if (out) {
          if (Error err = out->Write(std::string_view(buf.data(), static_cast<std::size_t>(r)))) {
            problem = err;
            break;
          }
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(o[0]);
      }
    }
    if (ei >= 0 && fds[ei].revents) {
      const ssize_t r = read(e[0], buf.data(), buf.size());
      if (r > 0) {
        // Text past the cap is read but dropped, so the child does not block on it: with 8000
        // bytes held, a read of 1000 adds 192.
        const std::size_t room = kErrCap - std::min(kErrCap, errText.size());
        errText.append(buf.data(), std::min(room, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(e[0]);
      }
    }
  }
  // Sent before waitpid, while the pid still belongs to this child.
  if (problem) kill(-pid, SIGKILL);
  closeAll();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (problem) {
    if (Is(problem, ErrDeadlineExceeded) || Is(problem, ErrCanceled)) {
      return Error(fmt::format("docker {}: {}: {}", sub, ErrDockerUnavailable.Message(),
                               problem.Message()),
                   {ErrDockerUnavailable, problem});
    }
    return failed(sub, problem, errText);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  // Death by a signal follows the shell's convention: SIGKILL, 9, gives 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return failed(sub, Errorf("exit status {}", code), errText);
}

}  // namespace yeld::docker
