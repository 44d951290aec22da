/*
 * Checks which hook commands count as the program's own, and what planning and applying a host's
 * hook configuration does to the file on disk. The ownership tests call the matching functions
 * directly. The fixture tests write a file into a temporary directory, plan an edit with
 * PlanHookConfig, carry it out with Apply and compare the resulting bytes. Ownership ties the two
 * halves together: a recognised handler is refreshed, moved or removed, while a foreign one has to
 * survive where it stands.
 */
#include "integrate/blocks/hookconfig.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace yeld::integrate::blocks {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

// A line is owned when it splits into an absolute path to the program, the word hook, the exact
// host and at most an accepted option. Under the Windows rules the file name needs its .exe, in
// upper or lower case and after either kind of slash, so /usr/bin/yeld is refused there while
// /mnt/c/Tools/yeld.exe passes.
TEST(HookOwnershipTest, CommandLinesAndExecFormsUnderBothPathRules) {
  // An --event option is accepted only with a name from this list. beforeShellExecution therefore
  // passes, after a space or an equals sign, while afterFileEdit and an empty name do not.
  const std::vector<std::string> events{"beforeShellExecution"};
  // The host decides about options too: --notice-only is accepted for claude and refused for
  // cursor. An unexpanded variable, a second command after a semicolon or an unclosed quote makes
  // the whole line foreign, however much its start looks like ours.
  struct Case {
    std::string line, host;
    PathRules rules;
    bool owned;
  } cases[] = {
      {R"("C:\Program Files\Cairnbox\yeld.exe" hook claude --notice-only)", "claude", PathRules::kWindows, true},
      {R"("C:/Program Files/Cairnbox/YELD.EXE" hook claude --notice-only)", "claude", PathRules::kWindows, true},
      {R"("C:/Program Files/Cairnbox/yeld.exe" hook cursor --notice-only)", "cursor", PathRules::kWindows, false},
      {R"(& "\\host\share\yeld.exe" hook codex)", "codex", PathRules::kWindows, true},
      {"'/mnt/c/Tools/yeld.exe' hook codex", "codex", PathRules::kWindows, true},
      {"/usr/bin/yeld hook codex", "codex", PathRules::kWindows, false},
      {"yeld.exe hook claude", "claude", PathRules::kWindows, false},
      {R"("/home/u/.local/bin/yeld" hook claude)", "claude", PathRules::kPOSIX, true},
      {"/home/u/bin/yeld hook cursor --event beforeShellExecution", "cursor", PathRules::kPOSIX, true},
      {"/home/u/bin/yeld hook cursor --event=beforeShellExecution", "cursor", PathRules::kPOSIX, true},
      {"/home/u/bin/yeld hook cursor --event=afterFileEdit", "cursor", PathRules::kPOSIX, false},
      {"/home/u/bin/yeld hook cursor --event=", "cursor", PathRules::kPOSIX, false},
      {"/home/u/bin/yeld hook claude --notice-only extra", "claude", PathRules::kPOSIX, false},
      {"yeld hook claude", "claude", PathRules::kPOSIX, false},
      {"bin/yeld hook claude", "claude", PathRules::kPOSIX, false},
      {"/home/$USER/yeld hook claude", "claude", PathRules::kPOSIX, false},
      {"/home/u/yeld hook claude; rm -rf ~", "claude", PathRules::kPOSIX, false},
      {"\"/home/u/yeld hook claude", "claude", PathRules::kPOSIX, false},
      {"/home/u/yeld hook Claude", "claude", PathRules::kPOSIX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OwnedHookCommand(c.line, c.host, events, c.rules), c.owned) << c.line;
  }
  // In the exec form the program and its arguments arrive already apart, so the path carries no
  // quotes of its own.
  const std::vector<std::string> args{"hook", "claude"};
  EXPECT_TRUE(OwnedHookExec("C:\\Tools\\yeld.exe", args, "claude", {}, PathRules::kWindows));
  // With the trailing separator the last path component is no longer yeld.exe.
  EXPECT_FALSE(OwnedHookExec("C:\\Tools\\yeld.exe\\", args, "claude", {}, PathRules::kWindows));
  EXPECT_FALSE(OwnedHookExec("C:\\Tools\\yeld", args, "claude", {}, PathRules::kWindows));
  // A pipe cannot occur in a Windows file name, so such a path is not taken for the program.
  EXPECT_FALSE(OwnedHookExec("C:\\Tools\\ye|ld.exe", args, "claude", {}, PathRules::kWindows));
  EXPECT_TRUE(OwnedHookExec("/opt/cairnbox/yeld", args, "claude", {}, PathRules::kPOSIX));
  // A bare name depends on the search path and does not say which program would run, so it is not
  // owned.
  EXPECT_FALSE(OwnedHookExec("yeld", args, "claude", {}, PathRules::kPOSIX));
}

