/*
 * Holds the host entries in one map and builds the hook command lines for a program path.
 * LookupAgent and Agents first run fill, which calls the registrars once, and then read under a
 * shared lock; entries come in through RegisterAgent, which takes the lock exclusively. A
 * registrar must not look an entry up, since that would enter the running call_once again. A bad
 * registration ends the program, while a path that cannot be quoted is an ordinary error.
 */
#include "integrate/hosts/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "integrate/blocks/agentshell.h"
#include "integrate/blocks/pathrules.h"
#include "integrate/hosts/families.h"
#include "integrate/payloads/payloads.h"
#include "procrun/procrun.h"

namespace yeld::integrate::hosts {
namespace {

struct Table {
  std::shared_mutex mu;
  std::map<std::string, Agent, std::less<>> agents;
};

// Allocated once and never freed, so a lookup made while static objects are destroyed at exit
// still finds a live table.
Table& table() {
  static auto* t = new Table;
  return *t;
}

[[noreturn]] void die(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

void fill() {
  static std::once_flag once;
  std::call_once(once, [] {
    hook::RegisterDialects();
    RegisterClaudeAndCodex();
    RegisterKimiAndVibe();
    RegisterCursorAndGemini();
    RegisterCopilot();
    RegisterCline();
    RegisterKiloCode();
    RegisterOpenCode();
    RegisterDroidTraeAntigravity();
    RegisterPiAndOMP();
    RegisterOpenClaw();
    RegisterRulesHosts();
    RegisterWorkBuddy();
    RegisterZCode();
    RegisterQoderAndLingma();
    RegisterCodeBuddy();
    RegisterHermes();
    RegisterMiniMax();
    RegisterDeepSeek();
  });
}

const procrun::Env* hostEnv = nullptr;

}  // namespace

Result<Commands> MakeCommands(std::string_view executable, std::string_view host) {
  Commands c;
  c.Executable = std::string(executable);
  std::string path(executable);
  if (blocks::HostPathRules() == blocks::PathRules::kPOSIX) {
    // A relative path is refused as well: "yeld" fails here, and so does "/home/u/$x/yeld",
    // because sh expands $x even inside double quotes.
    if (path.find_first_of("\"\\$`\n\r") != std::string::npos || !path.starts_with('/')) {
      return Fail(Errorf("{} cannot be written into a hook command line", path));
    }
    c.Native = fmt::format("\"{}\" hook {}", path, host);
    return c;
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  c.Native = fmt::format("\"{}\" hook {}", path, host);
  // With the slashes turned, "C:/tools/yeld.exe" has '/' at index 2 and gets a WSL form; a network
  // path such as "//srv/share/yeld.exe" has 's' there and leaves POSIX empty.
  if (path.size() >= 3 && path[2] == '/') {
    const std::string wsl = procrun::WSLExecutable(path);
    if (!wsl.empty()) c.POSIX = fmt::format("{} hook {}", wsl, host);
  }
  return c;
}

void RegisterAgent(Agent agent) {
  if (agent.Name.empty() || !agent.Plan) die(fmt::format("integrate: invalid agent registration: {}", agent.Name));
  Table& t = table();
  std::unique_lock lock(t.mu);
  if (t.agents.contains(agent.Name)) die(fmt::format("integrate: duplicate agent registration: {}", agent.Name));
  // Copied first because the entry itself is moved in the next call, and the key must not be read
  // from a moved-from string.
  std::string name = agent.Name;
  t.agents.emplace(std::move(name), std::move(agent));
}

std::optional<Agent> LookupAgent(std::string_view name) {
  // Has to run before the lock is taken: registration needs the same mutex exclusively and would
  // wait for this thread's shared lock forever.
  fill();
  Table& t = table();
  std::shared_lock lock(t.mu);
  auto it = t.agents.find(name);
  if (it == t.agents.end()) return std::nullopt;
  return it->second;
}

std::vector<Agent> Agents() {
  fill();
  Table& t = table();
  std::shared_lock lock(t.mu);
  std::vector<Agent> out;
  for (const auto& [_, a] : t.agents) out.push_back(a);
  return out;
}

std::optional<Planned> PlanShellDeclaration(const Scope& scope, std::string_view host) {
  if (!blocks::NeedsShellDeclaration(host)) return std::nullopt;
  Read r = blocks::PlanAgentWindowsShell(scope, host, HostEnv());
  if (r.err) return Planned{{}, r.err};
  return Planned{{r.change}, Error()};
}

ShellDeclarationStatus ShellDeclarationStatusFor(const i18n::Localizer* localizer, std::string_view host) {
  blocks::ShellStatus st = blocks::AgentWindowsShellStatus(localizer, host, HostEnv());
  return {st.text, st.warn, st.err};
}

const procrun::Env& HostEnv() { return hostEnv ? *hostEnv : procrun::ProcessEnv(); }
// Only the pointer is kept, so env must outlive its use here; null goes back to the process
// environment.
void SetHostEnv(const procrun::Env* env) { hostEnv = env; }

std::string_view InstructionText() { return payloads::InstructionText(); }
const std::vector<std::string>& EarlierInstructionDigests() {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace yeld::integrate::hosts
