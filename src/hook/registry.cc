// The registry of agents and their capabilities.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "hook/notices.h"
#include "hook/hook.h"
#include "jsonio/writer.h"

namespace yeld::hook {

namespace {

// Agents declared by name only; build makes them all together when one of them is first needed.
struct family {
  std::vector<std::string> names;
  std::vector<Agent> (*build)() = nullptr;
};

// mu guards both agents and later. A name is in one of the two at most, which declared checks
// before anything is added.
struct registry {
  std::mutex mu;
  std::map<std::string, Agent, std::less<>> agents;
  // Declared and not built yet.
  std::vector<family> later;
};

// The static is constructed at the first call, so agents may register from static initializers in
// any order.
registry& agents() {
  static registry r;
  return r;
}

// abort need not flush the stream, hence the explicit fflush. The lengths are passed because a
// string_view need not end in a null byte.
[[noreturn]] void stop(std::string_view message, std::string_view name) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(name.size()), name.data());
  std::fflush(stderr);
  std::abort();
}

// A lower-case letter first, then lower-case letters, digits or hyphens: "a-1" passes, "1a" does
// not.
bool validName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  // The hook command's own subcommands.
  return name != "finish" && name != "audit";
}

// Empty fields are left out, so a target with nothing set is written as {}.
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
  // Reached for kNone and for a value outside the enumeration.
  return "";
}

// Looks at the target the verification names, not at s.Target. A missing distribution does not
// count against it.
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

namespace {

// The caller holds r.mu.
bool declared(const registry& r, std::string_view name) {
  if (r.agents.contains(name)) return true;
  for (const family& f : r.later) {
    if (std::find(f.names.begin(), f.names.end(), name) != f.names.end()) return true;
  }
  return false;
}

void store(registry& r, Agent agent) {
  if (!validName(agent.Name) || agent.Adapter == nullptr) {
    stop("hook: invalid agent registration: ", agent.Name);
  }
  // Derived here from the name and the other capabilities, so a value the agent brought along is
  // replaced.
  agent.Capabilities.GraveNotice = graveNoticeSupport(agent.Name, agent.Capabilities);
  std::string name = agent.Name;
  r.agents.emplace(std::move(name), std::move(agent));
}

// Builds the declared family at `index` into the registry.
void build(registry& r, size_t index) {
  // The entry leaves the list before its builder runs. The builder is called with r.mu held, so it
  // must not call Register, RegisterLater, Lookup or Agents, which lock the same non-recursive
  // mutex.
  family f = std::move(r.later[index]);
  r.later.erase(r.later.begin() + static_cast<std::ptrdiff_t>(index));
  std::vector<Agent> built = f.build();
  std::vector<std::string> names;
  for (const Agent& a : built) names.push_back(a.Name);
  std::sort(names.begin(), names.end());
  std::sort(f.names.begin(), f.names.end());
  // Both lists are sorted, so the order of building does not matter, but a missing, extra or
  // repeated name ends the process.
  if (names != f.names) stop("hook: a family of agents built other names than it declared: ", f.names.front());
  for (Agent& a : built) store(r, std::move(a));
}

}  // namespace

void Register(Agent agent) {
  registry& r = agents();
  std::lock_guard lock(r.mu);
  if (declared(r, agent.Name)) stop("hook: duplicate agent registration: ", agent.Name);
  store(r, std::move(agent));
}

// Checks and stores the names without calling make, so a clash shows at declaration even if the
// family is never built.
void RegisterLater(std::vector<std::string> names, std::vector<Agent> (*make)()) {
  registry& r = agents();
  std::lock_guard lock(r.mu);
  if (names.empty() || make == nullptr) stop("hook: invalid agent registration: ", "");
  for (size_t i = 0; i < names.size(); ++i) {
    if (!validName(names[i])) stop("hook: invalid agent registration: ", names[i]);
    // The second test finds a repeat within names itself: for i = 2 it searches entries 0 and 1.
    if (declared(r, names[i]) || std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
                                     names.begin() + static_cast<std::ptrdiff_t>(i)) {
      stop("hook: duplicate agent registration: ", names[i]);
    }
  }
  r.later.push_back(family{std::move(names), make});
}

std::optional<Agent> Lookup(std::string_view name) {
  registry& r = agents();
  std::lock_guard lock(r.mu);
  for (size_t i = 0; i < r.later.size(); ++i) {
    const auto& names = r.later[i].names;
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      // Builds the whole family, not just the agent asked for. build erases from r.later, which
      // invalidates names and shifts the indexes, so the loop must end here.
      build(r, i);
      break;
    }
  }
  auto it = r.agents.find(name);
  if (it == r.agents.end()) return std::nullopt;
  // A copy, which the caller can use after the lock is released.
  return it->second;
}

// Builds what is still pending first; build removes the front entry each time, so the loop ends
// once the list is empty.
std::vector<Agent> Agents() {
  registry& r = agents();
  std::lock_guard lock(r.mu);
  while (!r.later.empty()) build(r, 0);
  std::vector<Agent> out;
  out.reserve(r.agents.size());
  // std::map orders std::string keys by their bytes.
  for (const auto& [name, agent] : r.agents) out.push_back(agent);
  return out;
}

}  // namespace yeld::hook