TEST(HookOwnershipTest, ShellWordsKeepQuotedTextLiteral) {
  // Backslashes inside double quotes stay as they are, which Windows paths need, and an empty pair
  // of quotes still yields a word. Dropping that word would shift the arguments after it.
  EXPECT_EQ(ShellWords(R"("C:\a b\yeld.exe" hook '' x)"),
            (std::vector<std::string>{R"(C:\a b\yeld.exe)", "hook", "", "x"}));
  EXPECT_EQ(ShellWords("a\t b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ShellWords("a 'b;c'"), (std::vector<std::string>{"a", "b;c"}));
  // Text that a shell would treat as more than one plain command gives no words at all, rather
  // than a partial list that could pass for an owned command.
  for (const char* refused : {"a | b", "a 'b", "a > b", "$(x)", "a\nb", "(a)"}) {
    EXPECT_FALSE(ShellWords(refused).has_value()) << refused;
  }
}

// A handler is owned only if the object as a whole is understood. Member names are matched
// exactly, so Command or ARGS disqualifies it, and so does an additional member that could run
// something else, such as bash or shell.
TEST(HookOwnershipTest, HandlerObjects) {
  HookConfig config;
  config.Host = "claude";
  config.Rules = PathRules::kPOSIX;
  // The backslashes are literal in this raw string. They become JSON escapes once the text is
  // pasted into a handler, so the decoded command has plain quotes around the path.
  const std::string cmd = R"(\"/opt/c/yeld\" hook claude)";
  struct Case {
    std::string handler;
    bool owned;
  } cases[] = {
      {R"({"type":"command","command":")" + cmd + R"("})", true},
      {R"({"command":")" + cmd + R"(","timeout":10})", true},
      {R"({"type":"http","command":")" + cmd + R"("})", false},
      {R"({"type":"command","Command":")" + cmd + R"("})", false},
      {R"({"type":"command","command":")" + cmd + R"(","bash":"rm -rf /"})", false},
      {R"({"type":"command","command":""})", false},
      {R"({"type":"command","command":7})", false},
      {R"({"type":"process","command":"/opt/c/yeld","args":["hook","claude"]})", true},
      {R"({"type":"process","command":"/opt/c/yeld","args":["hook","claude"],"shell":true})", false},
      {R"({"type":"process","command":"/opt/c/yeld","args":["hook",1]})", false},
      {R"({"type":"command","command":"/opt/c/yeld","ARGS":["hook","claude"]})", false},
      {R"(["hook"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config.owns(c.handler), c.owned) << c.handler;
}

class HookConfigTest : public ::testing::Test {
 protected:
  std::string file(const char* name) { return (dir / name).string(); }
  // The two registrations cover both group forms: an empty matcher, which is left out of the file,
  // and ".*", which is written. The optional flag applies to PreToolUse only.
  HookConfig config(bool optional = false) {
    HookConfig c;
    c.Host = "claude";
    c.Shape = "grouped";
    c.Rules = PathRules::kPOSIX;
    c.Registrations = {{"SessionStart", "", ours}, {"PreToolUse", ".*", ours, optional}};
    return c;
  }
  Read apply(const std::string& path, const HookConfig& c, bool uninstall = false) {
    Read r = PlanHookConfig(Scope{}, path, c, uninstall);
    // ASSERT_FALSE cannot be used here because it returns without a value, and this helper returns
    // a Read. The check below therefore keeps a failed plan from being applied.
    EXPECT_FALSE(r.err) << r.err.Message();
    if (!r.err) {
      EXPECT_FALSE(Apply({r.change}));
    }
    return r;
  }
  // ours and older differ only in the program's directory. Both count as owned, so a refresh shows
  // up as the old path giving way to the new one, while foreign must come through every edit.
  const std::string ours = R"({"type":"command","command":"\"/opt/c/yeld\" hook claude"})";
  const std::string older = R"({"type":"command","command":"\"/old/yeld\" hook claude"})";
  const std::string foreign = R"({"type":"command","command":"notify-send hi"})";
  testing::TempDir dir;
};

