// A data directory for daemon-control tests and a stand-in resident daemon run as a child
// process of the test program: it creates the instance mutex as yeldd does, writes its process
// receipts and ends when yeldd.stop appears.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/instance.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::app::testing {

struct LaunchCounter {
  int launches = 0;
};

struct DataDir {
  yeld::testing::TempDir tmp;
  std::filesystem::path dir = tmp.path();
  std::string home;  // UTF-8

  // The data directory is the folder `name` (UTF-8) in a temporary folder.
  explicit DataDir(std::string_view name = "data");
  std::string File(std::string_view name) const;
  bool Exists(std::string_view name) const;
  void Touch(std::string_view name) const;
  void Write(std::string_view name, const std::string& text) const;
  std::string Read(std::string_view name) const;

  // The stand-in daemon. Modes: "ok"; "slow" (holds the mutex 1.5 s before it is ready);
  // "error" (its closing receipt carries the error "boom"); "noreceipt" (writes no receipts).
  yeld::testing::ChildProcess StartResident(const std::string& mode) const;
  // A stand-in supervisor: it holds the supervisor event and its receipt, and when yeldd.stop
  // appears closes the event and ends 1.5 s later.
  yeld::testing::ChildProcess StartSupervisor() const;
  // The same, started as the daemon control starts a launched daemon.
  Result<std::unique_ptr<platform::Process>> LaunchResident(const std::string& mode,
                                                            LaunchCounter& counter) const;
  bool WaitRunning() const;
  bool WaitReady() const;
};

}  // namespace yeld::app::testing
