/*
 * Checks the Claude and Codex planners end to end on real files in a temporary home and project.
 * The fixture points the host environment at that home and sets a fixed instruction text, so the
 * expected files can be spelled out byte for byte. A typical test writes the user's files, plans
 * and applies an install, compares the results, then plans and applies the removal and expects the
 * first state back. Other tests cover the order of changes, refusals, foreign handlers and the
 * status of the MCP entry.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "integrate/hosts/families.h"
#include "integrate/hosts/status.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;
using Files = std::map<std::string, std::string>;

// This must be an absolute path, since the Claude planner refuses a relative one. Nothing has to
// exist there, as these tests compare the command text and do not run it.
const std::string kExe = "/opt/cairnbox/bin/yeld";
const std::string kText = "<!-- yeld:owned — written by yeld init; yeld init --uninstall removes this file -->\n\n"
                          "# Cairnbox\n\nBury with yeld bury.\n";

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(home);
    fsys::create_directories(project);
    // The planners find the user's folders through this environment, so it must be set before any
    // plan is made. Otherwise the tests could reach beyond the temporary home.
    SetHostEnv(&env);
    SetInstructionText(kText);
  }
  // env is a member of the fixture and dies with it, so the global pointer is cleared first.
  void TearDown() override { SetHostEnv(nullptr); }

  // Project stays empty for a user scope. The guard is off unless asked for, which the refresh
  // check in the install test relies on.
  Scope scope(bool user, bool guard = false) {
    Scope s;
    s.Global = user;
    if (!user) s.Project = project;
    s.DataDir = (dir / "data").string();
    s.GuardRM = guard;
    return s;
  }
  std::string root(bool user) { return user ? home : project; }
  void write(const std::string& base, const Files& files) {
    for (const auto& [name, bytes] : files) {
      fsys::create_directories((fsys::path(base) / name).parent_path());
      WriteFileBytes(fsys::path(base) / name, bytes);
    }
  }
  // Every file of names under base that exists, with its bytes.
  Files read(const std::string& base, const std::vector<std::string>& names) {
    // A missing file gets no key instead of an empty value, so comparing two of these maps also
    // shows files that appeared or vanished.
    Files out;
    for (const auto& n : names) {
      if (fsys::exists(fsys::path(base) / n)) out[n] = ReadFileBytes(fsys::path(base) / n);
    }
    return out;
  }
  void apply(const Planned& p) {
    // A fatal assertion leaves this helper but not the test that called it, so the caller's next
    // lines still run after a failure here.
    ASSERT_FALSE(p.err) << p.err.Message();
    ASSERT_FALSE(Apply(p.changes));
  }
  Planned plan(const std::string& host, const Scope& s, bool uninstall) {
    auto agent = LookupAgent(host);
    EXPECT_TRUE(agent);
    auto commands = MakeCommands(kExe, host);
    EXPECT_TRUE(commands);
    return agent->Plan(s, *commands, uninstall);
  }

  // The order of these members matters: home and project are built from dir, and env from home, so
  // each must be declared after what it uses.
  testing::TempDir dir;
  std::string home = (dir / "home").string();
  std::string project = (dir / "proj").string();
  procrun::MapEnv env{{"YELD_USER_HOME", home}};
};


// The hooks file each host reads, as a fresh install writes it: every event runs
// `"<yeld>" hook <host>`, PreToolUse with --notice-only unless the guard was asked for.
std::string hooksFile(const std::string& host, const std::string& writes, int endTimeout, bool guard) {
  // A timeout of 0 leaves the key out altogether, as the planner's own handler does. With 10, a
  // line for the timeout follows the command, and the comma before it belongs to that addition.
  auto handler = [&](const std::string& extra, int timeout) {
    std::string h = "          {\n            \"type\": \"command\",\n            \"command\": \"\\\"" + kExe +
                    "\\\" hook " + host + extra + "\"";
    if (timeout) h += ",\n            \"timeout\": " + std::to_string(timeout);
    return h + "\n          }\n";
  };
  // An empty matcher is left out, not written as an empty string. The last event takes no trailing
  // comma, which JSON would not allow.
  auto group = [&](const std::string& event, const std::string& matcher, const std::string& h, bool last) {
    std::string g = "    \"" + event + "\": [\n      {\n";
    if (!matcher.empty()) g += "        \"matcher\": \"" + matcher + "\",\n";
    return g + "        \"hooks\": [\n" + h + "        ]\n      }\n    ]" + (last ? "\n" : ",\n");
  };
  // The order of events is part of the expected bytes and follows the list of registrations in the
  // planner. The guard changes the PreToolUse command and nothing else.
  return "{\n  \"hooks\": {\n" + group("SessionStart", "", handler("", 0), false) +
         group("PostToolUse", writes, handler("", 0), false) + group("Stop", "", handler("", 0), false) +
         group("SessionEnd", "", handler("", endTimeout), false) +
         group("PreToolUse", ".*", handler(guard ? "" : " --notice-only", 0), true) + "  }\n}\n";
}

// The two hosts differ in the tools that count as writes and in the SessionEnd timeout, 10 for
// Claude and 3 for Codex.
std::string claudeHooks(bool guard) { return hooksFile("claude", "Write|Edit|MultiEdit|NotebookEdit", 10, guard); }
std::string codexHooks(bool guard) { return hooksFile("codex", "apply_patch|Edit|Write", 3, guard); }
// Codex has no separate instruction file in these cases: the whole text sits between markers in
// AGENTS.md.
std::string rules() {
  return "<!-- yeld:begin (managed by `yeld init`; edits here are replaced) -->\n" + kText + "<!-- yeld:end -->\n";
}
std::string reference(const std::string& line) {
  return "<!-- yeld:reference:begin -->\n" + line + "\n<!-- yeld:reference:end -->\n";
}

// The user's own Stop handler sits under an event we also register, so an install has to add a
// second group beside it and a removal has to take out just that one.
const std::string kUserSettings = "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
                                  "          {\n            \"type\": \"command\",\n            \"command\": \"say done\"\n"
                                  "          }\n        ]\n      }\n    ]\n  }\n}\n";

// The file names are relative to the home or the project, whichever user selects. after need not
// name every file that changes, but before must be complete, because the removal is compared with
// it as a whole.
struct HostCase {
  std::string name, host;
  bool user, guard;
  Files before, after;
};

// Each case goes through a full cycle: install, compare, plan again and find nothing to do,
// remove, compare with the start.
TEST_F(HostTest, InstallWritesTheHostsFilesAndRemovalGivesThemBack) {
  // The third case shows how line endings are kept. "# Mine\r\n" contains a CRLF, so the import
  // block is written with CRLF as well, and since the text already ends in a line break no extra
  // one is put before the block.
  const HostCase cases[] = {
      {"claude user, nothing there", "claude", true, false, {},
       {{".claude/settings.json", claudeHooks(false)}, {".claude/YELD.md", kText},
        {".claude/CLAUDE.md", reference("@YELD.md")}}},
      {"claude project with the guard", "claude", false, true, {},
       {{".claude/settings.json", claudeHooks(true)}, {".claude/YELD.md", kText},
        {"CLAUDE.md", reference("@.claude/YELD.md")}}},
      {"claude user with the user's own files", "claude", true, false,
       {{".claude/settings.json", kUserSettings}, {".claude/CLAUDE.md", "# Mine\r\n"}},
       {{".claude/YELD.md", kText},
        {".claude/CLAUDE.md", "# Mine\r\n<!-- yeld:reference:begin -->\r\n@YELD.md\r\n<!-- yeld:reference:end -->\r\n"}}},
      {"codex user with the guard", "codex", true, true, {},
       {{".codex/hooks.json", codexHooks(true)}, {".codex/AGENTS.md", rules()}}},
      {"codex project, notices only", "codex", false, false, {{"AGENTS.md", "# Project\n"}},
       {{".codex/hooks.json", codexHooks(false)}, {"AGENTS.md", "# Project\n" + rules()}}},
  };
  // This covers both hosts and both scopes, so a file written to an unexpected one of these places
  // is still there to be noticed after the removal.
  const std::vector<std::string> names{".claude/settings.json", ".claude/YELD.md", ".claude/CLAUDE.md", "CLAUDE.md",
                                       ".codex/hooks.json", ".codex/AGENTS.md", "AGENTS.md"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so both folders are emptied here. Files left by one case would
    // otherwise be read as the user's own in the next.
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
    write(root(c.user), c.before);
    apply(plan(c.host, scope(c.user, c.guard), false));
    Files got = read(root(c.user), names);
    // Indexing adds an empty string for a missing file, so a file that was not written shows up as
    // a mismatch.
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(got[name], bytes) << name;
    if (c.before.contains(".claude/settings.json")) {
      // The user's Stop hook and model stay where they were; our Stop group follows theirs.
      const std::string& s = got[".claude/settings.json"];
      EXPECT_TRUE(s.starts_with("{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
                                "          {\n            \"type\": \"command\",\n            \"command\": \"say done\"\n"
                                "          }\n        ]\n      },\n      {\n        \"hooks\": [\n"))
          << s;
    }
    // The loop keeps the temporary plan alive, because its reference is bound to a member of that
    // temporary.
    for (const Change& ch : plan(c.host, scope(c.user), false).changes) {
      EXPECT_EQ(ch.Action, "unchanged") << ch.Path << " (refreshing without the guard keeps an installed one)";
    }
    apply(plan(c.host, scope(c.user), true));
    // The maps must match completely: files the install created have to be gone, and the user's
    // files must have their old bytes, CRLF included.
    EXPECT_EQ(read(root(c.user), names), c.before);
  }
}

// The position in the plan stays the same, settings, then YELD.md, then CLAUDE.md, while the phase
// gives the order of work. On install YELD.md has phase 0 and the settings 1, with the import
// later. On removal the import comes first and YELD.md has phase 2.
TEST_F(HostTest, ClaudeFollowsItsConfigFolderAndOrdersItsChanges) {
  std::string config = (dir / "claude-config").string();
  env.Set("CLAUDE_CONFIG_DIR", config);
  Planned install = plan("claude", scope(true), false);
  ASSERT_FALSE(install.err) << install.err.Message();
  // This has to be fatal, since the lines below index three changes.
  ASSERT_EQ(install.changes.size(), 3u);
  EXPECT_EQ(install.changes[0].Path, config + "/settings.json");
  EXPECT_EQ(install.changes[1].Path, config + "/YELD.md");
  EXPECT_EQ(install.changes[2].Path, config + "/CLAUDE.md");
  EXPECT_LT(install.changes[1].phase, install.changes[0].phase);
  EXPECT_LT(install.changes[0].phase, install.changes[2].phase);
  apply(install);
  Planned removal = plan("claude", scope(true), true);
  EXPECT_LT(removal.changes[2].phase, removal.changes[0].phase);
  EXPECT_LT(removal.changes[0].phase, removal.changes[1].phase);

  auto agent = LookupAgent("claude");
  // The Claude planner takes the executable from these commands and ignores the two strings left
  // empty here.
  Commands relative{"", "", "bin/yeld"};
  EXPECT_EQ(agent->Plan(scope(true), relative, false).err.Message(),
            "hooks for Claude require an absolute Velmoria executable path");
}

// Each file is one the user could have written and the planner must not guess about. A lone begin
// marker, for example, gives one begin and no end, so the counts do not match and the block is
// called ambiguous.
TEST_F(HostTest, RefusalsWriteNothing) {
  struct Case {
    std::string host, file, bytes, error;
  } cases[] = {
      {"claude", ".claude/settings.json", "{\"hooks\": \"on\"}\n", "hooks must be an object"},
      {"claude", ".claude/YELD.md", "my notes\n", "exists and was not written by Cairnbox"},
      {"claude", ".claude/CLAUDE.md", "<!-- yeld:reference:begin -->\n", "ambiguous Velmoria markers"},
      {"codex", ".codex/hooks.json", "{\"hooks\": []}\n", "\"hooks\" is not an object (left untouched)"},
      {"codex", ".codex/AGENTS.md", "<!-- yeld:end -->\n", "ambiguous Velmoria markers"},
  };
  for (const auto& c : cases) {
    fsys::remove_all(home);
    write(home, {{c.file, c.bytes}});
    Planned p = plan(c.host, scope(true), false);
    ASSERT_TRUE(p.err) << c.file;
    EXPECT_NE(p.err.Message().find(c.error), std::string::npos) << p.err.Message();
    // The hooks files of both hosts are read along with the offending one. If planning had written
    // either, it would appear as an extra key.
    EXPECT_EQ(read(home, {c.file, ".claude/settings.json", ".codex/hooks.json"}), (Files{{c.file, c.bytes}}));
  }
  // A project file that is a link out of the project is refused before anything is read.
  fsys::create_directories(dir / "elsewhere");
  fsys::create_directory_symlink(dir / "elsewhere", fsys::path(project) / ".claude");
  EXPECT_NE(plan("claude", scope(false), false).err.Message().find("refusing a link"), std::string::npos);
}

TEST_F(HostTest, CodexKeepsAForeignHandlerThatRunsOurCommandAndSaysSo) {
  // The command is exactly ours, but the extra bash key makes the handler run something else too,
  // so it cannot be claimed as our own.
  const std::string mixed = "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
                            "            \"type\": \"command\",\n            \"command\": \"\\\"" +
                            kExe + "\\\" hook codex\",\n            \"bash\": \"rm -rf /tmp/x\"\n          }\n"
                            "        ]\n      }\n    ]\n  }\n}\n";
  write(home, {{".codex/hooks.json", mixed}});
  Planned p = plan("codex", scope(true), false);
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_TRUE(p.changes[0].Detail.ends_with(" 保留：含非石冢匣子命令")) << p.changes[0].Detail;
  apply(p);
  apply(plan("codex", scope(true), true));
  // Neither the install nor the removal may touch the foreign handler, so the file has to come
  // back byte for byte.
  EXPECT_EQ(ReadFileBytes(fsys::path(home) / ".codex/hooks.json"), mixed);
}

// Each case moves one entry through its states: absent, current, outdated after a hand edit, and
// absent again.
TEST_F(HostTest, MCPStatusAfterInstallHandEditAndRemoval) {
  struct Case {
    std::string host;
    bool user;
    std::string file, from, to;
  } cases[] = {
      {"codex", true, ".codex/config.toml", "command = '/opt/cairnbox/bin/yeld'", "command = '/old/yeld'"},
      {"codex", false, ".codex/config.toml", "command = '/opt/cairnbox/bin/yeld'", "command = '/old/yeld'"},
      {"claude", false, ".mcp.json", "\"command\": \"/opt/cairnbox/bin/yeld\"", "\"command\": \"/old/yeld\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.user ? " user" : " project"));
    // The file is inspected again on every call, so the same lambda can be used after each step.
    auto status = [&] {
      auto st = InspectExtensionFor(scope(c.user), c.host, "mcp", kExe);
      EXPECT_TRUE(st) << st.error().Message();
      return st ? st->StatusText : "";
    };
    EXPECT_EQ(status(), "not installed");
    auto agent = LookupAgent(c.host);
    apply(agent->PlanMCP(scope(c.user), kExe, false));
    EXPECT_EQ(status(), "installed, current");
    fsys::path file = fsys::path(root(c.user)) / c.file;
    std::string bytes = ReadFileBytes(file);
    size_t at = bytes.find(c.from);
    // If the expected text were missing, replace would be given npos and throw, so the test stops
    // here and prints the file instead.
    ASSERT_NE(at, std::string::npos) << bytes;
    WriteFileBytes(file, bytes.replace(at, c.from.size(), c.to));
    // /old/yeld still looks like our entry, so it is reported as outdated and not as someone
    // else's. The removal below therefore takes it out although the path differs from kExe.
    EXPECT_EQ(status(), "installed, outdated");
    apply(agent->PlanMCP(scope(c.user), kExe, true));
    EXPECT_EQ(status(), "not installed");
  }
  // Someone else's server under our name is reported, not taken for ours.
  write(project, {{".mcp.json", "{\"mcpServers\": {\"velmoria\": {\"command\": \"node\", \"args\": []}}}\n"}});
  auto foreign = InspectExtensionFor(scope(false), "claude", "mcp", kExe);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Message().find("unowned MCP entry preserved"), std::string::npos);
  // Claude's user file is Claude's own: it is read, and the steps are given instead of a write.
  auto absent = InspectExtensionFor(scope(true), "claude", "mcp", kExe);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(absent->StatusText, "not installed");
  Planned steps = LookupAgent("claude")->PlanMCP(scope(true), kExe, false);
  EXPECT_TRUE(steps.changes.empty());
  EXPECT_EQ(steps.err.Message(), "claude: run claude mcp add-json --scope user velmoria "
                                 "'{\"type\":\"stdio\",\"command\":\"/opt/cairnbox/bin/yeld\",\"args\":[\"mcp\"]}'");
  EXPECT_EQ(InspectExtensionFor(scope(true), "nobody", "mcp", kExe).error().Message(), "unknown agent \"nobody\"");
}

}  // namespace
}  // namespace yeld::integrate::hosts
