/*
 * Installs, refreshes and removes the CodeBuddy command-line and IDE integrations in a temporary
 * home and project, then compares the result with exact expected bytes. The string builders spell
 * out what a fresh install writes. The tests ask an agent for a plan, apply it through the fixture
 * and compare snapshots of the file tree. The home and project folders are shared within a test,
 * so loops that need a clean start recreate them on each pass.
 */
#include <gtest/gtest.h>

#include "i18n/localizer.h"

#include <filesystem>
#include <map>

#include "integrate/hosts/host_fixture_test.h"
#include "integrate/hosts/status.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

class CodeBuddyTest : public HostFixture {
 protected:
  // The three plans are made and applied one after another, so each later plan reads the tree the
  // earlier one left. An MCP plan whose error is a manual step is skipped, which lets the same
  // helper serve codebuddy-ide, whose MCP entry can't be written.
  void applyAll(const std::string& host, const Scope& s, bool uninstall) {
    auto agent = LookupAgent(host);
    apply(plan(host, s, uninstall));
    Planned mcp = agent->PlanMCP(s, kExe, uninstall);
    if (!blocks::AsManual(mcp.err)) apply(withoutSteps(mcp));
    apply(agent->PlanSkill(s, uninstall));
  }
};

// Spells one event member at the indentation used inside hooks. An empty matcher leaves its line
// out altogether, and last decides between a bare line break and a comma: group("Stop", "", false)
// ends in "],".
std::string group(const std::string& event, const std::string& matcher, bool last) {
  std::string g = "    \"" + event + "\": [\n      {\n";
  if (!matcher.empty()) g += "        \"matcher\": \"" + matcher + "\",\n";
  return g + "        \"hooks\": [\n          {\n            \"command\": \"\\\"/opt/cairnbox/bin/yeld\\\" hook codebuddy"
             "\",\n            \"timeout\": 5,\n            \"type\": \"command\"\n          }\n        ]\n      }\n    ]" +
         (last ? "\n" : ",\n");
}

// The hooks member as a fresh install writes it; PreToolUse only with the guard.
std::string hooks(bool guard) {
  // SessionEnd closes the object without the guard and so takes no comma then; with the guard it
  // takes one and PreToolUse closes instead. The text ends at the brace, leaving callers to add
  // the line break.
  return "  \"hooks\": {\n" + group("SessionStart", "", false) + group("PostToolUse", "Write|Edit|MultiEdit", false) +
         group("UserPromptSubmit", "", false) + group("Stop", "", false) + group("SessionEnd", "", !guard) +
         (guard ? group("PreToolUse", "", true) : "") + "  }";
}

// The JSON comment is deliberate test input: the golden rows expect it back unchanged, with only a
// comma added after "dark".
const std::string kMine = "{\n  // mine\n  \"theme\": \"dark\"\n}\n";
const std::string kServers = "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}\n";
// What kServers becomes after an install: the foreign entry keeps its place and bytes, and ours is
// appended after it.
const std::string kBothServers =
    "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n    \"velmoria\": {\n      \"command\": "
    "\"/opt/cairnbox/bin/yeld\",\n      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}\n";

// No line break is added between the text and the end marker, so the marker starts a line of its
// own only because the instruction text ends in one.
std::string block() {
  std::string text(payloads::InstructionText());
  return std::string(blocks::kRuleBegin) + "\n" + text + std::string(blocks::kRuleEnd) + "\n";
}

// Paths are relative to the home when user is set and to the project otherwise. The after map
// lists just the files an install adds or changes; anything else is expected as it was before.
struct Row {
  std::string name, host;
  bool user, guard;
  std::map<std::string, std::string> before, after;
};

