// The folders of the AI agent hosts, by default under the user's home, moved by the hosts' own
// environment variables where they allow it. Set-ups that cannot be followed safely (named
// profiles, unexpanded paths, suffixes that are not plain names) are refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "userdirs/userdirs.h"

namespace yeld::userdirs {

using AgentResolver = std::function<Dir(const Env&)>;

struct AgentDirectory {
  std::string Name;
  AgentResolver Resolve;
};

// Adds a host; only this component's initialisation calls it. An empty name or resolver, or a
// name already present, ends the program.
void RegisterAgentDirectory(const std::string& name, AgentResolver resolve);

// The folder of the named host; "unknown agent directory %q" for a name not registered.
Dir AgentDir(std::string_view name, const Env& env);

Dir ClaudeDir(const Env& env);
Dir CodexDir(const Env& env);
Dir AntigravityDir(const Env& env);
Dir ClineDir(const Env& env);
Dir CodeBuddyDir(const Env& env);
Dir CodeBuddyIDEDir(const Env& env);
Dir CopilotDir(const Env& env);
Dir CursorDir(const Env& env);
Dir DeepSeekDir(const Env& env);
Dir DroidDir(const Env& env);
Dir GeminiDir(const Env& env);
Dir HermesDir(const Env& env);
Dir KiloCodeDir(const Env& env);
Dir KimiDir(const Env& env);
Dir LingmaDir(const Env& env);
Dir MiniMaxDir(const Env& env);
Dir OMPDir(const Env& env);
Dir OpenClawDir(const Env& env);
Dir OpenCodeDir(const Env& env);
Dir PiDir(const Env& env);
Dir QoderDir(const Env& env);
Dir QoderCNDir(const Env& env);
Dir QoderWorkDir(const Env& env);
Dir RooDir(const Env& env);
Dir TraeDir(const Env& env);
Dir TraeCNDir(const Env& env);
Dir VibeDir(const Env& env);
Dir WorkBuddyDir(const Env& env);
Dir ZCodeDir(const Env& env);

Dir MiniMaxProfileDir(const Env& env, std::string_view profile);
Dir ClineDataDir(const Env& env);
Dir CodeBuddyLegacyMCP(const Env& env);
Dir GeminiSkillsDir(const Env& env);
Dir KimiSkillsDir(const Env& env);
Dir AgentSkillsDir(const Env& env);
Dir ClaudeMCPFile(const Env& env);
Dir OpenClawConfigFile(const Env& env);
struct SkillsDir {
  std::string path;
  bool shared = false;  // the skills folder several hosts share
  Error err;
};
SkillsDir OpenClawSkillsDir(const Env& env);
Dir OpenCodeConfigOverride(const Env& env);

}  // namespace yeld::userdirs
