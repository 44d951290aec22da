// Instruction blocks in Markdown files the user also writes (AGENTS.md, a host's rules file):
// one block between the begin and end marker lines, inserted, refreshed in place and cut out
// without touching a byte around it. Also the files the system owns whole (YELD.md), the import
// block that points Claude at it, the steps a user must take by hand, and the project-style
// scope rooted at a host's own folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "integrate/engine/assets.h"
#include "integrate/engine/engine.h"

namespace yeld::integrate::blocks {

inline constexpr std::string_view kRuleBegin =
    "<!-- yeld:begin (managed by `yeld init`; edits here are replaced) -->";
inline constexpr std::string_view kRuleEnd = "<!-- yeld:end -->";
inline constexpr std::string_view kReferenceBegin = "<!-- yeld:reference:begin -->";
inline constexpr std::string_view kReferenceEnd = "<!-- yeld:reference:end -->";

// A step the user carries out by hand, returned as an error with no changes.
struct ManualStepsError {
  ManualSteps steps;
  std::string Message() const { return steps.Steps; }
};
Error Manual(std::string steps);
const ManualSteps* AsManual(const Error& err);

// The block of the instruction text in the file at path; on uninstall a file left with nothing
// but white space is removed.
Read PlanAgentRule(const Scope& scope, const std::string& path, std::string_view text,
                   bool uninstall);
// The same with no text check, the file removed only when nothing at all remains.
Read PlanBlock(const Scope& scope, const std::string& path, std::string_view body, bool uninstall);

// The block in an AGENTS.md several hosts share, with the owners receipt that keeps it until its
// last owner is removed. A block from before owners were recorded is kept on removal.
Result<Plan> PlanSharedAgentRules(const Scope& scope, const std::string& path, const std::string& owner,
                                  std::string_view text, bool uninstall);
// The owners a block from before owners were recorded had: codex when Codex's hooks file beside
// it runs this program's Codex hook; and that file as read, to be checked again when applied.
Result<std::pair<std::vector<std::string>, Change>> LegacyCodexRulesOwners(const Scope& scope,
                                                                           const std::string& path);

// A project-style scope rooted at a host's own folder.
Result<Scope> BoundedAgentScope(const Scope& scope, const std::string& root);

// The steps of an MCP entry the user adds or removes by hand.
Error ManualAgentMCP(std::string_view label, std::string_view location,
                     const std::string& executable, bool uninstall);

}  // namespace yeld::integrate::blocks
