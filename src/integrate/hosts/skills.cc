// Where each host reads the skill: the shared .agents/skills folder (with an earlier copy of its
// own retired where the host once had one), the host's own skills folder, or a step the user
// takes by hand where the host's folder cannot be known.
#include <map>

#include <fmt/format.h>

#include "integrate/blocks/mcptoml.h"
#include "integrate/blocks/rules.h"
#include "integrate/blocks/skill.h"
#include "integrate/hosts/families.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

// Turns a Result into the Planned pair; on failure the change list is empty and only the error is
// set.
Planned planned(Result<Plan> r) {
  if (!r) return {{}, r.error()};
  return {std::move(*r), Error()};
}

Result<std::string> dirOf(userdirs::Dir d) {
  if (d.err) return Fail(d.err);
  return d.path;
}

// Global scope passes unchecked because the project path is not used there. The host name serves
// only to word the error.
Error absoluteProject(const Scope& scope, std::string_view host) {
  if (!scope.Global && !pathutil::IsAbs(scope.Project)) {
    return Errorf("{} requires an absolute project directory", host);
  }
  return Error();
}

// For the project /w/app this is /w/app/.agents/skills; in global scope the folder comes from the
// host environment and may be an error, which is passed on inside the Result.
Result<std::string> sharedFolder(const Scope& scope) {
  if (!scope.Global) return Join(Join(scope.Project, ".agents"), "skills");
  return dirOf(userdirs::AgentSkillsDir(HostEnv()));
}

Planned shared(const Scope& scope, const std::string& owner, bool uninstall) {
  if (Error err = absoluteProject(scope, owner)) return {{}, err};
  return planned(blocks::PlanSharedSkill(scope, owner, uninstall, HostEnv()));
}

// The shared skill, retiring the copy an earlier version put in <earlier>/velmoria.
Planned migrated(const Scope& scope, const Result<std::string>& sharedRoot, const Result<std::string>& earlierRoot,
                 const std::string& earlierID, const std::string& owner, bool uninstall) {
  if (!sharedRoot) return {{}, sharedRoot.error()};
  if (!earlierRoot) return {{}, earlierRoot.error()};
  return planned(blocks::PlanMigratedSharedSkill(scope, *sharedRoot, *earlierRoot, earlierID, owner, uninstall));
}

// Plans the skill in a folder belonging to the host. Taking the folder as a Result lets callers
// nest the path helpers and have the first error come out here.
Planned own(const Scope& scope, const Result<std::string>& folder, const std::string& id, const std::string& owner,
            bool uninstall) {
  if (!folder) return {{}, folder.error()};
  return planned(blocks::PlanSkillAsset(scope, *folder, id, owner, blocks::SkillText(), uninstall));
}

// A host folder in the user's scope, or <project>/<dot>.
Result<std::string> hostRoot(const Scope& scope, std::string_view host, std::string_view dot) {
  // Checked before joining, so a relative project gives an error that names the host instead of a
  // path that depends on the working directory.
  if (Error err = absoluteProject(scope, host)) return Fail(err);
  if (!scope.Global) return Join(scope.Project, dot);
  return UserDir(host);
}

Result<std::string> skillsIn(const Result<std::string>& root) {
  if (!root) return root;
  return Join(*root, "skills");
}

Planned kimi(const Scope& scope, bool uninstall) {
  // This local hides the function own for the rest of the body. It is the earlier .kimi/skills
  // location, which migrated retires in favour of the shared folder.
  Result<std::string> own = scope.Global ? dirOf(userdirs::KimiSkillsDir(HostEnv()))
                                         : Result<std::string>(Join(Join(scope.Project, ".kimi"), "skills"));
  return migrated(scope, sharedFolder(scope), own, "kimi-skill", "kimi", uninstall);
}

Planned vibe(const Scope& scope, bool uninstall) {
  return own(scope, skillsIn(hostRoot(scope, "vibe", ".vibe")), "vibe-skill", "vibe", uninstall);
}

