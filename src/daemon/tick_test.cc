/*
 * Checks the round and its helpers against real files in temporary directories. The fixture's
 * seams do no work but note their names in a shared list, from which a test reads which steps ran
 * and in what order. No test waits for time to pass: expiry and backup age are set relative to a
 * clock reading, through the service's clock or the files' modification times.
 */
#include "daemon/tick.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ledger/store.h"
#include "core/lifecycle/tracking/register.h"
#include "daemon/proposal_log.h"
#include "daemon/test_home.h"
#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

using ::testing::ElementsAre;
using yeld::testing::WriteFileBytes;
namespace stdfs = std::filesystem;

class TickTest : public ::testing::Test {
 protected:
  testing::TestHome h;
  std::vector<std::string> calls;
  TickOptions options;
  Time start = SystemClock().Now();

  void SetUp() override {
    options.env = &h.env;
    options.replay_observations = [this](const lifecycle::Service&) {
      calls.push_back("replay");
      return Error();
    };
    options.refresh_proposals = [this](const lifecycle::Service&) {
      calls.push_back("proposals");
      return Error();
    };
    options.reconcile = [this](const lifecycle::Service&) {
      calls.push_back("reconcile");
      return Error();
    };
    options.notify = [this](const lifecycle::Service&, const config::Config&) {
      calls.push_back("notify");
    };
  }

  // A file tracked with a lifespan of an hour, and a service whose clock stands two hours on.
  lifecycle::Service DueService(std::string* path) {
    *path = h.work + "/due.log";
    WriteFileBytes(*path, "x");
    lifecycle::Service s = h.Service();
    lifecycle::AddOptions add;
    add.ExpiresAt = start + std::chrono::hours(1);
    auto added = lifecycle::Add(s, {*path}, add);
    EXPECT_FALSE(added.err) << added.err.Message();
    // Moved on only after the add, so the file is tracked with its expiry an hour ahead and is an
    // hour overdue once Tick reads this clock.
    s.Now = [t = start + std::chrono::hours(2)] { return t; };
    return s;
  }
};

// With one file due and four seams set, the round must report exactly one burial, take the file
// away and call the seams in their fixed order.
TEST_F(TickTest, ARoundBuriesWhatIsDueAfterTheStepsBeforeIt) {
  std::string path;
  lifecycle::Service s = DueService(&path);
  WriteFileBytes(h.data + "/observations.jsonl", "{}\n");
  TickResult r = Tick(s, options);
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].Action, "buried");
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_THAT(calls, ElementsAre("replay", "proposals", "reconcile", "notify"));
}

TEST_F(TickTest, APausedDaemonDoesNothingAndABrokenConfigurationStopsTheRound) {
  std::string path;
  lifecycle::Service s = DueService(&path);
  WriteFileBytes(h.data + "/yeldd.paused", "");
  TickResult paused = Tick(s, options);
  EXPECT_FALSE(paused.err);
  EXPECT_TRUE(paused.outcomes.empty());

  // With the pause marker still there, the second round would end before it read the
  // configuration.
  stdfs::remove(h.data + "/yeldd.paused");
  WriteFileBytes(h.config + "/config.toml", "[graveyard\nmode = ");
  TickResult broken = Tick(s, options);
  ASSERT_TRUE(broken.err);
  EXPECT_THAT(broken.err.Message(), ::testing::HasSubstr("config.toml"));
  EXPECT_TRUE(broken.outcomes.empty());
  // Covers both rounds, since the list is not cleared between them: neither reached a seam.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(stdfs::exists(path)) << "nothing may be swept while the configuration is broken";
}

TEST_F(TickTest, AnotherSweepIsNoFailureAndTheOtherStepsStillRun) {
  std::string path;
  lifecycle::Service s = DueService(&path);
  WriteFileBytes(h.data + "/observations.jsonl", "{}\n");
  // The test holds the sweep lock itself, so the round's own sweep finds it taken. The due file
  // stays, the busy error is filtered out, and the steps after the sweep, such as notify, still
  // run.
  auto held = s.Store.TryLock(ledger::kSweepLock);
  ASSERT_TRUE(held && held->acquired);
  TickResult r = Tick(s, options);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(stdfs::exists(path));
  EXPECT_THAT(calls, ElementsAre("replay", "proposals", "reconcile", "notify"));
}

TEST_F(TickTest, StepFailuresAreCollectedInOrderWithTheProposalErrorLast) {
  lifecycle::Service s = h.Service();
  options.refresh_proposals = [](const lifecycle::Service&) { return Error("proposals failed"); };
  options.reconcile = [](const lifecycle::Service&) { return Error("reconcile failed"); };
  options.replay_observations = [](const lifecycle::Service&) { return Error("replay failed"); };
  // Nothing has been added to the service here, and TestHome's constructor names the data
  // directory without making it, so it is made before a file goes in.
  ASSERT_FALSE(ledger::createDataDir(h.data));
  WriteFileBytes(h.data + "/observations.jsonl", "{}\n");
  TickResult r = Tick(s, options);
  ASSERT_TRUE(r.err);
  // Proposals are refreshed before reconciling but reported last; the other two keep the order
  // they ran in.
  EXPECT_EQ(r.err.Message(), "replay failed\nreconcile failed\nproposals failed");
  ASSERT_NE(As<TickErrors>(r.err), nullptr);
}

