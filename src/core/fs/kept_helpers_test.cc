#include "core/fs/kept_helpers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/parallel.h"

namespace yeld::fs {
namespace {

// Runs `threads` items that each wait until all of them have begun, so the call can only return
// once that many threads ran them at once; gives the threads other than the caller's.
std::set<std::thread::id> helpersOfOneCall(std::size_t threads) {
  std::mutex mu;
  std::condition_variable all_in;
  std::size_t arrived = 0;
  std::set<std::thread::id> seen;
  EachBounded(threads, threads, [&](std::size_t) {
    std::unique_lock lock(mu);
    seen.insert(std::this_thread::get_id());
    ++arrived;
    all_in.notify_all();
    EXPECT_TRUE(all_in.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == threads; }))
        << "the items were not run side by side";
  });
  seen.erase(std::this_thread::get_id());
  return seen;
}

// Inside a scope the same helpers serve call after call, side by side; the scope's end stops
// them, and outside any scope each call starts threads of its own as before.
TEST(KeptHelpersTest, ServeEveryCallOfAScopeAndEndWithIt) {
  EXPECT_EQ(KeptHelperCount(), 0u);
  {
    KeptHelpers scope;
    EXPECT_EQ(KeptHelperCount(), 0u) << "helpers are started only when work asks for them";
    const std::set<std::thread::id> first = helpersOfOneCall(5);
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(KeptHelperCount(), 4u);
    const std::set<std::thread::id> second = helpersOfOneCall(5);
    EXPECT_EQ(second, first);
    EXPECT_EQ(helpersOfOneCall(3).size(), 2u);
    EXPECT_EQ(KeptHelperCount(), 4u);
  }
  EXPECT_EQ(KeptHelperCount(), 0u);
  EXPECT_EQ(helpersOfOneCall(3).size(), 2u);
  EXPECT_EQ(KeptHelperCount(), 0u);
}

// Work shared from inside shared work is done, each item once, though every helper may be busy
// with the outer work: each caller does what no helper takes.
TEST(KeptHelpersTest, WorkSharedFromInsideSharedWorkIsDoneOnce) {
  KeptHelpers scope;
  constexpr std::size_t kOuter = 16;
  constexpr std::size_t kInner = 32;
  std::vector<std::atomic<int>> runs(kOuter * kInner);
  EachBounded(kOuter, 4, [&](std::size_t i) {
    EachBounded(kInner, 4, [&](std::size_t j) { ++runs[i * kInner + j]; });
  });
  for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << "item " << k;
}

// An item that throws, on the caller or on a helper, with or without kept helpers: the call
// throws it only once no thread is inside the work any more (each item begun has ended), hands
// out no further items, and the helpers serve the next call as before.
TEST(KeptHelpersTest, AnItemThatThrowsIsThrownOnceEveryThreadHasLeftTheWork) {
  struct row {
    const char* name;
    bool kept;
    bool onCaller;
  };
  for (const row& r : {row{"kept helpers, thrown by a helper", true, false},
                       row{"kept helpers, thrown by the caller", true, true},
                       row{"own threads, thrown by a helper", false, false},
                       row{"own threads, thrown by the caller", false, true}}) {
    SCOPED_TRACE(r.name);
    std::optional<KeptHelpers> scope;
    if (r.kept) scope.emplace();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> inside{0};
    std::atomic<int> begun{0};
    std::atomic<bool> thrown{false};
    constexpr std::size_t kItems = 10000;
    auto work = [&](std::size_t) {
      ++inside;
      ++begun;
      const bool mine = (std::this_thread::get_id() == caller) == r.onCaller;
      if (mine && !thrown.exchange(true)) {
        --inside;
        throw std::runtime_error("item failed");
      }
      // The others stay in their item a moment, so an early unwind would find them inside.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --inside;
    };
    EXPECT_THROW(EachBounded(kItems, 4, work), std::runtime_error);
    EXPECT_EQ(inside.load(), 0) << "the call unwound while items were still running";
    EXPECT_TRUE(thrown.load());
    EXPECT_LT(begun.load(), static_cast<int>(kItems)) << "items were handed out after the throw";
    std::atomic<std::size_t> after{0};
    EachBounded(64, 4, [&](std::size_t) { ++after; });
    EXPECT_EQ(after.load(), 64u);
  }
}

