/*
 * Sets up a separate Podman for a test program and runs its client. There is no daemon to start or
 * stop: each call is a process of its own, steered to the private storage by the two configuration
 * files named in env. The owner, built on the first call of SharedPodmanEngine, writes those
 * files, imports a busybox image and runs one container as a trial. A step that fails leaves its
 * reason in skip, and the destructor removes containers and folder at program exit.
 */
#include "support/podman_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "errors/context.h"
#include "procrun/procrun.h"

namespace yeld::testing {

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kClient = "/usr/bin/podman";
constexpr const char* kBusybox = "/bin/busybox";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

procrun::Output runClient(const PodmanEngine& e, const std::vector<std::string>& args,
                          std::chrono::seconds limit = 60s) {
  procrun::Command cmd;
  cmd.path = kClient;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + e.root};
  // Without these two variables the client would fall back to the machine's own configuration and
  // storage.
  cmd.env.insert(cmd.env.end(), e.env.begin(), e.env.end());
  cmd.timeout = limit;
  return procrun::RealRunner().Run(Context::Background(), cmd);
}

class engineOwner {
 public:
  engineOwner() { start(); }
  ~engineOwner() {
    if (engine_.root.empty()) return;
    // Has to come before the folder is deleted, since the client needs the configuration and
    // storage in it. The time of 0 kills running containers without waiting for them to stop.
    if (engine_.skip.empty()) (void)runClient(engine_, {"rm", "-af", "-t", "0"}, 60s);
    std::error_code ec;
    stdfs::remove_all(engine_.root, ec);
  }
  const PodmanEngine& engine() const { return engine_; }

 private:
  void start() {
    engine_.client = kClient;
    engine_.image = "localhost/yeldtest:1";
    if (geteuid() != 0) {
      engine_.skip = "a private Podman needs root (rootless Podman has no user namespaces here)";
      return;
    }
    for (const char* p : {kClient, "/usr/sbin/runc", kBusybox}) {
      if (access(p, X_OK) != 0) {
        engine_.skip = std::string(p) +
                       " is missing (scripts/setup installs podman, runc and busybox-static)";
        return;
      }
    }
    char tmpl[] = "/tmp/ypm-XXXXXX";
    if (!mkdtemp(tmpl)) {
      engine_.skip = "no folder for a private Podman";
      return;
    }
    engine_.root = tmpl;
    const std::string& r = engine_.root;
    std::ofstream(r + "/storage.conf") << "[storage]\ndriver = \"vfs\"\ngraphroot = \"" << r
                                       << "/graph\"\nrunroot = \"" << r << "/run\"\n";
    std::ofstream(r + "/containers.conf")
        << "[containers]\ndefault_ulimits = [\"nofile=1024:1024\", \"nproc=1000:1000\"]\n"
           "netns = \"none\"\n"
           "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n"
           "events_logfile_path = \""
        << r << "/events.log\"\ntmp_dir = \"" << r << "/tmp\"\nvolume_path = \"" << r
        << "/volumes\"\nstatic_dir = \"" << r << "/libpod\"\n";
    // Must be set before the first runClient call, the import below, or the image would land in
    // other storage.
    engine_.env = {"CONTAINERS_STORAGE_CONF=" + r + "/storage.conf",
                   "CONTAINERS_CONF=" + r + "/containers.conf"};
    const std::string img = r + "/img";
    stdfs::create_directories(img + "/bin");
    stdfs::copy_file(kBusybox, img + "/bin/busybox");
    // Busybox acts as the tool whose name it is called by, so links are enough for sh and sleep.
    stdfs::create_symlink("busybox", img + "/bin/sh");
    stdfs::create_symlink("busybox", img + "/bin/sleep");
    procrun::Command tar;
    tar.path = "/bin/tar";
    tar.args = {"-C", img, "-cf", r + "/img.tar", "."};
    tar.timeout = 60s;
    procrun::Output t = procrun::RealRunner().Run(Context::Background(), tar);
    // A failed tar hands on its own result, so the reason below shows tar's error and not that of
    // an import never run.
    procrun::Output imported =
        t.exit_code == 0 ? runClient(engine_, {"import", r + "/img.tar", engine_.image}) : t;
    if (imported.exit_code != 0) {
      engine_.skip = "no private Podman: the busybox image was not imported: " + imported.err;
      return;
    }
    // Importing starts no container, so only this trial shows whether the runtime and the limits
    // work here.
    procrun::Output probe = runClient(engine_, {"run", "--rm", engine_.image, "/bin/sh", "-c", "true"});
    if (probe.exit_code != 0) {
      engine_.skip = "no private Podman: a container does not run here: " + trimmed(probe.err);
    }
  }

  PodmanEngine engine_;
};

}  // namespace

std::string PodmanEngine::Run(const std::vector<std::string>& args) const {
  procrun::Output out = runClient(*this, args);
  // Records the failure without leaving the function, so the output is returned in either case.
  EXPECT_EQ(out.exit_code, 0) << "podman " << (args.empty() ? "" : args[0]) << ": " << out.err;
  return trimmed(out.out);
}

std::string PodmanEngine::RunContainer(const std::string& name,
                                       const std::vector<std::string>& flags) const {
  std::vector<std::string> args = {"run", "-d", "--name", name};
  // Extra flags must stand before the image, because podman takes what follows it as the
  // container's command.
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {image, "/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"});
  return Run(args);
}

const PodmanEngine& SharedPodmanEngine() {
  // Set up by the first call and shared by later ones, with the same outcome even when it failed.
  static engineOwner owner;
  return owner.engine();
}

}  // namespace yeld::testing
