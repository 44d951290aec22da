// The Claude Code dialect.
#pragma once

#include "hook/hook.h"

namespace yeld::hook {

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
