#include "daemon/alerts.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/test_home.h"
#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

// A grave that lost its object waits for recovery: the daemon's attention counts it as an alert
// under its own fingerprint, and a clean graveyard adds none.
TEST(NotificationSourcesTest, AGraveAwaitingRecoveryIsAnAlert) {
  testing::TestHome h;
  lifecycle::Service service = h.Service();
  const std::string path = h.work + "/a.txt";
  yeld::testing::WriteFileBytes(path, "a");
  auto buried = service.Bury({path}, false, "");
  ASSERT_FALSE(buried.err) << buried.err.Message();
  ASSERT_EQ(buried.results.size(), 1u);
  ASSERT_TRUE(buried.results[0].Burial) << buried.results[0].Error;
  const ledger::Burial burial = *buried.results[0].Burial;

  notify::Sources sources = NotificationSources(service);
  ASSERT_TRUE(sources.pending_graves);
  auto state = service.Store.Inspect();
  ASSERT_TRUE(state) << state.error().Message();
  notify::Attention clean = notify::collectAttention(sources, *state);
  EXPECT_EQ(clean.alerts, 0);
  EXPECT_TRUE(clean.complete);

  std::filesystem::remove(burial.Grave);
  notify::Attention lost = notify::collectAttention(sources, *state);
  EXPECT_EQ(lost.alerts, 1);
  bool named = false;
  for (const auto& f : lost.fingerprints) named = named || f.starts_with("grave:" + std::to_string(burial.ID) + ":");
  EXPECT_TRUE(named) << ::testing::PrintToString(lost.fingerprints);
}

}  // namespace
}  // namespace yeld::daemon
