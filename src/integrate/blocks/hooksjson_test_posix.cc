/*
 * Runs the planning and guard functions on small hooks files, with codex as the host for planning
 * and POSIX paths in the commands. The fixture supplies the events and an ownership test, and its
 * plan helper only plans, so a test that needs the file changed passes the result to Apply. The
 * later tests feed GuardRMStatus text built in memory and check GraveNoticeCommand against a file
 * before and after it holds a guard.
 */
#include "integrate/blocks/hooksjson.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "integrate/blocks/hookconfig.h"
#include "support/temp_dir.h"

namespace yeld::integrate::blocks {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

// The argument text is pasted inside the command string before its closing quote, so it needs its
// own leading space and must already be valid within a JSON string.
std::string handler(const std::string& args) {
  return R"({"type":"command","command":"\"/opt/c/yeld\" hook codex)" + args + R"("})";
}

class HooksJSONTest : public ::testing::Test {
 protected:
  std::string file(const char* name) { return (dir / name).string(); }
  std::vector<HookEvent> events() {
    return {{"SessionStart", "", handler("")}, {"PreToolUse", ".*", handler("")}};
  }
  // The default note is an empty function, which PlanHooks tests for before calling.
  Read plan(const std::string& path, bool uninstall = false, const HandlerNote& note = nullptr) {
    return PlanHooks(Scope{}, path, events(), owned, note, uninstall);
  }
  // Naming both command fields makes the contents of commandWindows count towards ownership, which
  // the lookalike test below relies on.
  HandlerTest owned = [](std::string_view h) {
    HookConfig c;
    c.Host = "codex";
    c.CommandFields = {"command", "commandWindows"};
    return c.owns(h);
  };
  testing::TempDir dir;
};

TEST_F(HooksJSONTest, AddsRefreshesAndRemoves) {
  std::string path = file("hooks.json");
  Read created = plan(path);
  ASSERT_FALSE(created.err) << created.err.Message();
  EXPECT_EQ(created.change.Action, "create");
  // The descriptions follow the order of events(), not an order found in the file.
  EXPECT_EQ(created.change.Detail, "hooks: add SessionStart, add PreToolUse");
  ASSERT_FALSE(Apply({created.change}));
  EXPECT_EQ(plan(path).change.Action, "unchanged");

  // An owned SessionStart handler in a group with a matcher is refreshed where it is; an owned
  // PreToolUse handler under Bash leaves for a group of its own, and the emptied group goes even
  // though it has another member.
  const std::string foreign = R"({"type":"command","command":"echo hi"})";
  // The owned SessionStart handler carries --notice-only and so differs from the wanted one, which
  // makes it a refresh. The leading byte order mark checks that it is set aside for parsing and
  // restored on writing.
  WriteFileBytes(path, "\xEF\xBB\xBF" R"({"model":"o3","hooks":{"SessionStart":[{"matcher":"startup","hooks":[)" +
                           foreign + "," + handler(" --notice-only") +
                           R"(]}],"PreToolUse":[{"matcher":"Bash","id":1,"hooks":[)" + handler("") + "]}]}}");
  Read refreshed = plan(path);
  ASSERT_FALSE(refreshed.err) << refreshed.err.Message();
  // The move of the PreToolUse handler is reported as an add, because dropping the old copy adds
  // no description.
  EXPECT_EQ(refreshed.change.Detail, "hooks: refresh SessionStart, add PreToolUse");
  ASSERT_FALSE(Apply({refreshed.change}));
  EXPECT_EQ(ReadFileBytes(path), "\xEF\xBB\xBF" R"({
  "model": "o3",
  "hooks": {
    "SessionStart": [
      {
        "matcher": "startup",
        "hooks": [
          {
            "type": "command",
            "command": "echo hi"
          },
          {
            "type": "command",
            "command": "\"/opt/c/yeld\" hook codex"
          }
        ]
      }
    ],
    "PreToolUse": [
      {
        "matcher": ".*",
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/c/yeld\" hook codex"
          }
        ]
      }
    ]
  }
}
)");
  Read removal = plan(path, true);
  EXPECT_EQ(removal.change.Detail, "remove Cairnbox's hooks");
  ASSERT_FALSE(Apply({removal.change}));
  EXPECT_EQ(ReadFileBytes(path).find("yeld"), std::string::npos);
  // The foreign handler keeps its SessionStart group alive, while PreToolUse, left without groups,
  // disappears.
  EXPECT_NE(ReadFileBytes(path).find("echo hi"), std::string::npos);

  std::string only = file("only.json");
  ASSERT_FALSE(Apply({plan(only).change}));
  Read gone = plan(only, true);
  // With both events gone the hooks member is dropped and the root is empty, so the plan deletes
  // the file instead of leaving an empty object.
  EXPECT_EQ(gone.change.Action, "remove");
  EXPECT_EQ(gone.change.Detail, "only held Cairnbox's hooks");
}

