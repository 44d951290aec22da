// Claude Code's user-level MCP registration. Claude Code rewrites its user configuration
// (.claude.json) itself while it runs, so the system never writes that file: the change is
// planned against it like any MCP entry and carried out by Claude Code's own command-line
// program ("mcp remove" and "mcp add-json" at user scope), each step verified by reading the
// entry back, with the previous entry put back when a replacement went wrong and a command line
// for the user otherwise.
//
// The program is found on PATH only (never a relative entry), refused when it lies inside the
// working directory or its Git project (by its path, its final path or another hard-link name),
// and run with an argument vector, never a shell: on Linux in a process group of its own that
// waits behind a gate until it has been set up, ended as a whole at a 30-second deadline and at
// the end of every run, with a bounded head and tail of its output kept.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrate/engine/engine.h"
#include "procrun/env.h"

namespace yeld::integrate::blocks {

// The version that locks Claude Code's configuration against concurrent writers.
inline constexpr std::string_view kClaudeMinimumVersion = "2.1.318";

// The head and tail of one run's output (standard output and error together, in order).
class ClaudeOutput {
 public:
  static constexpr size_t kHalf = 0x8000;
  void Write(std::string_view bytes);
  // The head, then "\n... omitting N bytes ...\n" when bytes were left out, then the tail.
  std::string Bytes() const;

 private:
  std::string prefix_, suffix_;
  size_t offset_ = 0;
  std::int64_t skipped_ = 0;
};

// The output of "claude --version" names 2.1.318 or later: "X.Y.Z" optionally followed by
// " (Claude Code)", white space around it allowed, nothing else.
bool ClaudeHasConfigLock(std::string_view output);

struct ClaudeRun {
  std::string output;  // ClaudeOutput::Bytes; also when err is set, once the program started
  Error err;           // the start failure, "context deadline exceeded", or "exit status N"
};
// Runs the program with the arguments in env, its working directory this process's.
ClaudeRun RunClaude(const std::string& executable, const std::vector<std::string>& args,
                    const procrun::Env& env);
// The deadline of one run (30 seconds); tests shorten it.
std::chrono::milliseconds& ClaudeTimeout();

// The final path of an admitted Claude Code program found on env's PATH.
Result<std::string> ResolveClaudeExecutable(const procrun::Env& env);
// The candidate's final path, or the refusal "refusing Claude executable \"<path>\": ...".
Result<std::string> CheckedClaudeExecutable(const std::string& candidate);

// The text a user pastes into the platform's shell to run one command (PowerShell on Windows,
// sh elsewhere); an add-json command is given as the equivalent "mcp add" where it can be.
std::string CommandText(const std::vector<std::string>& command);

// The user-scope entry planned against the file as read (its Change from the user scope's
// reader): the change carries the claude commands and the entry as read and as wanted, and no
// bytes to write. run is how Apply carries it out (see ApplyClaudeMCP).
Read PlanClaudeMCP(const std::string& executable, bool uninstall, Change current,
                   std::function<std::pair<std::vector<std::string>, Error>(const Change&)> run);

// Carries a planned registration out with the program env's PATH leads to: the version gate,
// the entry compared again, then each command run and verified by reading the entry back.
// Returns what was done, in order, and the error.
std::pair<std::vector<std::string>, Error> ApplyClaudeMCP(const Change& change, const procrun::Env& env);

}  // namespace yeld::integrate::blocks
