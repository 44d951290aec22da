/*
 * Starts the running test program again as a child and collects its exit status. Start passes a
 * flag and the child's name ahead of the arguments, and ChildArgs drops them again on the other
 * side. Wait and running both reap, and a process can be reaped only once, so whichever comes
 * first keeps the status in Impl for later calls.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>

#include "support/child.h"

extern char** environ;

namespace yeld::testing {
struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};
}  // namespace yeld::testing

namespace yeld::testing {
namespace {
std::vector<std::string> ChildArgs(int argc, char** argv) {
  // Skips the program, the flag and the name, so argc must be at least 3.
  return std::vector<std::string>(argv + 3, argv + argc);
}
}  // namespace
}  // namespace yeld::testing

#include "support/child_common.inc"

namespace yeld::testing {


Result<ChildProcess> ChildProcess::Start(const std::string& name,
                                         const std::vector<std::string>& args) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return Fail(Error("readlink /proc/self/exe failed"));
  // readlink writes no terminating zero.
  self[n] = 0;
  std::vector<std::string> argv_s = {self, kChildFlag, name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_s, which must not change until the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Fail(Errorf("posix_spawn: error {}", rc));
  ChildProcess child;
  child.impl_ = new Impl{pid};
  return child;
}

int ChildProcess::Wait() {
  if (!impl_) return -1;
  if (!impl_->reaped) {
    int st = 0;
    while (waitpid(impl_->pid, &st, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
    // A child ended by a signal gives 128 plus its number: SIGKILL (9) gives 137.
    impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return impl_->status;
}

void ChildProcess::Kill() {
  if (!impl_ || impl_->reaped) return;
  kill(impl_->pid, SIGKILL);
  Wait();
}

bool ChildProcess::running() const {
  if (!impl_ || impl_->reaped) return false;
  int st = 0;
  pid_t r = waitpid(impl_->pid, &st, WNOHANG);
  if (r == impl_->pid) {
    impl_->reaped = true;
    impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

}  // namespace yeld::testing