Planned nativeMigrated(const Scope& scope, const std::string& host, std::string_view dot, bool uninstall) {
  Result<std::string> sharedRoot = sharedFolder(scope);
  // Gemini has its own lookup for the user-wide folder; in project scope it uses .agents/skills
  // like the other hosts planned here.
  if (host == "gemini" && scope.Global) sharedRoot = dirOf(userdirs::GeminiSkillsDir(HostEnv()));
  // The absolute-path check in hostRoot covers the shared root too, since migrated stops on an
  // error in either. The earlier copy's id is built from the host, for example
  // "cursor-velmoria-skill".
  return migrated(scope, sharedRoot, skillsIn(hostRoot(scope, host, dot)), host + "-velmoria-skill", host,
                  uninstall);
}

Planned trae(const Scope& scope, const std::string& edition, bool uninstall) {
  // Only trae-cn in a project uses the shared folder. Both editions otherwise have a folder of
  // their own under one asset id, told apart by the owner.
  if (!scope.Global && edition == "trae-cn") return shared(scope, edition, uninstall);
  return own(scope, skillsIn(hostRoot(scope, edition, ".trae")), "trae-skill", edition, uninstall);
}

Planned antigravity(const Scope& scope, bool uninstall) {
  if (!scope.Global) return shared(scope, "antigravity", uninstall);
  return own(scope, skillsIn(UserDir("antigravity")), "antigravity-skill", "antigravity", uninstall);
}

// The skill stays while the plugin's manifest exists: the Gateway may still load the plugin,
// and nothing here can tell whether the user has switched it off.
Planned retainOpenClawSkill(const Scope& scope, Plan changes) {
  Result<std::string> root = scope.Global ? UserDir("openclaw") : Result<std::string>(Join(scope.Project, ".openclaw"));
  if (!root) return {{}, root.error()};
  const std::string manifest = pathutil::Join({*root, "extensions", "velmoria", "openclaw.plugin.json"});
  // In global scope the read goes through a scope made for this manifest; in a project the given
  // scope is used as it is.
  Read m = ReadIntegrationChange(scope.Global ? blocks::NativeSpecialScope(scope, manifest) : scope, manifest);
  if (m.err) return {{}, m.err};
  // No manifest means no plugin left to load, so the removals planned by the caller go through
  // unchanged.
  if (!m.change.existed) return {std::move(changes), Error()};
  Plan out;
  for (const Change& c : changes) {
    // Built anew from the path and the state as read. The planned removal is deliberately not
    // copied, which is what turns each change into one that keeps its file.
    Change kept;
    kept.Path = c.Path;
    kept.existed = c.existed;
    kept.orig = c.orig;
    kept.project = c.project;
    // A file that was not there gets neither the action nor the explanation, as there is nothing
    // to retain.
    if (c.existed) {
      kept.Action = "preserve";
      kept.Described(Describe(
          "OpenClaw skill and owner receipt retained until manual Gateway deactivation is verified; remove them only "
          "after disabling plugins.entries.velmoria and reloading the Gateway"));
    }
    out.push_back(std::move(kept));
  }
  // The manifest joins the plan as it was read, so the file on which the decision rests is listed
  // with the files it keeps.
  out.push_back(m.change);
  return {std::move(out), Error()};
}

Planned openclaw(const Scope& scope, bool uninstall) {
  Planned p;
  if (scope.Global) {
    userdirs::SkillsDir dir = userdirs::OpenClawSkillsDir(HostEnv());
    if (dir.err) return {{}, dir.err};
    // The id follows the folder: when the lookup reports the shared folder, the shared skill's id
    // is used, otherwise the host's own.
    p = own(scope, dir.path, dir.shared ? std::string(blocks::kSharedSkillID) : "openclaw-skill", "openclaw",
            uninstall);
  } else {
    if (!pathutil::IsAbs(scope.Project)) return {{}, Error("OpenClaw installation needs an absolute workspace")};
    p = shared(scope, "openclaw", uninstall);
  }
  // Only an uninstall that was planned without error is rewritten. Installations and errors are
  // returned as they are.
  if (p.err || !uninstall) return p;
  return retainOpenClawSkill(scope, std::move(p.changes));
}

