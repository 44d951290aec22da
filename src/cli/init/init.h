// `yeld init`: installs (or with --uninstall removes) the system's hooks, instructions, MCP entry
// and Agent Skill in the named agent hosts, user-wide or for the Git project of the working
// directory; --show reports what is installed, --show --format markdown prints the agent
// coverage document. Every changing run plans, prints the plan, asks and only then applies.
#pragma once

#include <memory>

#include "cli/cmdutil/cmdutil.h"
#include "cli/command/command.h"
#include "integrate/engine/engine.h"

namespace yeld::cli::init {

std::unique_ptr<Command> NewCmd();
// The command planning for the program the function names (absent: the running program).
std::unique_ptr<Command> NewCmdWithExecutable(cmdutil::Executable executable);

// The argument list as a command line the user can paste into this system's shell.
std::string CommandText(const std::vector<std::string>& args);

// One plan line per change, as init and uninstall print them.
std::string ChangeLine(const i18n::Localizer& loc, const integrate::Change& change);

// Reads the answer to a [y/N] question: only "y" or "yes" (any case, blanks around) proceed.
bool Confirmed(const std::string& answer);

}  // namespace yeld::cli::init
