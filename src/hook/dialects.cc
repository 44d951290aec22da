#include "hook/dialects.h"

#include "hook/bridge.h"

namespace yeld::hook {

void registerHostDialects() {
  std::vector<Agent> all = BridgeAgents();
  for (auto group : {CodeBuddyAgents(), GeminiAgents(), QoderAgents(), TraeAgents()}) {
    for (Agent& a : group) all.push_back(std::move(a));
  }
  for (Agent a : {AntigravityAgent(), CopilotAgent(), CursorAgent(), DeepSeekAgent(), MiniMaxAgent(), VibeAgent()}) {
    all.push_back(std::move(a));
  }
  for (Agent& a : all) Register(std::move(a));
}

}  // namespace yeld::hook
