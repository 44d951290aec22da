// A private Docker engine for the tests that need a real one: its own data, exec root and socket
// in a short temporary folder, no networking, an image imported offline from busybox. Never the
// machine's own socket. One engine serves a whole test program: it starts at its first use and
// is stopped, and its folder removed, when the program ends.
#pragma once

#include <string>
#include <vector>

namespace yeld::testing {

struct DockerEngine {
  std::string skip;    // why no engine could start; empty when it runs
  std::string root;    // the engine's folder
  std::string host;    // "unix://<root>/docker.sock"
  std::string client;  // "/usr/bin/docker"
  std::string image;   // "yeldtest:1", with sh and sleep

  // Runs the client against the engine (bounded to 60 seconds); its standard output, trimmed.
  // A failure ends the test with the client's standard error.
  std::string Run(const std::vector<std::string>& args) const;
  // Runs a container of the image that exits promptly on a stop, with no network.
  std::string RunContainer(const std::string& name) const;
};

// The program's engine; `skip` tells why there is none.
const DockerEngine& SharedDockerEngine();

// Skips the test with the reason when no engine could start.
#define YELD_REQUIRE_DOCKER(engine)                                       \
  const ::yeld::testing::DockerEngine& engine = ::yeld::testing::SharedDockerEngine(); \
  if (!engine.skip.empty()) GTEST_SKIP() << engine.skip

}  // namespace yeld::testing
