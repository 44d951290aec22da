/*
 * Tests the tray's views against a real resident and ledger in a temporary home. The fixture
 * builds the resident but does not run its loop: a test calls resident->step() itself, so it
 * decides when the ledger is read into the cache. Before the first step, and again after a
 * Restore, the views read the ledger file. A counting callback among the notification sources
 * shows how often the badge is worked out.
 */
#include "tray/views.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ledger/store.h"
#include "core/lifecycle/tracking/register.h"
#include "daemon/alerts.h"
#include "daemon/test_home.h"
#include "support/temp_dir.h"

namespace yeld::tray {
namespace {

using namespace std::chrono_literals;
using yeld::testing::WriteFileBytes;

class ViewsTest : public ::testing::Test {
 protected:
  daemon::testing::TestHome h;
  lifecycle::Service service = h.Service();
  daemon::Log log{h.Path("yeldd.log")};
  // Declared after h, service and log, which it is built from, so that it is destroyed before
  // them.
  std::unique_ptr<daemon::Resident> resident;
  // Goes up by one each time the badge's sources are asked for pending graves.
  int collections = 0;

  void SetUp() override {
    daemon::ResidentOptions o;
    o.tick.env = &h.env;
    auto r = daemon::Resident::New(service, log, std::move(o));
    ASSERT_TRUE(r && *r);
    resident = std::move(*r);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and resident is then still null.
    if (resident) resident->Close();
  }
  Views views() {
    notify::Sources s = daemon::NotificationSources(resident->service());
    s.env = &h.env;
    // Stands in for the diagnosis of graves; it captures the fixture, so the views must not
    // outlive the test.
    s.pending_graves = [this](const ledger::State&) {
      ++collections;
      return std::pair{std::vector<notify::GraveDiagnosis>{}, Error()};
    };
    return Views(*resident, s);
  }
  void track(const std::string& name, Time expires) {
    WriteFileBytes(h.work + "/" + name, "x");
    lifecycle::AddOptions add;
    add.ExpiresAt = expires;
    auto added = lifecycle::Add(service, {h.work + "/" + name}, add);
    ASSERT_FALSE(added.err) << name;
    ASSERT_EQ(added.results.size(), 1u);
    ASSERT_EQ(added.results[0].Error, "") << name;
  }
  std::vector<std::string> paths(const std::vector<ledger::Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(std::filesystem::path(i.Path).filename().string());
    return out;
  }
};

TEST_F(ViewsTest, CountsAndUpcomingKeepTo24Hours) {
  // An hour ahead of the clock, so that "first", overdue by 30 minutes at now, still expires 30
  // minutes in the future when it is added.
  const Time now = SystemClock().Now() + 1h;
  track("edge", now + 24h);
  // One nanosecond past the window: "edge" at exactly 24 hours counts, this one does not, which
  // leaves 3 of the 4.
  track("late", now + 24h + 1ns);
  track("first", now - 30min);
  track("second", now + 2h);
  Views v = views();
  // Before the loop's first read every view reads a snapshot.
  auto counts = v.Counts(now);
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (std::pair<int64_t, int64_t>{3, 0}));
  auto upcoming = v.Upcoming(now);
  ASSERT_TRUE(upcoming);
  EXPECT_THAT(paths(*upcoming), ::testing::ElementsAre("first", "second", "edge"));
  auto recent = v.RecentBurials();
  ASSERT_TRUE(recent);
  EXPECT_TRUE(recent->empty());

  // After the loop's read the views show its cache, not the file, until the next read.
  ASSERT_FALSE(resident->step().err);
  track("fifth", now + 1h);
  EXPECT_EQ(v.Counts(now)->first, 3);
  ASSERT_FALSE(resident->step().err);
  EXPECT_EQ(v.Counts(now)->first, 4);
}

TEST_F(ViewsTest, RecentBurialsAreTheTenLatestAndRestoreBringsOneBack) {
  std::vector<std::string> files;
  // Eleven graves, one more than the list shows.
  for (int i = 0; i < 11; ++i) {
    files.push_back(h.work + "/f" + std::to_string(i));
    WriteFileBytes(files.back(), "x");
  }
  ASSERT_FALSE(service.Bury(files, false, "").err);
  // The same burial time for all: the higher IDs first.
  ASSERT_FALSE(service.Store.Update([](ledger::State& s) {
    // With equal times only the ID can decide the order.
    for (auto& b : s.Burials) b.BuriedAt = s.Burials.front().BuriedAt;
    return Error();
  }));
  Views v = views();
  auto recent = v.RecentBurials();
  ASSERT_TRUE(recent) << recent.error().Message();
  ASSERT_EQ(recent->size(), 10u);
  for (size_t i = 1; i < recent->size(); ++i) EXPECT_GT((*recent)[i - 1].ID, (*recent)[i].ID);
  // The count is not cut to the ten rows of the list.
  EXPECT_EQ(v.Counts(SystemClock().Now())->second, 11);

  const int64_t id = recent->front().ID;
  // Fills the cache, so that Restore has something to drop.
  ASSERT_FALSE(resident->step().err);
  auto [result, err] = v.Restore(id);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.Action, "resurrected");
  EXPECT_TRUE(std::filesystem::exists(result.Path));
  // The cache went with the resurrection: the next view reads afresh.
  EXPECT_EQ(v.Counts(SystemClock().Now())->second, 10);

  auto [missing, merr] = v.Restore(9999);
  ASSERT_TRUE(merr);
  EXPECT_THAT(merr.Message(), ::testing::StartsWith("#9999: "));
  EXPECT_EQ(v.Counts(SystemClock().Now())->second, 10);
}

TEST_F(ViewsTest, TheBadgeIsWorkedOutOncePerChangeOfTheLedger) {
  Views v = views();
  ASSERT_TRUE(v.AttentionCounts());
  ASSERT_TRUE(v.AttentionCounts());
  EXPECT_EQ(collections, 2) << "without a cache every call looks";
  ASSERT_FALSE(resident->step().err);
  ASSERT_TRUE(v.AttentionCounts());
  ASSERT_TRUE(v.AttentionCounts());
  EXPECT_EQ(collections, 3);
  // This step finds the ledger as it was, so the badge worked out before it still holds.
  ASSERT_FALSE(resident->step().err);
  ASSERT_TRUE(v.AttentionCounts());
  EXPECT_EQ(collections, 3) << "the ledger did not change";
  track("new", SystemClock().Now() + 1h);
  ASSERT_FALSE(resident->step().err);
  ASSERT_TRUE(v.AttentionCounts());
  EXPECT_EQ(collections, 4);
}

}  // namespace
}  // namespace yeld::tray
