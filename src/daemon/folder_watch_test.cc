#include "daemon/folder_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/lifecycle/watch/watch.h"
#include "core/lifecycle/watch/watch_fixture.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle::testing {
namespace {

using namespace std::chrono_literals;

// The task over the daemon's own change watcher and a real ledger.
class FolderWatchTest : public WatchFixture {
 protected:
  yeld::testing::TempDir logs_;
  daemon::Log log_{(logs_ / "yeldd.log").string()};

  bool TrackedWithin(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& item : state().Items) {
        if (item.Path == path) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(FolderWatchTest, ApprovedFoldersAreReconciledAsSoonAsSomethingLandsInThem) {
  auto stop = daemon::StartFolderWatch(svc, log_);
  std::this_thread::sleep_for(100ms);
  // Approving elsewhere changes store.json: the task takes the policy up and reconciles it.
  const std::string early = file("dl/early.txt");
  approvePolicy();
  EXPECT_TRUE(TrackedWithin(early, 1500ms));
  // A new file is registered after the 0.3 s of quiet, not at the next tick.
  std::this_thread::sleep_for(200ms);
  const std::string late = file("dl/late.txt");
  EXPECT_TRUE(TrackedWithin(late, 1000ms));
  const auto began = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(yeld::testing::ReadFileBytes(logs_ / "yeldd.log"), "");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