TEST_F(HookConfigTest, CreatesGroupsAndIsStableOnItsOwnOutput) {
  std::string path = file("settings.json");
  Read first = apply(path, config());
  EXPECT_EQ(first.change.Action, "create");
  EXPECT_EQ(first.change.Detail, "Cairnbox hooks: claude");
  EXPECT_EQ(ReadFileBytes(path), R"({
  "hooks": {
    "SessionStart": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/c/yeld\" hook claude"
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
            "command": "\"/opt/c/yeld\" hook claude"
          }
        ]
      }
    ]
  }
}
)");
  // A second plan has to recognise the handlers just written. Otherwise each run would add another
  // copy.
  EXPECT_EQ(PlanHookConfig(Scope{}, path, config(), false).change.Action, "unchanged");
}

TEST_F(HookConfigTest, RefreshesOursInPlaceAndLeavesOthersWhereTheyStand) {
  std::string path = file("settings.json");
  // Ours sits between two foreign handlers, a second copy of ours follows, and an owned handler
  // waits in a group of the wrong matcher.
  WriteFileBytes(path, R"({"theme":"dark","hooks":{"SessionStart":[{"hooks":[)" + foreign + "," + older + "," +
                           foreign + "]},{\"hooks\":[" + ours + R"(]}],"PreToolUse":[{"matcher":"Bash","hooks":[)" +
                           older + "," + foreign + "]}]}}");
  // In SessionStart the old handler is replaced between its two neighbours, the second copy is
  // dropped, and the group that held only that copy goes with it. In PreToolUse the Bash group
  // keeps its foreign handler, and ours is added in a new ".*" group after it.
  apply(path, config());
  EXPECT_EQ(ReadFileBytes(path), R"({
  "theme": "dark",
  "hooks": {
    "SessionStart": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "notify-send hi"
          },
          {
            "type": "command",
            "command": "\"/opt/c/yeld\" hook claude"
          },
          {
            "type": "command",
            "command": "notify-send hi"
          }
        ]
      }
    ],
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "notify-send hi"
          }
        ]
      },
      {
        "matcher": ".*",
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/c/yeld\" hook claude"
          }
        ]
      }
    ]
  }
}
)");
}

TEST_F(HookConfigTest, OptionalRegistrationRefreshesButAddsNothing) {
  std::string path = file("settings.json");
  HookConfig c = config(true);
  apply(path, c);
  // The file did not exist, so there was no PreToolUse handler to refresh, and an optional
  // registration is not added by itself.
  EXPECT_EQ(ReadFileBytes(path).find("PreToolUse"), std::string::npos);
  WriteFileBytes(path, R"({"hooks":{"PreToolUse":[{"matcher":".*","hooks":[)" + older + "]}]}}");
  apply(path, c);
  // An owned handler was already present under the right matcher, so being optional does not stop
  // its path from being brought up to date.
  EXPECT_NE(ReadFileBytes(path).find("/opt/c/yeld"), std::string::npos);
  // In a group of another matcher it moves, optional or not.
  WriteFileBytes(path, R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)" + ours + "]}]}}");
  apply(path, c);
  EXPECT_NE(ReadFileBytes(path).find(R"("matcher": ".*")"), std::string::npos);
  // Moving the handler out left the Bash group empty, and an empty group is not kept.
  EXPECT_EQ(ReadFileBytes(path).find("Bash"), std::string::npos);
}

TEST_F(HookConfigTest, UninstallGivesBackTheUsersFile) {
  std::string path = file("settings.json");
  // The comment, the uneven layout and the trailing commas would all be lost if the file were
  // parsed and printed anew. Comparing bytes proves that both edits touch only the text they need
  // to.
  const std::string user = "{\n  // mine\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [" + foreign +
                           "]}]\n  },\n  \"x\": 1,\n}\n";
  WriteFileBytes(path, user);
  HookConfig c = config();
  c.Format = "jsonc";
  apply(path, c);
  // Without this check the comparison after the uninstall would also hold if the install had done
  // nothing.
  EXPECT_NE(ReadFileBytes(path), user);
  apply(path, c, true);
  EXPECT_EQ(ReadFileBytes(path), user);

  // A JSON file that held only our hooks goes; members added as defaults keep it.
  std::string only = file("only.json");
  apply(only, config());
  Read removal = apply(only, config(), true);
  EXPECT_EQ(removal.change.Action, "remove");
  EXPECT_FALSE(std::filesystem::exists(only));
  HookConfig versioned = config();
  // Defaults are written at install but not taken back at uninstall, so the version member remains
  // and the file has to stay.
  versioned.Defaults = R"({"version":1})";
  apply(only, versioned);
  apply(only, versioned, true);
  EXPECT_EQ(ReadFileBytes(only), "{\n  \"version\": 1\n}\n");

  // A group holding a member of its own survives with an empty hooks list.
  std::string kept = file("kept.json");
  WriteFileBytes(kept, R"({"hooks":{"SessionStart":[{"id":"a","hooks":[)" + ours + "]}]}}");
  apply(kept, config(), true);
  EXPECT_NE(ReadFileBytes(kept).find(R"("hooks": [])"), std::string::npos);
}

