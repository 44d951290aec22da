/*
 * Checks how contexts end: by a cancel passed down the chain, by the earliest deadline, or not at
 * all, and that a waiting thread wakes in time.
 */
#include "errors/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace yeld {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.CanEnd());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(Context, CancelReachesDescendantsAndIsIdempotent) {
  auto [parent, cancel] = Context::WithCancel(Context());
  Context child = parent.WithValue("k", 7);
  // The value node between the two cancellable ones has no cancel flag of its own, so linking has
  // to skip over it.
  auto [grandchild, cancel2] = Context::WithCancel(child);
  EXPECT_TRUE(grandchild.CanEnd());
  EXPECT_FALSE(grandchild.Done());
  cancel();
  cancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(std::any_cast<int>(*grandchild.Value("k")), 7);
  EXPECT_EQ(grandchild.Value("other"), nullptr);
  cancel2();
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = Context::WithCancel(Context());
  cancel();
  // Takes the path where the parent is already cancelled when the child is linked.
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(Context, DeadlineEndsAndKeepsTheEarliest) {
  auto [outer, c1] = Context::WithTimeout(Context(), 30ms);
  auto [inner, c2] = Context::WithTimeout(outer, 1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // Returns true after about 30 ms, since the wait is cut to the outer deadline.
  EXPECT_TRUE(inner.WaitFor(10s));
  EXPECT_TRUE(Is(inner.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(inner.Err().Message(), "context deadline exceeded");
  c1();
  c2();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  Context child = ctx.WithValue("x", 1);
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(child.WaitFor(30s));
  // The wide margin tolerates a slow machine yet still fails if the wait runs its full 30 s.
  EXPECT_LT(Context::Clock::now() - start, 20s);
  t.join();
}

}  // namespace
}  // namespace yeld
