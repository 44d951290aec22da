#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "desktop/instance.h"
#include "procrun/env.h"

namespace yeld::desktop {
namespace {

// The arguments each later launch handed over, as the running window receives them.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;

  HandOver Sink() {
    return [this](std::vector<std::string> args) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(args));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches.size() >= n; });
  }
};

TEST(WindowSingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  procrun::MapEnv env;
  const std::string id = "test-" + std::to_string(GetCurrentProcessId());
  Received got;
  auto first = ClaimInstance(id, "", {}, env, got.Sink());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(*first);

  Received unused;
  // Arguments outside ASCII arrive whole.
  const std::vector<std::string> args{"--page", "radar", "C:\\donn\u00e9es\\\u4e2d"};
  auto second = ClaimInstance(id, "", args, env, unused.Sink());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(*second);
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.launches[0], args);

  // Another id is another instance.
  auto other = ClaimInstance(id + "-2", "", {}, env, unused.Sink());
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_TRUE(*other);

  // Once the first window ends, the next launch is the first again.
  first->reset();
  auto again = ClaimInstance(id, "", {}, env, unused.Sink());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(*again);
  EXPECT_TRUE(unused.launches.empty());
}

}  // namespace
}  // namespace yeld::desktop
