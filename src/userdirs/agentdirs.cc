/*
 * Finds the directories and files that coding agents use, from environment variables first and the
 * home directory otherwise. AgentDir looks a resolver up by name in a registry shared by the whole
 * process, which its first call fills, and runs it on the caller's environment. Resolvers built on
 * HomeJoinKeep may return a path beside an error, so err must be looked at before path. Trimming,
 * tilde handling and whether a variable names the directory or its parent differ from agent to
 * agent, so the resolvers are not interchangeable.
 */
#include "userdirs/agentdirs.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "errors/quote.h"
#include "userdirs/paths.h"
#include "userdirs/text.h"

namespace yeld::userdirs {
namespace {

struct Registry {
  // Shared for lookups, exclusive for registration.
  std::shared_mutex mu;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, AgentDirectory, std::less<>> entries;
};

Registry& TheRegistry() {
  // Built on first use, so registering from a static initializer elsewhere does not depend on
  // initialization order.
  static Registry r;
  return r;
}

std::string Set(const Env& env, std::string_view name) {
  // An empty name stands for an agent without a variable, as RooDir passes.
  if (name.empty()) return {};
  return env.Get(name);
}

// A value of nothing but white space comes out empty, which callers treat as unset.
std::string Trimmed(const Env& env, std::string_view name) {
  return std::string(TrimSpace(env.Get(name)));
}

Dir Checked(std::string_view path) {
  auto abs = DirectoryAbs(path);
  if (!abs) return Dir{"", abs.error()};
  return Dir{*abs, {}};
}

// Home joined with names; the error of Home stays beside the joined text.
Dir HomeJoinKeep(const Env& env, std::initializer_list<std::string_view> names) {
  Dir home = Home(env);
  std::string path = home.path;
  for (auto n : names) path = JoinPath(path, n);
  return Dir{path, home.err};
}

// The same, with an empty path on error.
Dir HomeJoin(const Env& env, std::initializer_list<std::string_view> names) {
  Dir d = HomeJoinKeep(env, names);
  if (d.err) d.path.clear();
  return d;
}

// The variable replaces the whole path, folder included: CODEX_HOME=/x gives /x, not /x/.codex. An
// empty folder gives the home itself.
Dir AgentDirRule(const Env& env, std::string_view var, std::string_view folder) {
  std::string v = Set(env, var);
  if (!v.empty()) return Checked(v);
  Dir home = Home(env);
  if (home.err) return Dir{"", home.err};
  return Dir{folder.empty() ? home.path : JoinPath(home.path, folder), {}};
}

// A form such as "~name" is not matched and is handled as an ordinary path.
bool TildeForm(std::string_view v) {
  return v == "~" || v.starts_with("~/") || v.starts_with("~\\");
}

// Home (or another base) followed directly by the value without its tilde.
Dir TildeUnder(const Dir& base, std::string_view value) {
  if (base.err) return Dir{"", base.err};
  // The separator comes from the value itself: base /home/u with "~/x" gives /home/u/x, and "~"
  // alone gives the base.
  return Checked(base.path + std::string(value.substr(1)));
}

Dir OpenClawHome(const Env& env) {
  std::string v = Trimmed(env, "OPENCLAW_HOME");
  // The words "undefined" and "null" count as unset, so they never become directory names.
  if (v.empty() || v == "undefined" || v == "null") {
    Dir home = Home(env);
    if (home.err) return Dir{"", home.err};
    return Checked(home.path);
  }
  if (TildeForm(v)) return TildeUnder(Home(env), v);
  return Checked(v);
}

Dir OpenClawPath(const Env& env, std::string_view value) {
  // The tilde here means OPENCLAW_HOME, not the user's home: with OPENCLAW_HOME=/srv/oc, "~/state"
  // becomes /srv/oc/state. In OPENCLAW_HOME itself it means the user's home.
  if (TildeForm(value)) return TildeUnder(OpenClawHome(env), value);
  return Checked(value);
}

// The suffix must stay part of one directory name, so separators and colons are refused. Windows
// drops a final dot or space from a name, which would lead to another directory. Empty is valid.
bool ValidSuffix(std::string_view s) {
  if (s.find_first_of("/\\:") != std::string_view::npos) return false;
  return s.empty() || (s.back() != '.' && s.back() != ' ');
}

// Its constructor enters the built-in agents, once, from AgentDir. The names are the keys callers
// pass.
struct Registrar {
  Registrar() {
    RegisterAgentDirectory("claude", ClaudeDir);
    RegisterAgentDirectory("codex", CodexDir);
    RegisterAgentDirectory("antigravity", AntigravityDir);
    RegisterAgentDirectory("cline", ClineDir);
    RegisterAgentDirectory("codebuddy", CodeBuddyDir);
    RegisterAgentDirectory("codebuddy-ide", CodeBuddyIDEDir);
    RegisterAgentDirectory("copilot", CopilotDir);
    RegisterAgentDirectory("cursor", CursorDir);
    RegisterAgentDirectory("deepseek-harness", DeepSeekDir);
    RegisterAgentDirectory("droid", DroidDir);
    RegisterAgentDirectory("gemini", GeminiDir);
    RegisterAgentDirectory("hermes", HermesDir);
    RegisterAgentDirectory("kilocode", KiloCodeDir);
    RegisterAgentDirectory("kimi", KimiDir);
    RegisterAgentDirectory("lingma", LingmaDir);
    RegisterAgentDirectory("minimax-code", MiniMaxDir);
    RegisterAgentDirectory("omp", OMPDir);
    RegisterAgentDirectory("openclaw", OpenClawDir);
    RegisterAgentDirectory("opencode", OpenCodeDir);
    RegisterAgentDirectory("pi", PiDir);
    RegisterAgentDirectory("qoder", QoderDir);
    RegisterAgentDirectory("qoder-cn", QoderCNDir);
    RegisterAgentDirectory("qoderwork", QoderWorkDir);
    RegisterAgentDirectory("roo", RooDir);
    RegisterAgentDirectory("trae", TraeDir);
    RegisterAgentDirectory("trae-cn", TraeCNDir);
    RegisterAgentDirectory("vibe", VibeDir);
    RegisterAgentDirectory("workbuddy", WorkBuddyDir);
    RegisterAgentDirectory("zcode", ZCodeDir);
  }
};

}  // namespace

// An empty name, an empty resolver or a name already taken ends the process, as there is no error
// to return. The built-in names are entered at the first AgentDir call, so taking one of them
// earlier aborts there.
void RegisterAgentDirectory(const std::string& name, AgentResolver resolve) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  if (name.empty() || !resolve) {
    std::fprintf(stderr, "userdirs: invalid agent directory: %s\n", name.c_str());
    std::abort();
  }
  if (r.entries.contains(name)) {
    std::fprintf(stderr, "userdirs: duplicate agent directory: %s\n", name.c_str());
    std::abort();
  }
  r.entries.emplace(name, AgentDirectory{name, std::move(resolve)});
}

