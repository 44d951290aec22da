/*
 * Drives the Hermes planners through the registered agent against real files in a temporary home,
 * and compares bytes and whole directory trees rather than single changes. The common pattern is
 * to write a config, snapshot the tree, plan and apply, then remove and expect the snapshot back.
 * The cases cover the user scope round trip, the parents receipt, refusals, the skill's
 * description and the project scope. HERMES_HOME is set for each test, so the default data folder
 * is not used.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "i18n/localizer.h"
#include "integrate/hosts/host_fixture_test.h"
#include "integrate/hosts/status.h"
#include "integrate/configedit/configedit.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// The members are built from the base fixture's home before SetUp runs, and config is built from
// hermes, so their order of declaration matters.
class HermesTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The base SetUp runs first; the variable then steers hermesRoot to the test's own folder.
    env.Set("HERMES_HOME", hermes);
    fsys::create_directories(hermes);
  }
  std::string hermes = home + "/hermes";
  std::string config = hermes + "/config.yaml";
};

TEST_F(HermesTest, UserInstallEnablesThePluginAndRemovalTakesOnlyWhatItAdded) {
  // Each row is a different parents state. In the first both parents are new and must vanish
  // again. In the second the user's empty list must survive as []. In the third the list still
  // holds other after removal, and the comment must stay in place.
  struct Row {
    std::string name, before, after;
  } rows[] = {
      {"no plugins member", "model: x\n",
       "model: x\nplugins:\n  enabled:\n    - velmoria\nmcp_servers:\n  velmoria:\n    command: /opt/cairnbox/bin/yeld\n"
       "    args:\n      - mcp\n"},
      {"an empty enabled list of the user's", "plugins:\n  enabled: []\nmcp_servers:\n  other:\n    command: x\n",
       "plugins:\n  enabled: [velmoria]\nmcp_servers:\n  other:\n    command: x\n  velmoria:\n"
       "    command: /opt/cairnbox/bin/yeld\n    args:\n      - mcp\n"},
      {"another plugin, a comment", "# mine\nplugins:\n  enabled:\n    - other  # keep\n",
       "# mine\nplugins:\n  enabled:\n    - other  # keep\n    - velmoria\nmcp_servers:\n  velmoria:\n"
       "    command: /opt/cairnbox/bin/yeld\n    args:\n      - mcp\n"},
  };
  auto agent = LookupAgent("hermes");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fsys::remove_all(hermes);
    put(config, row.before);
    // Taken after the config is written, so the final comparison also catches leftover receipts,
    // backups and folders.
    const auto before = tree();
    // The second argument asks for the guard, which shows up as "guard":true in the plugin below.
    Scope s = scope(true, true);
    apply(plan("hermes", s, false));
    apply(agent->PlanMCP(s, kExe, false));
    apply(agent->PlanSkill(s, false));
    EXPECT_EQ(ReadFileBytes(config), row.after);
    const std::string plugin = ReadFileBytes(hermes + "/plugins/velmoria/__init__.py");
    // The backslashes are part of the expected bytes: the options sit in the Python source as JSON
    // with escaped quotes.
    EXPECT_NE(plugin.find(R"(\"executable\":\"/opt/cairnbox/bin/yeld\",\"guard\":true)"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(hermes + "/plugins/velmoria/plugin.yaml"), *payloads::Read(payloads::kHermesManifestPath));
    EXPECT_EQ(ReadFileBytes(hermes + "/skills/velmoria/SKILL.md"), payloads::SkillMarkdown());
    EXPECT_EQ(InspectExtensionFor(scope(true), "hermes", "mcp", kExe)->StatusText, "installed, current");
    // Again without the guard: nothing to do, and the guard stays on.
    for (const Planned& p : {plan("hermes", scope(true), false), agent->PlanMCP(scope(true), kExe, false),
                             agent->PlanSkill(scope(true), false)}) {
      EXPECT_FALSE(p.err) << p.err.Message();
      EXPECT_FALSE(Pending(p.changes));
    }
    // The plugin goes first while the MCP entry is still there, so each removal has to rely on its
    // own receipt.
    apply(plan("hermes", scope(true), true));
    apply(agent->PlanMCP(scope(true), kExe, true));
    apply(agent->PlanSkill(scope(true), true));
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(InspectExtensionFor(scope(true), "hermes", "mcp", kExe)->StatusText, "not installed");
  }
}

// Guards the reuse of the receipt in planHermesConfigParents. Both installs here see a config
// without plugins, and the removal must end with plugins gone, not left as an empty member.
TEST_F(HermesTest, TheFirstRecordedParentsWin) {
  put(config, "model: x\n");
  apply(plan("hermes", scope(true), false));
  // The user takes plugins out by hand; the next install puts it back, and removal still knows
  // the system made it.
  put(config, "model: x\n");
  apply(plan("hermes", scope(true), false));
  EXPECT_EQ(ReadFileBytes(config), "model: x\nplugins:\n  enabled:\n    - velmoria\n");
  apply(plan("hermes", scope(true), true));
  EXPECT_EQ(ReadFileBytes(config), "model: x\n");
}

// Each refusal must come from planning alone, with no changes returned and the tree as it was.
TEST_F(HermesTest, RefusalsLeaveTheConfigurationAlone) {
  struct Case {
    std::string name, config, error;
  } cases[] = {
      {"enabled is null", "plugins:\n  enabled:\n", config + ": plugins.enabled must be an array of plugin names"},
      {"enabled holds a number", "plugins:\n  enabled: [1]\n", config + ": plugins.enabled must be an array of plugin names"},
      {"velmoria typed by hand", "plugins:\n  enabled: [velmoria]\n",
       config + ": velmoria plugin enablement has no verified receipt; left untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(hermes);
    put(config, c.config);
    const auto before = tree();
    Planned p = plan("hermes", scope(true), false);
    EXPECT_EQ(p.err.Message(), c.error);
    EXPECT_TRUE(p.changes.empty());
    EXPECT_EQ(tree(), before);
  }
  // The config still holds the hand-typed velmoria of the last case, yet the path error is the one
  // reported, because PlanHermes fills the payload before it looks at the enablement.
  EXPECT_EQ(plan("hermes", scope(true), false, "bin/yeld").err.Message(), "plugin requires an absolute yeld path");
  // A tilde is not expanded, so this fails while the root is being resolved, ahead of the other
  // checks.
  env.Set("HERMES_HOME", "~/hermes");
  EXPECT_EQ(plan("hermes", scope(true), false).err.Message(), "HERMES_HOME must contain an expanded directory path");
}

// On Linux the skill's folder is told as Linux has it, in every language.
TEST_F(HermesTest, TheSkillDetailNamesTheLinuxFolder) {
  const std::string detail = LookupAgent("hermes")->Capabilities.Skill.Detail;
  for (const i18n::Language& lang : {i18n::English, i18n::SimplifiedChinese, i18n::TraditionalChinese, i18n::Japanese}) {
    const i18n::Localizer localizer = i18n::NewLocalizer(lang);
    const std::string text = Describe(detail)->Text(&localizer);
    EXPECT_NE(text.find("XDG_DATA_HOME/hermes/skills"), std::string::npos) << lang.str() << ": " << text;
    EXPECT_EQ(text.find("Windows"), std::string::npos) << lang.str() << ": " << text;
    // Holds in both directions: English must equal the source text, and the other languages must
    // differ from it, which fails if a translation is missing.
    EXPECT_EQ(text != detail, lang != i18n::English) << lang.str() << ": " << text;
  }
}

// The guard is refused on install, but the removal further down passes it and must succeed. The
// user's own heading in AGENTS.md has to come through both.
TEST_F(HermesTest, ProjectScopeIsRulesAndTheSharedSkillOnly) {
  put(project + "/AGENTS.md", "# Team\n");
  const auto before = tree();
  EXPECT_EQ(plan("hermes", scope(false, true), false).err.Message(),
            "project scope for Hermes supports rules only; install the Python hook with --global --agent hermes "
            "--guard-rm");
  auto agent = LookupAgent("hermes");
  apply(plan("hermes", scope(false), false));
  apply(agent->PlanSkill(scope(false), false));
  EXPECT_EQ(ReadFileBytes(project + "/AGENTS.md"), "# Team\n" + ruleBlock());
  EXPECT_EQ(ReadFileBytes(project + "/.agents/skills/velmoria/SKILL.md"), payloads::SkillMarkdown());
  Planned mcp = agent->PlanMCP(scope(false), kExe, false);
  EXPECT_TRUE(mcp.changes.empty());
  // An assertion on the kind of error, not its wording: the project MCP case must stay an
  // instruction to the user.
  ASSERT_TRUE(blocks::AsManual(mcp.err));
  apply(plan("hermes", scope(false, true), true));
  apply(agent->PlanSkill(scope(false), true));
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace yeld::integrate::hosts
