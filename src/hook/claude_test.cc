// The Claude Code dialect: payloads to events, results to answers, and the paths a tool names.
#include <gtest/gtest.h>

#include "hashing/sha256.h"
#include "hook/claude.h"
#include "hook/notices.h"

namespace yeld::hook {
namespace {

// A failed decode is reported with its payload, then an empty event is returned so that the
// calling test goes on. The streamed text is evaluated only on failure, so error() is not read
// from a successful result.
Event decode(std::string_view payload) {
  auto e = claudeAdapter().Decode(payload, Invocation{"claude", ""});
  EXPECT_TRUE(e) << payload << ": " << e.error().Message();
  return e ? *e : Event{};
}

// Shell and command are filled for exactly "Bash" and "PowerShell". A missing command and the
// number 7 both give an empty command without failing, because the tool input is read leniently,
// unlike the payload's own fields.
TEST(ClaudeDecodeTest, PreToolUseShells) {
  const struct {
    std::string tool_and_input;
    std::string shell, command, skip;
  } cases[] = {
      {R"("tool_name":"Bash","tool_input":{"command":"ls -la"})", "bash", "ls -la", ""},
      {R"("tool_name":"Bash","tool_input":{})", "bash", "", ""},
      {R"("tool_name":"Bash","tool_input":{"command":7})", "bash", "", ""},
      {R"("tool_name":"PowerShell","tool_input":{"command":"Remove-Item x"})", "powershell", "Remove-Item x", ""},
      {R"("tool_name":"bash","tool_input":{"command":"rm x"})", "", "", "unsupported tool: bash"},
      {R"("tool_name":"Write","tool_input":{"file_path":"/w/a"})", "", "", "unsupported tool: Write"},
  };
  for (const auto& c : cases) {
    const Event e = decode(R"({"hook_event_name":"PreToolUse","session_id":"s","cwd":"/w",)" + c.tool_and_input + "}");
    EXPECT_EQ(e.Shell, c.shell) << c.tool_and_input;
    EXPECT_EQ(e.Command, c.command) << c.tool_and_input;
    EXPECT_EQ(e.SkipReason, c.skip) << c.tool_and_input;
  }
  // Only a tool about to run is judged.
  const Event after = decode(R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"rm x"}})");
  // The same Bash tool before its run would give the shell "bash" and the command "rm x"; after
  // the run even the skip reason stays empty.
  EXPECT_EQ(after.Shell, "");
  EXPECT_EQ(after.Command, "");
  EXPECT_EQ(after.SkipReason, "");
}