Dir AgentDir(std::string_view name, const Env& env) {
  // Must come before the lock below: the registrar takes the same mutex exclusively, and doing
  // that while holding it shared would deadlock. Static initialization runs once even with several
  // threads calling.
  static Registrar registrar;
  AgentResolver resolve;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mu);
    auto it = r.entries.find(name);
    if (it == r.entries.end()) return Dir{"", Errorf("unknown agent directory {}", Quote(name))};
    // Copied so that the resolver runs after the lock is released and may use the registry itself.
    resolve = it->second.Resolve;
  }
  return resolve(env);
}

Dir ClaudeDir(const Env& env) { return AgentDirRule(env, "CLAUDE_CONFIG_DIR", ".claude"); }
Dir CodexDir(const Env& env) { return AgentDirRule(env, "CODEX_HOME", ".codex"); }
Dir AntigravityDir(const Env& env) { return HomeJoinKeep(env, {".gemini", "config"}); }
Dir ClineDir(const Env& env) { return AgentDirRule(env, "CLINE_DIR", ".cline"); }
Dir CodeBuddyDir(const Env& env) { return AgentDirRule(env, "CODEBUDDY_CONFIG_DIR", ".codebuddy"); }
Dir CodeBuddyIDEDir(const Env& env) { return HomeJoinKeep(env, {".codebuddy"}); }
Dir CopilotDir(const Env& env) { return AgentDirRule(env, "COPILOT_HOME", ".copilot"); }
Dir CursorDir(const Env& env) { return HomeJoin(env, {".cursor"}); }

