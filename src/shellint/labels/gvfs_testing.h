// Tests only (Linux): gvfs's daemon and metadata service on a private session bus, with the
// environment given (a private home, so the metadata store lies there), stopped with the value.
// GIO writes metadata only while both are on the bus.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "procrun/procrun.h"

namespace yeld::shellint::labels::gvfstest {

class Gvfs {
 public:
  static constexpr const char* kDaemon = "/usr/libexec/gvfsd";
  static constexpr const char* kMetadata = "/usr/libexec/gvfsd-metadata";

  // Empty when both programs are there, else the reason they are not.
  static std::string Missing() {
    for (const char* p : {kDaemon, kMetadata}) {
      if (!std::filesystem::exists(p)) return std::string(p) + " is not installed (gvfs)";
    }
    return "";
  }

  explicit Gvfs(const procrun::Env& env) : env_(env.Entries()) {
    start(kDaemon, {"gvfsd", "--no-fuse"});
    start(kMetadata, {"gvfsd-metadata"});
    for (const char* name : {"org.gtk.vfs.Daemon", "org.gtk.vfs.Metadata"}) {
      if (!waitName(name)) error_ = std::string(name) + " did not appear on the private bus";
    }
  }
  ~Gvfs() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      int status = 0;
      ::waitpid(*it, &status, 0);
    }
  }
  Gvfs(const Gvfs&) = delete;
  Gvfs& operator=(const Gvfs&) = delete;

  // Empty once both services own their names.
  const std::string& error() const { return error_; }

 private:
  void start(const char* program, std::vector<std::string> args) {
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv.data(), envp.data()) == 0) {
      pids_.push_back(pid);
    } else {
      error_ = std::string("cannot start ") + program;
    }
  }
  bool waitName(const char* name) {
    for (int i = 0; i < 200; ++i) {
      procrun::Command ask;
      ask.path = "/usr/bin/gdbus";
      ask.args = {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.NameHasOwner", name};
      ask.env = env_;
      ask.timeout = std::chrono::seconds(10);
      if (procrun::RealRunner().Run(Context::Background(), ask).out.find("true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::vector<std::string> env_;
  std::vector<pid_t> pids_;
  std::string error_;
};

}  // namespace yeld::shellint::labels::gvfstest
