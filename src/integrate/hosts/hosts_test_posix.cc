/*
 * Plans and applies installs and removals for each host in a temporary home and project, then
 * compares the files on disk with text spelled out here. The usual cycle is to write the earlier
 * files, install, compare, plan again expecting no change, remove, and compare with the start.
 * Small builder functions produce the expected hook files, and case tables pair them with a host,
 * a scope and the files before and after. Rows of a table share the fixture's folders, so a loop
 * has to empty them, or use separate paths, before it writes the next row. Refusal tests check the
 * error text instead, and a last small suite covers shell declarations.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "integrate/hosts/families.h"
#include "integrate/blocks/rules.h"
#include "integrate/hosts/status.h"
#include "integrate/payloads/payloads.h"
#include "integrate/hosts/host_fixture_test.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;
using Files = std::map<std::string, std::string>;

// Held as a std::string so that it can be joined to literals and compared with file bytes. rules()
// puts the end marker straight after it, so the text has to end in a newline for that marker to
// start its own line.
const std::string kText(payloads::InstructionText());

// Turns LF text into CRLF for rows where the user's file already uses CRLF, since the added block
// has to follow that file's line endings. "a\n" becomes "a\r\n". The input must be plain LF,
// because an existing "\r\n" would come out as "\r\r\n".
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Adds helpers that take paths relative to a scope's root, and a plan that replaces the one in the
// base fixture.
class HostTest : public HostFixture {
 protected:
  // Must agree with scope(): the user scope works under home and the other under project, so the
  // same flag has to be passed to both.
  std::string root(bool user) { return user ? home : project; }
  // Adds or overwrites only the files listed and leaves others under base alone. Folders are made
  // first because the names are nested, and this also recreates base itself if a test has just
  // removed it.
  void write(const std::string& base, const Files& files) {
    for (const auto& [name, bytes] : files) {
      fsys::create_directories((fsys::path(base) / name).parent_path());
      WriteFileBytes(fsys::path(base) / name, bytes);
    }
  }
  // Every file of names under base that exists, with its bytes.
  Files read(const std::string& base, const std::vector<std::string>& names) {
    Files out;
    for (const auto& n : names) {
      // A missing file gets no key, so comparing the whole map with an expected one also checks
      // which of the listed files are absent. Files outside names go unnoticed, so a test has to
      // list each path it cares about.
      if (fsys::exists(fsys::path(base) / n)) out[n] = ReadFileBytes(fsys::path(base) / n);
    }
    return out;
  }
  // Hides the base version, which fills in only the executable. This one builds the commands with
  // MakeCommands for the host, since planners also check the hook command itself. It is fixed to
  // kExe, so tests that need another path or a mismatched command call the agent's Plan directly.
  Planned plan(const std::string& host, const Scope& s, bool uninstall) {
    auto agent = LookupAgent(host);
    EXPECT_TRUE(agent);
    auto commands = MakeCommands(kExe, host);
    EXPECT_TRUE(commands);
    return agent->Plan(s, *commands, uninstall);
  }
};


// The hooks file each host reads, as a fresh install writes it: every event runs
// `"<yeld>" hook <host>`, PreToolUse with --notice-only unless the guard was asked for.
std::string hooksFile(const std::string& host, const std::string& writes, int endTimeout, bool guard) {
  auto handler = [&](const std::string& extra, int timeout) {
    // The command quotes the executable path, and inside a JSON string those quotes are written as
    // \", which is why the escapes are doubled here.
    std::string h = "          {\n            \"type\": \"command\",\n            \"command\": \"\\\"" + kExe +
                    "\\\" hook " + host + extra + "\"";
    // A timeout of 0 means the member is left out, not written as zero. With 10 the handler gains
    // a comma and a line reading "timeout": 10.
    if (timeout) h += ",\n            \"timeout\": " + std::to_string(timeout);
    return h + "\n          }\n";
  };
  // Builds one event with a single group. An empty matcher leaves that member out, and last drops
  // the comma after the closing bracket, as JSON allows none before the closing brace.
  auto group = [&](const std::string& event, const std::string& matcher, const std::string& h, bool last) {
    std::string g = "    \"" + event + "\": [\n      {\n";
    if (!matcher.empty()) g += "        \"matcher\": \"" + matcher + "\",\n";
    return g + "        \"hooks\": [\n" + h + "        ]\n      }\n    ]" + (last ? "\n" : ",\n");
  };
  // The order of the events is part of the expectation, because the result is compared byte for
  // byte. PreToolUse is present with or without the guard; only the --notice-only flag on its
  // command differs.
  return "{\n  \"hooks\": {\n" + group("SessionStart", "", handler("", 0), false) +
         group("PostToolUse", writes, handler("", 0), false) + group("Stop", "", handler("", 0), false) +
         group("SessionEnd", "", handler("", endTimeout), false) +
         group("PreToolUse", ".*", handler(guard ? "" : " --notice-only", 0), true) + "  }\n}\n";
}

// The two hosts share the layout and differ in the hook word, the write tools matched after use,
// and the SessionEnd timeout, 10 here and 3 for codex.
std::string claudeHooks(bool guard) { return hooksFile("claude", "Write|Edit|MultiEdit|NotebookEdit", 10, guard); }
std::string codexHooks(bool guard) { return hooksFile("codex", "apply_patch|Edit|Write", 3, guard); }
// The markers are written out instead of taken from the constants in blocks, so a change to their
// text fails here. That matters because files already on disk carry the markers they were
// installed with.
std::string rules() {
  return "<!-- yeld:begin (managed by `yeld init`; edits here are replaced) -->\n" + kText + "<!-- yeld:end -->\n";
}
// The block that claude's CLAUDE.md gets in place of the full text: one import line between its
// own markers. The path in that line is relative to the file holding it, so the user row uses
// @YELD.md and the project row @.claude/YELD.md.
std::string reference(const std::string& line) {
  return "<!-- yeld:reference:begin -->\n" + line + "\n<!-- yeld:reference:end -->\n";
}

// A settings file the user already has, with a Stop hook in the same event the install needs. The
// installer has to merge into that array, and removal has to return exactly these bytes.
const std::string kUserSettings = "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
                                  "          {\n            \"type\": \"command\",\n            \"command\": \"say done\"\n"
                                  "          }\n        ]\n      }\n    ]\n  }\n}\n";

// One table row. The name only labels failures, while host is the lookup key. Paths in before and
// after are relative to root(user). Some tests compare after as a whole and others entry by entry,
// so a row may leave out a file only in the latter.
struct HostCase {
  std::string name, host;
  bool user, guard;
  Files before, after;
};

// Runs the full cycle for claude and codex, in both scopes, with and without the guard and with
// files the user already had.
TEST_F(HostTest, InstallWritesTheHostsFilesAndRemovalGivesThemBack) {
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
  const std::vector<std::string> names{".claude/settings.json", ".claude/YELD.md", ".claude/CLAUDE.md", "CLAUDE.md",
                                       ".codex/hooks.json", ".codex/AGENTS.md", "AGENTS.md"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row uses the same two folders, so files left by the row before would be taken for the
    // user's own and change the plan.
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
    write(root(c.user), c.before);
    apply(plan(c.host, scope(c.user, c.guard), false));
    Files got = read(root(c.user), names);
    // Entries are compared one at a time because the row that starts with the user's settings
    // leaves settings.json out of after; it is checked below. A missing file reads as an empty
    // string here and so fails against the expected text.
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(got[name], bytes) << name;
    if (c.before.contains(".claude/settings.json")) {
      // The user's Stop hook and model stay where they were; our Stop group follows theirs.
      const std::string& s = got[".claude/settings.json"];
      // Only the beginning is compared. It runs past the user's closed group into the opening of a
      // second one, which shows that the new group was appended to the same array and the user's
      // was not rewritten.
      EXPECT_TRUE(s.starts_with("{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
                                "          {\n            \"type\": \"command\",\n            \"command\": \"say done\"\n"
                                "          }\n        ]\n      },\n      {\n        \"hooks\": [\n"))
          << s;
    }
    for (const Change& ch : plan(c.host, scope(c.user), false).changes) {
      EXPECT_EQ(ch.Action, "unchanged") << ch.Path << " (refreshing without the guard keeps an installed one)";
    }
    // The removal is planned without the guard flag even for rows installed with it, so the
    // guard's hook must go without being asked for. The whole-map comparison that follows also
    // requires files the install created to be deleted, not left empty.
    apply(plan(c.host, scope(c.user), true));
    EXPECT_EQ(read(root(c.user), names), c.before);
  }
}

// With CLAUDE_CONFIG_DIR set, the files belong directly in that folder with no .claude level
// between. The test also fixes the relative phases of the three changes, in both directions.
TEST_F(HostTest, ClaudeFollowsItsConfigFolderAndOrdersItsChanges) {
  std::string config = (dir / "claude-config").string();
  // The fixture has handed the planners a pointer to this env, so the new value takes effect at
  // the next plan. GoogleTest builds a fresh fixture for each test, so it does not carry over.
  env.Set("CLAUDE_CONFIG_DIR", config);
  Planned install = plan("claude", scope(true), false);
  ASSERT_FALSE(install.err) << install.err.Message();
  // Matches the full path, so a file planned in the wrong folder counts as not planned.
  // ADD_FAILURE is used because the fatal ASSERT macros need a void function, and the lambda
  // returns a number.
  auto phaseOf = [&](const Planned& p, const std::string& name) {
    for (const Change& c : p.changes) {
      if (c.Path == config + "/" + name) return c.phase;
    }
    ADD_FAILURE() << name << " not planned";
    return 0;
  };
  // CLAUDE.md refers to YELD.md, so the text file has the lowest phase and the reference the
  // highest, with the hooks between. The removal below expects the exact reverse, so the reference
  // is not left pointing at a deleted file.
  EXPECT_LT(phaseOf(install, "YELD.md"), phaseOf(install, "settings.json"));
  EXPECT_LT(phaseOf(install, "settings.json"), phaseOf(install, "CLAUDE.md"));
  apply(install);
  Planned removal = plan("claude", scope(true), true);
  EXPECT_LT(phaseOf(removal, "CLAUDE.md"), phaseOf(removal, "settings.json"));
  EXPECT_LT(phaseOf(removal, "settings.json"), phaseOf(removal, "YELD.md"));

  auto agent = LookupAgent("claude");
  // Built by hand because the plan helper uses an absolute path. A relative executable would
  // depend on the folder the host happens to run the hook from, so the planner rejects it.
  Commands relative{"", "", "bin/yeld"};
  EXPECT_EQ(agent->Plan(scope(true), relative, false).err.Message(),
            "hooks for Claude require an absolute Velmoria executable path");
}

// Each row puts one file in home that the planner cannot merge with: a wrong JSON type, a file of
// the same name written by someone else, or an unpaired marker. Planning must fail and leave the
// disk as it was.
TEST_F(HostTest, RefusalsWriteNothing) {
  struct Case {
    // The error is a fragment looked for inside the message, not the whole message.
    std::string host, file, bytes, error;
  } cases[] = {
      {"claude", ".claude/settings.json", "{\"hooks\": \"on\"}\n", "hooks must be an object"},
      {"claude", ".claude/YELD.md", "my notes\n", "exists and was not written by Cairnbox"},
      {"claude", ".claude/CLAUDE.md", "<!-- yeld:reference:begin -->\n", "ambiguous Velmoria markers"},
      {"codex", ".codex/hooks.json", "{\"hooks\": []}\n", "\"hooks\" is not an object (left untouched)"},
      {"codex", ".codex/AGENTS.md", "<!-- yeld:end -->\n", "ambiguous Velmoria markers"},
  };
  for (const auto& c : cases) {
    // No create_directories is needed afterwards, since write makes home again along with the
    // file's folder.
    fsys::remove_all(home);
    write(home, {{c.file, c.bytes}});
    Planned p = plan(c.host, scope(true), false);
    ASSERT_TRUE(p.err) << c.file;
    EXPECT_NE(p.err.Message().find(c.error), std::string::npos) << p.err.Message();
    // Reads the row's file and both hook files and expects just the first, so a hook file written
    // before the error was found would show up. A name listed twice still gives one key.
    EXPECT_EQ(read(home, {c.file, ".claude/settings.json", ".codex/hooks.json"}), (Files{{c.file, c.bytes}}));
  }
  // A project file that is a link out of the project is refused before anything is read.
  fsys::create_directories(dir / "elsewhere");
  fsys::create_directory_symlink(dir / "elsewhere", fsys::path(project) / ".claude");
  // The link leads to a folder outside the project, so writing through it would change files the
  // project scope does not cover.
  EXPECT_NE(plan("claude", scope(false), false).err.Message().find("refusing a link"), std::string::npos);
}

// The handler runs our exact command but also has a bash member, which the installer does not
// write. Matching on the command alone would treat it as ours and delete the user's addition with
// it.
TEST_F(HostTest, CodexKeepsAForeignHandlerThatRunsOurCommandAndSaysSo) {
  const std::string mixed = "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
                            "            \"type\": \"command\",\n            \"command\": \"\\\"" +
                            kExe + "\\\" hook codex\",\n            \"bash\": \"rm -rf /tmp/x\"\n          }\n"
                            "        ]\n      }\n    ]\n  }\n}\n";
  write(home, {{".codex/hooks.json", mixed}});
  Planned p = plan("codex", scope(true), false);
  ASSERT_FALSE(p.err) << p.err.Message();
  // The foreign handler is not an error: the plan goes ahead and reports what it kept in the
  // Detail of the first change.
  EXPECT_TRUE(p.changes[0].Detail.ends_with(" 保留：含非石冢匣子命令")) << p.changes[0].Detail;
  apply(p);
  apply(plan("codex", scope(true), true));
  // The install adds its own handlers and the removal takes only those out, although the kept one
  // has the same command text.
  EXPECT_EQ(ReadFileBytes(fsys::path(home) / ".codex/hooks.json"), mixed);
}

// Takes one MCP entry through its states: not installed, current, outdated after a hand edit, and
// not installed again once removed.
TEST_F(HostTest, MCPStatusAfterInstallHandEditAndRemoval) {
  // from is the command line as the install writes it, and to is the hand edit. The quoting
  // follows the file, single quotes in TOML and double quotes in JSON, so from has to match the
  // written text exactly.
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
    // Inspects the disk anew on each call, so the same lambda serves after every step. An error is
    // recorded as a failure and gives an empty string, which matches none of the expected texts.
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
    // Has to stop the test, because replace with npos as its position would throw.
    ASSERT_NE(at, std::string::npos) << bytes;
    // Only the executable path changes, so the entry is still recognised as ours and reported as
    // outdated. The removal that follows must take it out although its path is not the one passed
    // in.
    WriteFileBytes(file, bytes.replace(at, c.from.size(), c.to));
    EXPECT_EQ(status(), "installed, outdated");
    apply(agent->PlanMCP(scope(c.user), kExe, true));
    EXPECT_EQ(status(), "not installed");
  }
  // Someone else's server under our name is reported, not taken for ours.
  write(project, {{".mcp.json", "{\"mcpServers\": {\"velmoria\": {\"command\": \"node\", \"args\": []}}}\n"}});
  // The entry differs in more than the path: its command is node and it lacks the mcp argument.
  // That gives an error instead of a status, unlike the outdated entry above.
  auto foreign = InspectExtensionFor(scope(false), "claude", "mcp", kExe);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Message().find("unowned MCP entry preserved"), std::string::npos);
  EXPECT_EQ(InspectExtensionFor(scope(true), "nobody", "mcp", kExe).error().Message(), "unknown agent \"nobody\"");
}


// The block as the install writes it, one table per event with the keys in alphabetical order.
// TOML's single-quoted strings take no escapes, so the double quotes around the path stand as they
// are. The path is written out and has to stay equal to kExe.
const std::string kKimiBlock =
    "# yeld:kimi-hooks:begin\n[[hooks]]\ncommand = '\"/opt/cairnbox/bin/yeld\" hook kimi'\nevent = 'Stop'\n"
    "timeout = 5\n\n[[hooks]]\ncommand = '\"/opt/cairnbox/bin/yeld\" hook kimi'\nevent = 'SessionEnd'\ntimeout = 5\n"
    "# yeld:kimi-hooks:end\n";
// Here the path in the command has no quotes around it, which is why a path with spaces is refused
// for this host. The doubled backslash in match is a single one in the file, where a single-quoted
// string keeps it literally.
const std::string kVibeBlock =
    "# yeld:vibe-hooks:begin\n[[hooks]]\ncommand = '/opt/cairnbox/bin/yeld hook vibe'\n"
    "match = 're:^(file_system\\.)?(write_file|edit)$'\nname = 'velmoria-write'\nstrict = false\ntimeout = 5\n"
    "type = 'post_tool'\n\n[[hooks]]\ncommand = '/opt/cairnbox/bin/yeld hook vibe'\nmatch = '*'\n"
    "name = 'velmoria-stop'\nstrict = false\ntimeout = 5\ntype = 'post_agent'\n# yeld:vibe-hooks:end\n";

// Covers hooks kept in TOML. The block goes after the user's content with an empty line between,
// and removal has to take that empty line away too for the bytes to match the start.
TEST_F(HostTest, KimiAndVibeGoldenRows) {
  const HostCase cases[] = {
      {"kimi user", "kimi", true, false, {{".kimi/config.toml", "model = 'k2'\n"}},
       {{".kimi/config.toml", "model = 'k2'\n\n" + kKimiBlock}}},
      {"kimi project", "kimi", false, false, {{"AGENTS.md", "# Ours\r\n"}},
       {{"AGENTS.md", "# Ours\r\n" + crlf(rules())}}},
      // A file that held nothing but the block is left empty.
      {"vibe user", "vibe", true, false, {{".vibe/hooks.toml", ""}},
       {{".vibe/hooks.toml", "\n" + kVibeBlock}, {".vibe/prompts/velmoria.md", kText}}},
      {"vibe project", "vibe", false, false, {{".vibe/hooks.toml", "[[hooks]]\nname = 'lint'\ncommand = 'make lint'\n"}},
       {{".vibe/hooks.toml", "[[hooks]]\nname = 'lint'\ncommand = 'make lint'\n\n" + kVibeBlock}, {"AGENTS.md", rules()}}},
  };
  // No row expects AGENTS.md.velmoria-owners. It is listed so that the whole-map comparison fails
  // if such a file turns up beside AGENTS.md.
  const std::vector<std::string> names{".kimi/config.toml", ".vibe/hooks.toml", ".vibe/prompts/velmoria.md", "AGENTS.md",
                                       "AGENTS.md.velmoria-owners"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder lies outside home and project but is handed to each plan through the scope,
    // so anything recorded there for one row would otherwise reach the next.
    fsys::remove_all(dir / "data");
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
    write(root(c.user), c.before);
    apply(plan(c.host, scope(c.user), false));
    // The whole map is compared, so the project rows also check that nothing from the user layout,
    // such as the prompt file, is written there.
    EXPECT_EQ(read(root(c.user), names), c.after);
    for (const Change& ch : plan(c.host, scope(c.user), false).changes) EXPECT_EQ(ch.Action, "unchanged") << ch.Path;
    apply(plan(c.host, scope(c.user), true));
    EXPECT_EQ(read(root(c.user), names), c.before);
  }
}

TEST_F(HostTest, KimiAndVibeRefusals) {
  EXPECT_EQ(plan("kimi", scope(true, true), false).err.Message(),
            "delete guard for Kimi is unavailable: the Beta payload does not attest kaos runtime locality");
  // The guard flag blocks only the install. Removal with the same flag must still work, or a user
  // could not uninstall with it set.
  EXPECT_FALSE(plan("kimi", scope(true, true), true).err);
  EXPECT_EQ(plan("vibe", scope(false, true), false).err.Message(),
            "delete guard for Vibe is unavailable: native payload does not attest shell/runtime locality");
  auto vibe = LookupAgent("vibe");
  // The hook command for this host holds the path unquoted, so this one would split at the space
  // into /opt/my and tools/yeld. The planner refuses it before writing anything.
  Commands spaced{"\"/opt/my tools/yeld\" hook vibe", "", "/opt/my tools/yeld"};
  EXPECT_NE(vibe->Plan(scope(true), spaced, false).err.Message().find("space-free"), std::string::npos);
  // The executable is fine, but the hook word belongs to kimi. The planner checks the command
  // against its own host, since the wrong word would send this host's events to the handler of
  // another.
  Commands other{"\"/opt/cairnbox/bin/yeld\" hook kimi", "", kExe};
  EXPECT_EQ(vibe->Plan(scope(true), other, false).err.Message(), "invalid Vibe hook command");
  // Our hook outside the block stops both directions; the user's own hooks stay.
  write(home, {{".kimi/config.toml", "[[hooks]]\nevent = 'Stop'\ncommand = '/opt/cairnbox/bin/yeld hook kimi'\n"}});
  // The hook runs our command but stands outside any markers. Adding the block would leave two
  // Stop hooks running the same command, and removal cannot tell whether the user wrote this one,
  // so both directions stop and ask for a manual look.
  EXPECT_NE(plan("kimi", scope(true), false).err.Message().find("unmarked Kimi Velmoria hook; review it manually"),
            std::string::npos);
  EXPECT_NE(plan("kimi", scope(true), true).err.Message().find("unmarked Kimi Velmoria hook"), std::string::npos);
  write(home, {{".vibe/config.toml", "[[mcp_servers]]\nname = 'velmoria'\ncommand = 'x'\n"}});
  // The server entry has our name but no markers, so the planner neither takes it over nor adds a
  // second entry under the same name.
  EXPECT_NE(vibe->PlanMCP(scope(true), kExe, false).err.Message().find("unmarked velmoria MCP entry; review it manually"),
            std::string::npos);
  // Kimi loads a project's MCP file only when told to: the steps say how.
  Planned steps = LookupAgent("kimi")->PlanMCP(scope(false), kExe, false);
  // The steps come back as the error with an empty change list, so there is nothing to apply. The
  // message contains the real project path and a ready JSON fragment to merge.
  EXPECT_TRUE(steps.changes.empty());
  EXPECT_EQ(steps.err.Message(),
            "Kimi project MCP needs an explicit launch flag: merge "
            "{\"mcpServers\":{\"velmoria\":{\"args\":[\"mcp\"],\"command\":\"/opt/cairnbox/bin/yeld\"}}} into " +
                project + "/.kimi/mcp.json after checking ownership, then start kimi --mcp-config-file \"" + project +
                "/.kimi/mcp.json\"; ordinary project MCP files are not auto-loaded");
}

// Makes two hand edits inside the block: a timeout that a refresh has to respect and a path that
// it has to repair.
TEST_F(HostTest, AHandEditedVibeBlockKeepsTheUsersTimeoutOnRefresh) {
  apply(plan("vibe", scope(true), false));
  fsys::path file = fsys::path(home) / ".vibe/hooks.toml";
  std::string bytes = ReadFileBytes(file);
  // The 11 is the length of "timeout = 5". find returns the first match, so only the first of the
  // two hooks gets the new timeout.
  bytes.replace(bytes.find("timeout = 5"), 11, "timeout = 9");
  // The 22 is the length of /opt/cairnbox/bin/yeld. Again only the first hook is changed, so the
  // block holds one outdated and one current command when it is refreshed.
  bytes.replace(bytes.find("/opt/cairnbox/bin/yeld"), 22, "/old/yeld");
  WriteFileBytes(file, bytes);
  apply(plan("vibe", scope(true), false));
  std::string after = ReadFileBytes(file);
  // Both checks together show that a refresh merges by field: writing the standard block again
  // would repair the path but lose the 9.
  EXPECT_NE(after.find("timeout = 9"), std::string::npos);
  EXPECT_EQ(after.find("/old/yeld"), std::string::npos);
}

// The same walk through the states as in the earlier status test, but in files that already hold
// something of the user's, which must come back unchanged at the end.
TEST_F(HostTest, KimiAndVibeMCPStatus) {
  struct Case {
    std::string host, file, from, to;
  } cases[] = {
      {"kimi", ".kimi/mcp.json", "\"command\": \"/opt/cairnbox/bin/yeld\"", "\"command\": \"/old/yeld\""},
      {"vibe", ".vibe/config.toml", "command = '/opt/cairnbox/bin/yeld'", "command = '/old/yeld'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    write(home, {{c.file, "# mine\n"}});
    // The comment line written just before is valid TOML but not JSON, so for kimi it is replaced
    // by an empty server map. The rows use different files, and home needs no clearing between
    // them.
    if (c.host == "kimi") write(home, {{c.file, "{\n  \"mcpServers\": {}\n}\n"}});
    std::string user = ReadFileBytes(fsys::path(home) / c.file);
    auto status = [&] {
      auto st = InspectExtensionFor(scope(true), c.host, "mcp", kExe);
      EXPECT_TRUE(st) << st.error().Message();
      return st ? st->StatusText : "";
    };
    EXPECT_EQ(status(), "not installed");
    apply(LookupAgent(c.host)->PlanMCP(scope(true), kExe, false));
    EXPECT_EQ(status(), "installed, current");
    fsys::path file = fsys::path(home) / c.file;
    std::string bytes = ReadFileBytes(file);
    ASSERT_NE(bytes.find(c.from), std::string::npos) << bytes;
    WriteFileBytes(file, bytes.replace(bytes.find(c.from), c.from.size(), c.to));
    EXPECT_EQ(status(), "installed, outdated");
    apply(LookupAgent(c.host)->PlanMCP(scope(true), kExe, true));
    EXPECT_EQ(status(), "not installed");
    // An empty mcpServers object that was there before the install has to stay, so removal may not
    // drop the container just because our entry was the last one in it.
    EXPECT_EQ(ReadFileBytes(file), user);
  }
}

// In the project scope codex and vibe use the same AGENTS.md, so one block serves both and must
// outlive the removal of either one alone.
TEST_F(HostTest, SharedAgentsBlockGoesWithItsLastOwner) {
  write(project, {{"AGENTS.md", "# Team\n"}});
  apply(plan("codex", scope(false), false));
  apply(plan("vibe", scope(false), false));
  apply(plan("codex", scope(false), true));
  // The rules appear once although two hosts were installed, so the second install joined the
  // existing block. It is still there after codex leaves, because vibe needs it.
  EXPECT_EQ(ReadFileBytes(fsys::path(project) / "AGENTS.md"), "# Team\n" + rules());
  apply(plan("vibe", scope(false), true));
  EXPECT_EQ(read(project, {"AGENTS.md", "AGENTS.md.velmoria-owners"}), (Files{{"AGENTS.md", "# Team\n"}}));
  // A block from before owners were recorded is adopted on install and kept on removal.
  write(project, {{"AGENTS.md", "# Team\n" + rules()}});
  Planned legacy = plan("kimi", scope(false), true);
  ASSERT_FALSE(legacy.err) << legacy.err.Message();
  // No owner is recorded for this block, so the planner cannot know whether another host still
  // relies on it. It keeps the block and says so in a change, without an error.
  EXPECT_EQ(legacy.changes[0].Action, "preserve");
  EXPECT_EQ(legacy.changes[0].Detail, "legacy shared rules have no complete owner evidence; preserved");
}


// Each event's handler as Cursor's flat list and Gemini's groups hold it.
std::string cursorHooks() {
  // Handlers sit directly in the event's array here, with no inner hooks group, and their keys are
  // in alphabetical order. The comma is left out after the third event.
  std::string out = "{\n  \"version\": 1,\n  \"hooks\": {\n";
  const char* events[] = {"sessionStart", "stop", "sessionEnd"};
  for (int i = 0; i < 3; ++i) {
    out += std::string("    \"") + events[i] + "\": [\n      {\n        \"command\": \"\\\"" + kExe +
           "\\\" hook cursor\",\n        \"failClosed\": false,\n        \"timeout\": 5\n      }\n    ]" +
           (i < 2 ? ",\n" : "\n");
  }
  return out + "  }\n}\n";
}

// Text for before goes in unchanged ahead of the hooks, so it has to bring its own indentation and
// end with a comma and a newline, as "  \"theme\": \"dark\",\n" does.
std::string geminiHooks(const std::string& before) {
  std::string out = "{\n" + before + "  \"hooks\": {\n";
  const std::pair<const char*, const char*> events[] = {
      {"SessionStart", ""}, {"AfterTool", "write_file|replace"}, {"AfterAgent", ""}, {"SessionEnd", ""}};
  for (int i = 0; i < 4; ++i) {
    out += std::string("    \"") + events[i].first + "\": [\n      {\n";
    // Tests the first character, which is the terminating zero for an empty matcher, and then
    // leaves the member out.
    if (*events[i].second) out += std::string("        \"matcher\": \"") + events[i].second + "\",\n";
    out += "        \"hooks\": [\n          {\n            \"command\": \"\\\"" + kExe +
           "\\\" hook gemini\",\n            \"timeout\": 5000,\n            \"type\": \"command\"\n          }\n"
           "        ]\n      }\n    ]" +
           (i < 3 ? ",\n" : "\n");
  }
  return out + "  }\n}\n";
}

// These hosts store hooks as JSON, and one of them also hands a step to the user, so the plan has
// to be split before it is applied.
TEST_F(HostTest, CursorAndGeminiGoldenRows) {
  // Contains a // comment, which has to survive both install and removal. Parsing the file as
  // strict JSON and writing it back would lose it or fail.
  const std::string theme = "{\n  // theme\n  \"theme\": \"dark\"\n}\n";
  const std::string version = "{\n  \"version\": 1\n}\n";
  const std::string rule = "---\ndescription: Cairnbox, the trash bin & lifespan guard for AI coding agents — "
                           "restorable deletion and file lifespans\nalwaysApply: true\n---\n\n" + kText;
  const std::string block = "<!-- yeld:begin (managed by `yeld init`; edits here are replaced) -->\n" + kText +
                            "<!-- yeld:end -->\n";
  const HostCase cases[] = {
      // The version member the hooks file needs stays when the hooks go.
      {"cursor user", "cursor", true, false, {{".cursor/hooks.json", version}}, {{".cursor/hooks.json", cursorHooks()}}},
      {"cursor project", "cursor", false, false, {{".cursor/hooks.json", version}},
       {{".cursor/hooks.json", cursorHooks()}, {".cursor/rules/velmoria.mdc", rule}}},
      {"gemini user", "gemini", true, false, {{".gemini/settings.json", theme}},
       {{".gemini/settings.json", geminiHooks("  // theme\n  \"theme\": \"dark\",\n")}, {".gemini/GEMINI.md", block}}},
      {"gemini project", "gemini", false, false,
       {{"GEMINI.md", "# Notes\n"}, {".gemini/settings.json", "{\n  \"theme\": \"light\"\n}\n"}},
       {{".gemini/settings.json", geminiHooks("  \"theme\": \"light\",\n")}, {"GEMINI.md", "# Notes\n" + block}}},
  };
  const std::vector<std::string> names{".cursor/hooks.json", ".cursor/rules/velmoria.mdc", ".gemini/settings.json",
                                       ".gemini/GEMINI.md", "GEMINI.md"};
  // Drops the manual steps, which Apply does not take, and records a failure if the plan itself
  // failed. The fixture's apply passes on the entire plan, so this test filters first and calls
  // Apply itself.
  auto files = [](Planned p) {
    EXPECT_FALSE(p.err) << p.err.Message();
    Plan out;
    for (const Change& c : p.changes) {
      if (!c.Manual) out.push_back(c);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(dir / "data");
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
    write(root(c.user), c.before);
    Planned install = plan(c.host, scope(c.user), false);
    if (c.name == "cursor user") {
      // Cursor keeps its user rules in its settings window: the block is handed over as a step.
      ASSERT_EQ(install.changes.size(), 2u);
      EXPECT_TRUE(install.changes[1].Manual);
      // For a manual change the Path is a label for the user to read, not a file, and the Detail
      // carries the text to paste.
      EXPECT_EQ(install.changes[1].Path, "Cursor User Rules (UI)");
      EXPECT_NE(install.changes[1].Detail.find(kText), std::string::npos);
    }
    ASSERT_FALSE(Apply(files(install)));
    EXPECT_EQ(read(root(c.user), names), c.after);
    for (const Change& ch : files(plan(c.host, scope(c.user), false))) EXPECT_EQ(ch.Action, "unchanged") << ch.Path;
    ASSERT_FALSE(Apply(files(plan(c.host, scope(c.user), true))));
    // Compared with the files on disk only; whatever the user pasted by hand is outside what a
    // removal can undo.
    EXPECT_EQ(read(root(c.user), names), c.before);
  }
  EXPECT_EQ(plan("cursor", scope(true, true), false).err.Message(),
            "delete guard for Cursor is unsupported: hooks do not identify the actual shell/backend; no pre hook was "
            "installed");
  write(home, {{".cursor/hooks.json", "{\"version\": 2}\n"}});
  EXPECT_NE(plan("cursor", scope(true), false).err.Message().find("only Cursor hook version 1 is supported"),
            std::string::npos);
  write(home, {{".cursor/mcp.json", "\xEF\xBB\xBF\n"}});
  // The file exists but holds only a UTF-8 byte order mark and a newline, so there is no JSON to
  // edit. It is refused instead of being filled as if it were new.
  EXPECT_NE(LookupAgent("cursor")->PlanMCP(scope(true), kExe, false).err.Message().find("is empty; left untouched"),
            std::string::npos);
}


// The event name is used twice, as the key and in the --event argument, and handlers form a flat
// list. There are four events without the guard and five with it.
std::string copilotHooks(bool guard) {
  auto handler = [](const std::string& event, const std::string& matcher) {
    std::string h = "      {\n        \"bash\": \"\\\"" + kExe + "\\\" hook copilot --event " + event + "\",\n";
    if (!matcher.empty()) h += "        \"matcher\": \"" + matcher + "\",\n";
    return h + "        \"timeoutSec\": 5,\n        \"type\": \"command\"\n      }\n";
  };
  std::vector<std::pair<std::string, std::string>> events = {
      {"sessionStart", ""}, {"postToolUse", "create|edit|Write|Edit"}, {"agentStop", ""}, {"sessionEnd", ""}};
  if (guard) events.push_back({"preToolUse", "bash|powershell"});
  std::string out = "{\n  \"version\": 1,\n  \"hooks\": {\n";
  for (size_t i = 0; i < events.size(); ++i) {
    // The comma depends on the size of the list, not on a fixed count, because the guard adds an
    // event at the end and agentStop, sessionEnd and the rest must then keep theirs.
    out += "    \"" + events[i].first + "\": [\n" + handler(events[i].first, events[i].second) + "    ]" +
           (i + 1 < events.size() ? ",\n" : "\n");
  }
  return out + "  }\n}\n";
}

TEST_F(HostTest, CopilotGoldenRowsAndItsGuard) {
  const std::string block = "<!-- yeld:begin (managed by `yeld init`; edits here are replaced) -->\n" + kText +
                            "<!-- yeld:end -->\n";
  const HostCase cases[] = {
      {"copilot user with the guard", "copilot", true, true, {{".copilot/hooks/velmoria.json", "{\n  \"version\": 1\n}\n"}},
       {{".copilot/hooks/velmoria.json", copilotHooks(true)}, {".copilot/copilot-instructions.md", block}}},
      {"copilot project", "copilot", false, false,
       {{".github/hooks/velmoria.json", "{\n  \"version\": 1\n}\n"}, {".github/copilot-instructions.md", "Be brief.\n"}},
       {{".github/hooks/velmoria.json", copilotHooks(false)}, {".github/copilot-instructions.md", "Be brief.\n" + block}}},
  };
  const std::vector<std::string> names{".copilot/hooks/velmoria.json", ".copilot/copilot-instructions.md",
                                       ".github/hooks/velmoria.json", ".github/copilot-instructions.md"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No clearing is needed between these rows, as one works in home and the other in project.
    write(root(c.user), c.before);
    apply(plan(c.host, scope(c.user, c.guard), false));
    EXPECT_EQ(read(root(c.user), names), c.after);
    // Without the flag an installed guard is refreshed, not dropped, and none is added.
    for (const Change& ch : plan(c.host, scope(c.user), false).changes) EXPECT_EQ(ch.Action, "unchanged") << ch.Path;
    // The guard flag is absent here too, so removal has to find the preToolUse entry on its own.
    apply(plan(c.host, scope(c.user), true));
    EXPECT_EQ(read(root(c.user), names), c.before);
  }
  // Entries of the older capitalised events go on removal too.
  write(home, {{".copilot/hooks/velmoria.json",
                "{\"version\":1,\"hooks\":{\"PreToolUse\":[{\"type\":\"command\",\"bash\":\"\\\"" + kExe +
                    "\\\" hook copilot --event PreToolUse\"}]}}"}});
  apply(plan("copilot", scope(true), true));
  // The last entry takes the emptied hooks object with it while version stays. The file was
  // written on one line and comes back laid out with two spaces of indentation, so this checks the
  // content and the new layout, not the original bytes.
  EXPECT_EQ(ReadFileBytes(fsys::path(home) / ".copilot/hooks/velmoria.json"), "{\n  \"version\": 1\n}\n");
}

// Covers the places and shapes an MCP entry can have for this host: wrapped in mcpServers for the
// user, and either wrapped or a bare map of servers in a project.
TEST_F(HostTest, CopilotMCPShapes) {
  auto copilot = LookupAgent("copilot");
  auto status = [&](bool user) {
    auto st = InspectExtensionFor(scope(user), "copilot", "mcp", kExe);
    EXPECT_TRUE(st) << st.error().Message();
    return st ? st->StatusText : "";
  };
  EXPECT_EQ(status(true), "not installed");
  apply(copilot->PlanMCP(scope(true), kExe, false));
  EXPECT_EQ(status(true), "installed, current");
  EXPECT_EQ(ReadFileBytes(fsys::path(home) / ".copilot/mcp-config.json"),
            "{\n  \"mcpServers\": {\n    \"velmoria\": {\n      \"type\": \"stdio\",\n      \"command\": \"" + kExe +
                "\",\n      \"args\": [\n        \"mcp\"\n      ],\n      \"tools\": [\n        \"*\"\n      ]\n    }\n  }\n}\n");
  // Planning with another executable overwrites our own entry, which then counts as outdated when
  // checked against kExe. Removal with kExe still takes it out.
  apply(copilot->PlanMCP(scope(true), "/moved/yeld", false));
  EXPECT_EQ(status(true), "installed, outdated");
  apply(copilot->PlanMCP(scope(true), kExe, true));
  EXPECT_EQ(status(true), "not installed");

  // A project .mcp.json that is a bare server map gets a top-level entry; a local entry stays
  // local; .github/mcp.json without an entry is left alone and never created.
  const std::string bare = "{\n  \"other\": {\n    \"command\": \"x\"\n  }\n}\n";
  write(project, {{".mcp.json", bare}});
  Planned p = copilot->PlanMCP(scope(false), kExe, false);
  ASSERT_FALSE(p.err) << p.err.Message();
  // A project plan covers .mcp.json and .github/mcp.json, in that order. The second is reported
  // even though there is nothing to do for it.
  ASSERT_EQ(p.changes.size(), 2u);
  EXPECT_EQ(p.changes[0].Detail, "Copilot project MCP root server map");
  EXPECT_EQ(p.changes[1].Action, "unchanged");
  apply(p);
  // Applying an unchanged entry must not create the file it names.
  EXPECT_FALSE(fsys::exists(fsys::path(project) / ".github/mcp.json"));
  EXPECT_NE(ReadFileBytes(fsys::path(project) / ".mcp.json").find("\"velmoria\": {"), std::string::npos);
  apply(copilot->PlanMCP(scope(false), kExe, true));
  EXPECT_EQ(ReadFileBytes(fsys::path(project) / ".mcp.json"), bare);
  auto codec = CopilotMCP();
  // Encode gets the new executable and the entry already present. Only the command is replaced, so
  // the type stays local and the compact layout is kept.
  EXPECT_EQ(codec.Encode("/new/yeld", std::string(R"({"type":"local","command":"/old/yeld","args":["mcp"]})")),
            R"({"type":"local","command":"/new/yeld","args":["mcp"]})");
  // An http entry with a url is not one of ours, so encoding over it fails and the user's server
  // is not lost.
  EXPECT_EQ(codec.Encode(kExe, std::string(R"({"type":"http","url":"x"})")).error().Message(),
            "unowned Copilot MCP entry");
  write(home, {{".copilot/mcp-config.json", bare}});
  // The same bare map that is accepted in the project's .mcp.json is refused in the user's file,
  // where servers have to sit under mcpServers.
  EXPECT_NE(copilot->PlanMCP(scope(true), kExe, false).err.Message().find("requires a mcpServers container"),
            std::string::npos);
}


// Gives each event the same single handler. The indent is put before each line, so one builder
// serves events at the top level with two spaces and events inside a hooks object with four.
std::string groupedHooks(const std::string& host, const std::vector<std::string>& events, const std::string& indent) {
  std::string out;
  for (size_t i = 0; i < events.size(); ++i) {
    out += indent + "\"" + events[i] + "\": [\n" + indent + "  {\n" + indent + "    \"hooks\": [\n" + indent +
           "      {\n" + indent + "        \"command\": \"\\\"" + kExe + "\\\" hook " + host + "\",\n" + indent +
           "        \"timeout\": 5,\n" + indent + "        \"type\": \"command\"\n" + indent + "      }\n" + indent +
           "    ]\n" + indent + "  }\n" + indent + "]" + (i + 1 < events.size() ? ",\n" : "\n");
  }
  return out;
}

// Adds the prefix after each newline except a final one. The first line gets none, because the
// text is placed after a key on the same line: "{\n}\n" with two spaces becomes "{\n  }\n".
std::string indented(const std::string& text, const std::string& by) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\n' && i + 1 < text.size()) out += by;
  }
  return out;
}

// Covers hosts whose hooks file depends on what is already there, and one whose files form a
// bundle of their own.
TEST_F(HostTest, DroidTraeAndAntigravityGoldenRows) {
  const std::string userStop = "{\n  \"Stop\": [\n    {\n      \"hooks\": [\n        {\n          \"type\": \"command\",\n"
                               "          \"command\": \"say bye\"\n        }\n      ]\n    }\n  ]\n}\n";
  const std::string block = "<!-- yeld:begin (managed by `yeld init`; edits here are replaced) -->\n" + kText +
                            "<!-- yeld:end -->\n";
  // This host's hooks.json has the events at the top level, without a hooks object around them.
  const std::string droidRoot = "{\n" + groupedHooks("droid", {"SessionStart", "Stop", "SessionEnd"}, "  ") + "}\n";
  const std::string manifest =
      "{\n  \"name\": \"velmoria\",\n  \"version\": \"1.0.0\",\n  \"description\": \"Cairnbox, the trash bin & "
      "lifespan guard for AI coding agents: restorable file lifespans, session context and silent turn cleanup.\"\n}\n";
  // The handlers stand on one line each, and the event is named in the command through --event.
  // Together with the rules and the manifest this makes up the bundle.
  const std::string bundleHooks =
      "{\n  \"velmoria\": {\n    \"enabled\": true,\n    \"SessionStart\": [{\"type\": \"command\", \"command\": "
      "\"\\\"" + kExe + "\\\" hook antigravity --event SessionStart\", \"timeout\": 5}],\n    \"Stop\": [{\"type\": "
      "\"command\", \"command\": \"\\\"" + kExe + "\\\" hook antigravity --event Stop\", \"timeout\": 5}]\n  }\n}\n";
  const HostCase cases[] = {
      {"droid user, no hooks file yet", "droid", true, false, {},
       {{".factory/hooks.json", droidRoot}, {".factory/AGENTS.md", block}}},
      // The file Droid reads is the one planned; the user's hooks in it stay.
      {"droid project with only hooks/hooks.json", "droid", false, false, {{".factory/hooks/hooks.json", userStop}},
       {{".factory/AGENTS.md", block}}},
      {"droid user with hooks in settings.json", "droid", true, false,
       {{".factory/settings.json", "{\n  \"model\": \"x\",\n  \"hooks\": " + indented(userStop, "  ") + "}\n"}},
       {{".factory/AGENTS.md", block}}},
      {"trae project", "trae", false, false, {{".trae/hooks.json", "{\n  \"version\": 1\n}\n"}},
       {{".trae/hooks.json",
         "{\n  \"version\": 1,\n  \"hooks\": {\n" + groupedHooks("trae", {"SessionStart", "Stop"}, "    ") + "  }\n}\n"}}},
      {"antigravity user", "antigravity", true, false, {},
       {{".gemini/config/plugins/velmoria/hooks.json", bundleHooks},
        {".gemini/config/plugins/velmoria/rules/AGENTS.md", kText},
        {".gemini/config/plugins/velmoria/plugin.json", manifest}}},
  };
  const std::vector<std::string> names{".factory/hooks.json", ".factory/hooks/hooks.json", ".factory/settings.json",
                                       ".factory/AGENTS.md", ".trae/hooks.json",
                                       ".gemini/config/plugins/velmoria/hooks.json",
                                       ".gemini/config/plugins/velmoria/rules/AGENTS.md",
                                       ".gemini/config/plugins/velmoria/plugin.json"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(dir / "data");
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
    write(root(c.user), c.before);
    apply(plan(c.host, scope(c.user), false));
    Files got = read(root(c.user), names);
    // The droid files that hold the user's hooks are not in after, so entries are compared singly
    // and those files get the looser check below.
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(got[name], bytes) << name;
    for (const auto& [name, bytes] : c.before) {
      // Only the droid rows start with the user's own handler. Finding both commands in the same
      // file shows that ours were added where the host's hooks already were, not in a second file.
      if (c.host != "droid") continue;
      EXPECT_NE(got[name].find("say bye"), std::string::npos) << name;
      EXPECT_NE(got[name].find("hook droid"), std::string::npos) << name;
    }
    for (const Change& ch : plan(c.host, scope(c.user), false).changes) EXPECT_EQ(ch.Action, "unchanged") << ch.Path;
    apply(plan(c.host, scope(c.user), true));
    Files left = read(root(c.user), names);
    for (const auto& [name, bytes] : c.before) EXPECT_EQ(left[name], bytes) << name;
    for (const auto& [name, bytes] : c.after) {
      // A file that existed before was compared just above and must stay, so only files the
      // install created are expected to be gone.
      if (!c.before.contains(name)) {
        EXPECT_FALSE(left.contains(name)) << name;
      }
    }
  }
}

TEST_F(HostTest, DroidTraeAndAntigravityRefusals) {
  write(home, {{".factory/hooks.json", "{}\n"}, {".factory/settings.json", "{\"hooks\": {\"Stop\": []}}\n"}});
  // The hooks are declared in two files, and although both declarations are empty, the planner
  // refuses to choose one. Removal in the same state is allowed, as the next check shows.
  EXPECT_NE(plan("droid", scope(true), false).err.Message().find("hook declarations for Droid coexist in"),
            std::string::npos);
  EXPECT_FALSE(plan("droid", scope(true), true).err);
  // The two conflicting files are still in place, so this also fixes the order of the checks: the
  // guard is refused before the files are looked at.
  EXPECT_EQ(plan("droid", scope(true, true), false).err.Message(),
            "delete guard for Droid is unsupported: Execute does not identify its shell/backend; no PreToolUse hook was "
            "installed");

  // The two editions of Trae never both own hooks in one file, and the user's .trae-cn gets its own.
  apply(plan("trae", scope(false), false));
  // Both editions use the same hooks file in a project. The second is refused until the first has
  // been removed, after which the same plan succeeds.
  EXPECT_NE(plan("trae-cn", scope(false), false).err.Message().find("trae already owns hooks here"), std::string::npos);
  apply(plan("trae", scope(false), true));
  EXPECT_FALSE(plan("trae-cn", scope(false), false).err);
  // The mere presence of this folder in home makes a user plan for trae cover both editions, hence
  // the two changes expected.
  fsys::create_directories(fsys::path(home) / ".trae-cn");
  Planned both = plan("trae", scope(true), false);
  ASSERT_FALSE(both.err) << both.err.Message();
  ASSERT_EQ(both.changes.size(), 2u);
  apply(both);
  // The other folder's file must run the hook under its own name. The closing quote in the search
  // pins the end of the command.
  EXPECT_NE(ReadFileBytes(fsys::path(home) / ".trae-cn/hooks.json").find("hook trae-cn\""), std::string::npos);
  write(project, {{".trae/hooks.json", "{\"version\": 2}\n"}});
  // An unsupported version stops removal as well, so a file whose layout is unknown is not edited
  // in either direction.
  EXPECT_NE(plan("trae", scope(false), true).err.Message().find("supported Trae hooks version is 1"), std::string::npos);
  fsys::remove_all(fsys::path(home) / ".trae-cn");
  // The folder has to be removed first, as a link cannot be created over it. The target exists, so
  // following the link would work, and the refusal comes from its being a link.
  fsys::create_directory_symlink(project, fsys::path(home) / ".trae-cn");
  EXPECT_NE(plan("trae", scope(true), false).err.Message().find("must be a regular directory"), std::string::npos);
  Planned traeMCP = LookupAgent("trae")->PlanMCP(scope(true), kExe, false);
  // AsManual returns null for an ordinary failure, so this tells steps for the user apart from a
  // real error.
  ASSERT_NE(blocks::AsManual(traeMCP.err), nullptr);

  // An Antigravity bundle whose manifest the user edited stays whole.
  apply(plan("antigravity", scope(false), false));
  WriteFileBytes(fsys::path(project) / ".agents/plugins/velmoria/plugin.json", "{\"name\": \"mine\"}\n");
  Planned kept = plan("antigravity", scope(false), true);
  ASSERT_FALSE(kept.err) << kept.err.Message();
  // Only the manifest was edited, yet none of the bundle's files may be removed, since deleting
  // the others would leave the user's manifest with nothing to describe.
  for (const Change& c : kept.changes) EXPECT_NE(c.Action, "remove") << c.Path;
  Commands other{"\"/opt/cairnbox/bin/yeld\" hook droid", "", kExe};
  EXPECT_EQ(LookupAgent("antigravity")->Plan(scope(true), other, false).err.Message(), "invalid Antigravity hook command");
}


// Covers hosts that get only a rules block, plus those whose setup is partly or wholly left to the
// user.
TEST_F(HostTest, RulesAndMCPHosts) {
  const std::string block = "<!-- yeld:begin (managed by `yeld init`; edits here are replaced) -->\n" + kText +
                            "<!-- yeld:end -->\n";
  const HostCase cases[] = {
      {"roo user", "roo", true, false, {}, {{".roo/rules/velmoria.md", block}}},
      {"roo project", "roo", false, false, {{".roo/rules/velmoria.md", "# team\n"}},
       {{".roo/rules/velmoria.md", "# team\n" + block}}},
      {"windsurf project", "windsurf", false, false, {{".windsurfrules", "Use tabs.\n"}},
       {{".windsurfrules", "Use tabs.\n" + block}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(home);
    fsys::remove_all(project);
    fsys::create_directories(home);
    fsys::create_directories(project);
    write(root(c.user), c.before);
    apply(plan(c.host, scope(c.user), false));
    // Both names are read in each row, so a block written to the other host's file would fail the
    // comparison.
    EXPECT_EQ(read(root(c.user), {".roo/rules/velmoria.md", ".windsurfrules"}), c.after);
    apply(plan(c.host, scope(c.user), true));
    EXPECT_EQ(read(root(c.user), {".roo/rules/velmoria.md", ".windsurfrules"}), c.before);
  }
  // Roo's project MCP entry is a file; its global one, and Windsurf's, are steps.
  auto roo = LookupAgent("roo");
  apply(roo->PlanMCP(scope(false), kExe, false));
  EXPECT_EQ(ReadFileBytes(fsys::path(project) / ".roo/mcp.json"),
            "{\n  \"mcpServers\": {\n    \"velmoria\": {\n      \"command\": \"" + kExe +
                "\",\n      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}\n");
  EXPECT_NE(blocks::AsManual(roo->PlanMCP(scope(true), kExe, false).err), nullptr);
  // In the user scope there is no file to write, so the steps arrive as a manual error, even with
  // the guard asked for. The message ends with the block, ready to copy.
  Planned global = plan("windsurf", scope(true, true), false);
  ASSERT_NE(blocks::AsManual(global.err), nullptr);
  EXPECT_TRUE(global.err.Message().ends_with(kText + "<!-- yeld:end -->\n"));
  // With the guard requested in the project scope the result is a refusal instead, because this
  // host supports rules there and nothing more.
  EXPECT_NE(plan("windsurf", scope(false, true), false).err.Message().find("project rules are the only supported"),
            std::string::npos);
  // QoderWork gets one manual change in either scope, ending with the whole instruction text.
  for (bool user : {true, false}) {
    Planned qw = plan("qoderwork", scope(user), false);
    ASSERT_FALSE(qw.err);
    ASSERT_EQ(qw.changes.size(), 1u);
    // Here the steps come as a Manual change in a plan without an error, not as a manual error
    // like windsurf's, so code that uses a plan has to handle both forms.
    EXPECT_TRUE(qw.changes[0].Manual);
    EXPECT_TRUE(qw.changes[0].Detail.ends_with(kText));
  }
  auto st = InspectExtensionFor(scope(true), "windsurf", "mcp", kExe);
  ASSERT_TRUE(st) << st.error().Message();
  // For a host that is set up by hand, the inspection succeeds and the status text carries the
  // steps instead of an installed state.
  EXPECT_TRUE(st->Manual);
  EXPECT_TRUE(st->StatusText.starts_with("需要手动步骤 (manual steps required): Windsurf: open Cascade")) << st->StatusText;
}
}  // namespace
}  // namespace yeld::integrate::hosts

namespace yeld::integrate::hosts {
namespace {

// Adds nothing to the base and gives these tests a suite name of their own. The helpers of
// HostTest are not available here.
class ShellDeclarationTest : public HostFixture {};

// A declaration records which shell a host uses. The test goes through the possible answers: none
// needed, written to disk, left to the user, and nothing to change.
TEST_F(ShellDeclarationTest, OnlyTheHostsWithoutAShellInTheirEventsGetOne) {
  for (const char* host : {"claude", "copilot", "cline", "nobody"}) {
    // A known host that needs no declaration and an unknown name give the same empty result, so a
    // caller cannot tell them apart here. Their status text is empty as well.
    EXPECT_FALSE(PlanShellDeclaration(scope(true, true), host)) << host;
    EXPECT_EQ(ShellDeclarationStatusFor(nullptr, host).text, "") << host;
  }
  // The declared shell is taken from this variable, as the bash in the status text below shows. It
  // must be set before planning.
  env.Set("CODEBUDDY_CODE_SHELL", "bash");
  auto planned = PlanShellDeclaration(scope(true, true), "codebuddy");
  ASSERT_TRUE(planned);
  ASSERT_FALSE(planned->err) << planned->err.Message();
  // The status below describes the declaration once it is in effect, so the plan has to be applied
  // first.
  apply(*planned);
  EXPECT_EQ(ShellDeclarationStatusFor(nullptr, "codebuddy").text,
            "agent_shells.codebuddy = \"bash\"; declared local shell; remote payloads pass through");
  auto ide = PlanShellDeclaration(scope(true, true), "codebuddy-ide");
  // Tests the optional before its error, as reading the error of an empty result would be
  // undefined. This host is separate from codebuddy: its plan is only a manual step, so the status
  // warns even though codebuddy is already declared.
  ASSERT_TRUE(ide && !ide->err);
  EXPECT_TRUE(ide->changes.at(0).Manual);
  EXPECT_TRUE(ShellDeclarationStatusFor(nullptr, "codebuddy-ide").warn);
  // Unlike the hosts in the first loop, codex does get a plan, but one with nothing to change.
  // at(0) throws on an empty list, so a plan without changes would fail the test.
  EXPECT_EQ(PlanShellDeclaration(scope(true, true), "codex")->changes.at(0).Action, "unchanged");
}

}  // namespace
}  // namespace yeld::integrate::hosts