Dir DeepSeekDir(const Env& env) {
  std::string v = env.Get("DSH_HOME");
  // Trimming only decides whether the variable is blank; otherwise the value is used with its
  // spaces, so " ~" is not a tilde form.
  if (TrimSpace(v).empty()) {
    Dir d = HomeJoin(env, {".dsh"});
    return d.err ? d : Checked(d.path);
  }
  if (v == "~") {
    Dir home = Home(env);
    return home.err ? Dir{"", home.err} : Checked(home.path);
  }
  if (v.starts_with("~/") || v.starts_with("~\\")) {
    Dir home = Home(env);
    if (home.err) return Dir{"", home.err};
    // Both the tilde and its separator are cut off, since JoinPath puts in its own.
    return Checked(JoinPath(home.path, v.substr(2)));
  }
  return Checked(v);
}

Dir DroidDir(const Env& env) {
  std::string v = env.Get("FACTORY_HOME_OVERRIDE");
  if (!v.empty()) {
    Dir d = Checked(v);
    // The variable names the parent here: FACTORY_HOME_OVERRIDE=/x gives /x/.factory.
    // GEMINI_CLI_HOME works the same way.
    return d.err ? d : Dir{JoinPath(d.path, ".factory"), {}};
  }
  return HomeJoin(env, {".factory"});
}

Dir GeminiDir(const Env& env) {
  std::string v = env.Get("GEMINI_CLI_HOME");
  if (!v.empty()) {
    Dir d = Checked(v);
    return d.err ? d : Dir{JoinPath(d.path, ".gemini"), {}};
  }
  return HomeJoin(env, {".gemini"});
}

Dir HermesDir(const Env& env) {
  std::string home_override = Trimmed(env, "HERMES_HOME");
  if (!home_override.empty()) {
    // A leading tilde, or "$" or "%" anywhere, points to a value nobody expanded. It is refused,
    // since it would otherwise be taken literally as a directory name.
    if (home_override[0] == '~' || home_override.find_first_of("$%") != std::string::npos)
      return Dir{"", Error("HERMES_HOME must contain an expanded directory path")};
    return Checked(home_override);
  }
  std::string suffix = env.Get("HERMES_DATA_DIR_SUFFIX");
  if (!ValidSuffix(suffix))
    return Dir{"", Error("HERMES_DATA_DIR_SUFFIX must be a directory-name suffix")};
  std::string base = Trimmed(env, platform::LocalDataVariable());
  if (base.empty()) {
    Dir home = Home(env);
    if (home.err) return Dir{"", home.err};
    base = platform::LocalDataUnderHome(home.path);
  }
  Dir checked = Checked(base);
  if (checked.err) return checked;
  // The suffix follows the name directly: "-dev" gives hermes-dev, and an empty one plain hermes.
  return Checked(JoinPath(checked.path, "hermes" + suffix));
}

// KILO_CONFIG_DIR is the directory itself, while XDG_CONFIG_HOME and the .config fallback are
// parents that get "kilo" appended.
Dir KiloCodeDir(const Env& env) {
  std::string v = env.Get("KILO_CONFIG_DIR");
  if (!v.empty()) return Checked(v);
  std::string xdg = env.Get("XDG_CONFIG_HOME");
  Dir base;
  if (!xdg.empty()) {
    base = Checked(xdg);
  } else {
    base = HomeJoin(env, {".config"});
    if (!base.err) base = Checked(base.path);
  }
  if (base.err) return base;
  return Dir{JoinPath(base.path, "kilo"), {}};
}

Dir KimiDir(const Env& env) { return AgentDirRule(env, "KIMI_SHARE_DIR", ".kimi"); }
Dir LingmaDir(const Env& env) { return HomeJoinKeep(env, {".lingma"}); }
Dir MiniMaxDir(const Env& env) { return MiniMaxProfileDir(env, ""); }

Dir MiniMaxProfileDir(const Env& env, std::string_view profile) {
  // The first variable that is not blank wins, and the profile is then neither checked nor used.
  for (const char* var : {"MINIMAX_DATA_DIR", "MAVIS_DATA_DIR"}) {
    std::string v = Trimmed(env, var);
    if (!v.empty()) return Checked(v);
  }
  // The length is given because the list holds a null character; a view made from the pointer
  // alone would end there and miss the line breaks after it.
  bool bad = profile.find_first_of(std::string_view("/\\:<>\"|?*\0\r\n", 13)) != std::string_view::npos ||
             TrimSpace(profile) != profile || (!profile.empty() && profile.back() == '.');
  if (bad) return Dir{"", Error("MiniMax profile must be a single stable directory suffix")};
  // Profile "work" gives .minimax-work, an empty one plain .minimax.
  Dir d = HomeJoin(env, {profile.empty() ? std::string(".minimax") : ".minimax-" + std::string(profile)});
  return d.err ? d : Checked(d.path);
}

