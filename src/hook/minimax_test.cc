// The MiniMax Code dialect: local Windows directories only, and writes proven by the tool result.
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// Assembles the hook's JSON by hand. The session is fixed at "s", which is why the expected
// sessions read "minimax-code:s"; event is spliced in as it stands, while cwd goes through J,
// which has to supply its own quotes. rest holds ready-made JSON members without a leading comma.
std::string payload(std::string_view event, std::string_view rest = "", std::string_view cwd = Native().dir) {
  std::string out = std::string(R"({"hook_event_name":")") + std::string(event) + std::string(R"(","session_id":"s","cwd":)") + J(cwd);
  // The comma depends on rest, because one left dangling before the closing brace would make the
  // JSON invalid.
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

// A finished tool call with a single input key. response is raw JSON, so callers pass whole
// objects. extra lands at the top level beside tool_response, which lets a row put is_error
// outside the result and another put isError inside it.
std::string post(std::string_view tool, std::string_view key, std::string_view path, std::string_view response,
                 std::string_view extra = "") {
  std::string rest = std::string(R"("tool_name":")") + std::string(tool) + std::string(R"(","tool_input":{")") + std::string(key) + R"(":)" +
                     J(path) + std::string(R"(},"tool_response":)") + std::string(response);
  if (!extra.empty()) rest += ",";
  rest += extra;
  return payload("PostToolUse", rest);
}

TEST(MiniMaxDecodeTest, Events) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("minimax-code");
  // Stops the test here when no adapter is found, since the calls below dereference it.
  ASSERT_TRUE(adapter);
  // The result's own name for the written file. Rows that share it differ only in the input path
  // or in the evidence around it.
  const std::string at = std::string(R"("filePath":)") + J(n.file);
  // The expected event for an accepted write: one path in resolved form, and the tool name in the
  // case the host sent, so "edit" and "Edit" stay distinct.
  auto wrote = [&](std::string tool, std::string path) {
    return Want{.name = "PostToolUse", .host_event = "PostToolUse", .session = "minimax-code:s", .cwd = n.dir,
                .tool = std::move(tool), .paths = {std::move(path)}};
  };
  // Some rows build file names by hand; they must use the separator of the native folder or the
  // comparison with the decoded path would fail.
  const std::string sep = n.dir.starts_with('/') ? "/" : "\\";
  // Path rows turn on whether the result agrees with the input. "@a.txt" is accepted when filePath
  // names n.file, but skipped when filePath is missing or names n.sub_file. A plain "a.txt" needs
  // no filePath and resolves against cwd, yet a filePath of b.txt contradicts it. Home, host and
  // rooted paths are skipped even with a good result. The last row sets "SessionEnd" against a
  // payload saying Stop, which must give a named error and not a quiet skip.
  ExpectDecoded(*adapter, "minimax-code", {
      {"start", payload("SessionStart"), {.name = "SessionStart", .host_event = "SessionStart", .session = "minimax-code:s", .cwd = n.dir}},
      {"start elsewhere", payload("SessionStart", "", n.foreign_dir), {.error = "skip"}},
      {"no session", std::string(R"({"hook_event_name":"Stop","cwd":)") + J(n.dir) + "}", {.error = "skip"}},
      {"a read", payload("PreToolUse", R"("tool_name":"Read")"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "minimax-code:s", .cwd = n.dir, .tool = "Read",
        .skip = "unsupported tool: Read"}},
      {"PowerShell in a drive folder", payload("PreToolUse", R"("tool_name":"PowerShell","tool_input":{"command":"rm x"})", n.dir),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "minimax-code:s", .cwd = n.dir, .tool = "PowerShell",
        .command = "rm x", .shell = "uncertain"}},
      {"bash on another backend", payload("PreToolUse", R"("tool_name":"bash","backend":"cloud","tool_input":{"command":"rm x"})", n.dir),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "minimax-code:s", .cwd = n.dir, .tool = "bash",
        .command = "rm x", .skip = "execution backend cannot be verified as the declared local runtime"}},
      {"an edit", post("Edit", "file_path", n.file, "{" + at + R"(,"structuredPatch":[]})"), wrote("Edit", n.file)},
      {"an edit without a patch", post("Edit", "file_path", n.file, "{" + at + "}"), {.error = "skip"}},
      {"a write with details", post("write", "path", n.file, R"({"content":[{}],"details":{"created":false,"bytes_written":0}})"),
       wrote("write", n.file)},
      {"a write not ok", post("write", "path", n.file, R"({"content":[{}],"details":{"created":true,"bytes_written":1,"ok":false}})"),
       {.error = "skip"}},
      {"a write without content", post("write", "path", n.file, R"({"content":[],"details":{"created":true,"bytes_written":1}})"),
       {.error = "skip"}},
      {"an overwrite", post("Write", "file_path", n.file, std::string(R"({"type":"overwrite",)") + at + R"(,"structuredPatch":[]})"), {.error = "skip"}},
      {"an update", post("Write", "file_path", n.file, std::string(R"({"type":"update",)") + at + R"(,"structuredPatch":[]})"), wrote("Write", n.file)},
      {"a rewritten path confirmed", post("Edit", "file_path", "@a.txt", "{" + at + R"(,"structuredPatch":[]})"), wrote("Edit", n.file)},
      {"a rewritten path unconfirmed", post("edit", "file_path", "@a.txt", R"({"content":["x"],"details":{"diff":""}})"),
       {.error = "skip"}},
      {"a no-break space confirmed", post("Edit", "file_path", n.dir + sep + "a\u00a0b.txt",
                                          std::string(R"({"filePath":)") + J(n.dir + sep + "a b.txt") + R"(,"structuredPatch":[]})"),
       wrote("Edit", n.dir + sep + "a b.txt")},
      {"a rewritten path of another file", post("Edit", "file_path", "@a.txt",
                                                std::string(R"({"filePath":)") + J(n.sub_file) + R"(,"structuredPatch":[]})"),
       {.error = "skip"}},
      {"a relative edit", post("edit", "file_path", "a.txt", R"({"content":["x"],"details":{"diff":""}})"), wrote("edit", n.file)},
      {"a relative edit of another file", post("edit", "file_path", "a.txt",
                                               std::string(R"({"content":["x"],"details":{"diff":""},"filePath":)") + J(n.dir + sep + "b.txt") + "}"),
       {.error = "skip"}},
      {"home", post("edit", "file_path", "~/a.txt", R"({"content":["x"],"details":{"diff":""}})"), {.error = "skip"}},
      {"a host path", post("edit", "file_path", "ssh:host/a", R"({"content":["x"],"details":{"diff":""}})"), {.error = "skip"}},
      {"a rooted path", post("edit", "file_path", "\\a.txt", R"({"content":["x"],"details":{"diff":""}})"), {.error = "skip"}},
      {"an error in the payload", post("Edit", "file_path", n.file, "{" + at + R"(,"structuredPatch":[]})", R"("is_error":true)"),
       {.error = "skip"}},
      {"an error in the result", post("Edit", "file_path", n.file, "{" + at + R"(,"structuredPatch":[],"isError":true})"),
       {.error = "skip"}},
      {"conflicting events", payload("Stop"), {.error = "minimax-code: conflicting event names"}, "SessionEnd"},
  });
}

