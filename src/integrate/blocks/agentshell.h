// The declaration of the shell a host runs its commands in, for hosts whose hook events do not
// say (Codex, the CodeBuddy program and IDE, MiniMax Code): the delete guard analyses a command
// in the declared shell and lets an undeclared one through. The declaration lives in the
// system's config.toml (agent_shells.<host>, or codex_windows_shell for Codex); it is written
// once, where the host's settings or the machine show the shell, never overwritten, and never
// removed by uninstall.
#pragma once

#include <string>
#include <string_view>

#include "integrate/engine/engine.h"
#include "procrun/env.h"

namespace yeld::i18n {
class Localizer;
}

namespace yeld::integrate::blocks {

// The hosts whose delete guard needs a declaration.
bool NeedsShellDeclaration(std::string_view host);

// The change of config.toml that declares the host's shell: a preserve-free unchanged change
// saying what is already declared, an update inserting an inferred declaration, or (no shell
// known) an unchanged change marked Manual and Implicit carrying the step. Config read and parse
// errors fail.
Read PlanAgentWindowsShell(const Scope& scope, std::string_view host, const procrun::Env& env);
Read PlanCodexWindowsShell(const Scope& scope, const procrun::Env& env);

// text with the declaration `host = "shell"` added where config.toml's agent_shells table is
// (count: the declarations the file already has), or as a dotted key on its first line.
Result<std::string> InsertAgentShell(std::string_view text, std::string_view host, std::string_view shell,
                                     size_t count);

struct ShellStatus {
  std::string text;  // empty for hosts without a declaration of their own
  bool warn = false;
  Error err;
};
ShellStatus AgentWindowsShellStatus(const i18n::Localizer* localizer, std::string_view host,
                                    const procrun::Env& env);

}  // namespace yeld::integrate::blocks
