#include "app/daemon_test_support.h"

#include <chrono>
#include <thread>

#include "app/daemon.h"
#include "pathutil/native.h"
#include "procrun/procrun.h"

namespace yeld::app::testing {

namespace {

using namespace std::chrono_literals;

using pathutil::NativePath;

std::string Utf8(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

YELD_CHILD(resident) {
  const std::string home = args.at(0);
  const std::string mode = args.at(1);
  auto name = DaemonMutexName(home);
  if (!name) return 2;
  bool existed = false;
  auto mutex = platform::CreateOwnedMutex(platform::ObjectName{*name, home}, &existed);
  if (!mutex) return 3;
  if (existed) {
    // Marked, so that a test can wait for the loser to be done before it stops the winner.
    yeld::testing::Touch(NativePath(home) / "lost");
    return 0;
  }
  if (mode == "slow") std::this_thread::sleep_for(1500ms);
  const std::string receipt = Utf8(NativePath(home) / "yeldd.process.json");
  auto created = platform::CurrentCreated();
  if (!created) return 4;
  if (mode != "noreceipt") {
    if (WriteDaemonProcess(receipt, DaemonProcess{platform::CurrentPid(), *created, false, ""})) {
      return 5;
    }
  }
  if ((*mutex)->Release()) return 6;
  yeld::testing::Touch(NativePath(home) / "ready");
  const auto stop = NativePath(home) / "yeldd.stop";
  for (int i = 0; i < 3000 && !std::filesystem::exists(stop); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (mode != "noreceipt") {
    (void)WriteDaemonProcess(receipt, DaemonProcess{platform::CurrentPid(), *created, true,
                                              mode == "error" ? "boom" : ""});
  }
  mutex->reset();
  return mode == "exit1" ? 1 : 0;
}

YELD_CHILD(supervisor) {
  const std::string home = args.at(0);
  auto name = DaemonMutexName(home);
  if (!name) return 2;
  bool existed = false;
  auto event = platform::CreateOwnedEvent(platform::ObjectName{*name + "-supervisor", home}, &existed);
  if (!event || existed) return 3;
  auto created = platform::CurrentCreated();
  if (!created) return 4;
  const std::string receipt = Utf8(NativePath(home) / "yeldd.supervisor.json");
  if (WriteDaemonProcess(receipt, DaemonProcess{platform::CurrentPid(), *created, false, ""})) return 5;
  yeld::testing::Touch(NativePath(home) / "ready");
  const auto stop = NativePath(home) / "yeldd.stop";
  for (int i = 0; i < 3000 && !std::filesystem::exists(stop); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  (void)WriteDaemonProcess(receipt, DaemonProcess{platform::CurrentPid(), *created, true, ""});
  event->reset();
  // Its closing work takes a while after the event is gone.
  std::this_thread::sleep_for(1500ms);
  return 0;
}

DataDir::DataDir(std::string_view name) : home(Utf8(tmp.path() / NativePath(name))) {
  std::filesystem::create_directories(NativePath(home));
}

std::string DataDir::File(std::string_view name) const { return Utf8(NativePath(home) / NativePath(name)); }

bool DataDir::Exists(std::string_view name) const {
  return std::filesystem::exists(NativePath(File(name)));
}

void DataDir::Touch(std::string_view name) const { yeld::testing::Touch(NativePath(File(name))); }

void DataDir::Write(std::string_view name, const std::string& text) const {
  yeld::testing::WriteFileBytes(NativePath(File(name)), text);
}

std::string DataDir::Read(std::string_view name) const {
  if (!Exists(name)) return "";
  return yeld::testing::ReadFileBytes(NativePath(File(name)));
}

yeld::testing::ChildProcess DataDir::StartSupervisor() const {
  auto child = yeld::testing::ChildProcess::Start("supervisor", {home});
  return std::move(*child);
}

yeld::testing::ChildProcess DataDir::StartResident(const std::string& mode) const {
  auto child = yeld::testing::ChildProcess::Start("resident", {home, mode});
  return std::move(*child);
}

Result<std::unique_ptr<platform::Process>> DataDir::LaunchResident(const std::string& mode,
                                                                   LaunchCounter& counter) const {
  ++counter.launches;
  auto self = procrun::SelfExecutable();
  if (!self) return Fail(self.error());
  return platform::StartDetached(*self, {"--yeld-test-child", "resident", home, mode});
}

bool DataDir::WaitRunning() const {
  return WaitFor([&] { return Running(home); });
}

bool DataDir::WaitReady() const {
  return yeld::testing::WaitForFile(NativePath(home) / "ready");
}

}  // namespace yeld::app::testing