Planned qoderwork(const Scope& scope, bool uninstall) {
  // Install and uninstall in a project both end here, with the global command as the step to take.
  if (!scope.Global) {
    return {{}, blocks::Manual("QoderWork skills are user-scoped; use yeld init --global --agent qoderwork --skill")};
  }
  return own(scope, skillsIn(UserDir("qoderwork")), "qoderwork-skill", "qoderwork", uninstall);
}

Planned windsurf(const Scope& scope, bool uninstall) {
  if (scope.Global) {
    return {{}, blocks::Manual("Windsurf user Skill locations vary by client version; select the active client's Skill "
                               "directory manually; no user Skill was installed")};
  }
  // Needed here because the folder is joined directly and does not pass through hostRoot, which
  // makes this check for other hosts.
  if (Error err = absoluteProject(scope, "windsurf")) return {{}, err};
  return own(scope, Join(Join(scope.Project, ".windsurf"), "skills"), "windsurf-skill", "windsurf", uninstall);
}

using SkillPlanner = std::function<Planned(const Scope&, bool)>;

// Built on the first call and never freed. The initialisation of a local static is thread-safe, so
// callers need no lock, and nothing changes the map afterwards.
const std::map<std::string, SkillPlanner, std::less<>>& planners() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, SkillPlanner, std::less<>>;
    // Each lambda captures its host by value, because the loop variable is gone by the time the
    // planner runs.
    for (std::string host : {"claude", "codex"}) {
      (*t)[host] = [host](const Scope& s, bool u) {
        return planned(blocks::PlanSkillContent(s, host, blocks::SkillText(), u, HostEnv()));
      };
    }
    (*t)["kimi"] = kimi;
    (*t)["vibe"] = vibe;
    // The first pair spells out its type so that the list's element type can be deduced; the rest
    // convert to it. The second member is only the project folder: cursor in /w/app had its
    // earlier copy in /w/app/.cursor/skills, while global scope asks UserDir.
    for (auto [host, dot] : {std::pair<std::string, std::string>{"copilot", ".github"},
                             {"cursor", ".cursor"},
                             {"gemini", ".gemini"},
                             {"droid", ".factory"}}) {
      (*t)[host] = [host, dot](const Scope& s, bool u) { return nativeMigrated(s, host, dot, u); };
    }
    for (std::string edition : {"trae", "trae-cn"}) {
      (*t)[edition] = [edition](const Scope& s, bool u) { return trae(s, edition, u); };
    }
    (*t)["antigravity"] = antigravity;
    // These hosts read the shared folder in both scopes and have no earlier copy to retire, so the
    // name is just the owner passed along.
    for (std::string host : {"cline", "kilocode", "opencode", "pi", "omp", "roo"}) {
      (*t)[host] = [host](const Scope& s, bool u) { return shared(s, host, u); };
    }
    (*t)["openclaw"] = openclaw;
    (*t)["qoderwork"] = qoderwork;
    (*t)["windsurf"] = windsurf;
    return t;
  }();
  return *table;
}

}  // namespace

// Returns a copy of the planner, or an empty function for a name not in the map. A host registered
// under a different spelling therefore ends up with an empty PlanSkill and no error, so the keys
// here must match the registered names exactly.
std::function<Planned(const Scope&, bool)> HostSkillPlanner(std::string_view host) {
  auto it = planners().find(host);
  if (it == planners().end()) return nullptr;
  return it->second;
}

}  // namespace yeld::integrate::hosts