TEST_F(CodeBuddyTest, GoldenRowsSecondInstallAndRemoval) {
  const std::string skill(payloads::SkillMarkdown());
  const Row rows[] = {
      {"codebuddy user with the guard", "codebuddy", true, true,
       {{".codebuddy/settings.json", kMine}, {".codebuddy/.mcp.json", kServers}},
       {{".codebuddy/settings.json", "{\n  // mine\n  \"theme\": \"dark\",\n" + hooks(true) + "\n}\n"},
        {".codebuddy/.mcp.json", kBothServers},
        {".codebuddy/CODEBUDDY.md", block()},
        {".codebuddy/skills/velmoria/SKILL.md", skill}}},
      {"codebuddy project, the user's own notes", "codebuddy", false, false,
       {{".codebuddy/settings.json", kMine}, {"CODEBUDDY.md", "# Notes\n"}, {"mcp.json", kServers}},
       {{".codebuddy/settings.json", "{\n  // mine\n  \"theme\": \"dark\",\n" + hooks(false) + "\n}\n"},
        {"CODEBUDDY.md", "# Notes\n" + block()},
        {"mcp.json", kBothServers},
        {".codebuddy/skills/velmoria/SKILL.md", skill}}},
      {"codebuddy-ide user", "codebuddy-ide", true, false, {{".codebuddy/settings.json", kMine}},
       {{".codebuddy/settings.json", "{\n  // mine\n  \"theme\": \"dark\",\n" + hooks(false) + "\n}\n"},
        {".codebuddy/CODEBUDDY.md", block()},
        {".codebuddy/skills/velmoria/SKILL.md", skill}}},
  };
  // Each row goes through install, refresh without the guard, status and removal, in that order,
  // because every stage checks the state the previous one left.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string base = row.user ? home : project;
    for (const auto& [name, bytes] : row.before) put(base + "/" + name, bytes);
    // This snapshot serves twice: overlaid with row.after it is the expected install, and alone it
    // is what removal must restore byte for byte.
    const auto before = tree();
    applyAll(row.host, scope(row.user, row.guard), false);
    auto want = before;
    for (const auto& [name, bytes] : row.after) want[base + "/" + name] = bytes;
    expectTree(want);
    auto agent = LookupAgent(row.host);
    // scope(row.user) leaves the guard off, even for the first row, which installed it. The
    // refresh must still find nothing to change, so a missing guard option does not count as a
    // request to remove the PreToolUse group.
    for (const Planned& p : {plan(row.host, scope(row.user), false), agent->PlanMCP(scope(row.user), kExe, false),
                             agent->PlanSkill(scope(row.user), false)}) {
      // The IDE's MCP plan reports its manual step through err, so that kind is accepted here and
      // any other error fails the row.
      if (!blocks::AsManual(p.err)) {
        EXPECT_FALSE(p.err) << p.err.Message();
      }
      EXPECT_FALSE(Pending(withoutSteps(p).changes)) << "a refresh without the guard keeps the one installed";
    }
    EXPECT_EQ(InspectExtensionFor(scope(row.user), row.host, "skill", kExe)->StatusText, "installed, current");
    // Removal is also asked for without the guard, yet it has to take the PreToolUse group out, or
    // the first row would not return to its snapshot.
    applyAll(row.host, scope(row.user), true);
    expectTree(before);
    // The first and third rows both install under home, so leftovers from one would end up in the
    // other's snapshot.
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
  }
}

// Git Bash is the CLI's shell on Windows; on Linux the hooks' step does not speak of it.
TEST_F(CodeBuddyTest, TheHooksStepSpeaksOfLinux) {
  for (const std::string host : {"codebuddy", "codebuddy-ide"}) {
    Planned p = plan(host, scope(true), false);
    ASSERT_FALSE(p.err) << p.err.Message();
    const Change& hooks = *std::find_if(p.changes.begin(), p.changes.end(),
                                        [](const Change& c) { return c.Path.ends_with("/settings.json"); });
    for (const i18n::Language& lang : {i18n::English, i18n::SimplifiedChinese, i18n::TraditionalChinese, i18n::Japanese}) {
      const i18n::Localizer localizer = i18n::NewLocalizer(lang);
      const std::string text = hooks.DisplayDetail(&localizer);
      EXPECT_NE(text.find("/hooks"), std::string::npos) << host << " " << lang.str() << ": " << text;
      EXPECT_EQ(text.find("Git Bash"), std::string::npos) << host << " " << lang.str() << ": " << text;
      // Compares two truth values: English must show Detail unchanged, and each other language
      // must show something different, which catches a missing translation.
      EXPECT_EQ(text != hooks.Detail, lang != i18n::English) << host << " " << lang.str() << ": " << text;
    }
  }
}

