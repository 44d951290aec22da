// The tray's pause is the window's: an owner-only marker, and a supervisor waiting out its
// backoff is woken so that it sees the pause at once.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "supervisor/supervisor.h"
#include "support/temp_dir.h"
#include "tray/tray.h"

namespace yeld::tray {
namespace {

namespace stdfs = std::filesystem;

// The supervisor's events live in the runtime folder: one of the test's own.
class RuntimeDir {
 public:
  explicit RuntimeDir(const std::string& dir) {
    if (const char* old = getenv("XDG_RUNTIME_DIR")) old_ = old;
    stdfs::create_directories(dir);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDir() {
    if (old_) {
      setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TrayPause, PausingWritesAPrivateMarkerAndWakesTheSupervisor) {
  yeld::testing::TempDir tmp;
  const std::string data = (tmp / "data").string();
  stdfs::create_directories(data);
  RuntimeDir runtime((tmp / "run").string());
  auto events = supervisor::PlatformEvents(data);
  bool existed = false;
  auto backoff = events->Create("-backoff", &existed);
  ASSERT_TRUE(backoff.has_value()) << backoff.error().Message();
  ASSERT_FALSE((*backoff)->IsSet());

  ASSERT_FALSE(SetPaused(data, true));
  const stdfs::path marker = stdfs::path(data) / "yeldd.paused";
  ASSERT_TRUE(stdfs::is_regular_file(marker));
  EXPECT_EQ(stdfs::status(marker).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_TRUE((*backoff)->IsSet());

  // Pausing twice keeps one marker; resuming removes it, and resuming again is no error.
  ASSERT_FALSE(SetPaused(data, true));
  ASSERT_FALSE(SetPaused(data, false));
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_FALSE(SetPaused(data, false));
}

TEST(TrayPause, WithoutASupervisorPausingStillWritesTheMarker) {
  yeld::testing::TempDir tmp;
  const std::string data = (tmp / "fresh").string();
  RuntimeDir runtime((tmp / "run").string());
  ASSERT_FALSE(SetPaused(data, true));
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::path(data) / "yeldd.paused"));
  EXPECT_EQ(stdfs::status(data).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
}

}  // namespace
}  // namespace yeld::tray
