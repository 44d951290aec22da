// The Vibe dialect.
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// The source member is there to be dropped: Decode clears Source, and the rows below expect none.
// As in a real payload, cwd goes through J for its quotes and escapes, while event and rest are
// inserted as they are.
std::string payload(std::string_view event, std::string_view rest = "", std::string_view cwd = Native().dir) {
  std::string out = std::string(R"({"hook_event_name":")") + std::string(event) + std::string(R"(","session_id":"s","source":"x","cwd":)") + J(cwd);
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

// The host's snake_case event names must come back in host_event, next to the shared name they map
// to, as post_agent does to Stop. SessionStart is not among the three mapped names and is skipped.
TEST(VibeDecodeTest, Events) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("vibe");
  ASSERT_TRUE(adapter);
  // Status, path and directory vary independently, so a row can break one condition of
  // vibeWriteEvent and leave the others met. The failed write differs from the good one in its
  // status alone.
  auto post = [&](std::string_view status, std::string_view path, std::string_view cwd = Native().dir) {
    return payload("post_tool", std::string(R"("tool_name":"write_file","tool_status":")") + std::string(status) +
                                    std::string(R"(","tool_input":{"file_path":)") + J(path) + "}", cwd);
  };
  // The pre-tool row has neither session nor directory and still decodes, while the end of a turn
  // without a session is an error. The read has the status success, so vibeWriteEvent turns it
  // away at its list of tools, before it looks at the path.
  ExpectDecoded(*adapter, "vibe", {
      {"pre-tool", R"({"hook_event_name":"pre_tool","tool_name":"file_system.bash","tool_input":{"command":"rm -rf x"}})",
       {.name = "PreToolUse", .host_event = "pre_tool", .tool = "file_system.bash", .command = "rm -rf x",
        .skip = "vibe: execution shell and locality are not confirmed"}},
      {"a write", post("success", n.file),
       {.name = "PostToolUse", .host_event = "post_tool", .session = "vibe:s", .cwd = n.dir, .tool = "write_file", .paths = {n.file}}},
      {"a write from WSL", post("success", n.wsl_file, n.wsl_dir),
       {.name = "PostToolUse", .host_event = "post_tool", .session = "vibe:s", .cwd = n.wsl_native, .tool = "write_file",
        .paths = {n.file}}},
      {"a failed write", post("error", n.file), {.error = "skip"}},
      {"a relative write", post("success", "a.txt"), {.error = "skip"}},
      {"a read", payload("post_tool", R"("tool_name":"read_file","tool_status":"success","tool_input":{"file_path":"/a"})"),
       {.error = "skip"}},
      {"the end of a turn", payload("post_agent"), {.name = "Stop", .host_event = "post_agent", .session = "vibe:s", .cwd = n.dir}},
      {"no session", std::string(R"({"hook_event_name":"post_agent","cwd":)") + J(n.dir) + "}", {.error = "vibe payload lacks a stable session id"}},
      {"session start", payload("SessionStart"), {.error = "skip"}},
      {"conflicting events", payload("post_agent"), {.error = "vibe event conflicts with invocation"}, "pre_tool"},
  });
}

// Encode answers only for PostToolUse with a context. The deny row guards the silence before a
// tool runs: its result carries a reason, yet nothing may be written.
TEST(VibeEncodeTest, OnlyToolResultsAnswer) {
  auto adapter = AdapterOf("vibe");
  ASSERT_TRUE(adapter);
  ExpectEncoded(*adapter, {
      {"a write", Named("PostToolUse", "post_tool"), Result{.Context = LongContext()},
       "{\"hook_specific_output\":{\"additional_context\":\"" + CappedJSON() + "\"}}\n"},
      {"a write without context", Named("PostToolUse", "post_tool"), Result{}, ""},
      {"the end of a turn", Named("Stop", "post_agent"), Result{.Context = "c", .Continue = true}, ""},
      // Every pre-tool event carries the skip text; the host takes no deny form of ours.
      {"pre-tool deny", Named("PreToolUse", "pre_tool"), Result{.Deny = true, .Reason = "r"}, ""},
  });
  EXPECT_EQ(adapter->Fallback(Event{}), "");
}

}  // namespace
}  // namespace yeld::hook
