/*
 * Checks how the hook, MCP and skill plans for one host change a user's or a project's files, down
 * to the exact bytes. The fixture helpers compute a plan from the files on disk, apply it and read
 * the result back. One suite runs install, inspection, a repeated plan and uninstall over existing
 * configuration; the other covers refusals, switches and the trust note. The order inside a test
 * matters, because later steps work on the files that earlier ones left.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "integrate/hosts/host_fixture_test.h"
#include "integrate/hosts/status.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

class ZCodeTest : public HostFixture {
 protected:
  std::string base(bool user) { return user ? home : project; }
  // The three planners, each applied in turn (the set-up command composes them into one plan).
  std::vector<Planned> all(const Scope& s, bool uninstall) {
    // Nothing is applied between these three calls, so they describe the same state on disk. That
    // suits the check that a second install has nothing left to do.
    auto agent = LookupAgent("zcode");
    return {plan("zcode", s, uninstall), agent->PlanMCP(s, kExe, uninstall), agent->PlanSkill(s, uninstall)};
  }
  // Each plan is computed after the one before it has been applied. Hooks and the MCP server end
  // up in the same configuration file, so a plan computed up front would miss the other's edit.
  void applyAll(const Scope& s, bool uninstall) {
    auto agent = LookupAgent("zcode");
    apply(plan("zcode", s, uninstall));
    apply(agent->PlanMCP(s, kExe, uninstall));
    apply(agent->PlanSkill(s, uninstall));
  }
};

// The foreign server and the model setting must survive install and uninstall. The two-space
// layout matches what the edits write, so results can be compared as whole strings.
const std::string kUserConfig = "{\n  \"model\": \"glm\",\n  \"mcp\": {\n    \"servers\": {\n      \"other\": {\n        \"command\": \"x\"\n      }\n    }\n  }\n}\n";

// Expected text of one hook event, compared byte for byte, so key order and indentation count. An
// empty matcher leaves that member out, and last drops the comma before the next event.
std::string group(const std::string& event, const std::string& matcher, bool last) {
  std::string g = "      \"" + event + "\": [\n        {\n";
  if (!matcher.empty()) g += "          \"matcher\": \"" + matcher + "\",\n";
  return g +
         "          \"hooks\": [\n            {\n              \"args\": [\n                \"hook\",\n                "
         "\"zcode\"\n              ],\n              \"command\": \"/opt/cairnbox/bin/yeld\",\n              "
         "\"timeoutMs\": 5000,\n              \"type\": \"process\"\n            }\n          ]\n        }\n      ]" +
         (last ? "\n" : ",\n");
}

TEST_F(ZCodeTest, GoldenRowsAndRemovalGiveTheUsersFilesBack) {
  for (bool user : {true, false}) {
    SCOPED_TRACE(user ? "user" : "project");
    const std::string file = user ? home + "/.zcode/cli/config.json" : project + "/zcode.json";
    const std::string agents = user ? home + "/.zcode/AGENTS.md" : project + "/AGENTS.md";
    put(file, kUserConfig);
    put(agents, "# My agents\n");
    const auto before = tree();
    Scope s = scope(user);
    // Asking for MCP explicitly is what puts features.mcp into the file; the later test installs
    // without it and finds no features member.
    s.MCP = true;
    applyAll(s, false);
    const std::string got = ReadFileBytes(file);
    const std::string want =
        "{\n  \"model\": \"glm\",\n  \"mcp\": {\n    \"servers\": {\n      \"other\": {\n        \"command\": \"x\"\n      },\n      "
        "\"velmoria\": {\n        \"type\": \"stdio\",\n        \"command\": \"/opt/cairnbox/bin/yeld\",\n        "
        "\"args\": [\n          \"mcp\"\n        ],\n        \"enabled\": true\n      }\n    }\n  },\n  \"hooks\": {\n    \"events\": {\n" +
        group("SessionStart", "", false) + group("UserPromptSubmit", "", false) +
        group("PostToolUse", "Write|Edit|ApplyPatch", false) + group("Stop", "", true) +
        "    },\n    \"enabled\": true\n  },\n  \"features\": {\n    \"mcp\": true\n  }\n}\n";
    EXPECT_EQ(got, want);
    EXPECT_EQ(ReadFileBytes(agents), "# My agents\n<!-- yeld:zcode:begin -->\n" + std::string(payloads::InstructionText()) +
                                         "<!-- yeld:zcode:end -->\n");
    EXPECT_EQ(ReadFileBytes(base(user) + "/.zcode/skills/velmoria/SKILL.md"), payloads::SkillMarkdown());
    EXPECT_EQ(InspectExtensionFor(scope(user), "zcode", "mcp", kExe)->StatusText, "installed, current");
    EXPECT_EQ(InspectExtensionFor(scope(user), "zcode", "skill", kExe)->StatusText, "installed, current");
    for (const Planned& p : all(s, false)) EXPECT_FALSE(Pending(p.changes));
    // A fresh scope without the MCP flag: uninstall has to take the server entry out all the same.
    applyAll(scope(user), true);
    // The switches ZCode reads stay switched on: the user may have relied on them since.
    auto after = before;
    after[file] = "{\n  \"model\": \"glm\",\n  \"mcp\": {\n    \"servers\": {\n      \"other\": {\n        "
                  "\"command\": \"x\"\n      }\n    }\n  },\n  \"hooks\": {\n    \"enabled\": true\n  },\n  "
                  "\"features\": {\n    \"mcp\": true\n  }\n}\n";
    // Comparing the whole tree also catches a skill file or instruction block left behind, not
    // just a wrong configuration.
    EXPECT_EQ(tree(), after);
    // Both rows share one fixture, so this row's files go before the next starts. In the user row
    // the two paths below vanish with this directory; remove then returns false and does not
    // throw.
    fsys::remove_all(home + "/.zcode");
    fsys::remove(agents);
    fsys::remove(file);
  }
}

}  // namespace
}  // namespace yeld::integrate::hosts

namespace yeld::integrate::hosts {
namespace {

class ZCodeRulesTest : public ZCodeTest {};

TEST_F(ZCodeRulesTest, ProjectFilesRefusalsAndTheTrustNote) {
  const std::string json = project + "/zcode.json", dotted = project + "/.zcode/config.json";
  // Only .zcode/config.json: that file is used; both: install refused, uninstall cleans both.
  put(dotted, "{}\n");
  apply(plan("zcode", scope(false), false));
  EXPECT_FALSE(fsys::exists(json));
  EXPECT_NE(ReadFileBytes(dotted).find("\"hook\""), std::string::npos);
  // PreToolUse is not among the four events of the golden rows, so an uninstall that looked at
  // those events alone would leave this hook behind.
  put(json, "{\"hooks\": {\"events\": {\"PreToolUse\": [{\"hooks\": [{\"args\": [\"hook\", \"zcode\"], \"command\": "
            "\"/opt/cairnbox/bin/yeld\", \"timeoutMs\": 5000, \"type\": \"process\"}]}]}}}\n");
  EXPECT_EQ(plan("zcode", scope(false), false).err.Message(),
            "ZCode has both zcode.json and .zcode/config.json: consolidate the intended hook/MCP declarations into one "
            "project configuration before retrying; no layers changed");
  apply(plan("zcode", scope(false), true));
  EXPECT_EQ(ReadFileBytes(json).find("PreToolUse"), std::string::npos) << ReadFileBytes(json);
  EXPECT_EQ(ReadFileBytes(dotted).find("\"hook\""), std::string::npos) << ReadFileBytes(dotted);
  // With both files present the cases below would meet the refusal for two configurations instead
  // of their own errors.
  fsys::remove(dotted);

  // Files ZCode's reader refuses, and switches that are not booleans, stop every plan.
  struct Case {
    std::string bytes, error;
  } bad[] = {
      {"", json + ": ZCode JSON.parse requires nonempty UTF-8 JSON without BOM; left untouched"},
      {"\xEF\xBB\xBF{}", json + ": ZCode JSON.parse requires nonempty UTF-8 JSON without BOM; left untouched"},
      {"{\"features\": {\"mcp\": \"yes\"}}", json + ": [features mcp] must be a boolean; left untouched"},
      {"{\"hooks\": 1}", json + ": [hooks enabled] must be a boolean; left untouched"},
  };
  // Both planners must refuse in both directions, even when the bad switch belongs to the other
  // feature. Nothing is applied here, so the final byte check shows that planning by itself does
  // not write. ParseObject accepts empty text and a BOM, so it cannot be the source of the first
  // two refusals.
  for (const auto& c : bad) {
    put(json, c.bytes);
    for (bool uninstall : {false, true}) {
      EXPECT_EQ(plan("zcode", scope(false), uninstall).err.Message(), c.error);
      EXPECT_EQ(planMCP("zcode", scope(false), uninstall).err.Message(), c.error);
    }
    EXPECT_EQ(ReadFileBytes(json), c.bytes);
  }
  // An entry switched off stays off; the switch of the feature moves only on an explicit --mcp.
  put(json, "{\"mcp\": {\"servers\": {\"velmoria\": {\"command\": \"/old/yeld\", \"args\": [\"mcp\"], \"enabled\": false}}}}");
  apply(planMCP("zcode", scope(false), false));
  EXPECT_NE(ReadFileBytes(json).find("\"enabled\": false"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(json).find("features"), std::string::npos);
  // This switch sits in the server entry, not in features, and a number is refused rather than
  // read as true.
  put(json, "{\"mcp\": {\"servers\": {\"velmoria\": {\"command\": \"/y/yeld\", \"args\": [\"mcp\"], \"enabled\": 1}}}}");
  EXPECT_EQ(planMCP("zcode", scope(false), false).err.Message(), "ZCode MCP enabled must be a boolean");
  fsys::remove(json);

  // The trust note quotes the project for a POSIX shell, on every hook change and the block.
  const std::string odd = (dir / "it's").string();
  fsys::create_directories(odd);
  Scope s = scope(false);
  s.Project = odd;
  Planned p = plan("zcode", s, false);
  ASSERT_FALSE(p.err) << p.err.Message();
  // A single-quoted shell word cannot contain an apostrophe, so the quote is closed, the
  // apostrophe is added in double quotes, and a new quote opens: it's becomes 'it'"'"'s'.
  const std::string quoted = "'" + (dir / "it").string() + "'\"'\"'s'";
  const std::string note = "Project hooks require trust review (Bash): zcode hooks trust review --workspace " + quoted +
                           " --json; review the commands, then zcode hooks trust grant --workspace " + quoted +
                           " --hook-digest <digest-from-review>; zcode hooks trust status --workspace " + quoted +
                           " --json; repeat after declaration/executable changes and create a new session (skipped "
                           "SessionStart is not replayed)";
  // Fatal on purpose: the lines below index both changes and would read past the end of a shorter
  // list.
  ASSERT_EQ(p.changes.size(), 2u);
  EXPECT_EQ(p.changes[0].Detail,
            "ZCode CLI process hooks; timeoutMs=5000; Stop silent; no SessionEnd or verified delete guard; " + note);
  EXPECT_EQ(p.changes[1].Detail, note);
  EXPECT_EQ(plan("zcode", scope(true), false).changes[0].Detail,
            "ZCode CLI process hooks; timeoutMs=5000; Stop silent; no SessionEnd or verified delete guard");

  // The second scope argument asks for the delete guard. The first 35 characters, up to and
  // including "Bash", are compared, so the rest of the message may vary.
  EXPECT_EQ(plan("zcode", scope(false, true), false).err.Message().substr(0, 35), "ZCode delete guard is limited: Bash");
  EXPECT_EQ(plan("zcode", scope(false), false, "relative/yeld").err.Message(),
            "ZCode process hooks require a fixed absolute yeld path");
  // Uninstall must still plan with a relative path, since removal has no command to write.
  EXPECT_FALSE(plan("zcode", scope(false), true, "relative/yeld").err);
}

}  // namespace
}  // namespace yeld::integrate::hosts
