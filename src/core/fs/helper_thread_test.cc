#include "core/fs/helper_thread.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/parallel.h"

namespace yeld::fs {
namespace {

// A helper runs its work on a thread of its own; join waits for the work, a helper moved from
// owns nothing, and one left unjoined is joined when it goes.
TEST(HelperThreadTest, RunsItsWorkApartAndIsJoinedOnce) {
  const std::thread::id starter = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::thread::id where;
  HelperThread h([&] {
    where = std::this_thread::get_id();
    ++ran;
  });
  ASSERT_TRUE(h.joinable());
  HelperThread moved = std::move(h);
  EXPECT_FALSE(h.joinable());
  h.join();  // owns nothing: does nothing
  moved.join();
  EXPECT_FALSE(moved.joinable());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(where, starter);

  {
    std::vector<HelperThread> many;
    for (int i = 0; i < 4; ++i) many.emplace_back([&] { ++ran; });
    HelperThread assigned([&] { ++ran; });
    assigned = HelperThread([&] { ++ran; });  // joins the one it replaces
  }
  EXPECT_EQ(ran.load(), 7);
}

// The parallel helpers run every index once, on helpers and the caller together.
TEST(HelperThreadTest, EachBoundedRunsEveryIndexOnce) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
    std::vector<std::atomic<int>> hits(100);
    EachBounded(hits.size(), threads, [&](std::size_t i) { ++hits[i]; });
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].load(), 1) << threads << " " << i;
    }
  }
}

}  // namespace
}  // namespace yeld::fs