TEST_F(HooksJSONTest, WrongShapesAreRefusedAndForeignLookalikesNoted) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {R"({"hooks":[]})", "\"hooks\" is not an object (left untouched)"},
      {R"({"hooks":{"PreToolUse":{}}})", "hooks.PreToolUse is not an array (left untouched)"},
      {"nope", "is not valid JSON (left untouched)"},
  };
  for (const auto& c : cases) {
    std::string path = file("bad.json");
    WriteFileBytes(path, c.bytes);
    Read r = plan(path);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find(c.error), std::string::npos) << r.err.Message();
  }
  std::string path = file("hooks.json");
  // The command is ours but commandWindows is not, so the handler as a whole is foreign. It is
  // left in place, reported to the note function, and a separate SessionStart handler is added.
  WriteFileBytes(path, R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"\"/opt/c/yeld\" hook codex","commandWindows":"del x"}]}]}})");
  Read noted = plan(path, false, [](std::string_view) { return std::string("kept"); });
  // The note follows the description after a single space.
  EXPECT_EQ(noted.change.Detail, "hooks: add SessionStart, add PreToolUse kept");
}

TEST(GuardRMStatusTest, MatchersCoverTheHostsShellTools) {
  // Only orig is filled in, as GuardRMStatus reads nothing else. The matcher goes into the JSON
  // unescaped, so the cases use no quotes or backslashes.
  auto file = [](const std::string& matcher, const std::string& args) {
    Change c;
    c.orig = R"({"hooks":{"PreToolUse":[{"matcher":")" + matcher +
             R"(","hooks":[{"type":"command","command":"\"/opt/c/yeld\" hook )" + args + R"("}]}]}})";
    return c;
  };
  // registered depends on the handler alone and complete on the matcher as well. "(.?){1000}Bash"
  // finds Bash but not PowerShell, whereas "(.?){1000}" can match the empty string and so covers
  // both. Of the nested matchers, 100000 levels exceed the limit of 1000 and are never compiled,
  // while 500 are compiled and match.
  struct Case {
    std::string host, matcher, args;
    bool registered, complete;
  } cases[] = {
      {"claude", "Bash", "claude", true, false},
      {"claude", ".*", "claude", true, true},
      {"claude", "", "claude", true, true},
      {"claude", "*", "claude", true, true},
      {"claude", ".*", "claude --notice-only", false, false},
      {"codex", "shell", "codex", true, false},
      {"codex", "Bash|exec_command|shell", "codex", true, true},
      {"codex", "(", "codex", true, false},
      // A user's matchers that would send a backtracking search past any end, or its compiler
      // past the stack's end.
      {"claude", "((((.*)*)*)*)*X", "claude", true, false},
      {"claude", "(.?){1000}Bash", "claude", true, false},
      {"claude", "(.?){1000}", "claude", true, true},
      {"claude", std::string(100000, '(') + ".*" + std::string(100000, ')'), "claude", true, false},
      {"claude", std::string(500, '(') + ".*" + std::string(500, ')'), "claude", true, true},
  };
  for (const auto& c : cases) {
    GuardStatus st = GuardRMStatus({file(c.matcher, c.args)}, c.host);
    // The matcher is cut to 40 characters to keep a failure readable, since the longest one has
    // over 200000.
    EXPECT_EQ(st.registered, c.registered) << c.host << " " << c.matcher.substr(0, 40) << " " << c.args;
    EXPECT_EQ(st.complete, c.complete) << c.host << " " << c.matcher.substr(0, 40) << " " << c.args;
  }
}

TEST(GraveNoticeCommandTest, AGuardOnceInstalledStays) {
  testing::TempDir dir;
  std::string path = (dir / "settings.json").string();
  const std::string cmd = "\"/opt/c/yeld\" hook claude";
  // No file exists yet, so no guard is registered and the command becomes a notice.
  EXPECT_EQ(GraveNoticeCommand(Scope{}, path, "claude", cmd), cmd + " --notice-only");
  Scope guard;
  guard.GuardRM = true;
  EXPECT_EQ(GraveNoticeCommand(guard, path, "claude", cmd), cmd);
  WriteFileBytes(path, R"({"hooks":{"PreToolUse":[{"matcher":".*","hooks":[{"type":"command","command":"\"/opt/c/yeld\" hook claude"}]}]}})");
  // The same scope as in the first call now gives the plain command, because the file holds a
  // guard. Adding the suffix here would turn that guard off on a refresh.
  EXPECT_EQ(GraveNoticeCommand(Scope{}, path, "claude", cmd), cmd);
}

}  // namespace
}  // namespace yeld::integrate::blocks
