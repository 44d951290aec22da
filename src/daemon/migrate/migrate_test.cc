/*
 * Runs the two migration steps against files on disk and a working store. One test switches an
 * existing configuration off and follows the backup and the audit event that come of it; the other
 * registers items of different origin and looks at which are still tracked. Both work through the
 * service inherited from the engine fixture.
 */
#include "daemon/migrate/migrate.h"

#include <gtest/gtest.h>

#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/tracking/register.h"
#include "integrate/engine/engine.h"

namespace yeld::daemon {
namespace {

using lifecycle::testing::Native;

// SwitchAutoOff finds config.toml through env but writes its backup and audit event under the
// service's store, so YELD_HOME is set to the folder where the tests look for those.
class MigrateTest : public lifecycle::testing::EngineTest {
 protected:
  MigrateTest() {
    configDir = pathutil::Join({base, "config"});
    std::filesystem::create_directories(configDir);
    env.Set("YELD_CONFIG_DIR", configDir);
    env.Set("YELD_HOME", home);
  }
  std::string configDir;
  procrun::MapEnv env;
};

TEST_F(MigrateTest, SwitchesAnExistingConfigurationOffKeepingItsCommentsOnce) {
  const std::string path = pathutil::Join({configDir, "config.toml"});
  // One comment stands above the table and one behind the value, to show that the edit replaces
  // nothing but the value.
  const std::string before = "# mine\n[proposals]\nmode = \"tiered\"  # agents' files\n";
  yeld::testing::WriteFileBytes(path, before);
  ASSERT_FALSE(SwitchAutoOff(svc, env));
  EXPECT_EQ(yeld::testing::ReadFileBytes(path), "# mine\n[proposals]\nmode = \"off\"  # agents' files\n");
  // The backup lies in the data directory's integration-backups, which the tick prunes.
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(Native(pathutil::Join({home, "integration-backups"})))) {
    backups.push_back(e.path().filename().string());
    EXPECT_EQ(yeld::testing::ReadFileBytes(e.path().string()), before);
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(integrate::IsDataBackupName(backups[0])) << backups[0];
  // The backup must not turn into a ledger item, since its expiry is left to the pruning of its
  // folder.
  auto state = svc.Store.ReadSnapshot();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Items.empty());
  const std::string audit = yeld::testing::ReadFileBytes(Native(pathutil::Join({home, "audit.jsonl"})));
  EXPECT_NE(audit.find("\"settings\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("automatic registration is now off by default (was tiered); turn it on in "
                       "Settings or with [proposals] mode"),
            std::string::npos)
      << audit;
  // Already off, and no file at all: nothing to do.
  ASSERT_FALSE(SwitchAutoOff(svc, env));
  // Still one backup: a mode that is already off returns before any edit or backup is planned.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Native(pathutil::Join({home, "integration-backups"}))),
                          std::filesystem::directory_iterator()),
            1);
  std::filesystem::remove(path);
  // A missing file counts as success, and none is created just to hold the new default.
  ASSERT_FALSE(SwitchAutoOff(svc, env));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MigrateTest, SparesOnlyAutomaticItemsUnderRegenerableFolders) {
  // Three files separate the two conditions: index.js is automatic and under node_modules, main.js
  // is automatic but outside it, and mine.js is under it but added by hand. Only index.js meets
  // both and is canceled.
  const std::string dep = pathutil::Join({work, "node_modules", "left-pad", "index.js"});
  const std::string src = pathutil::Join({work, "src", "main.js"});
  std::filesystem::create_directories(Native(pathutil::Dir(dep)));
  std::filesystem::create_directories(Native(pathutil::Dir(src)));
  yeld::testing::WriteFileBytes(Native(dep), "x");
  yeld::testing::WriteFileBytes(Native(src), "y");
  const std::string mine = pathutil::Join({work, "node_modules", "mine.js"});
  yeld::testing::WriteFileBytes(Native(mine), "z");
  lifecycle::AddOptions automatic;
  automatic.ExpiresAt = clock + std::chrono::hours(24);
  automatic.Source = "rule";
  automatic.Project = work;
  ASSERT_FALSE(lifecycle::Add(svc, {dep, src}, automatic).err);
  // Copied so that project and expiry stay the same and the source alone is what spares mine.js.
  lifecycle::AddOptions byHand = automatic;
  byHand.Source = "cli";
  ASSERT_FALSE(lifecycle::Add(svc, {mine}, byHand).err);
  ASSERT_FALSE(SpareDependencies(svc));
  auto state = svc.Store.ReadSnapshot();
  ASSERT_TRUE(state);
  std::vector<std::string> left;
  for (const auto& i : state->Items) left.push_back(i.Path);
  // Sorting makes the check independent of the snapshot's order; node_modules comes before src.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{mine, src}));
}

}  // namespace
}  // namespace yeld::daemon