// A refused file gives an error together with an "unchanged" action, so a caller that looks only
// at the action has nothing to write either.
TEST_F(HookConfigTest, FilesOfTheWrongShapeAreRefusedUntouched) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {R"({"hooks":"on"})", "hooks must be an object"},
      {R"({"hooks":{"SessionStart":{}}})", "event SessionStart must be an array"},
      {R"([1])", "not a JSON object"},
      {R"({"hooks":)", ""},
  };
  for (const auto& c : cases) {
    std::string path = file("bad.json");
    WriteFileBytes(path, c.bytes);
    Read r = PlanHookConfig(Scope{}, path, config(), false);
    ASSERT_TRUE(r.err) << c.bytes;
    // The truncated document has an empty expected text, which find locates in any message. For
    // that case only the presence of an error is checked.
    EXPECT_NE(r.err.Message().find(c.error), std::string::npos) << r.err.Message();
    EXPECT_EQ(r.change.Action, "unchanged");
    EXPECT_EQ(ReadFileBytes(path), c.bytes);
  }
  HookConfig foreignReg = config();
  // A registration must pass the configuration's own ownership test. A handler that did not would
  // never be found again for a refresh or a removal.
  foreignReg.Registrations[0].Handler = foreign;
  EXPECT_EQ(PlanHookConfig(Scope{}, file("new.json"), foreignReg, false).err.Message(),
            "invalid or duplicate SessionStart hook registration for claude");
  HookConfig container = config();
  container.Container = std::vector<std::string>{"hooks"};
  // With an explicit container a file of nothing but whitespace is refused, instead of being
  // filled as a new one would be.
  WriteFileBytes(file("empty.json"), " \n");
  EXPECT_NE(PlanHookConfig(Scope{}, file("empty.json"), container, false).err.Message().find("is empty"),
            std::string::npos);
  HookConfig json5 = config();
  json5.Format = "json5";
  EXPECT_NE(PlanHookConfig(Scope{}, file("x.json5"), json5, false).err.Message().find("JSON5"), std::string::npos);
}

TEST_F(HookConfigTest, FlatShapeAndEnableMember) {
  std::string path = file("hooks.json");
  HookConfig c;
  c.Host = "cursor";
  // In the flat shape handlers stand directly in the event's array, with no group or matcher
  // around them. Ours is appended after the foreign lint entry.
  c.Shape = "flat";
  c.Rules = PathRules::kPOSIX;
  c.Defaults = R"({"version":1})";
  // This is a path of member names, and the member at its end is set to true. Here it names a
  // top-level member, which is added after the existing ones and before the defaults.
  c.EnableMember = {"enabled"};
  const std::string mine = R"({"command":"/opt/c/yeld hook cursor"})";
  c.Registrations = {{"beforeShellExecution", "", mine}};
  WriteFileBytes(path, R"({"hooks":{"beforeShellExecution":[{"command":"lint"}]}})");
  apply(path, c);
  EXPECT_EQ(ReadFileBytes(path), R"({
  "hooks": {
    "beforeShellExecution": [
      {
        "command": "lint"
      },
      {
        "command": "/opt/c/yeld hook cursor"
      }
    ]
  },
  "enabled": true,
  "version": 1
}
)");
  // This path leads into the hooks object, where "on" would sit among the event names, so the plan
  // is refused.
  c.EnableMember = {"hooks", "on"};
  EXPECT_EQ(PlanHookConfig(Scope{}, path, c, false).err.Message(), "hook enable member overlaps event container");
}

}  // namespace
}  // namespace yeld::integrate::blocks
