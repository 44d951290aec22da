#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/daemon.h"
#include "app/daemon_test_support.h"
#include "app/instance.h"
#include "support/env_posix.h"
#include "support/pipe_end.h"

namespace yeld::app {
namespace {

// The folders beside the data directory that the resident watches for its lock: the runtime
// folder and the one above it, never the data directory itself.
TEST(ObjectFolderWatchesTest, TheRuntimeFolderAndItsParentButNeverTheDataDirectory) {
  yeld::testing::EnvRestored restored("XDG_RUNTIME_DIR");
  const struct {
    std::optional<std::string> runtime;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, {}},
      {"run/user", {}},
      {"/", {}},
      {"/home/u/data", {}},
      {"/home/u/data/", {}},
      {"/home/u/data/run", {"/home/u/data/run"}},
      {"/run/user/1000/", {"/run/user/1000", "/run/user"}},
  };
  for (const auto& c : cases) {
    if (c.runtime) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(platform::ObjectFolderWatches("/home/u/data"), c.want) << c.runtime.value_or("(unset)");
  }
}

// Linux cannot read the exit code of a process it did not start, so a resident that ends with
// a non-zero code but a clean closing receipt counts as stopped: the receipt alone decides.
TEST(DaemonControlPosixTest, TheReceiptDecidesWhereExitCodesCannotBeRead) {
  testing::DataDir d;
  auto child = d.StartResident("exit1");
  ASSERT_TRUE(d.WaitReady());
  EXPECT_FALSE(Stop(d.home));
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_FALSE(d.Exists(kStopFile));
}

// The pause marker is written in place of whatever stands at its name: a link planted there
// is replaced, and the file it points to keeps its bytes and its mode.
TEST(DaemonControlPosixTest, APauseMarkerNeverFollowsALinkAtItsName) {
  testing::DataDir d;
  const std::filesystem::path victim = d.dir / "victim";
  d.Write("../victim", "keep");
  std::filesystem::permissions(victim, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  std::filesystem::create_symlink(victim, d.File(kPausedFile));
  ASSERT_FALSE(SetPaused(d.home, true));
  EXPECT_EQ(d.Read("../victim"), "keep");
  EXPECT_EQ(std::filesystem::status(victim).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  const auto marker = std::filesystem::symlink_status(d.File(kPausedFile));
  EXPECT_EQ(marker.type(), std::filesystem::file_type::regular);
  EXPECT_EQ(marker.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_FALSE(SetPaused(d.home, false));
  EXPECT_FALSE(d.Exists(kPausedFile));
  EXPECT_EQ(d.Read("../victim"), "keep");
}

// The supervision lines are appended only to a regular file at the log's name: a link planted
// there is not written through (nor is the mode of what it points at changed), and a FIFO does
// not hold the caller until a reader comes.
TEST(DaemonControlPosixTest, SupervisionLinesGoOnlyIntoARegularLog) {
  {
    SCOPED_TRACE("a link at the log's name");
    testing::DataDir d;
    const std::filesystem::path victim = d.dir / "victim";
    d.Write("../victim", "keep");
    const auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    std::filesystem::permissions(victim, mode);
    std::filesystem::create_symlink(victim, d.File(kDaemonLog));
    logSupervisionFailure(d.home, Error("tray launch attempt 1 failed"));
    EXPECT_EQ(d.Read("../victim"), "keep");
    EXPECT_EQ(std::filesystem::status(victim).permissions() & std::filesystem::perms::all, mode);
    EXPECT_TRUE(std::filesystem::is_symlink(d.File(kDaemonLog)));
  }
  {
    SCOPED_TRACE("a FIFO at the log's name");
    testing::DataDir d;
    ASSERT_EQ(::mkfifo(d.File(kDaemonLog).c_str(), 0600), 0);
    auto logged = std::async(std::launch::async, [&] {
      logSupervisionFailure(d.home, Error("tray launch attempt 1 failed"));
    });
    if (logged.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Let the writer go so that the test ends.
      const int reader = ::open(d.File(kDaemonLog).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      logged.wait();
      if (reader >= 0) ::close(reader);
      FAIL() << "the log line waited for a reader of the FIFO";
    }
  }
  {
    SCOPED_TRACE("a regular log");
    testing::DataDir d;
    logSupervisionFailure(d.home, Error("first"));
    logSupervisionFailure(d.home, Error("second"));
    const std::regex lines(
        "[0-9-]+T[0-9:]+(Z|[+-][0-9:]+) supervisor: first\n"
        "[0-9-]+T[0-9:]+(Z|[+-][0-9:]+) supervisor: second\n");
    EXPECT_TRUE(std::regex_match(d.Read(kDaemonLog), lines)) << d.Read(kDaemonLog);
    EXPECT_EQ(std::filesystem::status(d.File(kDaemonLog)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// Setting an event whose signal file is a FIFO fails at once instead of waiting for a reader,
// so a stop is never held by one.
TEST(DaemonControlPosixTest, SettingAnEventNeverWaitsOnAFIFO) {
  testing::DataDir d;
  auto name = DaemonMutexName(d.home);
  ASSERT_TRUE(name) << name.error().Message();
  bool existed = false;
  auto event = platform::CreateOwnedEvent({*name + "-supervisor", d.home}, &existed);
  ASSERT_TRUE(event && *event) << (event ? "" : event.error().Message());
  const std::string signal =
      platform::ObjectFolder(d.home) + "/" + name->substr(name->rfind('\\') + 1) + "-supervisor.lock.set";
  ASSERT_EQ(::mkfifo(signal.c_str(), 0600), 0) << signal;
  auto set = std::async(std::launch::async, [&] { return signalSupervisor(d.home, "-supervisor", true); });
  if (set.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    const int reader = ::open(signal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    set.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "setting the event waited for a reader of the FIFO";
  }
  EXPECT_FALSE(set.get()) << "a FIFO is no signal file";
}

// A detached child takes only the null device as its standard streams: a pipe of the caller's
// that the caller's own caller waits on reaches its end when the caller lets go of it, not when
// the daemon, which may run for days, ends.
TEST(DaemonControlPosixTest, ADetachedChildHoldsNoneOfTheCallersDescriptors) {
  std::optional<decltype(platform::StartDetached("", {}))> started;
  EXPECT_TRUE(yeld::testing::PipeReachesItsEnd(
      [&] { started = platform::StartDetached("/bin/sleep", {"30"}); }))
      << "the pipe stayed open in the child";
  ASSERT_TRUE(started && *started) << (started ? started->error().Message() : "not started");
  auto& child = *started;
  ::kill(static_cast<pid_t>((*child)->pid()), SIGKILL);
  auto ended = (*child)->Wait(std::chrono::seconds(30));
  EXPECT_TRUE(ended && *ended);
}

// The instance objects are files named as Linux names files: the Windows namespace "Local\" is
// no part of them, in XDG_RUNTIME_DIR or, without it, in the data directory; and the programs
// that look for the daemon find the file its owner made.
TEST(DaemonControlPosixTest, InstanceLockFilesAreNamedWithoutTheWindowsNamespace) {
  const yeld::testing::EnvRestored restore("XDG_RUNTIME_DIR");
  for (const bool runtime : {true, false}) {
    SCOPED_TRACE(runtime ? "in XDG_RUNTIME_DIR" : "in the data directory");
    testing::DataDir d;
    const std::filesystem::path folder = runtime ? d.dir / "run" : std::filesystem::path(d.home);
    std::filesystem::create_directories(folder);
    if (runtime) {
      ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto name = DaemonMutexName(d.home);
    ASSERT_TRUE(name) << name.error().Message();
    bool existed = false;
    auto mutex = platform::CreateOwnedMutex({*name, d.home}, &existed);
    ASSERT_TRUE(mutex) << mutex.error().Message();
    ASSERT_FALSE(existed);
    auto event = platform::CreateOwnedEvent({*name + "-supervisor", d.home}, &existed);
    ASSERT_TRUE(event) << event.error().Message();
    ASSERT_TRUE(*mutex && *event);
    EXPECT_TRUE(Running(d.home));

    std::vector<std::string> locks;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      if (file.ends_with(".lock")) locks.push_back(file);
    }
    const std::string prefix = "Velmoria-yeldd-" + std::to_string(::getuid()) + "-";
    const std::regex hash(prefix + "[0-9a-f]{32}(-supervisor)?\\.lock");
    ASSERT_EQ(locks.size(), 2u) << ::testing::PrintToString(locks);
    for (const std::string& file : locks) EXPECT_TRUE(std::regex_match(file, hash)) << file;
    EXPECT_TRUE(std::filesystem::exists(folder / (name->substr(name->rfind('\\') + 1) + ".lock")));

    mutex->reset();
    event->reset();
  }
}

// A runtime folder that others may write (a shared /tmp given as XDG_RUNTIME_DIR), or that
// another user owns, would let another user plant and hold a lock file of the daemon's name, so
// that every program took the daemon for running and none ever started it. Such a folder is
// passed over for the data directory, where the daemon's objects are the user's own.
TEST(DaemonControlPosixTest, ARuntimeFolderOthersMayWriteHoldsNoInstanceLock) {
  const yeld::testing::EnvRestored restore("XDG_RUNTIME_DIR");
  const struct {
    mode_t mode;
    bool foreign;  // owned by another user, which only root can arrange
  } cases[] = {{01777, false}, {0777, false}, {0770, false}, {0700, true}};
  for (const auto& c : cases) {
    if (c.foreign && ::geteuid() != 0) continue;
    SCOPED_TRACE(::testing::Message() << "runtime folder mode " << std::oct << c.mode
                                      << (c.foreign ? " of another user" : ""));
    testing::DataDir d;
    const std::filesystem::path folder = d.dir / "run";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    auto name = DaemonMutexName(d.home);
    ASSERT_TRUE(name) << name.error().Message();
    const std::string file = name->substr(name->rfind('\\') + 1) + ".lock";

    // The outsider's lock: created open to all and held on the byte that says "exists".
    const int planted = ::open((folder / file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(planted, 0);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_len = 1;
    ASSERT_EQ(::fcntl(planted, F_OFD_SETLK, &lk), 0);

    EXPECT_FALSE(Running(d.home));
    bool existed = false;
    auto mutex = platform::CreateOwnedMutex({*name, d.home}, &existed);
    ASSERT_TRUE(mutex) << mutex.error().Message();
    EXPECT_FALSE(existed);
    EXPECT_TRUE(*mutex);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(d.home) / file));
    EXPECT_TRUE(Running(d.home));
    mutex->reset();
    ::close(planted);
  }
}

}  // namespace
}  // namespace yeld::app
