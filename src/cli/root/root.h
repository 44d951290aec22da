// The program `yeld`: its command tree and its entry, which turns the outcome of a command into
// at most one line on standard error and an exit status.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/command/command.h"
#include "procrun/env.h"

namespace yeld::cli::root {

inline constexpr std::string_view kVersion = "2.4.0";

// The root with every command that works, in the order users meet them; for an agent's hook
// call (args[0] "hook") the hook command alone. Nothing is localised yet, except for a
// completion request (args[0] "__complete"), whose answer shows the command list in the
// language env resolves.
std::unique_ptr<Command> newRoot(const std::vector<std::string>& args, const procrun::Env& env);

// Sorts the commands by name and shows the bury, list and resurrect lines (and resurrect's flag
// texts, which completion shows) in the resolved language.
void localizeCommandList(Command& root, const procrun::Env& env);

// Installs the hook that records a usage observation after an everyday command succeeded. The
// observation itself arrives with the usage report; until then the observer does nothing.
using UsageObserver = std::function<void(const std::string& command)>;
UsageObserver& usageObserver();
void SetUsage(Command& root);

// The whole entry: parses args (after the program name), runs the command and returns the exit
// status, writing through io.
int Run(const std::vector<std::string>& args, const IO& io);

// Readies the console for UTF-8 text where that takes a step (Windows).
void PrepareConsole();
// Readies the allocator for one short command: memory it frees is kept for the command's next
// allocations rather than handed back to the system and faulted in again. The C library's
// defaults suit long-running programs (the daemon keeps them).
void PrepareHeap();
// The process arguments after the program name, as UTF-8 (Windows hands main the ANSI code
// page's form). An argument with no UTF-8 form (a Windows argument holding an unpaired
// surrogate) is an error: turned into U+FFFD it would name another file.
Result<std::vector<std::string>> ProcessArguments(int argc, char** argv);

}  // namespace yeld::cli::root
