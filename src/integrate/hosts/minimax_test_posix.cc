/*
 * Runs the MiniMax plans against a temporary home and project and compares the files before and
 * after. The tests look the agent up by name, plan an install or removal, apply it through the
 * fixture and read the tree or the status back. A removal is judged by the whole tree being equal
 * to its earlier snapshot, which also catches files left behind. The expected texts assume POSIX
 * paths and the "command" hook key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "integrate/hosts/host_fixture_test.h"
#include "integrate/hosts/status.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;

// Adds a profile folder of its own to the host fixture, and short forms for the MCP and skill
// plans, which plan() does not cover.
class MiniMaxTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // Set after the base set-up; global plans then resolve to this profile and not to the default
    // folder under home.
    env.Set("MINIMAX_DATA_DIR", profile);
  }
  std::string bundle(const std::string& name) { return profile + "/plugins/" + name; }
  Planned planMCP(const Scope& s, bool uninstall, const std::string& exe = kExe) {
    return LookupAgent("minimax-code")->PlanMCP(s, exe, uninstall);
  }
  Planned planSkill(const Scope& s, bool uninstall) { return LookupAgent("minimax-code")->PlanSkill(s, uninstall); }
  // Initialized when the fixture is constructed, before SetUp runs, so it relies on the base class
  // already having home by then.
  std::string profile = home + "/.minimax-work";
};

// The hook file as installed on Linux: the host runs `command` here.
std::string hookGroup(const char* event, const char* matcher) {
  // In this raw string the backslashes are real characters, since the quotes around the program
  // path are escaped inside JSON, while doubled braces stand for single ones. A null matcher
  // leaves the member out altogether.
  return fmt::format(R"("{}":[{{{}"hooks":[{{"type":"command","command":"\"{}\" hook minimax-code","timeout":5}}]}}])",
                     event, matcher ? fmt::format(R"("matcher":"{}",)", matcher) : "", kExe);
}

// Makes the expected manifest by plain text replacement in the template, not with the JSON editor
// under test, so a stray change of layout or of another field shows up. If the template loses one
// of the searched texts, find returns npos and replace throws.
std::string manifest(const std::string& name, const std::string& key, const std::string& file) {
  std::string m(*payloads::Read(payloads::kMiniMaxManifestPath));
  auto replace = [&](const std::string& from, const std::string& to) { m.replace(m.find(from), from.size(), to); };
  replace(R"("name": "velmoria")", fmt::format(R"("name": "{}")", name));
  // The filled list is expected over three lines: the opening bracket, the file name indented by
  // four blanks, and the closing bracket.
  replace(fmt::format(R"("{}": [])", key), fmt::format("\"{}\": [\n    \"{}\"\n  ]", key, file));
  return m;
}

// Without whitespace, for comparing JSON texts whose layout the edit chose.
std::string squeeze(std::string s) {
  // Blanks inside strings go too, so "hook minimax-code" becomes "hookminimax-code"; both sides of
  // a comparison have to be squeezed.
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return s;
}

TEST_F(MiniMaxTest, UserScopeInstallsThreeCompleteBundlesAndRemovalGivesTheProfileBack) {
  for (bool guard : {true, false}) {
    SCOPED_TRACE(guard ? "with the guard" : "without the guard");
    // Each round starts from an empty profile, so files of the round with the guard can't pass for
    // results of the one without.
    fsys::remove_all(profile);
    put(profile + "/settings.json", "{\"theme\": \"dark\"}\n");
    // Taken after settings.json is written, so the final comparison also proves that the user's
    // own file survived.
    const auto before = tree();
    apply(plan("minimax-code", scope(true, guard), false));
    apply(planMCP(scope(true), false));
    apply(planSkill(scope(true), false));

    // Five groups are expected with the guard and four without. Their order counts, because the
    // texts are compared and not the parsed JSON.
    const std::string groups = fmt::format("{{\"hooks\":{{{}{}}}}}",
                                           guard ? hookGroup("PreToolUse", "bash|Bash|PowerShell") + "," : "",
                                           hookGroup("SessionStart", nullptr) + "," +
                                               hookGroup("PostToolUse", "write|edit") + "," + hookGroup("Stop", nullptr) +
                                               "," + hookGroup("SessionEnd", nullptr));
    const std::string icon(payloads::MiniMaxIcon());
    // The hook file is compared with itself here, which only proves that it exists; its content is
    // checked just below without regard to layout. All other files must match byte for byte, and
    // no extra file may be there.
    expectTree({
        {profile + "/settings.json", "{\"theme\": \"dark\"}\n"},
        {bundle("velmoria") + "/hooks/hooks.json", ReadFileBytes(bundle("velmoria") + "/hooks/hooks.json")},
        {bundle("velmoria") + "/icon.png", icon},
        {bundle("velmoria") + "/.minimax-plugin/plugin.json", manifest("velmoria", "hooks", "hooks/hooks.json")},
        {bundle("velmoria-mcp") + "/velmoria.mcp.json",
         R"({"schemaVersion":1,"mcpServers":{"velmoria":{"type":"stdio","command":"node","args":["./mcp.mjs"]}}})"
         "\n"},
        {bundle("velmoria-mcp") + "/mcp.mjs", std::string(*payloads::Read(payloads::kMiniMaxRelayPath))},
        {bundle("velmoria-mcp") + "/runtime.json", fmt::format("{{\"command\":\"{}\",\"args\":[\"mcp\"]}}\n", kExe)},
        {bundle("velmoria-mcp") + "/icon.png", icon},
        {bundle("velmoria-mcp") + "/.minimax-plugin/plugin.json",
         manifest("velmoria-mcp", "mcpServers", "velmoria.mcp.json")},
        {bundle("velmoria-skill") + "/skills/velmoria/SKILL.md", std::string(payloads::SkillMarkdown())},
        {bundle("velmoria-skill") + "/icon.png", icon},
        {bundle("velmoria-skill") + "/.minimax-plugin/plugin.json",
         manifest("velmoria-skill", "skills", "skills/velmoria/SKILL.md")},
    });
    EXPECT_EQ(squeeze(ReadFileBytes(bundle("velmoria") + "/hooks/hooks.json")), squeeze(groups));
    EXPECT_EQ(InspectExtensionFor(scope(true), "minimax-code", "mcp", kExe)->StatusText, "installed, current");
    // The program moved: the relay's runtime.json names the old one.
    EXPECT_EQ(InspectExtensionFor(scope(true), "minimax-code", "mcp", "/opt/new/bin/yeld")->StatusText,
              "installed, outdated");
    EXPECT_EQ(InspectExtensionFor(scope(true), "minimax-code", "skill", kExe)->StatusText, "installed, current");

    // Again, without the guard: nothing to do, and a guard installed before stays.
    for (const Planned& p : {plan("minimax-code", scope(true), false), planMCP(scope(true), false),
                             planSkill(scope(true), false)}) {
      // In the first round this is the case where a plain install must keep the guard: dropping it
      // would change the hook file and leave a pending change.
      EXPECT_FALSE(p.err) << p.err.Message();
      EXPECT_FALSE(Pending(p.changes));
    }
    apply(plan("minimax-code", scope(true), true));
    apply(planMCP(scope(true), true));
    apply(planSkill(scope(true), true));
    // Equality with the snapshot means that backups, ownership files and emptied folders must be
    // gone too, as far as tree() lists them.
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(InspectExtensionFor(scope(true), "minimax-code", "mcp", kExe)->StatusText, "not installed");
  }
}

// The order matters to the host: a manifest in place before its files would announce an incomplete
// bundle.
TEST_F(MiniMaxTest, BundleFilesArePlannedInPathOrderWithTheManifestLastAndItCarriesTheSteps) {
  Planned p = planMCP(scope(true), false);
  ASSERT_FALSE(p.err) << p.err.Message();
  std::vector<std::string> files;
  for (const Change& c : p.changes) {
    // The files ending in .velmoria-asset are left out, as the order under test is that of the
    // bundle's own files.
    if (c.Path.starts_with(bundle("velmoria-mcp")) && !c.Path.ends_with(".velmoria-asset")) files.push_back(c.Path);
  }
  const std::string b = bundle("velmoria-mcp");
  // By plain path order ".minimax-plugin" would come first, so the last place shows that the
  // manifest is added after sorting.
  EXPECT_EQ(files, (std::vector<std::string>{b + "/icon.png", b + "/mcp.mjs", b + "/runtime.json",
                                             b + "/velmoria.mcp.json", b + "/.minimax-plugin/plugin.json"}));
  const Change& m = *std::find_if(p.changes.begin(), p.changes.end(),
                                  [&](const Change& c) { return c.Path == b + "/.minimax-plugin/plugin.json"; });
  // Shows the bundle name filled in before @local, and the note on node added behind the common
  // steps, which only the MCP bundle gets.
  EXPECT_EQ(m.Detail,
            "Local native bundle; mcode plugin marketplace upgrade, then mcode plugin enable velmoria-mcp@local; verify "
            "mcode plugin list --json; stop active sessions before refresh/uninstall because hooks use immutable cached "
            "snapshots; node must be available in the host PATH; the relay pins yeld without a shell");
}

TEST_F(MiniMaxTest, AnEditedManifestKeepsTheWholeBundleOnRemoval) {
  apply(plan("minimax-code", scope(true), false));
  const std::string m = bundle("velmoria") + "/.minimax-plugin/plugin.json";
  // One blank at the end leaves the JSON valid but changes the bytes, which is enough for the
  // manifest to count as edited.
  put(m, ReadFileBytes(m) + " ");
  const auto before = tree();
  Planned removal = plan("minimax-code", scope(true), true);
  ASSERT_FALSE(removal.err) << removal.err.Message();
  // Every change must say the same, not only the manifest's, since the hook file and icon are
  // unedited and would otherwise be removed.
  for (const Change& c : removal.changes) {
    EXPECT_EQ(c.Action, "preserve") << c.Path;
    EXPECT_EQ(c.Detail, "MiniMax activation manifest is unverified; bundle retained") << c.Path;
  }
  (void)Apply(removal.changes);
  EXPECT_EQ(tree(), before);
  // Another file edited by hand is kept alone; the rest of the bundle goes.
  put(m, ReadFileBytes(m).substr(0, ReadFileBytes(m).size() - 1));
  // The manifest has its added blank cut off again and is as installed, so now the icon is the
  // only edited file.
  put(bundle("velmoria") + "/icon.png", "mine");
  (void)Apply(plan("minimax-code", scope(true), true).changes);
  // The manifest goes although the icon stays, so what is left is no longer a bundle with a
  // manifest.
  EXPECT_FALSE(fsys::exists(m));
  EXPECT_EQ(ReadFileBytes(bundle("velmoria") + "/icon.png"), "mine");
}

TEST_F(MiniMaxTest, RefusesExecutablesTheHookCommandCannotHoldAsTheyAre) {
  // The first five paths each hold one refused character. The last two hold none: one is relative,
  // the other names a different program.
  for (const std::string exe : {"/opt/a&b/yeld", "/opt/100%/yeld", "/opt/hi!/yeld", "/opt/a\\b/yeld", "/opt/$x/yeld",
                                "bin/yeld", "/opt/cairnbox/bin/other"}) {
    Planned p = plan("minimax-code", scope(true), false, exe);
    EXPECT_EQ(p.err.Message(), "MiniMax command requires a literal absolute yeld path without shell expansion characters")
        << exe;
    // The refusal comes before any planning, so there is not even a preserved change.
    EXPECT_TRUE(p.changes.empty());
  }
  // The MCP plan has its own message, because it asks only for an absolute path.
  EXPECT_EQ(planMCP(scope(true), false, "bin/yeld").err.Message(), "MiniMax MCP requires an absolute yeld path");
  // A blank is quoted.
  const std::string spaced = "/opt/cairn box/yeld";
  apply(plan("minimax-code", scope(true), false, spaced));
  // The file is searched as the edit laid it out, with a blank after the colon, and the quotes
  // around the path appear escaped.
  EXPECT_NE(ReadFileBytes(bundle("velmoria") + "/hooks/hooks.json").find(R"("command": "\"/opt/cairn box/yeld\" hook minimax-code")"),
            std::string::npos);
  // With both variables empty the profile falls back to .minimax under home. The old profile is
  // removed first, so the skill file found below comes from the fallback.
  fsys::remove_all(profile);
  env.Set("MINIMAX_DATA_DIR", "");
  env.Set("MAVIS_DATA_DIR", "");
  apply(planSkill(scope(true), false));
  EXPECT_TRUE(fsys::exists(home + "/.minimax/plugins/velmoria-skill/skills/velmoria/SKILL.md"));
}

TEST_F(MiniMaxTest, ProjectScopeIsTheRuleBlockAndTheSharedMCPEntry) {
  // Both files exist beforehand with the user's content, so the test covers adding to a file and
  // taking only the own part out again.
  put(project + "/AGENTS.md", "# Team\n");
  put(project + "/.mcp.json", "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  }\n}\n");
  const auto before = tree();
  // The guard is requested here on purpose: it installs nothing in a project but adds the hint at
  // the end of the description.
  Planned rules = plan("minimax-code", scope(false, true), false);
  ASSERT_FALSE(rules.err) << rules.err.Message();
  ASSERT_EQ(rules.changes.size(), 1u);
  EXPECT_EQ(rules.changes[0].Detail,
            "Project AGENTS.md only; native hooks load from MINIMAX_DATA_DIR/plugins; use a global installation for "
            "hooks; install PreToolUse with yeld init -g --agent minimax-code --guard-rm");
  apply(rules);
  Planned mcp = planMCP(scope(false), false);
  ASSERT_FALSE(mcp.err) << mcp.err.Message();
  // The plan may also hold changes for other files, so the description is checked only on
  // .mcp.json.
  for (const Change& c : mcp.changes) {
    if (c.Path == project + "/.mcp.json") {
      EXPECT_EQ(c.Detail, "Project MCP requires MiniMax's digest-bound project approval; Cairnbox does not grant trust");
    }
  }
  apply(mcp);
  EXPECT_EQ(ReadFileBytes(project + "/AGENTS.md"), "# Team\n<!-- yeld:minimax-code:begin -->\n" +
                                                       std::string(payloads::InstructionText()) +
                                                       "<!-- yeld:minimax-code:end -->\n");
  // The raw string runs over a line break, so the break and the six blanks on its next line are
  // part of the expected text. Indenting that line differently changes the test.
  EXPECT_NE(ReadFileBytes(project + "/.mcp.json").find(fmt::format(R"("velmoria": {{
      "command": "{}",)", kExe)), std::string::npos)
      << ReadFileBytes(project + "/.mcp.json");
  EXPECT_EQ(InspectExtensionFor(scope(false), "minimax-code", "mcp", kExe)->StatusText, "installed, current");
  Planned skill = planSkill(scope(false), false);
  EXPECT_TRUE(skill.changes.empty());
  // The skill has no project form: the error must be of the manual kind, with no change beside it.
  ASSERT_TRUE(blocks::AsManual(skill.err));
  EXPECT_FALSE(Pending(plan("minimax-code", scope(false), false).changes));
  apply(plan("minimax-code", scope(false), true));
  apply(planMCP(scope(false), true));
  auto after = tree();
  // Both the rule block and the velmoria entry are gone, and the user's heading and the "other"
  // server are back byte for byte.
  EXPECT_EQ(after, before);
}

TEST_F(MiniMaxTest, AProjectMCPFileItCannotReadStrictlyOrAnEntryWithoutOwnersIsLeftAlone) {
  const std::string file = project + "/.mcp.json";
  // An empty error stands for the common strict JSON message, filled in inside the loop; only the
  // hand-typed entry brings its own.
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"byte order mark", "\xEF\xBB\xBF{}\n", ""},
      {"comment", "{\n  // mine\n}\n", ""},
      {"empty", "", ""},
      {"not UTF-8", "{\"a\": \"\xff\"}\n", ""},
      {"an entry typed by hand", fmt::format(R"({{"mcpServers":{{"velmoria":{{"command":"{}","args":["mcp"]}}}}}})", kExe),
       file + ": existing velmoria registration has no shared owner receipt; coordinate its current host before "
              "adopting it"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) c.error = file + ": MiniMax requires nonempty strict UTF-8 JSON without BOM or comments; file retained";
    put(file, c.bytes);
    const auto before = tree();
    Planned p = planMCP(scope(false), false);
    EXPECT_EQ(p.err.Message(), c.error);
    // The plan may still list the file beside the error, but nothing in it may be waiting to be
    // applied.
    EXPECT_FALSE(Pending(p.changes));
    EXPECT_EQ(tree(), before);
  }
  Scope relative = scope(false);
  // Without the check, a relative project would make the target files depend on the current
  // folder.
  relative.Project = "proj";
  EXPECT_EQ(plan("minimax-code", relative, false).err.Message(),
            "MiniMax Code requires an absolute project directory");
}

}  // namespace
}  // namespace yeld::integrate::hosts