// A folder's work that throws on a helper is thrown where the walk takes that result, as it
// would be on one thread; the other results are still there.
TEST(KeptHelpersTest, LookAheadThrowsAHelpersExceptionWhereTheWalkTakesIt) {
  using Walk = LookAhead<int, int>;
  Walk ahead([](const int& in) {
    if (in == 3) throw std::runtime_error("folder 3");
    return in * 10;
  }, 4, 16);
  std::vector<std::shared_ptr<Walk::Task>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(std::make_shared<Walk::Task>(Walk::Task{i}));
    ahead.queue(tasks.back());
  }
  // Give the helpers time to begin every task, so the throw happens on one of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 8; ++i) {
    if (i == 3) {
      EXPECT_THROW(ahead.take(*tasks[i]), std::runtime_error);
    } else {
      EXPECT_EQ(ahead.take(*tasks[i]), i * 10);
    }
  }
}

// Scopes of commands run side by side share one set of helpers, which the last to end stops,
// whichever it is.
TEST(KeptHelpersTest, TheLastOfScopesOpenTogetherStopsTheHelpers) {
  std::mutex mu;
  std::condition_variable step;
  int stage = 0;
  auto await = [&](int wanted) {
    std::unique_lock lock(mu);
    step.wait(lock, [&] { return stage >= wanted; });
  };
  auto advance = [&] {
    std::lock_guard lock(mu);
    ++stage;
    step.notify_all();
  };
  std::atomic<int> done{0};
  std::thread first([&] {
    KeptHelpers scope;
    EachBounded(64, 4, [&](std::size_t) { ++done; });
    advance();  // 1: the first scope is open and has helpers
    await(2);
  });
  await(1);
  std::thread second([&] {
    KeptHelpers scope;
    advance();  // 2: both are open
    first.join();
    EXPECT_GT(KeptHelperCount(), 0u) << "the helpers went with the first scope to close";
    EachBounded(64, 4, [&](std::size_t) { ++done; });
  });
  second.join();
  EXPECT_EQ(done.load(), 128);
  EXPECT_EQ(KeptHelperCount(), 0u);
}

// Records a value's destruction and where it happened, once `go` is set (or a while has passed):
// a destruction on the releasing thread would keep it waiting.
struct Watched {
  std::atomic<int>* gone;
  std::thread::id* where;
  const std::atomic<bool>* go;
  Watched(std::atomic<int>* g, std::thread::id* w, const std::atomic<bool>* start)
      : gone(g), where(w), go(start) {}
  Watched(Watched&& other) noexcept
      : gone(std::exchange(other.gone, nullptr)), where(other.where), go(other.go) {}
  ~Watched() {
    if (gone == nullptr) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*go && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *where = std::this_thread::get_id();
    ++*gone;
  }
};

// A long list released inside a scope goes on a helper while the command goes on, and is gone by
// the time the last scope has closed; a short one, or any outside a scope, goes at once, here.
TEST(KeptHelpersTest, WhatIsReleasedGoesOnAHelperBeforeTheScopeCloses) {
  std::atomic<int> gone{0};
  std::atomic<bool> go{false};
  std::thread::id where;
  // One watched value, among a few thousand that record nothing.
  auto list = [&](std::size_t size) {
    std::vector<Watched> values;
    values.emplace_back(&gone, &where, &go);
    while (values.size() < size) values.emplace_back(nullptr, nullptr, nullptr);
    return values;
  };
  {
    KeptHelpers scope;
    ReleaseLater(list(4096));
    EXPECT_EQ(gone.load(), 0) << "the release kept this thread waiting";
    go = true;
  }
  EXPECT_EQ(gone.load(), 1);
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(KeptHelperCount(), 0u);

  {
    KeptHelpers scope;
    ReleaseLater(list(1));
    EXPECT_EQ(gone.load(), 2);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(KeptHelperCount(), 0u) << "a helper was started for a short list";
  }
  ReleaseLater(list(4096));
  EXPECT_EQ(gone.load(), 3);
  EXPECT_EQ(where, std::this_thread::get_id());
}

}  // namespace
}  // namespace yeld::fs