TEST(ClaudeDecodeTest, FieldsPathsAndReferences) {
  // The empty file_path makes Decode fall through to notebook_path. transcript_path has no field
  // in the record and is passed over.
  const Event e = decode(
      R"({"session_id":"abc","cwd":"/w","hook_event_name":"Stop","source":"resume",)"
      R"("stop_hook_active":true,"transcript_path":"/t","tool_name":"Edit",)"
      R"("tool_input":{"file_path":"","notebook_path":"/w/n.ipynb"}})");
  EXPECT_EQ(e.Name, "Stop");
  EXPECT_EQ(e.Session, "abc");
  EXPECT_EQ(e.Cwd, "/w");
  EXPECT_EQ(e.Source, "resume");
  EXPECT_EQ(e.Tool, "Edit");
  EXPECT_TRUE(e.StopActive);
  EXPECT_TRUE(e.CanContinue);
  EXPECT_EQ(e.Paths, std::vector<std::string>{"/w/n.ipynb"});
  EXPECT_EQ(e.References, std::vector<std::string>{"/w/n.ipynb"});
  EXPECT_TRUE(e.Writing);
  // The adapter does not fill in the host, so a caller that needs it cannot rely on Decode for it.
  EXPECT_EQ(e.Host, "");

  // The input's "path" counts as a reference but not as one of Paths, which Decode takes from
  // file_path and notebook_path only. CanContinue is false because the event is not Stop.
  const Event read = decode(R"({"hook_event_name":"SessionStart","tool_name":"Read","tool_input":{"path":"a.txt"}})");
  EXPECT_FALSE(read.CanContinue);
  EXPECT_TRUE(read.Paths.empty());
  EXPECT_EQ(read.References, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(read.Writing);

  // Keys match their field ignoring case, the later one winning; unknown keys and null pass.
  const Event loose = decode(R"({"Session_ID":"one","session_id":"two","CWD":null,"extra":[1,{}]})");
  // "Session_ID" and "session_id" both match the one field, so document order decides and "two"
  // remains. The null under "CWD" is accepted and leaves the directory empty.
  EXPECT_EQ(loose.Session, "two");
  EXPECT_EQ(loose.Cwd, "");
  EXPECT_EQ(decode("null").Name, "");

  // Pins the boundary of session normalisation: an id of 4096 bytes is kept as it is, while one of
  // 4097 is replaced by "sha256:" and its digest.
  const std::string long_id(4097, 'x');
  EXPECT_EQ(decode(R"({"session_id":")" + long_id + R"("})").Session,
            "sha256:" + hashing::Sha256Hex(long_id));
  EXPECT_EQ(decode(R"({"session_id":")" + std::string(4096, 'x') + R"("})").Session, std::string(4096, 'x'));
}

TEST(ClaudeDecodeTest, MalformedPayloadsAreErrors) {
  // The first three fail in the parser, and "[]" fails because the root must be an object or null.
  // The others are valid objects with one field of the wrong type, which fails the whole payload
  // instead of being treated as absent.
  for (std::string_view payload : {"", "{", "not json", "[]", R"({"session_id":5})",
                                   R"({"stop_hook_active":"yes"})", R"({"tool_input":"ls"})"}) {
    auto e = claudeAdapter().Decode(payload, Invocation{"claude", ""});
    EXPECT_FALSE(e) << payload;
  }
  auto typed = claudeAdapter().Decode(R"({"session_id":5})", Invocation{"claude", ""});
  ASSERT_FALSE(typed);
  // The message names the field, which comes from the key pushed on the decoder before its value
  // was read.
  EXPECT_EQ(typed.error().Message(), "json: cannot unmarshal number 5 into field session_id of type string");
}

// Follows the branches of Encode and the escaping of its JSON text.
TEST(ClaudeEncodeTest, Answers) {
  Event stop;
  stop.Name = "Stop";
  Event start;
  start.Name = "SessionStart";
  Event pre;
  pre.Name = "PreToolUse";
  const struct {
    const Event* event;
    Result result;
    std::string want;
  } cases[] = {
      {&stop, Result{.Context = "tidy up <a> & <b>", .Continue = true},
       "{\"decision\":\"block\",\"reason\":\"tidy up <a> & <b>\"}\n"},
      {&start, Result{.Context = "tidy up <a> & <b>", .Continue = true},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"tidy up <a> & <b>\"}}\n"},
      {&stop, Result{.Context = "note"},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"Stop\",\"additionalContext\":\"note\"}}\n"},
      {&pre, Result{.Deny = true, .Reason = "use `yeld bury x`\n\"quoted\""},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
       "\"permissionDecisionReason\":\"use `yeld bury x`\\n\\\"quoted\\\"\"}}\n"},
      {&pre, Result{}, ""},
      {&start, Result{.Continue = true}, ""},
      {&pre, Result{.Context = "bad \xff byte\x01 \u2028"},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":\"bad \\ufffd byte\\u0001 \\u2028\"}}\n"},
  };
  for (const auto& c : cases) {
    auto out = claudeAdapter().Encode(*c.event, c.result);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want) << c.event->Name << " " << c.result.Context << c.result.Reason;
  }
  EXPECT_EQ(claudeAdapter().Fallback(pre), "");
}

