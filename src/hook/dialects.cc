/*
 * Ties agent names to the functions that build their dialects, without calling those functions
 * here.
 */
#include "hook/dialects.h"

#include "hook/bridge.h"

namespace yeld::hook {

namespace {

// Adapts a maker of one agent to the list-returning form the family makers have. The maker is a
// template argument, so one<CursorAgent> is a plain function with nothing captured.
template <Agent (*make)()>
std::vector<Agent> one() {
  return {make()};
}

}  // namespace

void registerHostDialects() {
  RegisterLater({"cline", "hermes", "kilocode", "omp", "openclaw", "opencode", "pi"}, BridgeAgents);
  RegisterLater({"codebuddy", "codebuddy-ide"}, CodeBuddyAgents);
  RegisterLater({"gemini", "droid"}, GeminiAgents);
  RegisterLater({"qoder", "qoder-cn", "lingma", "zcode"}, QoderAgents);
  RegisterLater({"trae", "trae-cn", "kimi"}, TraeAgents);
  RegisterLater({"antigravity"}, one<AntigravityAgent>);
  RegisterLater({"copilot"}, one<CopilotAgent>);
  RegisterLater({"cursor"}, one<CursorAgent>);
  RegisterLater({"deepseek-harness"}, one<DeepSeekAgent>);
  RegisterLater({"minimax-code"}, one<MiniMaxAgent>);
  RegisterLater({"vibe"}, one<VibeAgent>);
}

}  // namespace yeld::hook
