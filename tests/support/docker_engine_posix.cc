/*
 * Runs a dockerd of its own for a test program and drives it with the docker client. The first
 * call of SharedDockerEngine constructs the owner, which checks for root and the needed programs,
 * starts the daemon in a new folder, waits until it answers and imports a busybox image. Whatever
 * goes wrong on that path is put into skip as text instead of failing, and the tests read it
 * there. At program exit the owner removes the containers, ends the daemon and deletes the folder.
 */
#include "support/docker_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "procrun/procrun.h"

extern char** environ;

namespace yeld::testing {

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kClient = "/usr/bin/docker";
constexpr const char* kBusybox = "/bin/busybox";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

procrun::Output runClient(const std::string& host, const std::vector<std::string>& args,
                          std::chrono::seconds limit = 60s) {
  procrun::Command cmd;
  cmd.path = kClient;
  cmd.args = args;
  // DOCKER_HOST points the client at this engine's socket instead of the default one.
  cmd.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "DOCKER_HOST=" + host, "HOME=/nonexistent"};
  cmd.timeout = limit;
  return procrun::RealRunner().Run(Context::Background(), cmd);
}

// Ties the daemon to the object's lifetime. start may give up at any step, so stop goes by what
// was reached: pid_ above 0 means a daemon to end, a non-empty root means a folder to delete.
class engineOwner {
 public:
  engineOwner() { start(); }
  ~engineOwner() { stop(); }
  const DockerEngine& engine() const { return engine_; }

 private:
  void start() {
    engine_.client = kClient;
    engine_.image = "yeldtest:1";
    if (geteuid() != 0) {
      engine_.skip = "a private Docker engine needs root (dockerd runs only as root here)";
      return;
    }
    for (const char* p : {kDockerd, kClient, kBusybox}) {
      if (access(p, X_OK) != 0) {
        engine_.skip = std::string("no private Docker engine: ") + p +
                       " is missing (scripts/setup installs docker.io and busybox-static)";
        return;
      }
    }
    // Short: the socket's path must stay under the 108-byte limit.
    char tmpl[] = "/tmp/yd-XXXXXX";
    if (!mkdtemp(tmpl)) {
      engine_.skip = "no private Docker engine: cannot make its folder";
      return;
    }
    engine_.root = tmpl;
    engine_.host = "unix://" + engine_.root + "/docker.sock";
    const std::string log = engine_.root + "/dockerd.log";
    std::vector<std::string> args = {
        kDockerd,
        "--data-root", engine_.root + "/root",
        "--exec-root", engine_.root + "/exec",
        "-H", engine_.host,
        "--pidfile", engine_.root + "/pid",
        "--storage-driver=vfs", "--iptables=false", "--bridge=none",
        "--default-ulimit", "nofile=1024:1024",
        "--default-ulimit", "nproc=1000:1000"};
    std::vector<char*> argv;
    // The pointers reach into args, which must stay unchanged until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the opening of descriptor 1: standard error joins the log that is by then
    // standard output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own keeps a Ctrl-C at the terminal from reaching the daemon before stop has
    // removed the containers.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string path_env = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path_env.data(), nullptr};
    const int rc = posix_spawn(&pid_, kDockerd, &fa, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      engine_.skip = "no private Docker engine: dockerd did not start";
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool up = false;
    while (std::chrono::steady_clock::now() < until) {
      // A daemon that exits early is reaped here, which ends the wait at once. pid_ is cleared
      // because the number may later belong to another process, which stop would then signal.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      // The socket's file can exist before the daemon serves requests, so an answered info call
      // decides.
      if (stdfs::exists(engine_.root + "/docker.sock") &&
          runClient(engine_.host, {"info", "--format", "{{.ID}}"}, 10s).exit_code == 0) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    if (!up) {
      std::ifstream in(log);
      std::string last, line;
      while (std::getline(in, line)) last = line;
      // The log's last line goes into the reason, since the log itself is deleted with the folder.
      // A daemon that is still running keeps its pid_ and is ended by stop.
      engine_.skip = "no private Docker engine: dockerd did not answer within 60 s: " + last;
      return;
    }
    // The image: busybox with sh and sleep, imported offline.
    const std::string img = engine_.root + "/img";
    stdfs::create_directories(img + "/bin");
    stdfs::copy_file(kBusybox, img + "/bin/busybox");
    // Busybox chooses its tool by the name it is called with. The link is relative, so it also
    // holds inside the container, where the image folder is the root.
    stdfs::create_symlink("busybox", img + "/bin/sh");
    stdfs::create_symlink("busybox", img + "/bin/sleep");
    procrun::Command tar;
    tar.path = "/bin/tar";
    tar.args = {"-C", img, "-cf", engine_.root + "/img.tar", "."};
    tar.timeout = 60s;
    procrun::Output t = procrun::RealRunner().Run(Context::Background(), tar);
    // When tar fails, its own output stands in for the import's, so one check below covers both
    // and reports the right error.
    procrun::Output imported =
        t.exit_code == 0 ? runClient(engine_.host, {"import", engine_.root + "/img.tar", engine_.image})
                         : t;
    if (imported.exit_code != 0) {
      engine_.skip = "no private Docker engine: the busybox image was not imported: " + imported.err;
    }
  }

  void stop() {
    if (pid_ > 0) {
      // Containers first, so that nothing of theirs outlives the engine.
      procrun::Output ids = runClient(engine_.host, {"ps", "-aq"}, 20s);
      if (ids.exit_code == 0 && !trimmed(ids.out).empty()) {
        std::vector<std::string> args = {"rm", "-f"};
        std::string rest = ids.out;
        std::size_t at = 0;
        // Splits the output into one argument for each line: "a1\nb2\n" adds a1 and b2. A last
        // line without a newline runs to the end of the text, and empty lines are dropped.
        while (at < rest.size()) {
          std::size_t nl = rest.find('\n', at);
          if (nl == std::string::npos) nl = rest.size();
          if (nl > at) args.push_back(rest.substr(at, nl - at));
          at = nl + 1;
        }
        (void)runClient(engine_.host, args, 60s);
      }
      kill(pid_, SIGTERM);
      const auto until = std::chrono::steady_clock::now() + 30s;
      int status = 0;
      // waitpid gives 0 while the daemon still runs. After 30 seconds SIGKILL follows, and the
      // blocking waitpid then reaps it.
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    if (!engine_.root.empty()) {
      std::error_code ec;
      // The form with an error code reports a failed removal without throwing, as this runs within
      // a destructor.
      stdfs::remove_all(engine_.root, ec);
    }
  }

  DockerEngine engine_;
  pid_t pid_ = -1;
};

}  // namespace

std::string DockerEngine::Run(const std::vector<std::string>& args) const {
  procrun::Output out = runClient(host, args);
  // A failed expectation marks the test as failed but does not leave this function, so the caller
  // still gets the output.
  EXPECT_EQ(out.exit_code, 0) << "docker " << (args.empty() ? "" : args[0]) << ": " << out.err;
  return trimmed(out.out);
}

std::string DockerEngine::RunContainer(const std::string& name) const {
  // The shell is the container's first process, for which the kernel ignores a TERM without a
  // handler; hence the trap. It runs once the current sleep ends, within about a second.
  return Run({"run", "-d", "--network", "none", "--name", name, image, "/bin/sh", "-c",
              "trap 'exit 0' TERM; while :; do sleep 1; done"});
}

const DockerEngine& SharedDockerEngine() {
  // Built once, on the first call, and destroyed at program exit. A failed start is kept too and
  // not tried again.
  static engineOwner owner;
  return owner.engine();
}

}  // namespace yeld::testing
