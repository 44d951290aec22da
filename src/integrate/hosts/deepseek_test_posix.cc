/*
 * Runs the DeepSeek planners on POSIX paths inside temporary home and project folders and checks
 * the resulting files byte for byte. A test asks the registered agent for a plan, applies it, and
 * compares the disk, the change descriptions or the reported status with what is expected. The
 * cases cover a full install and removal in both scopes, the activation text, a bundle file edited
 * by the user, and refused input. The fixture sets DSH_HOME before each test, so user scope
 * resolves to a dsh folder under the temporary home.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integrate/hosts/host_fixture_test.h"
#include "integrate/hosts/status.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;

class DeepSeekTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The tilde is deliberate: root(true) expects home + "/dsh", so the user scope tests also
    // prove that the planner expands it.
    env.Set("DSH_HOME", "~/dsh");
  }
  Planned planMCP(const Scope& s, bool uninstall, const std::string& exe = kExe) {
    return LookupAgent("deepseek-harness")->PlanMCP(s, exe, uninstall);
  }
  Planned planSkill(const Scope& s, bool uninstall) { return LookupAgent("deepseek-harness")->PlanSkill(s, uninstall); }
  std::string root(bool user) { return user ? home + "/dsh" : project + "/.dsh"; }
};

// The events of the hook file and the commands their handlers run.
std::map<std::string, std::string> hookEvents(const std::string& bytes) {
  std::map<std::string, std::string> out;
  const nlohmann::json doc = nlohmann::json::parse(bytes);
  for (const auto& [event, groups] : doc["hooks"].items()) {
    // One group per event is required because the code below reads just the first group and its
    // first handler; a second group would otherwise go unnoticed.
    EXPECT_EQ(groups.size(), 1u) << event;
    const auto& h = groups[0]["hooks"][0];
    EXPECT_EQ(h["type"], "command");
    EXPECT_EQ(h["timeout"], 5);
    // A matcher is put in front of the command with a space, so a guarded entry reads
    // ^(bash|pwsh)$ followed by the command, while an event without a matcher gives the bare
    // command. One string comparison then covers both.
    out[event] = fmt::format("{}{}", groups[0].contains("matcher") ? groups[0]["matcher"].get<std::string>() + " " : "",
                             h["command"].get<std::string>());
  }
  return out;
}

TEST_F(DeepSeekTest, BothScopesExportTheBundlesAndRemovalGivesTheFilesBack) {
  for (bool user : {true, false}) {
    for (bool guard : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", user ? "user" : "project", guard ? "with the guard" : "without the guard"));
      // Both folders are emptied for each of the four combinations of scope and guard, so files
      // from the previous round cannot make the next one pass.
      for (const std::string& d : {home, project}) {
        fsys::remove_all(d);
        fsys::create_directories(d);
      }
      const std::string rules = (user ? root(true) : project) + "/AGENTS.md";
      put(rules, "# Mine\n");
      // Taken after the user's own AGENTS.md is written and before anything is installed. Removal
      // at the end must bring back exactly this tree, including the "# Mine" line without the
      // added block.
      const auto before = tree();
      apply(plan("deepseek-harness", scope(user, guard), false));
      apply(planMCP(scope(user), false));
      apply(planSkill(scope(user), false));

      const std::string hooks = root(user) + "/velmoria-hooks", mcp = root(user) + "/velmoria-mcp";
      const std::string command = fmt::format("\"{}\" hook deepseek-harness", kExe);
      std::map<std::string, std::string> events{{"SessionStart", command}, {"UserPromptSubmit", command},
                                                {"PostToolUse", command}, {"Stop", command}};
      if (guard) events["PreToolUse"] = "^(bash|pwsh)$ " + command;
      EXPECT_EQ(hookEvents(ReadFileBytes(hooks + "/hooks.json")), events);
      const std::string patch = ReadFileBytes(hooks + "/cordis.patch.yml");
      EXPECT_NE(patch.find(fmt::format("configPath: \"{}/hooks.json\"\n", hooks)), std::string::npos) << patch;
      EXPECT_NE(patch.find(fmt::format("executable: \"{}\"\n", kExe)), std::string::npos) << patch;
      EXPECT_EQ(ReadFileBytes(hooks + "/package.json"), *payloads::Read(payloads::kDeepSeekPackagePath));
      EXPECT_EQ(ReadFileBytes(hooks + "/index.ts"), *payloads::PluginTemplate(payloads::kDeepSeekObserverPath));
      // The whole file is compared, so the sorted key order, the compact form and the final
      // newline are all part of the expectation. The doubled braces are fmt escapes for single
      // ones.
      EXPECT_EQ(ReadFileBytes(mcp + "/cordis.patch.yml"),
                fmt::format(R"([{{"insert":[{{"config":{{"args":["mcp"],"command":"{}","serverName":"velmoria",)"
                            R"("transport":"stdio"}},"id":"velmoria-deepseek-mcp","name":"@deepseek-ai/dsh-mcp-client"}}]}}])"
                            "\n",
                            kExe));
      EXPECT_EQ(ReadFileBytes(mcp + "/package.json"),
                R"({"dsh":{"bundle":{"patch":"./cordis.patch.yml"}},"engines":{"dsh":"0.2.2-rc.1"},)"
                R"("name":"velmoria-deepseek-mcp","private":true,"version":"1.0.0"})"
                "\n");
      EXPECT_EQ(ReadFileBytes(root(user) + "/skills/velmoria/SKILL.md"), payloads::SkillMarkdown());
      EXPECT_TRUE(ReadFileBytes(rules).starts_with("# Mine\n<!-- yeld:deepseek-harness:begin -->\n"));
      EXPECT_EQ(InspectExtensionFor(scope(user), "deepseek-harness", "mcp", kExe)->StatusText, "installed, current");
      // Asking with a different yeld path makes the same installed bundle count as outdated, which
      // shows that the status compares the recorded executable and not just the presence of the
      // files.
      EXPECT_EQ(InspectExtensionFor(scope(user), "deepseek-harness", "mcp", "/opt/new/bin/yeld")->StatusText,
                "installed, outdated");
      EXPECT_EQ(InspectExtensionFor(scope(user), "deepseek-harness", "skill", kExe)->StatusText, "installed, current");

      // Planning again must find nothing to do. The hook plan here does not ask for the guard even
      // in the rounds that installed it, so this also checks that leaving out the option does not
      // schedule its removal.
      for (const Planned& p : {plan("deepseek-harness", scope(user), false), planMCP(scope(user), false),
                               planSkill(scope(user), false)}) {
        EXPECT_FALSE(p.err) << p.err.Message();
        EXPECT_FALSE(Pending(p.changes));
      }
      apply(plan("deepseek-harness", scope(user), true));
      apply(planMCP(scope(user), true));
      apply(planSkill(scope(user), true));
      EXPECT_EQ(tree(), before);
      EXPECT_EQ(InspectExtensionFor(scope(user), "deepseek-harness", "mcp", kExe)->StatusText, "not installed");
    }
  }
}

TEST_F(DeepSeekTest, EveryBundleChangeCarriesTheActivationSteps) {
  // The apostrophe in the folder forces real shell quoting: the path must close the quote, add an
  // escaped apostrophe and open the quote again.
  const std::string folder = home + "/it's/dsh";
  env.Set("DSH_HOME", folder);
  Planned p = plan("deepseek-harness", scope(true), false);
  ASSERT_FALSE(p.err) << p.err.Message();
  // The closing quote is missing on purpose. The expectations below add either /cordis.patch.yml'
  // or just ', so one prefix serves both the patch path and the bundle folder.
  const std::string quoted = "'" + home + "/it'\\''s/dsh/velmoria-hooks";
  int bundle = 0;
  for (const Change& c : p.changes) {
    if (!c.Path.starts_with(folder + "/velmoria-hooks/")) continue;
    ++bundle;
    EXPECT_NE(c.Detail.find(fmt::format("--patch {}/cordis.patch.yml' (before app arguments)", quoted)),
              std::string::npos)
        << c.Detail;
    EXPECT_NE(c.Detail.find(fmt::format("dsh plugin --profile NAME add {}' and restart", quoted)), std::string::npos);
    EXPECT_EQ(c.Detail.find("Windows"), std::string::npos) << c.Detail;
    EXPECT_EQ(c.Detail.find("$env:"), std::string::npos) << c.Detail;
  }
  // Without this count the loop would pass even if no change matched the folder; the bundle has
  // four files, so at least four changes must have been checked.
  EXPECT_GE(bundle, 4);
  apply(p);
  Planned removal = planMCP(scope(true), true);
  for (const Change& c : removal.changes) EXPECT_NE(c.Detail.find("Managed files only"), std::string::npos) << c.Path;
}

TEST_F(DeepSeekTest, TheGuardStaysOnceInstalledAndAnEditedBundleFileStopsOrKeepsTheBundle) {
  apply(plan("deepseek-harness", scope(true, true), false));
  const std::string hooks = root(true) + "/velmoria-hooks/hooks.json";
  // The second plan does not request the guard, yet it must be free of pending work and PreToolUse
  // must still be in the file.
  Planned again = plan("deepseek-harness", scope(true), false);
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_FALSE(Pending(again.changes));
  EXPECT_TRUE(hookEvents(ReadFileBytes(hooks)).contains("PreToolUse"));

  // A single added newline leaves the JSON equal in meaning but changes the bytes, which is enough
  // for the file to count as edited.
  put(hooks, ReadFileBytes(hooks) + "\n");
  const auto before = tree();
  Planned install = plan("deepseek-harness", scope(true, true), false);
  EXPECT_EQ(install.err.Message(), hooks + " is unowned or changed since installation; left untouched");
  // Install stops with an error on the edited file, while removal succeeds and turns each change
  // in the bundle into preserve. Applying that plan must leave all four files in place, including
  // the three that were not edited.
  Planned removal = plan("deepseek-harness", scope(true), true);
  ASSERT_FALSE(removal.err) << removal.err.Message();
  for (const Change& c : removal.changes) {
    if (c.Path.find("/velmoria-hooks/") == std::string::npos) continue;
    EXPECT_EQ(c.Action, "preserve") << c.Path;
    EXPECT_EQ(c.Detail, "Bundle contains an unowned or edited file; all bundle assets retained for manual removal");
  }
  (void)Apply(removal.changes);
  for (const char* name : {"hooks.json", "index.ts", "cordis.patch.yml", "package.json"}) {
    EXPECT_TRUE(fsys::exists(root(true) + "/velmoria-hooks/" + name)) << name;
  }
}

// The first two cases fail the executable check; the other two are absolute yeld paths that fail
// later, because sh would expand the dollar or the backquote inside double quotes. Hence the two
// different messages.
TEST_F(DeepSeekTest, Refusals) {
  struct Case {
    std::string name, exe, error;
  } cases[] = {
      {"relative", "bin/yeld", "DeepSeek requires an absolute yeld path"},
      {"not yeld", "/opt/cairnbox/bin/other", "DeepSeek requires an absolute yeld path"},
      {"a dollar", "/opt/$x/yeld", "DeepSeek requires a literal yeld hook deepseek-harness command"},
      {"a backquote", "/opt/`x`/yeld", "DeepSeek requires a literal yeld hook deepseek-harness command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planned p = plan("deepseek-harness", scope(true), false, c.exe);
    EXPECT_EQ(p.err.Message(), c.error);
    EXPECT_TRUE(p.changes.empty());
  }
  EXPECT_EQ(planMCP(scope(true), false, "bin/yeld").err.Message(), "DeepSeek MCP requires an absolute yeld path");
  Scope relative = scope(false);
  relative.Project = "proj";
  // The three planners share one root lookup, so a relative project directory must give the same
  // message from each.
  for (const Planned& p : {plan("deepseek-harness", relative, false), planMCP(relative, false), planSkill(relative, false)}) {
    EXPECT_EQ(p.err.Message(), "DeepSeek installation needs an absolute project directory");
  }
  EXPECT_FALSE(fsys::exists(root(true)));
}

}  // namespace
}  // namespace yeld::integrate::hosts
