// The system's one skill, "velmoria", installed as <folder>/velmoria/SKILL.md in three forms:
// Claude Code's own skill folder (an owned file with a line-based receipt beside it, written
// through a pending receipt so an interrupted write is still ours), the shared .agents/skills
// folder many hosts read (one managed asset whose receipt lists every host that wants it), and a
// host's own skills folder (a per-host managed asset). Everything here only plans.
#pragma once

#include <string>
#include <string_view>

#include "integrate/engine/assets.h"
#include "integrate/engine/engine.h"
#include "procrun/env.h"

namespace yeld::integrate::blocks {

inline constexpr std::string_view kSharedSkillID = "agent-skills-velmoria";
inline constexpr std::string_view kSkillReceiptName = ".velmoria-skill";

// The skill text every host gets, byte for byte.
std::string_view SkillText();

// The SKILL.md path of claude (its own skill folder) or codex (the shared folder); any other
// host fails with "unsupported agent \"<host>\"".
Result<std::string> SkillPath(const Scope& scope, std::string_view host, const procrun::Env& env);

// "velmoria-skill-v1\n<sha256 of content>\n".
std::string SkillReceipt(std::string_view content);
// The receipt is a well-formed pending receipt and the file (absent, or its digest) is one of
// the two it names.
bool PendingSkillMatches(std::string_view receipt, const Change& file);

// The skill planner of claude and codex: Claude's owned skill, or the shared skill owned by
// codex.
Result<Plan> PlanSkillContent(const Scope& scope, std::string_view host, std::string_view text,
                              bool uninstall, const procrun::Env& env);
// Claude's owned skill from its file and receipt as read: [file, receipt].
Result<Plan> PlanOwnedSkill(Change file, Change receipt, std::string_view text, bool uninstall);

// The shared skill in .agents/skills of the user's home, or of the project.
Result<Plan> PlanSharedSkill(const Scope& scope, const std::string& owner, bool uninstall,
                             const procrun::Env& env);
// <folder>/velmoria/SKILL.md as the shared skill (id "agent-skills-velmoria") or as a per-host
// asset under any other id. In user scope the files are planned as project files rooted at the
// folder's volume root.
Result<Plan> PlanSkillAsset(const Scope& scope, const std::string& folder, const std::string& id,
                            const std::string& owner, std::string_view content, bool uninstall);
// The shared skill, with the host's earlier copy in its own folder taken out where its receipt
// proves it ours; an earlier copy that cannot be taken out stops an installation.
Result<Plan> PlanMigratedSharedSkill(const Scope& scope, const std::string& sharedFolder,
                                     const std::string& earlierFolder, const std::string& earlierID,
                                     const std::string& owner, bool uninstall);

}  // namespace yeld::integrate::blocks