// Of these rows only a denial and PostToolUse context produce output, each as one JSON object
// ending in a newline. Context on an allowed PreToolUse, on Stop or on SessionEnd is dropped, and
// Continue does not change that for Stop.
TEST(MiniMaxEncodeTest, ClaudesAnswers) {
  auto adapter = AdapterOf("minimax-code");
  ASSERT_TRUE(adapter);
  // The denial is given LongContext() but must come out as CappedJSON(), so this row also covers
  // how the reason is cut and escaped.
  ExpectEncoded(*adapter, {
      {"deny", Named("PreToolUse", "PreToolUse"), Result{.Deny = true, .Reason = LongContext()},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
       "\"permissionDecisionReason\":\"" + CappedJSON() + "\"}}\n"},
      {"write", Named("PostToolUse", "PostToolUse"), Result{.Context = "c"},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"additionalContext\":\"c\"}}\n"},
      {"allow", Named("PreToolUse", "PreToolUse"), Result{.Context = "c"}, ""},
      {"stop", Named("Stop", "Stop"), Result{.Context = "c", .Continue = true}, ""},
      {"end", Named("SessionEnd", "SessionEnd"), Result{.Context = "c"}, ""},
  });
  // Even an event with nothing filled in must yield empty text here.
  EXPECT_EQ(adapter->Fallback(Event{}), "");
}

}  // namespace
}  // namespace yeld::hook
