/*
 * Drives the registered qoder, qoder-cn and lingma agents against a fixture home and project, and
 * compares the resulting files byte for byte. Most tests follow one pattern: put files, take
 * tree(), plan or apply, then compare with the earlier tree. The expected JSON is spelled out in
 * string helpers rather than built by the code under test, so a change in key order, indentation
 * or hook events shows up here. Plans are looked up through LookupAgent, which also covers the
 * registration.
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

// Adds two helpers to the host fixture: one that plans a host's hooks with the command made for
// that same host, and one that carries out a full install or removal.
class QoderTest : public HostFixture {
 protected:
  Planned planAs(const std::string& host, const Scope& s, bool uninstall, const std::string& exe = kExe) {
    auto commands = MakeCommands(exe, host);
    EXPECT_TRUE(commands);
    return LookupAgent(host)->Plan(s, *commands, uninstall);
  }
  // Hooks, MCP entry and skill are planned one at a time, each after the one before has been
  // applied. At user scope the hooks and the MCP entry edit the same settings.json, so planning
  // them together would leave the second plan based on old contents.
  void applyAll(const std::string& host, const Scope& s, bool uninstall) {
    auto agent = LookupAgent(host);
    // Lingma's user-scope plan ends in a Manual change whose Path is no file, so this plan goes
    // through withoutSteps before it is applied.
    apply(withoutSteps(planAs(host, s, uninstall)));
    Planned mcp = agent->PlanMCP(s, kExe, uninstall);
    // Lingma answers with manual steps instead of changes, and there is nothing to apply then. Any
    // other error still reaches apply.
    if (!blocks::AsManual(mcp.err)) apply(mcp);
    apply(agent->PlanSkill(s, uninstall));
  }
};

// One host's hook group as the layers hold it after a fresh install.
std::string group(const std::string& host, const std::string& event, const std::string& matcher, bool last) {
  // The layout is exact: the event key is indented by four spaces and the handler's keys stand in
  // the order command, timeout, type, although the adapter's template starts with type. An empty
  // matcher writes no matcher key, and last drops the comma after the group.
  std::string g = "    \"" + event + "\": [\n      {\n";
  if (!matcher.empty()) g += "        \"matcher\": \"" + matcher + "\",\n";
  return g + "        \"hooks\": [\n          {\n            \"command\": \"\\\"/opt/cairnbox/bin/yeld\\\" hook " + host +
         "\",\n            \"timeout\": 5,\n            \"type\": \"command\"\n          }\n        ]\n      }\n    ]" +
         (last ? "\n" : ",\n");
}

// Must stay equal to the PostToolUse matcher in qoderAdapter. Lingma's own list, written out
// below, has no edit_file.
const std::string kQoderWrites = "Write|Edit|create_file|search_replace|edit_file";
// Five groups for six registrations: PreToolUse, flagged true in the adapter, must not appear.
// Only SessionEnd, the final group, goes without a comma.
std::string qoderHooks(const std::string& host) {
  return "  \"hooks\": {\n" + group(host, "SessionStart", "", false) + group(host, "UserPromptSubmit", "", false) +
         group(host, "PostToolUse", kQoderWrites, false) + group(host, "Stop", "", false) +
         group(host, "SessionEnd", "", true) + "  }";
}
// Two groups for Lingma's four registrations, since both UserPromptSubmit and PreToolUse are
// flagged true.
std::string lingmaHooks() {
  return "  \"hooks\": {\n" + group("lingma", "PostToolUse", "Write|Edit|create_file|search_replace", false) +
         group("lingma", "Stop", "", true) + "  }";
}
// The comment line is there on purpose: it must survive the edit, which a plain parse and rewrite
// of the JSON would lose.
const std::string kMine = "{\n  // mine\n  \"theme\": \"dark\"\n}\n";
// Combines a comment, a plain key and a server of the user's own, so one file shows that the MCP
// entry joins the existing object and the hooks follow it.
const std::string kMineWithServer =
    "{\n  // mine\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}\n";
// The user's server followed by ours.
const std::string kBothServers =
    "  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n    \"velmoria\": {\n      \"command\": "
    "\"/opt/cairnbox/bin/yeld\",\n      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }";
const std::string kServers = "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}\n";

// In after, only files that are new or changed need listing, because the expected tree starts as a
// copy of the tree before the install.
struct Row {
  std::string name, host;
  bool user;
  std::map<std::string, std::string> before, after;  // relative to the home or the project
};

// Takes each row through four stages: install, plan again with nothing pending, check the reported
// status, and remove until the tree equals the one before.
TEST_F(QoderTest, GoldenRowsSecondInstallAndRemoval) {
  // The front matter is repeated here rather than shared with the code, so a change to it there
  // fails this test.
  const std::string rule = "---\ntrigger: always_on\n---\n\n" + std::string(payloads::InstructionText());
  const std::string skill(payloads::SkillMarkdown());
  const Row rows[] = {
      {"qoder user, the user's own settings", "qoder", true, {{".qoder/settings.json", kMineWithServer}},
       {{".qoder/settings.json", "{\n  // mine\n  \"theme\": \"dark\",\n" + kBothServers + ",\n" + qoderHooks("qoder") + "\n}\n"},
        {".qoder/rules/velmoria.md", rule},
        {".qoder/skills/velmoria/SKILL.md", skill}}},
      {"qoder-cn user, the user's own server", "qoder-cn", true, {{".qoder-cn/settings.json", kServers}},
       {{".qoder-cn/settings.json", "{\n" + kBothServers + ",\n" + qoderHooks("qoder-cn") + "\n}\n"},
        {".qoder-cn/rules/velmoria.md", rule},
        {".qoder-cn/skills/velmoria/SKILL.md", skill}}},
      // In a project the Chinese edition writes the global edition's command, and the MCP entry
      // goes to .mcp.json.
      {"qoder-cn project", "qoder-cn", false, {{".mcp.json", kServers}, {".qoder/settings.json", kMine}},
       {{".qoder/settings.json", "{\n  // mine\n  \"theme\": \"dark\",\n" + qoderHooks("qoder") + "\n}\n"},
        {".mcp.json", "{\n" + kBothServers + "\n}\n"},
        {".qoder/rules/velmoria.md", rule},
        {".qoder/skills/velmoria/SKILL.md", skill}}},
      {"lingma user", "lingma", true, {{".lingma/settings.json", kMine}},
       {{".lingma/settings.json", "{\n  // mine\n  \"theme\": \"dark\",\n" + lingmaHooks() + "\n}\n"},
        {".lingma/skills/velmoria/SKILL.md", skill}}},
      // A settings.local.json that exists takes the hooks.
      {"lingma project", "lingma", false, {{".lingma/settings.json", kMine}, {".lingma/settings.local.json", "{\n  \"x\": 1\n}\n"}},
       {{".lingma/settings.json", kMine},
        {".lingma/settings.local.json", "{\n  \"x\": 1,\n" + lingmaHooks() + "\n}\n"},
        {".lingma/rules/velmoria.md", std::string(payloads::InstructionText())},
        {".lingma/skills/velmoria/SKILL.md", skill}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string base = row.user ? home : project;
    for (const auto& [name, bytes] : row.before) put(base + "/" + name, bytes);
    // Taken after the row's own files are put, so it serves both as the base for the expected tree
    // and as the state removal must restore.
    const auto before = tree();
    Scope s = scope(row.user);
    applyAll(row.host, s, false);
    auto want = before;
    for (const auto& [name, bytes] : row.after) want[base + "/" + name] = bytes;
    const auto got = tree();
    // Compares path by path so that a failure names the file, with "<absent>" standing for a
    // missing one. This loop alone would not notice extra files; the size check after it does.
    for (const auto& [path, bytes] : want) EXPECT_EQ(got.contains(path) ? got.at(path) : "<absent>", bytes) << path;
    EXPECT_EQ(got.size(), want.size());
    auto agent = LookupAgent(row.host);
    // A second install over the first must find nothing left to do. All three plans are made
    // before any is checked, and none is applied.
    for (const Planned& p : {planAs(row.host, s, false), agent->PlanMCP(s, kExe, false), agent->PlanSkill(s, false)}) {
      // Lingma's MCP plan is excused from the error check because its manual steps arrive as an
      // error. Its change list is still checked below.
      if (!blocks::AsManual(p.err)) {
        EXPECT_FALSE(p.err) << p.err.Message();
      }
      EXPECT_FALSE(Pending(p.changes));
    }
    EXPECT_EQ(InspectExtensionFor(s, row.host, "skill", kExe)->StatusText, "installed, current");
    // Lingma's MCP entry is added by hand, so there is no installed state to expect; the same
    // condition guards the check after removal.
    if (row.host != "lingma") {
      EXPECT_EQ(InspectExtensionFor(s, row.host, "mcp", kExe)->StatusText, "installed, current");
    }
    // Removal must give back the user's files byte for byte, comments and layout included, and
    // delete the files the install created.
    applyAll(row.host, s, true);
    EXPECT_EQ(tree(), before);
    if (row.host != "lingma") {
      EXPECT_EQ(InspectExtensionFor(s, row.host, "mcp", kExe)->StatusText, "not installed");
    }
    // All rows run in one test and share the fixture's folders, so each row has to leave them
    // empty; otherwise a file left from one would change the next row's target layer or tree.
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
  }
}

TEST_F(QoderTest, BothEditionsShareTheProjectUntilTheLastOneLeaves) {
  // The starting files steer the two parts apart: no layer holds velmoria, so the MCP entry goes
  // to .mcp.json, while the hooks go to settings.local.json as the only settings file that exists.
  put(project + "/.mcp.json", kServers);
  put(project + "/.qoder/settings.local.json", kMine);
  const auto before = tree();
  applyAll("qoder", scope(false), false);
  const auto installed = tree();
  applyAll("qoder-cn", scope(false), false);
  // The recorded owners do change here, so equality can hold only if tree() leaves those records
  // out. What it compares is the shared hooks, rule, skill and MCP entry, which both editions
  // write identically.
  EXPECT_EQ(tree(), installed) << "the second edition only adds itself as an owner";
  applyAll("qoder", scope(false), true);
  EXPECT_EQ(tree(), installed) << "the other edition still owns everything";
  // With the last owner gone everything is taken out, and the two starting files must be back as
  // they were.
  applyAll("qoder-cn", scope(false), true);
  EXPECT_EQ(tree(), before);
}

TEST_F(QoderTest, HooksFollowTheLastExistingLayer) {
  const std::string settings = project + "/.qoder/settings.json", local = project + "/.qoder/settings.local.json";
  // Neither layer exists yet, so the target index stays at its default and settings.json is
  // created.
  Planned first = planAs("qoder", scope(false), false);
  ASSERT_FALSE(first.err) << first.err.Message();
  apply(first);
  EXPECT_FALSE(fsys::exists(local));
  // An empty object, not an empty file: a blank layer would be refused, while this one exists and
  // so becomes the target.
  put(local, "{}\n");
  // The second install has to do two things: write the hooks to the local layer and take them out
  // of settings.json. The two checks below cover one each.
  apply(planAs("qoder", scope(false), false));
  EXPECT_EQ(ReadFileBytes(local), "{\n" + qoderHooks("qoder") + "\n}\n");
  EXPECT_EQ(ReadFileBytes(settings).find("hook qoder"), std::string::npos) << ReadFileBytes(settings);
  // A user-scope plan never touches settings.local.json.
  for (const Change& c : planAs("qoder", scope(true), false).changes) {
    EXPECT_EQ(c.Path.find("settings.local.json"), std::string::npos) << c.Path;
  }
}

// Each case puts files that must make planning fail, then checks the error, the empty change list
// and the untouched tree. The end of the test covers what must not be refused, and bad commands
// and project paths.
TEST_F(QoderTest, RefusalsPlanNothingAndWriteNothing) {
  const std::string settings = project + "/.qoder/settings.json", local = project + "/.qoder/settings.local.json";
  const std::string mcp = project + "/.mcp.json";
  // Names qoder-cn in its command, which the shared project hook never does, since it runs "hook
  // qoder" for both editions. That is what marks it as the Chinese edition's own.
  const std::string cnHook =
      "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"\\\"/opt/cairnbox/bin/yeld\\\" hook "
      "qoder-cn\"}]}]}}\n";
  // A correct entry, so the refusals that use it come from where it stands, in two layers or
  // without a receipt, and not from what it holds.
  const std::string entry = "{\"mcpServers\": {\"velmoria\": {\"command\": \"/opt/cairnbox/bin/yeld\", \"args\": [\"mcp\"]}}}\n";
  // uninstallToo says that removal must be refused with the same error, as for blank files or an
  // entry in two layers. An empty error string asks only for the "is empty" wording to appear
  // somewhere in the message.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string host, kind;  // kind: hooks or mcp
    bool guard, uninstallToo;
    std::string error;
  } cases[] = {
      {"guard asked for", {}, "qoder-cn", "hooks", true, false,
       "qoder-cn delete guard is limited: the hook does not identify its execution shell/backend; no PreToolUse hook "
       "installed"},
      {"lingma guard", {}, "lingma", "hooks", true, false,
       "delete guard for Lingma is limited: run_in_terminal/Bash do not attest the shell/backend; no PreToolUse hook "
       "installed"},
      {"an older qoder-cn hook in a project layer", {{local, cnHook}}, "qoder", "hooks", false, false,
       local + " contains an independent qoder-cn hook; review/remove that registration before switching to the shared "
               "qoder project hook"},
      {"the same from the other edition", {{settings, cnHook}}, "qoder-cn", "hooks", false, false,
       settings + " contains an independent qoder-cn hook; review/remove that registration before switching to the "
                  "shared qoder project hook"},
      {"blank settings", {{settings, " \n"}}, "qoder", "hooks", false, true, settings + " is empty; left untouched"},
      {"only a byte-order mark", {{project + "/.lingma/settings.json", "\xEF\xBB\xBF"}}, "lingma", "hooks", false, true, ""},
      {"entry in two layers", {{mcp, entry}, {local, entry}}, "qoder", "mcp", false, true,
       "qoder MCP velmoria exists in multiple layers; review settings.json, .mcp.json and settings.local.json before "
       "installation or removal"},
      {"entry without owners", {{settings, entry}}, "qoder", "mcp", false, false,
       settings + " already has velmoria without a shared ownership receipt; another host may use it, so review its "
                  "owners before adopting it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The project starts empty for each case, so the files of one case cannot cause the refusal of
    // the next.
    fsys::remove_all(project);
    fsys::create_directories(project);
    for (const auto& [path, bytes] : c.files) put(path, bytes);
    const auto before = tree();
    for (bool uninstall : {false, true}) {
      // Cases that only block an install are not tried for removal here, because removal is
      // expected to work for them.
      if (uninstall && !c.uninstallToo) continue;
      Scope s = scope(false, c.guard);
      Planned p = c.kind == "hooks" ? planAs(c.host, s, uninstall) : LookupAgent(c.host)->PlanMCP(s, kExe, uninstall);
      ASSERT_TRUE(p.err);
      if (!c.error.empty()) {
        EXPECT_EQ(p.err.Message(), c.error);
      } else {
        EXPECT_NE(p.err.Message().find("is empty; left untouched"), std::string::npos) << p.err.Message();
      }
      EXPECT_TRUE(p.changes.empty());
    }
    // Checked after both directions, so neither the install nor the removal attempt may have left
    // a trace.
    EXPECT_EQ(tree(), before);
  }
  // Uninstall proceeds with the guard flag, and over an old Chinese-edition hook, which it leaves.
  fsys::remove_all(project);
  fsys::create_directories(project);
  put(local, cnHook);
  // Removal is planned but not applied, with the guard flag set and the old hook still in the
  // local layer. Both would stop an install of either Qoder edition.
  for (const std::string host : {"qoder", "qoder-cn", "lingma"}) {
    Planned p = planAs(host, scope(false, true), true);
    EXPECT_FALSE(p.err) << host << ": " << p.err.Message();
  }
  // The command is valid for qoder only. Even in a project, where qoder-cn ends up writing "hook
  // qoder", the command handed in must name qoder-cn, because it is checked before it is
  // rewritten.
  Commands wrong;
  wrong.Native = "\"/opt/cairnbox/bin/yeld\" hook qoder";
  EXPECT_EQ(LookupAgent("qoder-cn")->Plan(scope(false), wrong, false).err.Message(), "invalid qoder-cn hook command");
  EXPECT_EQ(LookupAgent("lingma")->Plan(scope(false), wrong, false).err.Message(), "invalid Lingma hook command");
  // "proj" is relative, which qoderDirectory refuses before any file is read. The message carries
  // the host's name, so both of its folders are tried.
  Scope relative = scope(false);
  relative.Project = "proj";
  EXPECT_EQ(planAs("qoder", relative, false).err.Message(), "qoder requires an absolute project directory");
  EXPECT_EQ(planAs("lingma", relative, false).err.Message(), "lingma requires an absolute project directory");
}

TEST_F(QoderTest, LingmaPlansInTheirOrderAndItsStepsAreManual) {
  Planned user = planAs("lingma", scope(true), false);
  ASSERT_FALSE(user.err) << user.err.Message();
  // One settings layer plus the manual rule step: a user scope has no settings.local.json. The
  // hook change comes first and the step is appended after it.
  ASSERT_EQ(user.changes.size(), 2u);
  EXPECT_EQ(user.changes[0].Path, home + "/.lingma/settings.json");
  EXPECT_EQ(user.changes[0].Detail,
            "Lingma: successful writes leave notices pending; inspect yeld proposals manually; no verified model-context "
            "channel, start/end snapshot or delete guard; restart the IDE");
  EXPECT_EQ(user.changes[1].Path, "Lingma project rules (UI)");
  EXPECT_TRUE(user.changes[1].Manual);
  EXPECT_EQ(user.changes[1].Action, "preserve");
  // The instructions the user has to paste must be the end of the text, complete and with nothing
  // after them.
  EXPECT_TRUE(user.changes[1].Detail.ends_with(":\n" + std::string(payloads::InstructionText())));
  Planned removal = planAs("lingma", scope(true), true);
  ASSERT_EQ(removal.changes.size(), 2u);
  EXPECT_EQ(removal.changes[1].Detail,
            "Personal Settings > Rules: remove only the velmoria rule you manually added; retain all other rules and "
            "metadata");

  Planned proj = planAs("lingma", scope(false), false);
  ASSERT_FALSE(proj.err) << proj.err.Message();
  // At least three: the rule file and a change for each of the two settings layers. The asset plan
  // may add more, so the checks below look only at the first and the last change.
  ASSERT_GE(proj.changes.size(), 3u);
  EXPECT_EQ(proj.changes[0].Path, project + "/.lingma/rules/velmoria.md");
  EXPECT_TRUE(proj.changes[0].Detail.starts_with("Rule text installed;")) << proj.changes[0].Detail;
  // The hook layers come last on a project install, with the same Lingma text as at user scope,
  // which shows that the Qoder wording was replaced there too.
  EXPECT_EQ(proj.changes.back().Detail, user.changes[0].Detail);
  EXPECT_EQ(proj.changes.back().phase, 20);

  // All four combinations of scope and direction must give manual steps and no changes, since
  // PlanLingmaMCP does not use its scope.
  for (bool u : {true, false}) {
    for (bool uninstall : {false, true}) {
      Planned mcp = LookupAgent("lingma")->PlanMCP(scope(u), kExe, uninstall);
      EXPECT_TRUE(mcp.changes.empty());
      ASSERT_TRUE(blocks::AsManual(mcp.err));
      if (uninstall) {
        // Linux words, in English and translated.
        const i18n::Localizer zh = i18n::NewLocalizer(i18n::SimplifiedChinese);
        const std::string shown = blocks::AsManual(mcp.err)->DisplaySteps(&zh);
        // The removal text picks the program's name by the host's path rules, so on POSIX it must
        // say yeld without the .exe. The translated text is checked as well, because the name has
        // to come through there too.
        EXPECT_EQ(mcp.err.Message().find("yeld.exe"), std::string::npos) << mcp.err.Message();
        EXPECT_EQ(shown.find("yeld.exe"), std::string::npos) << shown;
        EXPECT_NE(shown, mcp.err.Message()) << "not translated";
      } else {
        // The install step shows the entry as compact JSON on one line, ready to paste, with the
        // executable the plan was given.
        EXPECT_NE(mcp.err.Message().find(R"(mcpServers.velmoria = {"command":"/opt/cairnbox/bin/yeld","args":["mcp"]})"),
                  std::string::npos)
            << mcp.err.Message();
      }
    }
  }
}

}  // namespace
}  // namespace yeld::integrate::hosts