// The tool's name decides whether the input is searched for paths at all, and the match respects
// case: "read" yields nothing where "Read" does.
TEST(FileReferencesTest, ByToolName) {
  // When several keys are present the first usable one wins: file_path beats path for Read, but an
  // empty file_path lets path through for Write. Edit with a number as its path gives no path and
  // is not counted as writing. apply_patch is the exception, being writing without a path.
  const struct {
    std::string tool, input;
    std::vector<std::string> paths;
    bool writing;
  } cases[] = {
      {"Read", R"({"file_path":"/w/a","path":"/w/b"})", {"/w/a"}, false},
      {"Glob", R"({"pattern":"*.go","path":"/w"})", {"/w"}, false},
      {"list_dir", R"({"target_directory":"src"})", {"src"}, false},
      {"Write", R"({"file_path":"","path":"/w/c"})", {"/w/c"}, true},
      {"NotebookEdit", R"({"notebook_path":"/w/n.ipynb"})", {"/w/n.ipynb"}, true},
      {"Edit", R"({"file_path":3})", {}, false},
      {"read", R"({"file_path":"/w/a"})", {}, false},
      {"Bash", R"({"command":"cat /w/a"})", {}, false},
      {"apply_patch", R"({"command":"*** Begin Patch"})", {}, true},
  };
  for (const auto& c : cases) {
    auto input = jsonio::Parse(c.input);
    ASSERT_TRUE(input);
    const FileReferences refs = fileReferences(c.tool, *input);
    EXPECT_EQ(refs.paths, c.paths) << c.tool;
    EXPECT_EQ(refs.writing, c.writing) << c.tool;
  }
}

TEST(GraveNoticeSupportTest, DerivedFromTheHostsCapabilities) {
  Capabilities full;
  // The chained assignment sets all three levels to limited, and each copy below then takes one of
  // them away, so a row's outcome can be traced to a single missing capability.
  full.Context.Level = full.SessionStart.Level = full.WriteObservation.Level = SupportLevel::kLimited;
  Capabilities no_context = full;
  no_context.Context.Level = SupportLevel::kNone;
  Capabilities no_writes = full;
  no_writes.WriteObservation.Level = SupportLevel::kNone;
  // The host's name matters as well as its capabilities. Without context delivery, claude is still
  // supported, vibe is limited and kimi has none. droid without write observation falls back to
  // the summary at session start.
  const struct {
    std::string host;
    const Capabilities* caps;
    SupportLevel level;
    std::string detail_start;
  } cases[] = {
      {"claude", &no_context, SupportLevel::kSupported, "PreToolUse additionalContext"},
      {"codex", &full, SupportLevel::kSupported, "PreToolUse additionalContext"},
      {"vibe", &no_context, SupportLevel::kLimited, "Missing verified post_tool"},
      {"kimi", &no_context, SupportLevel::kNone, "Grave-notice context delivery is unavailable"},
      {"cursor", &full, SupportLevel::kLimited, "Verified missing tool paths wait"},
      {"droid", &no_writes, SupportLevel::kLimited, "SessionStart graveyard summary only"},
      {"gemini", &full, SupportLevel::kLimited, "SessionStart summary; missing verified"},
  };
  for (const auto& c : cases) {
    const Support s = graveNoticeSupport(c.host, *c.caps);
    EXPECT_EQ(s.Level, c.level) << c.host;
    // Only the start of the detail is compared, so the rest of its wording can change without
    // breaking this test.
    EXPECT_TRUE(s.Detail.starts_with(c.detail_start)) << c.host << ": " << s.Detail;
  }
}

TEST(ClaudeAgentTest, Capabilities) {
  const Agent a = ClaudeAgent();
  EXPECT_EQ(a.Name, "claude");
  const std::string json = CapabilitiesJSON(a.Capabilities);
  EXPECT_TRUE(json.starts_with(
      "{\"target\":{\"host\":\"Claude Code\",\"distribution\":\"CLI / Windows\",\"version\":"
      "\"\\u003e=2.1.139 (exec-form hooks)\",\"scope\":\"user/project\"},\"graveNotice\":"))
      << json;
  EXPECT_NE(json.find("\"deleteGuard\":{\"level\":\"supported\",\"detail\":\"Bash and PowerShell "
                      "tools; opt-in with --guard-rm\""),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace yeld::hook
