// The registrations of the hosts' dialects beside Claude Code's, one file of src/hook each.
#pragma once

#include <vector>

#include "hook/hook.h"

namespace yeld::hook {

// Declares every dialect of this header; each is built on its first use.
void registerHostDialects();

Agent AntigravityAgent();
std::vector<Agent> CodeBuddyAgents();  // codebuddy, codebuddy-ide
Agent CopilotAgent();
Agent CursorAgent();
Agent DeepSeekAgent();
std::vector<Agent> GeminiAgents();  // gemini, droid
Agent MiniMaxAgent();
std::vector<Agent> QoderAgents();  // qoder, qoder-cn, lingma, zcode
std::vector<Agent> TraeAgents();   // trae, trae-cn, kimi
Agent VibeAgent();
// cline, hermes, kilocode, omp, openclaw, opencode, pi: see hook/bridge.h.

}  // namespace yeld::hook