Dir OMPDir(const Env& env) {
  auto omp = env.Lookup("OMP_PROFILE");
  // PI_PROFILE is read only when Lookup does not find OMP_PROFILE.
  std::string profile(TrimSpace(omp ? *omp : env.Get("PI_PROFILE")));
  if (!profile.empty() && profile != "default")
    return Dir{"", Error("OMP named profiles are not supported by this installer")};
  std::string agent = env.Get("PI_CODING_AGENT_DIR");
  // Taken as the final directory, without "agent" appended. A tilde is not expanded here, although
  // PiDir expands it in the same variable.
  if (!agent.empty()) return Checked(agent);
  std::string name = env.Get("PI_CONFIG_DIR");
  if (name.empty()) name = ".omp";
  // The last test catches drive forms such as "C:x", which are not absolute yet do not lie under
  // the home.
  bool bad = name.empty() || IsAbsPath(name) || IsSeparator(name[0]) ||
             (NamesIgnoreCase() && name.size() >= 2 && name[1] == ':');
  if (!bad) {
    std::string rest = name;
    size_t i = 0;
    // Walks the elements between separators: "a/../b" yields "a", ".." and "b", and is refused for
    // the second. Only a whole ".." counts, so "..a" passes. After the last element i is one past
    // the size, which ends the loop.
    while (i <= rest.size()) {
      size_t j = i;
      while (j < rest.size() && !IsSeparator(rest[j])) ++j;
      std::string_view elem(rest.data() + i, j - i);
      if (elem == "..") bad = true;
      i = j + 1;
    }
  }
  const Error notRelative("PI_CONFIG_DIR must be a home-relative directory name");
  if (bad) return Dir{"", notRelative};
  Dir home = Home(env);
  if (home.err) return Dir{"", home.err};
  std::string folder = JoinPath(home.path, name);
  // Streams, devices and reserved names are refused on the folder under the home, so that the
  // check does not lean on the working directory, which may be gone.
  if (!AbsPath(folder).has_value()) return Dir{"", notRelative};
  if (Error e = CheckUnchanged(folder)) return Dir{"", e};
  return Checked(JoinPath(folder, "agent"));
}

Dir OpenClawDir(const Env& env) {
  std::string state = Trimmed(env, "OPENCLAW_STATE_DIR");
  if (!state.empty()) return OpenClawPath(env, state);
  // Lowered before comparing, so "Default" is accepted too. A named profile is refused only when
  // OPENCLAW_STATE_DIR is blank, as that variable has already returned.
  std::string profile = AsciiLower(Trimmed(env, "OPENCLAW_PROFILE"));
  if (!profile.empty() && profile != "default")
    return Dir{"", Error("OpenClaw named profiles require an explicit OPENCLAW_STATE_DIR")};
  Dir home = OpenClawHome(env);
  if (home.err) return home;
  return Dir{JoinPath(home.path, ".openclaw"), {}};
}

Dir OpenCodeDir(const Env& env) {
  std::string v = env.Get("OPENCODE_CONFIG_DIR");
  if (!v.empty()) return Checked(v);
  std::string xdg = env.Get("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    // The shared configuration directory gets "opencode" appended, while OPENCODE_CONFIG_DIR above
    // is used as it is.
    Dir d = Checked(xdg);
    return d.err ? d : Dir{JoinPath(d.path, "opencode"), {}};
  }
  return HomeJoin(env, {".config", "opencode"});
}

Dir PiDir(const Env& env) {
  std::string v = env.Get("PI_CODING_AGENT_DIR");
  if (!v.empty()) {
    if (TildeForm(v)) return TildeUnder(Home(env), v);
    return Checked(v);
  }
  return HomeJoin(env, {".pi", "agent"});
}

