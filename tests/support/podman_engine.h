// A private rootful Podman for the tests that need a real one: its own storage (vfs) and run
// folders, runc, no network, the two limits this kernel needs, the file events logger and an
// image imported offline from busybox, all named by a storage.conf and a containers.conf of its
// own (CONTAINERS_STORAGE_CONF, CONTAINERS_CONF), so that the machine's containers are never
// touched. One engine serves a whole test program; its containers and folder are removed when
// the program ends.
#pragma once

#include <string>
#include <vector>

namespace yeld::testing {

struct PodmanEngine {
  std::string skip;    // why no engine could run a container; empty when it does
  std::string root;    // the engine's folder
  std::string client;  // "/usr/bin/podman"
  std::string image;   // "localhost/yeldtest:1", with sh and sleep
  // "CONTAINERS_STORAGE_CONF=..." and "CONTAINERS_CONF=...".
  std::vector<std::string> env;

  // Runs the client with the engine's settings (bounded to 60 seconds); its standard output,
  // trimmed. A failure ends the test with the client's standard error.
  std::string Run(const std::vector<std::string>& args) const;
  // Runs a container of the image that exits promptly on a stop, with extra `podman run` flags.
  std::string RunContainer(const std::string& name, const std::vector<std::string>& flags = {}) const;
};

const PodmanEngine& SharedPodmanEngine();

#define YELD_REQUIRE_PODMAN(engine)                                                    \
  const ::yeld::testing::PodmanEngine& engine = ::yeld::testing::SharedPodmanEngine(); \
  if (!engine.skip.empty()) GTEST_SKIP() << engine.skip

}  // namespace yeld::testing
