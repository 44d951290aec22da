// The delete guard before an agent's shell tool runs: a command that deletes is denied with the
// burying equivalent (this program's rm, remove-item, git-clean or bury --docker-volume in place
// of the deleting words), or with guidance fitted to a deletion nothing can bury; anything else
// passes. Every denial, and with auditing every let-through, is recorded in delete-guard.jsonl.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "guardrm/suggest.h"
#include "hook/hook.h"
#include "procrun/env.h"

namespace yeld::hook {

// The deny reason (empty to let the command run) and an error for the gateway: only a failed
// record of a let-through is one.
std::pair<std::string, Error> guardDelete(const Engine& engine, const Event& event);
// The same with the agents' paths read as Windows paths (with WSL beside them) or as POSIX ones.
std::pair<std::string, Error> guardDelete(const Engine& engine, const Event& event, bool windows);

// ---- The steps, for tests.

// The translation's context for the event and the reason the guard stays out, if any.
struct GuardContext {
  guardrm::Context ctx;  // ResolveExecutable unset
  std::string skip;
};
GuardContext deleteGuardContext(const Event& event, bool windows);

// How the shell of the context writes this program, or the error that keeps the guard out.
using ProgramPath =
    std::function<yeld::Result<std::string>(const guardrm::Context&, const procrun::Env&)>;
// The program-path function the guard calls; deleteGuardExecutable unless a test replaced it.
ProgramPath& deleteGuardProgram();
yeld::Result<std::string> deleteGuardExecutable(const guardrm::Context& ctx,
                                                const procrun::Env& env);
// deleteGuardExecutable for the program path `self` (or the error of finding it).
yeld::Result<std::string> deleteGuardExecutableOf(const yeld::Result<std::string>& self,
                                                  const guardrm::Context& ctx,
                                                  const procrun::Env& env, bool windows);
// The program path written for a shell outside WSL: "& '...'" for PowerShell, "..." in double
// quotes for cmd, else single-quoted for a POSIX shell (with "/" for "\" when the path is a
// Windows path).
std::string deleteGuardPath(std::string_view path, std::string_view shell, bool windows);
// Whether "yeld" on the search path is this very program.
bool yeldOnPATHIsSelf(const std::string& path, const procrun::Env& env);

// The reason naming the equivalent, else the summary, else a fixed text: at most 2000 bytes.
// `program` is the program as the equivalent writes it ("yeld" when empty).
std::string deleteReason(std::string_view equivalent, std::string_view summary,
                         std::string_view program);

inline constexpr std::string_view kCodexEmbeddedText =
    "Cairnbox's delete guard is on: Codex on Windows passes commands through another shell, "
    "where quoting may fail, so a deletion inside backticks or $(...) in this command may "
    "really execute, even inside quotes or a quoted heredoc. Text containing backticks stays "
    "inert when an editing tool writes it to a file and the command receives the file path.";

}  // namespace yeld::hook
