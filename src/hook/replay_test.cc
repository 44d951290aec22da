// The replay of deferred observations, one by one and in the daemon's batches: what completes,
// and the observations given up at twenty attempts or at seven days.
#include <gtest/gtest.h>

#include <chrono>

#include "core/ledger/store.h"
#include "hook/replay.h"
#include "registration/test_fixture.h"

namespace yeld::hook {
namespace {

using namespace std::chrono_literals;

class ReplayTest : public registration::testing::ProjectTest {
 protected:
  ledger::Observation Observed(const std::string& rel) {
    ledger::Observation o;
    o.Path = File(rel);
    o.Host = "claude";
    o.Event = "PostToolUse";
    o.Project = repo;
    o.Session = "s1";
    o.Token = "token-" + rel;
    for (char& c : o.Token) {
      if (c == '/') c = '-';
    }
    auto id = svc.FS->Identify(o.Path);
    EXPECT_TRUE(id) << id.error().Message();
    if (id) o.Identity = *id;
    o.ObservedAt = clock;
    return o;
  }
};

// The limits hold in both modes: an observation past either is tried once more, counted and
// moved to the dead folder, while the others of its batch are decided and leave the queue.
TEST_F(ReplayTest, ObservationsPastTheirLimitsAreGivenUp) {
  const struct {
    std::string name;
    int64_t attempts;
    std::chrono::hours age;
    std::string why;
  } limits[] = {
      {"twenty attempts", 20, 0h, "observation exhausted twenty attempts"},
      {"seven days", 0, 24h * 8, "observation is at least seven days old"},
  };
  const ledger::Store plain = svc.Store;
  int64_t round = 0;
  for (bool resident : {false, true}) {
    for (const auto& limit : limits) {
      SCOPED_TRACE(limit.name + (resident ? ", resident" : ""));
      svc.Store = resident ? plain.WithResidentReplay() : plain;
      const std::string folder = "r" + std::to_string(round++) + "/";
      std::vector<ledger::Observation> queued;
      for (int i = 0; i < 40; ++i) queued.push_back(Observed(folder + "f" + std::to_string(i) + ".log"));
      // In the second batch of 32, so that the first commits whole and the second one by one.
      ledger::Observation& spent = queued[35];
      spent.Attempts = limit.attempts;
      spent.ObservedAt = clock - limit.age;
      ASSERT_FALSE(svc.Store.DeferObservations(queued));
      registration::Engine e = Fresh();
      Error err = ReplayObservations(e);
      EXPECT_NE(err.Message().find("observe " + spent.Path + ": " + limit.why), std::string::npos)
          << err.Message();
      auto [left, read] = svc.Store.DeferredObservations();
      EXPECT_FALSE(read) << read.Message();
      EXPECT_TRUE(left.empty()) << left.size() << " still waiting";
      auto [status, inspected] = svc.Store.InspectObservations();
      EXPECT_FALSE(inspected) << inspected.Message();
      EXPECT_EQ(status.Dead, round);
      ledger::State state = State();
      for (const auto& o : queued) {
        EXPECT_EQ(state.ObservationCompleted(&o), o.Token != spent.Token) << o.Path;
      }
    }
  }
}

}  // namespace
}  // namespace yeld::hook
