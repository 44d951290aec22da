/*
 * Runs planning, applying and inspection against a home directory inside a temporary one, then
 * checks the settings files, the skill receipt and the reported statuses. The fixture points the
 * host layer at a fake environment for the length of a test. Its helpers chain the usual path:
 * build a plan for a user-wide scope, drop the manual changes, apply the rest and inspect what is
 * there. Other tests compare the delete-guard lines, the coverage tables and the option check with
 * fixed expected text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hook/hook.h"
#include "i18n/localizer.h"
#include "integrate/hosts/registry.h"
#include "procrun/env.h"
#include "setup/coverage.h"
#include "setup/inspect.h"
#include "setup/planner.h"
#include "support/temp_dir.h"

namespace yeld::setup {
namespace {

namespace fs = std::filesystem;
namespace hosts = integrate::hosts;

// A fixed path with no relation to the test binary, so the hook command written into a settings
// file can be predicted and searched for.
const std::string kExe = "/opt/cairnbox/bin/yeld";

i18n::Localizer english() { return i18n::NewLocalizer(i18n::Language("en")); }

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The parents are made first because ofstream doesn't create directories. The stream is a
// temporary, so it is flushed and closed before the function returns.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Gives each test its own home and environment. A test moves from plan to apply to inspection
// through these helpers and reads the files under home directly where the exact content matters.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    // Hands over a pointer to a member, so TearDown has to take it back before the fixture is
    // destroyed.
    hosts::SetHostEnv(&env);
  }
  void TearDown() override { hosts::SetHostEnv(nullptr); }

  // DataDir is set inside the temporary directory as well, which keeps it apart from the home that
  // the assertions look into.
  Scope user(bool guard = false) const {
    Scope s;
    s.Global = true;
    s.GuardRM = guard;
    s.DataDir = (dir / "data").string();
    return s;
  }
  Planner planner() const {
    Planner p;
    // Without this function the planner would use the running program, which here is the test
    // binary.
    p.Executable = [] { return Result<std::string>(kExe); };
    return p;
  }
  std::string statusOf(const std::string& agent, const Scope& s) {
    AgentInspector inspector(english(), s.ForInspection(), planner().Executable);
    auto st = inspector.Inspect(agent);
    // An inspection error is recorded without ending the test. The caller then gets an empty
    // status.
    EXPECT_TRUE(st) << st.error().Message();
    return st ? st->Installation : "";
  }
  // ASSERT leaves just this helper, not the calling test, so a test goes on after a failed install
  // and its own checks fail as well.
  void install(const std::string& agent, const Scope& s) {
    auto plan = planner().IntegrationPlans({agent}, false, s);
    ASSERT_TRUE(plan) << plan.error().Message();
    Plan automatic;
    for (const Change& c : *plan) {
      if (!c.Manual) automatic.push_back(c);
    }
    ASSERT_FALSE(ApplyIntegrationPlan(automatic, false, {}, english()));
  }

  // The order of these members matters: home is built from dir, and env from home.
  yeld::testing::TempDir dir;
  fs::path home = dir / "home";
  procrun::MapEnv env{{"YELD_USER_HOME", home.string()}, {"HOME", home.string()}};
};

TEST_F(SetupTest, AgentNamesAreSortedAndHoldBothTables) {
  const std::vector<std::string> names = AgentNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // In a sorted list equal names are neighbours, so finding no equal pair proves there are no
  // duplicates, even for an agent that both tables name.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const hook::Agent& a : hook::Agents()) EXPECT_NE(std::find(names.begin(), names.end(), a.Name), names.end());
  for (const hosts::Agent& a : hosts::Agents()) EXPECT_NE(std::find(names.begin(), names.end(), a.Name), names.end());
}

// A user-wide Claude Code installation through its life: nothing there, installed, our entry
// changed by hand beside the user's own hook, and removed again.
TEST_F(SetupTest, ClaudeStatusFollowsItsSettingsFile) {
  const fs::path settings = home / ".claude" / "settings.json";
  // Holds a foreign hook under PreToolUse and a foreign key. The exact bytes matter, since the
  // removal below has to restore this text unchanged.
  const std::string users = "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n            \"command\": \"/usr/local/bin/audit-bash\"\n          }\n        ]\n      }\n    ]\n  }\n}\n";
  writeFile(settings, users);
  EXPECT_EQ(statusOf("claude", user()), kMissing);
  install("claude", user());
  EXPECT_EQ(statusOf("claude", user()), kInstalled);
  std::string edited = readFile(settings);
  EXPECT_NE(edited.find("/usr/local/bin/audit-bash"), std::string::npos);
  // The command as it stands in the JSON file: the program path has shell quotes around it, and
  // those are escaped inside the JSON string.
  const std::string ours = "\"\\\"" + kExe + "\\\" hook claude\"";
  ASSERT_NE(edited.find(ours), std::string::npos) << edited;
  // A second install plans nothing.
  auto again = planner().IntegrationPlans({"claude"}, false, user().ForInspection());
  ASSERT_TRUE(again);
  for (const Change& c : *again) EXPECT_TRUE(Settled(c)) << c.Path << " " << c.Action;

  // Our SessionEnd timeout changed by hand: still ours, no longer current.
  const size_t at = edited.find("\"timeout\": 10");
  ASSERT_NE(at, std::string::npos) << edited;
  // Replaces 13 bytes with 13 bytes, so the rest of the file keeps its form and the timeout is the
  // one difference from a current installation.
  edited.replace(at, 13, "\"timeout\": 99");
  writeFile(settings, edited);
  EXPECT_EQ(statusOf("claude", user()), kOutdated);
  AgentInspector inspector(english(), user().ForInspection(), planner().Executable);
  // An outdated entry still counts as present; otherwise it would be missed when looking for
  // something to remove.
  EXPECT_TRUE(inspector.Present("claude").present);

  auto removal = planner().IntegrationPlans({"claude"}, true, user());
  ASSERT_TRUE(removal) << removal.error().Message();
  Error err = ApplyUninstall(*removal, {}, english());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(readFile(settings), users);
  // A new inspector is built here, so nothing the earlier one worked out before the removal can be
  // reused.
  EXPECT_FALSE(AgentInspector(english(), user().ForInspection(), planner().Executable).Present("claude").present);
}

// OpenClaw keeps the shared skill while its plugin may still be loaded; removing it together
// with another host of that skill takes only the other host out of the skill's owners.
TEST_F(SetupTest, OpenClawKeepsTheSharedSkillWhenRemovedWithAnotherHostOfIt) {
  Scope s = user();
  s.Skill = true;
  install("omp", s);
  install("openclaw", s);
  const fs::path receipt = home / ".agents/skills/velmoria/.velmoria-skill";
  // The owners are listed in the order of the two installs above.
  ASSERT_NE(readFile(receipt).find(R"("owners":["omp","openclaw"])"), std::string::npos) << readFile(receipt);
  ASSERT_TRUE(fs::exists(home / ".openclaw/extensions/velmoria/openclaw.plugin.json"));

  auto removal = planner().IntegrationPlans({"omp", "openclaw"}, true, s);
  ASSERT_TRUE(removal) << removal.error().Message();
  Error err = ApplyUninstall(*removal, {}, english());
  // An error is the expected outcome: the preserved skill is reported, while the checks below show
  // that the other changes were still applied.
  EXPECT_NE(err.Message().find("OpenClaw skill and owner receipt retained"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::exists(home / ".agents/skills/velmoria/SKILL.md"));
  EXPECT_NE(readFile(receipt).find(R"("owners":["openclaw"])"), std::string::npos) << readFile(receipt);
}

// Two kinds of name are told apart. One that no table knows is an error; one that just the hook
// gateway knows gives a status of unavailable, while planning for it fails.
TEST_F(SetupTest, InspectionOfNamesOutsideTheHostTable) {
  AgentInspector inspector(english(), user().ForInspection(), planner().Executable);
  auto unknown = inspector.Inspect("no-such-host");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown agent \"no-such-host\"");
  for (const hook::Agent& a : hook::Agents()) {
    if (hosts::LookupAgent(a.Name)) continue;
    auto st = inspector.Inspect(a.Name);
    ASSERT_TRUE(st) << a.Name;
    EXPECT_EQ(st->Installation, kUnavailable) << a.Name;
    EXPECT_EQ(st->Detail, "installer not available");
    EXPECT_FALSE(inspector.Present(a.Name).present);
    auto plan = planner().IntegrationPlans({a.Name}, false, user());
    ASSERT_FALSE(plan);
    // The name appears twice: once as the prefix that IntegrationPlans puts before the cause, once
    // inside the cause itself.
    EXPECT_EQ(plan.error().Message(), a.Name + ": agent \"" + a.Name + "\" has no installer");
  }
}

TEST_F(SetupTest, AProgramPathFailureIsReturnedForEveryAgent) {
  int calls = 0;
  AgentInspector inspector(english(), user().ForInspection(), [&calls]() -> Result<std::string> {
    ++calls;
    return Fail(Error("no program"));
  });
  for (const std::string name : {"claude", "codex"}) {
    auto st = inspector.Inspect(name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no program");
  }
  // The second agent gets the same error without another call, so the inspector keeps a failed
  // lookup as well.
  EXPECT_EQ(calls, 1);
}

TEST_F(SetupTest, DeleteGuardStatusLines) {
  struct Case {
    bool registered, complete;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string text;
    bool attention;
  } cases[] = {
      {false, false, {}, "registered: no (opt-in with --guard-rm); matcher coverage: none; current process environment: not disabled (agent environment not inspected)", false},
      {true, true, {}, "registered: yes; matcher coverage: complete; current process environment: not disabled (agent environment not inspected)", false},
      {true, false, {}, "registered: yes; matcher coverage: incomplete; current process environment: not disabled (agent environment not inspected)", true},
      {true, true, {{"YELD_GUARD_RM", "0"}, {"YELD_DISABLED", "TRUE"}}, "registered: yes; matcher coverage: complete; current process environment: disabled by YELD_GUARD_RM=0, YELD_DISABLED (agent environment not inspected)", true},
      {false, false, {{"YELD_GUARD_RM", "00"}}, "registered: no (opt-in with --guard-rm); matcher coverage: none; current process environment: not disabled (agent environment not inspected)", false},
  };
  for (const Case& c : cases) {
    procrun::MapEnv e;
    for (const auto& [k, v] : c.vars) e.Set(k, v);
    GuardLine line = DeleteGuardStatus(english(), c.registered, c.complete, e);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.attention, c.attention) << c.text;
  }
}

TEST(SetupCoverage, CellsAndTargets) {
  EXPECT_EQ(MarkdownCell("a|b"), "a\\|b");
  // CRLF, a lone CR and a lone LF each give one break. The literal "<br>" of the input is escaped,
  // so it can't be mistaken for one of them.
  EXPECT_EQ(MarkdownCell("x<br>y\r\nz\rw\nv\\"), "x&lt;br&gt;y<br>z<br>w<br>v\\\\");
  EXPECT_EQ(MarkdownCell("'\"&"), "&#39;&#34;&amp;");
  hook::Support limited;
  limited.Level = hook::SupportLevel::kLimited;
  limited.Detail = "a|b";
  hook::Target host;
  host.Host = "Claude Code";
  EXPECT_EQ(CoverageSupport(limited, host), "有限<br>a\\|b<br>宿主=Claude Code");
  EXPECT_EQ(CoverageSupport(hook::Support{}, hook::Target{}), "不支持");
  hook::Target hv;
  hv.Host = "h";
  hv.Version = "1";
  // A null localizer selects the Chinese labels of the generated document.
  EXPECT_EQ(TargetText(nullptr, hv), "宿主=h, 版本=1");
  const i18n::Localizer en = english();
  EXPECT_EQ(TargetText(&en, hv), "Host=h, Version=1");
}

TEST(SetupCoverage, DocumentSections) {
  const std::string head = "<!-- 由 yeld init --show --format markdown 生成，不要手改。 -->\n\n# Agent 覆盖表\n";
  EXPECT_EQ(CoverageMarkdown({"no-such-host"}), head);
  std::vector<std::string> plugins;
  for (const hosts::Agent& a : hosts::Agents()) {
    if (a.Method == hosts::kPlugin) plugins.push_back(a.Name);
  }
  ASSERT_FALSE(plugins.empty());
  // Repeats one name to show that a duplicate doesn't get a second row.
  plugins.push_back(plugins.front());
  const std::string doc = CoverageMarkdown(plugins);
  EXPECT_TRUE(doc.starts_with(head + "\n## 插件\n\n| agent | 写文件后登记 | 会话提示 | 删除护栏 | MCP | Skill |\n|---|---|---|---|---|---|\n| "));
  EXPECT_EQ(doc.find("## 原生 hook"), std::string::npos);
  // The head has 3 line feeds and the section's title and table header add 5, which makes 8. Each
  // distinct plugin adds one row, hence the 1 taken off for the repeated name.
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 8 + static_cast<long>(plugins.size()) - 1);
  const std::string all = CoverageMarkdown(AgentNames());
  EXPECT_LT(all.find("## 原生 hook"), all.find("## 插件"));
  EXPECT_LT(all.find("## 插件"), all.find("## 只有规则和 MCP"));
}

TEST(SetupCoverage, FormatValidation) {
  const i18n::Localizer en = english();
  EXPECT_FALSE(ValidateShowFormat(en, false, "text", false));
  // Giving --format without --show is an error even for the value "text"; the first argument after
  // the localizer tells whether the option was given.
  EXPECT_EQ(ValidateShowFormat(en, true, "text", false).Message(), "--format requires --show");
  EXPECT_EQ(ValidateShowFormat(en, true, "markdown", false).Message(), "--format requires --show");
  EXPECT_FALSE(ValidateShowFormat(en, true, "markdown", true));
  EXPECT_EQ(ValidateShowFormat(en, true, "json", true).Message(), "unknown format \"json\" (supported: text, markdown)");
}

}  // namespace
}  // namespace yeld::setup
