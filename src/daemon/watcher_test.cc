#include "daemon/watcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds for an event naming name in dir.
bool SeenIn(Watcher& w, const std::string& dir, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    auto events = w.Next(200ms);
    if (!events) return false;
    for (const auto& e : *events) {
      if (e.dir == dir && e.name == name) return true;
    }
  }
  return false;
}

// More folders than one wait on handles can take (64) are all watched, the last added included.
TEST(Watcher, WatchesManyFolders) {
  testing::TempDir root;
  auto watcher = NewWatcher();
  ASSERT_TRUE(watcher) << watcher.error().Message();
  std::vector<std::string> dirs;
  for (int i = 0; i < 100; ++i) {
    // Formatted, as g++ 12's -O3 misreads a concatenation here as overlapping copies.
    const auto dir = root / fmt::format("d{}", i);
    std::filesystem::create_directory(dir);
    dirs.push_back(dir.string());
    ASSERT_FALSE((*watcher)->Add(dirs.back())) << i;
  }
  testing::WriteFileBytes(std::filesystem::path(dirs[99]) / "late", "x");
  EXPECT_TRUE(SeenIn(**watcher, dirs[99], "late"));
  testing::WriteFileBytes(std::filesystem::path(dirs[0]) / "early", "x");
  EXPECT_TRUE(SeenIn(**watcher, dirs[0], "early"));

  // A folder removed from the watch and added again reports under its new watch only.
  ASSERT_FALSE((*watcher)->Remove(dirs[50]));
  EXPECT_TRUE(Is((*watcher)->Remove(dirs[50]), ErrNotWatched));
  ASSERT_FALSE((*watcher)->Add(dirs[50]));
  testing::WriteFileBytes(std::filesystem::path(dirs[50]) / "again", "x");
  EXPECT_TRUE(SeenIn(**watcher, dirs[50], "again"));
  EXPECT_FALSE((*watcher)->Close());
  EXPECT_FALSE((*watcher)->Next(0ms));
}

TEST(Watcher, InterruptEndsAWait) {
  testing::TempDir root;
  auto watcher = NewWatcher();
  ASSERT_TRUE(watcher) << watcher.error().Message();
  ASSERT_FALSE((*watcher)->Add(root.str()));
  (*watcher)->Interrupt();
  const auto began = std::chrono::steady_clock::now();
  auto events = (*watcher)->Next(10s);
  ASSERT_TRUE(events) << events.error().Message();
  EXPECT_TRUE(events->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

}  // namespace
}  // namespace yeld::daemon
