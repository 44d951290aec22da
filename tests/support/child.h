// Child processes for tests: a test program can start itself again to run a registered child
// function, so cross-process behaviour (locks, crashes) is tested with real processes on both
// targets.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "errors/error.h"

namespace yeld::testing {

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain fn);
};

// Defines a child function: YELD_CHILD(hold_lock) { ... return 0; } with `args` in scope.
#define YELD_CHILD(name)                                                  \
  static int name##_child_main(const std::vector<std::string>& args);     \
  static ::yeld::testing::ChildRegistrar name##_child_registrar(#name,    \
                                                                name##_child_main); \
  static int name##_child_main([[maybe_unused]] const std::vector<std::string>& args)

// Runs the registered child when the program was started as one; returns -1 otherwise.
int RunChildIfRequested(int argc, char** argv);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts this test program again running the child registered under name.
  static Result<ChildProcess> Start(const std::string& name, const std::vector<std::string>& args);

  // Waits for the child to end and returns its exit status.
  int Wait();
  // Ends the child at once (SIGKILL, TerminateProcess) and reaps it.
  void Kill();
  bool running() const;

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

// Polls until path exists or the timeout passes; true when it exists.
bool WaitForFile(const std::filesystem::path& path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Creates an empty file (for signalling between processes).
void Touch(const std::filesystem::path& path);

}  // namespace yeld::testing