TEST_F(CodeBuddyTest, TheTwoHostsShareOneFolderUntilTheLastLeaves) {
  // The hooks, the block and the skill are shared; the MCP entries are each host's own.
  auto shared = [&](const std::string& host, bool uninstall) {
    // The MCP plan is left out on purpose, since its outcome differs between the two hosts and
    // would blur the comparison of shared files.
    apply(plan(host, scope(true), uninstall));
    apply(LookupAgent(host)->PlanSkill(scope(true), uninstall));
  };
  put(home + "/.codebuddy/settings.json", kMine);
  const auto before = tree();
  shared("codebuddy", false);
  const auto installed = tree();
  shared("codebuddy-ide", false);
  EXPECT_EQ(tree(), installed) << "the second host only adds itself as an owner";
  shared("codebuddy", true);
  EXPECT_EQ(tree(), installed) << "the IDE still owns the hooks, the block and the skill";
  shared("codebuddy-ide", true);
  EXPECT_EQ(tree(), before);

  // With its own folder the command-line program's files are its own.
  const std::string own = (dir / "cli").string();
  // From here the command-line host resolves to dir/cli while the IDE stays in home/.codebuddy, so
  // the two no longer share owners.
  env.Set("CODEBUDDY_CONFIG_DIR", own);
  shared("codebuddy", false);
  shared("codebuddy-ide", false);
  EXPECT_TRUE(fsys::exists(own + "/skills/velmoria/SKILL.md"));
  EXPECT_TRUE(fsys::exists(home + "/.codebuddy/skills/velmoria/SKILL.md"));
  shared("codebuddy-ide", true);
  // tree() doesn't report dir/cli: the next check still finds the command-line hooks there
  // although the snapshot equals the one taken before any install.
  EXPECT_EQ(tree(), before) << "the IDE's files went with it";
  EXPECT_NE(ReadFileBytes(own + "/settings.json").find("hook codebuddy"), std::string::npos);
}

TEST_F(CodeBuddyTest, RefusalsWriteNothing) {
  const std::string userSettings = home + "/.codebuddy/settings.json";
  const std::string settings = project + "/.codebuddy/settings.json";
  // The two registrations differ in nothing but the host name that ends the command, and that name
  // alone decides which refusal applies.
  const std::string ours = "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
                           "\"\\\"/opt/cairnbox/bin/yeld\\\" hook codebuddy\"}]}]}}\n";
  const std::string ide = "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
                          "\"\\\"/opt/cairnbox/bin/yeld\\\" hook codebuddy-ide\"}]}]}}\n";
  // Each case seeds files, plans with its own program path and expects one exact message. The
  // blank case holds a byte order mark, a space and a line break, showing that such a file counts
  // as empty rather than as a new one to fill.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string host;
    bool user;
    std::string exe, error;
  } cases[] = {
      {"project hooks beside the user's", {{userSettings, ours}}, "codebuddy", false, kExe,
       "CodeBuddy CLI merges user and project hooks: " + userSettings +
           " already registers Velmoria; keep the user installation or uninstall it before installing project hooks"},
      {"an older separate IDE registration", {{settings, ide}}, "codebuddy", false, kExe,
       settings + ": remove the separate codebuddy-ide registration before installing shared hooks"},
      {"blank settings", {{settings, "\xEF\xBB\xBF \n"}}, "codebuddy-ide", false, kExe,
       settings + " is empty; left untouched"},
      {"a relative program", {}, "codebuddy", true, "bin/yeld", "CodeBuddy hooks need a literal absolute yeld path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
    for (const auto& [path, bytes] : c.files) put(path, bytes);
    const auto before = tree();
    // A refusal must show in three ways: the message, an empty change list and an unchanged tree.
    // Planning alone is exercised, so nothing here depends on applying.
    Planned p = plan(c.host, scope(c.user), false, c.exe);
    EXPECT_EQ(p.err.Message(), c.error);
    EXPECT_TRUE(p.changes.empty());
    EXPECT_EQ(tree(), before);
  }
  // The IDE does not merge the two, and the user's own folder as the project's needs no check.
  fsys::remove_all(project);
  fsys::create_directories(project);
  put(userSettings, ours);
  // The same user settings stopped the command-line host's project plan in the first case, so this
  // shows that the check belongs to that host only.
  EXPECT_FALSE(plan("codebuddy-ide", scope(false), false).err);
  Scope atHome = scope(false);
  // With the project set to home, the user and project settings are one file; comparing it with
  // itself would refuse every refresh.
  atHome.Project = home;
  EXPECT_FALSE(plan("codebuddy", atHome, false).err);
  atHome.Project = "proj";
  EXPECT_EQ(plan("codebuddy", atHome, false).err.Message(), "CodeBuddy requires an absolute project directory");
}

