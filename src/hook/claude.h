// The Claude Code dialect.
#pragma once

#include <string>

#include "errors/error.h"
#include "hook/hook.h"
#include "jsonio/value.h"

namespace yeld::hook {

// The payload record of Claude Code, which Codex sends too.
struct claudeInput {
  std::string SessionID, Cwd, Event, Source, ToolName;
  bool StopHook = false;
  const jsonio::Value* ToolInput = nullptr;  // an object inside the parsed payload, or null
};

// Decodes the payload's object as a record would be: a key matches its field exactly, else
// ignoring ASCII case; a later key overrides an earlier one; unknown keys are ignored; null
// leaves a field as it was; a value of the wrong type fails.
Error decodeClaudeInput(const jsonio::Value& root, claudeInput& in);

// The empty object, for a payload without a tool input.
const jsonio::Value& emptyObject();

// Decodes Claude Code's payload; answers with "hookSpecificOutput" (or, to keep the agent going
// at Stop, {"decision":"block","reason":...}); its fallback is no output at all.
class claudeAdapter : public Adapter {
 public:
  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override;
  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override;
  std::string Fallback(const Event& event) const override;
};

// The registration of "claude" with its capabilities.
Agent ClaudeAgent();

}  // namespace yeld::hook
