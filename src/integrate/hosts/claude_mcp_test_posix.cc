/*
 * Tests the registration of the MCP server in Claude's user file, which goes through Claude's own
 * command line. The fixture puts a Python script named claude first on PATH; it logs its
 * arguments, edits .claude.json and can be told to misbehave. Tests write a starting entry, plan,
 * run the planned change, then check three things: the commands logged, the texts and error
 * returned, and the entry left in the file. The log builds up across runs until calls() reads and
 * deletes it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "integrate/blocks/claude.h"
#include "integrate/hosts/host_fixture_test.h"
#include "integrate/hosts/status.h"
#include "support/temp_dir.h"

namespace yeld::integrate::hosts {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// A stand-in for Claude Code's program: it records its arguments, prints its version and edits
// its own .claude.json the way the real one does, or misbehaves as FAKE_CLAUDE_MODE says.
const std::string kFakeClaude = R"PY(#!/usr/bin/python3
import json, os, sys
cfg = os.path.join(os.environ.get("CLAUDE_CONFIG_DIR") or os.environ["HOME"], ".claude.json")
mode = os.environ.get("FAKE_CLAUDE_MODE", "")
with open(os.environ["FAKE_CLAUDE_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
args = sys.argv[1:]
if args == ["--version"]:
    print(os.environ.get("FAKE_CLAUDE_VERSION", "2.1.318 (Claude Code)"))
    sys.exit(0)
try:
    doc = json.load(open(cfg))
except FileNotFoundError:
    doc = {}
servers = doc.setdefault("mcpServers", {})
def save():
    with open(cfg, "w") as f:
        json.dump(doc, f, indent=2)
if args[:2] == ["mcp", "remove"]:
    servers.pop(args[-1], None)
    save()
    print("removed")
    sys.exit(1 if "remove-fails" in mode else 0)
if args[:2] == ["mcp", "add-json"]:
    if "add-garbage" in mode:
        open(cfg, "w").write("garbage")
        sys.exit(1)
    if "add-ignored" not in mode or ("restore-works" in mode and "/old/" in args[5]):
        servers[args[4]] = json.loads(args[5])
        save()
    sys.exit(1 if "add-fails" in mode else 0)
sys.exit(2)
)PY";

// This text is compared exactly where it appears in a command. Once the script has stored it, the
// layout differs and it is compared as JSON.
const std::string kWant = R"({"type":"stdio","command":"/opt/cairnbox/bin/yeld","args":["mcp"]})";
// The path matters to the script as well: in restore-works mode it lets through an add whose entry
// contains /old/.
const std::string kOld = R"({"type":"stdio","command":"/old/yeld","args":["mcp"]})";

class ClaudeMCPTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    fsys::create_directories(bin);
    WriteFileBytes(bin / "claude", kFakeClaude);
    // The script is started as a program, so the file needs its execute permission.
    fsys::permissions(bin / "claude", fsys::perms::owner_all);
    // The script's folder comes first so that a real claude installed on the machine is not picked
    // up instead.
    env.Set("PATH", bin.string() + ":/usr/bin:/bin");
    env.Set("FAKE_CLAUDE_LOG", log);
  }
  // An empty entry writes a file with no mcpServers key at all. numStartups stands for the user's
  // unrelated data, which a registration has to leave in place.
  void config(const std::string& entry) {
    WriteFileBytes(file, entry.empty() ? "{\"numStartups\": 3}\n"
                                       : "{\"numStartups\": 3, \"mcpServers\": {\"velmoria\": " + entry + "}}\n");
  }
  std::string entry() { return *ClaudeEntry(ReadFileBytes(file)); }
  Planned plan(bool uninstall) { return planMCP("claude", scope(true), uninstall); }
  // What the registration did, as the engine would report it, and the program's calls.
  std::pair<std::vector<std::string>, Error> run(const Planned& p) {
    EXPECT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.changes.size(), 1u);
    const Change& c = p.changes.at(0);
    // The planned closure is called directly instead of through Apply, so that the tests can see
    // the texts it returns as well as its error.
    EXPECT_TRUE(c.claude && c.claude->run);
    return c.claude->run(c);
  }
  // Returns the calls made since the last time and forgets them. The script ends each line with a
  // line break, so find has a match for every entry. There has to be a log: tests that expect no
  // call check that the file does not exist.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string text = ReadFileBytes(log);
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    fsys::remove(log);
    return out;
  }
  // This is the line Python's json.dumps writes for the argument list, with a space after each
  // comma. The entry is itself JSON held in a JSON string, so its quotes appear escaped.
  static std::string addCall(const std::string& entry) {
    return fmt::format("[\"mcp\", \"add-json\", \"--scope\", \"user\", \"velmoria\", {}]", EncodeJSONString(entry));
  }
  static std::string EncodeJSONString(const std::string& s) {
    std::string out = "\"";
    // Quotes and backslashes are all that is escaped, so {"a":1} becomes "{\"a\":1}". That is
    // enough for the plain ASCII entries here; control characters or other letters would not match
    // what the script logs.
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // These are built from dir and home, which belong to the base class and therefore exist already.
  fsys::path bin = dir / "bin";
  std::string log = (dir / "claude.log").string();
  std::string file = home + "/.claude.json";
};

const std::string kVersion = "[\"--version\"]";
const std::string kRemoveCall = "[\"mcp\", \"remove\", \"--scope\", \"user\", \"velmoria\"]";
// The same removal as kRemoveCall in its other form: that one is the logged JSON, this one the
// shell-quoted text reported to the user.
const std::string kRemoveText = "'claude' 'mcp' 'remove' '--scope' 'user' 'velmoria'";

// Walks one entry through a fresh install, a refresh of an old path, a removal and a removal with
// nothing left to do.
TEST_F(ClaudeMCPTest, InstallRefreshAndRemovalGoThroughClaudesProgram) {
  config("");
  Planned install = plan(false);
  ASSERT_FALSE(install.err) << install.err.Message();
  const Change& c = install.changes[0];
  EXPECT_EQ(c.Path, file);
  // The change carries a command and no file data, since Claude's program does the writing.
  EXPECT_TRUE(c.data.empty());
  EXPECT_EQ(c.Commands, (std::vector<std::vector<std::string>>{
                            {"claude", "mcp", "add-json", "--scope", "user", "velmoria", kWant}}));
  EXPECT_EQ(c.Detail,
            "Claude user MCP via official CLI; requires >= 2.1.318 for configuration locking; the stable channel may "
            "lag below 2.1.318; choose latest in /config > Auto-update channel (or set \"autoUpdatesChannel\": "
            "\"latest\" in Claude settings.json), then run claude update");
  EXPECT_EQ(InspectExtensionFor(scope(true), "claude", "mcp", kExe)->StatusText, "not installed");
  apply(install);
  // The version is asked for before anything is changed, and a fresh install needs no removal
  // first.
  EXPECT_EQ(calls(), (std::vector<std::string>{kVersion, addCall(kWant)}));
  // The script writes the whole document again with its own indentation, so the entry is compared
  // by value.
  EXPECT_TRUE(SameJSON(entry(), kWant));
  EXPECT_NE(ReadFileBytes(file).find("\"numStartups\": 3"), std::string::npos);
  EXPECT_EQ(InspectExtensionFor(scope(true), "claude", "mcp", kExe)->StatusText, "installed, current");
  Planned again = plan(false);
  EXPECT_FALSE(Pending(again.changes));
  EXPECT_TRUE(again.changes[0].Commands.empty());

  // An old path has to be replaced in two steps, a removal and then an add. Between them there is
  // no entry, which is why the detail warns that the pair is not atomic.
  config(kOld);
  EXPECT_EQ(InspectExtensionFor(scope(true), "claude", "mcp", kExe)->StatusText, "installed, outdated");
  Planned refresh = plan(false);
  EXPECT_TRUE(refresh.changes[0].Detail.ends_with("; remove then add is not atomic"));
  auto [texts, err] = run(refresh);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(texts, (std::vector<std::string>{kRemoveText, "target state confirmed"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{kVersion, kRemoveCall, addCall(kWant)}));

  apply(plan(true));
  EXPECT_EQ(calls(), (std::vector<std::string>{kVersion, kRemoveCall}));
  EXPECT_EQ(entry(), "");
  EXPECT_EQ(InspectExtensionFor(scope(true), "claude", "mcp", kExe)->StatusText, "not installed");
  // Nothing to remove: nothing runs.
  Planned none = plan(true);
  EXPECT_FALSE(Pending(none.changes));
}

// What the program reports is not trusted: the entry is read back after every command.
TEST_F(ClaudeMCPTest, EachStepIsVerifiedByReadingTheEntryBack) {
  // An exit status alone decides nothing. With add-fails the script stores the entry and exits
  // with 1, which counts as success, while with add-ignored it exits with 0 and stores nothing,
  // which counts as an error.
  struct Case {
    std::string name, mode, before;
    bool uninstall;
    std::vector<std::string> texts;
    std::string error;  // a part of the error; empty: success
    std::string after;  // the entry left
  } cases[] = {
      {"add exits non-zero but the entry is there", "add-fails", "", false, {"target state confirmed"}, "", kWant},
      {"removal exits non-zero but the entry is gone", "remove-fails", kOld, true, {kRemoveText}, "", ""},
      {"a refresh whose removal fails puts the old entry back", "remove-fails add-ignored restore-works", kOld, false,
       {kRemoveText,
        "restore 'claude' 'mcp' 'add' '--scope' 'user' '--transport' 'stdio' 'velmoria' '--' '/old/yeld' 'mcp'"},
       "'claude' 'mcp' 'remove' '--scope' 'user' 'velmoria': verification observed missing registration (process "
       "error: exit status 1; read error: <nil>)\nremoved\n\nold registration restored",
       kOld},
      {"an add that never arrives", "add-ignored", "", false, {},
       "verification observed missing registration (process error: <nil>; read error: <nil>)\n", ""},
      {"a file that stops being JSON", "add-garbage", "", false, {},
       "cannot confirm registration; automatic recovery was not attempted; close all Claude Code sessions, check the "
       "registration, then restore in a shell:\n'claude' 'mcp' 'add' '--scope' 'user' '--transport' 'stdio' "
       "'velmoria' '--' '/opt/cairnbox/bin/yeld' 'mcp'",
       "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config(c.before);
    // The script looks for words within this value, so one case can combine several faults. It is
    // set before plan() because the environment for the run is put together during planning.
    env.Set("FAKE_CLAUDE_MODE", c.mode);
    auto [texts, err] = run(plan(c.uninstall));
    EXPECT_EQ(texts, c.texts);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
    // This content cannot be parsed as JSON, so the raw bytes are compared and entry() is not
    // used.
    if (c.after == "garbage") {
      EXPECT_EQ(ReadFileBytes(file), "garbage");
    } else if (c.after.empty()) {
      EXPECT_EQ(entry(), "");
    } else {
      EXPECT_TRUE(SameJSON(entry(), c.after)) << entry();
    }
    fsys::remove(log);
  }
}

// Covers the checks made before any change: the version, the entry as it was planned, the place of
// the program, the owner of the entry and the form of the path.
TEST_F(ClaudeMCPTest, NothingRunsWhenTheProgramOrTheEntryCannotBeTrusted) {
  config("");
  // One step below the required 2.1.318, so this also pins the boundary. The default output of the
  // script is exactly the required version and passes.
  env.Set("FAKE_CLAUDE_VERSION", "2.1.317 (Claude Code)");
  auto [texts, err] = run(plan(false));
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(err.Message().starts_with("configuration locking requires Claude Code >= 2.1.318 (version output "
                                        "\"2.1.317 (Claude Code)\", error <nil>); the stable channel may lag"))
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with(
      "then run in a shell:\n'claude' 'mcp' 'add' '--scope' 'user' '--transport' 'stdio' 'velmoria' '--' "
      "'/opt/cairnbox/bin/yeld' 'mcp'"))
      << err.Message();
  // The version query is the one call allowed here; no add may follow it.
  EXPECT_EQ(calls(), std::vector<std::string>{kVersion});
  env.Unset("FAKE_CLAUDE_VERSION");

  // Someone else changed the entry between planning and applying.
  Planned planned = plan(false);
  // The added env key is enough to make the entry differ from what was planned, even though the
  // command and arguments are ours.
  config(R"({"type":"stdio","command":"/opt/cairnbox/bin/yeld","args":["mcp"],"env":{"X":"1"}})");
  EXPECT_EQ(Apply(planned.changes).Message(),
            file + ": velmoria registration changed after planning; run yeld init again");
  // The earlier log was deleted by calls(), so its absence shows that not even the version was
  // asked for.
  EXPECT_FALSE(fsys::exists(log));

  // A program found inside the working directory is never run.
  const fsys::path start = fsys::current_path();
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked. The temporary folder should not be current when it is removed.
  fsys::current_path(bin);
  config("");
  auto [none, refused] = run(plan(false));
  fsys::current_path(start);
  EXPECT_TRUE(refused.Message().starts_with(fmt::format("refusing Claude executable \"{}/claude\": inside the current "
                                                        "directory",
                                                        bin.string())))
      << refused.Message();
  EXPECT_NE(refused.Message().find("; close all Claude Code sessions, then run in a shell:\n'claude' 'mcp' 'add'"),
            std::string::npos);
  EXPECT_FALSE(fsys::exists(log));

  // Someone else's server under our name is left alone, and a relative program is refused.
  config(R"({"command":"node","args":["server.js"]})");
  // A foreign entry stops an install with an error, since going on would overwrite it. Removal
  // treats it as nothing to do and says so in the detail.
  EXPECT_NE(plan(false).err.Message().find("is not an Velmoria stdio registration; left untouched"), std::string::npos);
  Planned kept = plan(true);
  ASSERT_FALSE(kept.err);
  EXPECT_EQ(kept.changes[0].Detail, "unowned MCP entry preserved");
  EXPECT_FALSE(Pending(kept.changes));
  // A bare yeld gets through the general check in PlanMCP, as the different message shows, and is
  // refused by the stricter rule for Claude's user scope.
  EXPECT_EQ(LookupAgent("claude")->PlanMCP(scope(true), "yeld", false).err.Message(),
            "user MCP for Claude requires an absolute yeld path: \"yeld\"");
}

}  // namespace
}  // namespace yeld::integrate::hosts