TEST_F(CodeBuddyTest, MCPGoesToTheFirstFileThatExistsOrIsAStep) {
  // Nothing there: .mcp.json is created, and the plan checks the others are still missing.
  Planned fresh = LookupAgent("codebuddy")->PlanMCP(scope(true), kExe, false);
  ASSERT_FALSE(fresh.err) << fresh.err.Message();
  std::vector<std::string> paths;
  for (const Change& c : fresh.changes) paths.push_back(c.Path);
  // The order is part of the contract: two candidates that must still be missing come first, and
  // the file to create comes last, so a failed check is met before the write.
  EXPECT_EQ(paths.at(0), home + "/.codebuddy/mcp.json");
  EXPECT_EQ(paths.at(1), home + "/.codebuddy.json");
  EXPECT_EQ(paths.at(2), home + "/.codebuddy/.mcp.json");
  // The file appears after planning, which makes the second check in the plan out of date.
  put(home + "/.codebuddy.json", "{}");
  Error raced = Apply(fresh.changes);
  EXPECT_TRUE(raced) << "a file that appeared meanwhile stops the plan";
  EXPECT_FALSE(fsys::exists(home + "/.codebuddy/.mcp.json"));

  // Only the legacy runtime state: a step, nothing written.
  Planned legacy = LookupAgent("codebuddy")->PlanMCP(scope(true), kExe, false);
  ASSERT_FALSE(legacy.err) << legacy.err.Message();
  ASSERT_EQ(legacy.changes.size(), 1u);
  EXPECT_TRUE(legacy.changes[0].Manual);
  EXPECT_EQ(legacy.changes[0].Action, "preserve");
  EXPECT_NE(legacy.changes[0].Detail.find("run codebuddy mcp add --scope user velmoria -- \"/opt/cairnbox/bin/yeld\" mcp;"),
            std::string::npos)
      << legacy.changes[0].Detail;
  // Removal is a step as well, because the legacy file isn't edited in either direction.
  Planned legacyRemoval = LookupAgent("codebuddy")->PlanMCP(scope(true), kExe, true);
  ASSERT_EQ(legacyRemoval.changes.size(), 1u);
  const i18n::Localizer tw = i18n::NewLocalizer(i18n::TraditionalChinese);
  const std::string legacyShown = legacyRemoval.changes[0].DisplayDetail(&tw);
  EXPECT_EQ(legacyShown.find("yeld.exe"), std::string::npos) << legacyShown;
  EXPECT_NE(legacyShown, legacyRemoval.changes[0].Detail) << "not translated";

  // An entry nobody recorded is not adopted; a blank file is refused.
  put(project + "/.mcp.json", "{\"mcpServers\": {\"velmoria\": {\"command\": \"/opt/cairnbox/bin/yeld\", \"args\": [\"mcp\"]}}}\n");
  // The entry matches our program and arguments exactly and is still refused: ownership rests on
  // the recorded receipt, not on how the entry looks.
  EXPECT_NE(LookupAgent("codebuddy")->PlanMCP(scope(false), kExe, false).err.Message().find("has no shared owner receipt"),
            std::string::npos);
  put(project + "/.mcp.json", "  ");
  EXPECT_EQ(LookupAgent("codebuddy")->PlanMCP(scope(false), kExe, false).err.Message(),
            project + "/.mcp.json is empty; left untouched");

  // The IDE's entry is always a step.
  for (bool uninstall : {false, true}) {
    // Unlike the command-line host, which returns a Manual change, the IDE returns no changes and
    // carries the step in err, so callers have to test AsManual before treating err as a failure.
    Planned ide = LookupAgent("codebuddy-ide")->PlanMCP(scope(true), kExe, uninstall);
    EXPECT_TRUE(ide.changes.empty());
    ASSERT_TRUE(blocks::AsManual(ide.err));
    if (uninstall) {
      const i18n::Localizer ja = i18n::NewLocalizer(i18n::Japanese);
      const std::string shown = blocks::AsManual(ide.err)->DisplaySteps(&ja);
      EXPECT_EQ(shown.find("yeld.exe"), std::string::npos) << shown;
      EXPECT_NE(shown, ide.err.Message()) << "not translated";
    } else {
      EXPECT_NE(ide.err.Message().find(R"(add mcpServers.velmoria = {"args":["mcp"],"command":"/opt/cairnbox/bin/yeld"})"),
                std::string::npos)
          << ide.err.Message();
    }
  }
}

}  // namespace
}  // namespace yeld::integrate::hosts
