// The registry of agents and their capabilities.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "hook/notices.h"
#include "hook/hook.h"
#include "jsonio/writer.h"

namespace yeld::hook {

namespace {

struct registry {
  std::shared_mutex mu;
  std::map<std::string, Agent, std::less<>> agents;
};

registry& agents() {
  static registry r;
  return r;
}

[[noreturn]] void stop(std::string_view message, std::string_view name) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(name.size()), name.data());
  std::fflush(stderr);
  std::abort();
}

bool validName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  // The hook command's own subcommands.
  return name != "finish" && name != "audit";
}

void writeTarget(jsonio::Writer& w, const Target& t) {
  w.BeginObject();
  for (const auto& [key, value] : {std::pair{"host", &t.Host}, std::pair{"distribution", &t.Distribution},
                                   std::pair{"version", &t.Version}, std::pair{"scope", &t.Scope}}) {
    if (value->empty()) continue;
    w.Key(key);
    w.String(*value);
  }
  w.EndObject();
}

void writeSupport(jsonio::Writer& w, const Support& s) {
  w.BeginObject();
  w.Key("level");
  w.String(LevelName(s.Level));
  if (!s.Detail.empty()) {
    w.Key("detail");
    w.String(s.Detail);
  }
  w.Key("target");
  writeTarget(w, s.Target);
  w.Key("verification");
  w.BeginObject();
  w.Key("target");
  writeTarget(w, s.Verification.Target);
  w.Key("evidence");
  w.String(s.Verification.Evidence);
  w.EndObject();
  w.Key("actuallyVerified");
  w.Bool(ActuallyVerified(s));
  w.EndObject();
}

}  // namespace

std::string_view LevelName(SupportLevel level) {
  switch (level) {
    case SupportLevel::kSupported:
      return "supported";
    case SupportLevel::kLimited:
      return "limited";
    case SupportLevel::kNone:
      break;
  }
  return "";
}

bool ActuallyVerified(const Support& s) {
  const Target& t = s.Verification.Target;
  return !s.Verification.Evidence.empty() && !t.Host.empty() && !t.Version.empty() &&
         !t.Scope.empty();
}

std::string SupportJSON(const Support& support) {
  jsonio::Writer w;
  writeSupport(w, support);
  return w.Take();
}

std::string CapabilitiesJSON(const Capabilities& c) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("target");
  writeTarget(w, c.Target);
  for (const auto& [key, support] :
       {std::pair{"graveNotice", &c.GraveNotice}, std::pair{"deleteGuard", &c.DeleteGuard},
        std::pair{"writeObservation", &c.WriteObservation}, std::pair{"sessionStart", &c.SessionStart},
        std::pair{"stop", &c.Stop}, std::pair{"sessionEnd", &c.SessionEnd},
        std::pair{"context", &c.Context}, std::pair{"mcp", &c.MCP}, std::pair{"skill", &c.Skill}}) {
    w.Key(key);
    writeSupport(w, *support);
  }
  w.EndObject();
  return w.Take();
}

void Register(Agent agent) {
  if (!validName(agent.Name) || agent.Adapter == nullptr) {
    stop("hook: invalid agent registration: ", agent.Name);
  }
  agent.Capabilities.GraveNotice = graveNoticeSupport(agent.Name, agent.Capabilities);
  registry& r = agents();
  std::unique_lock lock(r.mu);
  if (r.agents.contains(agent.Name)) stop("hook: duplicate agent registration: ", agent.Name);
  std::string name = agent.Name;
  r.agents.emplace(std::move(name), std::move(agent));
}

std::optional<Agent> Lookup(std::string_view name) {
  registry& r = agents();
  std::shared_lock lock(r.mu);
  auto it = r.agents.find(name);
  if (it == r.agents.end()) return std::nullopt;
  return it->second;
}

std::vector<Agent> Agents() {
  registry& r = agents();
  std::shared_lock lock(r.mu);
  std::vector<Agent> out;
  out.reserve(r.agents.size());
  // std::map orders std::string keys by their bytes.
  for (const auto& [name, agent] : r.agents) out.push_back(agent);
  return out;
}

}  // namespace yeld::hook