Dir QoderDir(const Env& env) { return AgentDirRule(env, "QODER_CONFIG_DIR", ".qoder"); }
Dir QoderCNDir(const Env& env) { return AgentDirRule(env, "QODERCN_CONFIG_DIR", ".qoder-cn"); }
Dir QoderWorkDir(const Env& env) { return HomeJoinKeep(env, {".qoderwork"}); }
Dir RooDir(const Env& env) { return AgentDirRule(env, "", ".roo"); }
Dir TraeDir(const Env& env) { return HomeJoinKeep(env, {".trae"}); }
Dir TraeCNDir(const Env& env) { return HomeJoinKeep(env, {".trae-cn"}); }

Dir VibeDir(const Env& env) {
  std::string v = env.Get("VIBE_HOME");
  if (v.empty()) {
    Dir d = HomeJoin(env, {".vibe"});
    return d.err ? d : Checked(d.path);
  }
  if (v == "~" || v.starts_with("~/") || v.starts_with("~\\")) {
    Dir home = Home(env);
    if (home.err) return Dir{"", home.err};
    if (v == "~") return Checked(home.path);
    // The value's separator is cut off with the tilde and the platform's own put in its place, so
    // "~/" gives the home followed by a separator.
    return Checked(home.path + Separator() + v.substr(2));
  }
  return Checked(v);
}

Dir WorkBuddyDir(const Env& env) { return HomeJoin(env, {".workbuddy"}); }
Dir ZCodeDir(const Env& env) { return HomeJoin(env, {".zcode"}); }

Dir ClineDataDir(const Env& env) {
  std::string v = env.Get("CLINE_DATA_DIR");
  if (!v.empty()) return Checked(v);
  // Goes through ClineDir, so CLINE_DIR counts here too: CLINE_DIR=/x gives /x/data.
  Dir d = ClineDir(env);
  return d.err ? d : Dir{JoinPath(d.path, "data"), {}};
}

Dir CodeBuddyLegacyMCP(const Env& env) { return HomeJoinKeep(env, {".codebuddy.json"}); }

Dir GeminiSkillsDir(const Env& env) {
  std::string v = env.Get("GEMINI_CLI_HOME");
  // The skills lie beside .gemini, not inside it, so this starts from the base and not from
  // GeminiDir. On error the joined text is still returned beside err.
  Dir base = v.empty() ? Home(env) : Checked(v);
  return Dir{JoinPath(base.path, ".agents", "skills"), base.err};
}

Dir KimiSkillsDir(const Env& env) { return HomeJoinKeep(env, {".kimi", "skills"}); }
Dir AgentSkillsDir(const Env& env) { return HomeJoinKeep(env, {".agents", "skills"}); }

// With CLAUDE_CONFIG_DIR set the file lies inside that directory; otherwise it lies in the home,
// beside .claude and not in it.
Dir ClaudeMCPFile(const Env& env) {
  std::string v = env.Get("CLAUDE_CONFIG_DIR");
  if (!v.empty()) {
    Dir d = Checked(v);
    return Dir{JoinPath(d.path, ".claude.json"), d.err};
  }
  return HomeJoinKeep(env, {".claude.json"});
}

Dir OpenClawConfigFile(const Env& env) {
  // A tilde in this variable again stands for OPENCLAW_HOME, through OpenClawPath.
  std::string v = Trimmed(env, "OPENCLAW_CONFIG_PATH");
  if (!v.empty()) return OpenClawPath(env, v);
  Dir d = OpenClawDir(env);
  return d.err ? d : Dir{JoinPath(d.path, "openclaw.json"), {}};
}

SkillsDir OpenClawSkillsDir(const Env& env) {
  Dir dir = OpenClawDir(env);
  if (dir.err) return SkillsDir{"", false, dir.err};
  Dir home = OpenClawHome(env);
  // The paths are compared as text, so an OPENCLAW_STATE_DIR that spells out the default directory
  // also gets the .agents/skills folder under the home and the true flag. Any other directory
  // keeps its skills inside itself.
  if (!home.err && dir.path == JoinPath(home.path, ".openclaw"))
    return SkillsDir{JoinPath(home.path, ".agents", "skills"), true, {}};
  return SkillsDir{JoinPath(dir.path, "skills"), false, {}};
}

Dir OpenCodeConfigOverride(const Env& env) {
  std::string v = env.Get("OPENCODE_CONFIG");
  // An empty path without an error means that no override is set, so callers must test the path as
  // well as err.
  if (v.empty()) return Dir{};
  return Checked(v);
}

}  // namespace yeld::userdirs