TEST_F(TickTest, TheMigrationRunsOnlyOnceItsPartsExistAndUntilItSucceeds) {
  lifecycle::Service s = h.Service();
  stdfs::create_directories(h.data);
  int switched = 0;
  // With both migration seams unset the call succeeds and leaves no marker, so the migration
  // remains due.
  EXPECT_FALSE(migrateAutoOff(s, options));
  EXPECT_FALSE(stdfs::exists(h.Path(kMigrationMarker)));

  options.switch_auto_off = [&](const lifecycle::Service&) {
    ++switched;
    return switched == 1 ? Error("config busy") : Error();
  };
  options.spare_dependencies = [](const lifecycle::Service&) { return Error(); };
  Error failed = migrateAutoOff(s, options);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(), "turn automatic registration off: config busy");
  EXPECT_FALSE(stdfs::exists(h.Path(kMigrationMarker)));
  // The count goes from 1 to 2 and the step succeeds, so the marker is written. The next call
  // finds it and returns before the seam, which leaves the count at 2.
  EXPECT_FALSE(migrateAutoOff(s, options));
  EXPECT_TRUE(stdfs::exists(h.Path(kMigrationMarker)));
  EXPECT_FALSE(migrateAutoOff(s, options));
  EXPECT_EQ(switched, 2);
}

TEST(PruneBackupsTest, BackupsThirtyDaysOldGoAndNothingElseIsTouched) {
  yeld::testing::TempDir tmp;
  const auto dir = tmp / "integration-backups";
  stdfs::create_directories(dir);
  const Time now = SystemClock().Now();
  const std::string hex(64, 'a');
  const struct {
    std::string name;
    Duration age;
    bool kept;
  } cases[] = {
      {hex + ".bak", std::chrono::seconds(2592000), false},
      {hex + ".bak.3", std::chrono::seconds(2592001), false},
      {std::string(64, 'b') + ".bak", std::chrono::seconds(2591999), true},
      {std::string(63, 'a') + ".bak", std::chrono::hours(24 * 90), true},
      {std::string(64, 'C') + ".bak", std::chrono::hours(24 * 90), true},
      {hex + ".bak.x", std::chrono::hours(24 * 90), true},
      {hex + ".bak2", std::chrono::hours(24 * 90), true},
  };
  // An age of 2592000 seconds is the limit itself and goes, while 2591999 stays. The last four
  // files are 90 days old and stay for their names alone: 63 digits, capitals, a letter after the
  // dot, and a digit without a dot. No two names differ only in case, so they stay apart on a file
  // system that ignores it.
  for (const auto& c : cases) {
    WriteFileBytes(dir / c.name, "backup");
    stdfs::last_write_time(dir / c.name,
                           std::chrono::file_clock::from_sys(now - c.age));
  }
  EXPECT_FALSE(PruneBackups(tmp.str(), now));
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(dir / c.name), c.kept) << c.name;
  EXPECT_FALSE(PruneBackups((tmp / "missing").string(), now));
}

// Before, the prune followed a link in the folder's place and deleted old backups of that name
// wherever it pointed.
TEST(PruneBackupsTest, AFolderReplacedByALinkIsNotFollowed) {
  yeld::testing::TempDir tmp;
  const auto elsewhere = tmp / "elsewhere";
  stdfs::create_directories(elsewhere);
  const auto kept = elsewhere / (std::string(64, 'a') + ".bak");
  WriteFileBytes(kept, "not ours");
  const Time now = SystemClock().Now();
  // Name and age both qualify for deletion, so only the refusal to follow the link keeps this
  // file.
  stdfs::last_write_time(kept, std::chrono::file_clock::from_sys(now - std::chrono::hours(24 * 90)));
  const auto data = tmp / "data";
  stdfs::create_directories(data);
  std::error_code ec;
  stdfs::create_directory_symlink(elsewhere, data / "integration-backups", ec);
  // Making a link can need a privilege, as on Windows, so a failure here skips the test.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_THAT(PruneBackups(data.string(), now).Message(),
              ::testing::HasSubstr("it is a symbolic link, which is not followed"));
  EXPECT_TRUE(stdfs::exists(kept));
}

TEST(ExplorerStaleTest, StaleWhenTheStampDiffersOrCannotBeRead) {
  yeld::testing::TempDir tmp;
  EXPECT_FALSE(explorerStale(tmp.str(), "en")) << "no store.json: nothing to label";
  WriteFileBytes(tmp / "store.json", "{}");
  EXPECT_TRUE(explorerStale(tmp.str(), "en"));
  // The stamp comes from explorerStamp itself, so the test does not depend on its format, only on
  // en and ja giving different ones.
  WriteFileBytes(tmp / "explorer.stamp", app::explorerStamp(tmp.str(), "en"));
  EXPECT_FALSE(explorerStale(tmp.str(), "en"));
  EXPECT_TRUE(explorerStale(tmp.str(), "ja"));
}

}  // namespace
}  // namespace yeld::daemon
