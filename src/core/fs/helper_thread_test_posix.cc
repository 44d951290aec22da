#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "core/fs/helper_thread.h"

namespace yeld::fs {
namespace {

// Sets the calling thread's processors for the test and puts the old ones back.
class pinned {
 public:
  explicit pinned(const cpu_set_t& set) {
    ok_ = sched_getaffinity(0, sizeof old_, &old_) == 0 &&
          sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~pinned() {
    if (ok_) sched_setaffinity(0, sizeof old_, &old_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

// A helper starts on another processor than its starter's, and then may run on every processor
// its starter may: it is not left bound to fewer. A starter allowed one processor starts its
// helper there.
TEST(HelperThreadTest, StartsOnAnotherProcessorAndKeepsTheStartersOnes) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "this machine lets the test use one processor only";
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(cpus[0], &two);
  CPU_SET(cpus[1], &two);
  pinned pin(two);
  ASSERT_TRUE(pin.ok());
  int apart = 0;
  for (int round = 0; round < 20; ++round) {
    int first = -1;
    cpu_set_t after;
    CPU_ZERO(&after);
    const int before = sched_getcpu();
    HelperThread h([&] {
      first = sched_getcpu();
      sched_getaffinity(0, sizeof after, &after);
    });
    const int still = sched_getcpu();
    h.join();
    EXPECT_TRUE(CPU_EQUAL(&after, &two)) << "round " << round;
    // A starter that moved while it started the helper says nothing of where it was.
    if (before != still) continue;
    EXPECT_NE(first, before) << "round " << round;
    ++apart;
  }
  EXPECT_GT(apart, 0) << "the starter moved in every round";

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[0], &one);
  pinned alone(one);
  ASSERT_TRUE(alone.ok());
  int first = -1;
  HelperThread([&] { first = sched_getcpu(); }).join();
  EXPECT_EQ(first, cpus[0]);
}

}  // namespace
}  // namespace yeld::fs
