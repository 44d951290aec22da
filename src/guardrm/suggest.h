// Translation into burying commands: the agent's own command text, byte for byte, with the span
// of its deleting command replaced by this program and one of its replacement subcommands, or
// the short reason why no such command can be given. Only commands whose meaning can be read
// exactly in the dialect that will run them are translated.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guardrm/lex.h"
#include "guardrm/path_rules.h"

namespace yeld::guardrm {

// What the translation needs to know of the shell that will run the command.
struct Context {
  std::string Shell;  // "bash" and "powershell" are translated; anything else is refused
  // The dialect comes from configuration, not from the event: the command must read the same
  // under bash and PowerShell.
  bool DeclaredShell = false;
  // How the program is written in the target shell, when ResolveExecutable is absent.
  std::string Executable;
  // Called at most once, after a replacement was formed; its answer wins over Executable.
  std::function<std::string()> ResolveExecutable;
  bool WSL = false;  // bash inside WSL through interop
  std::string Cwd;   // the working directory, for the leading-glob check; may be empty
  // The path dialect of the program that will run the replacement.
  PathRules Rules = TargetPathRules();
};

struct Suggestion {
  std::string Command;  // the burying equivalent
  std::string Summary;  // one sentence about it
  std::string Reason;   // empty exactly when Command was formed
};

Suggestion SuggestWithSummary(std::string_view command, const Context& ctx);

// Whether a POSIX path lies on a mounted Windows drive (/mnt/<letter> or below it).
bool WSLMountedPath(std::string_view path);

// The span of a command replaced by "<executable> <Name>".
struct Replacement {
  std::size_t Start = 0;
  std::size_t End = 0;
  std::string Name;
};

// `docker volume rm` with explicit names, for the statement at `index`: a replacement, a
// refusal, or neither when the statement is no Docker volume removal.
struct DockerAnswer {
  std::optional<guardrm::Replacement> Replacement;
  std::string Refusal;
};
DockerAnswer DockerReplacement(const Statement& words, const std::vector<Statement>& statements,
                               std::size_t index, const Context& ctx);

// The refusal for a podman deletion, which has no burying equivalent, or the empty text.
std::string PodmanSuggestion(const Statement& words);

// The refusal when the folder holds a name beginning with "-" that a leading glob could expand
// into an option. Bounded to 5001 entries and 50 milliseconds; a folder that cannot be read in
// that budget, or at all, is let through.
std::string CheckLeadingGlob(const std::string& folder);

// The paths a simple read-only command names, when every operand is a plain literal path;
// otherwise none. Only "bash" and "powershell" are read.
std::vector<std::string> ReferencedPaths(std::string_view command, std::string_view shell);

namespace internal {

// The names of one folder, read in batches.
class NameBatches {
 public:
  virtual ~NameBatches() = default;
  // Appends at most max names; false at the end of the folder or on a read error.
  virtual bool Next(std::size_t max, std::vector<std::string>& names) = 0;
};
std::string ScanLeadingGlob(NameBatches& names,
                            const std::function<std::chrono::steady_clock::time_point()>& now);

}  // namespace internal

}  // namespace yeld::guardrm
