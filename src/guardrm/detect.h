// Deletion detection: whether a shell command text, read in a given dialect and without running
// anything or touching the file system, holds a deleting command, and which one. Every answer is
// a short deletion name ("rm", "Remove-Item", "git clean", "find -delete", "docker volume rm",
// "wsl --unregister Ubuntu", ...) or the empty text for no deletion. Detection never fails:
// text that cannot be parsed falls back to a flat scan of its words, and all work is linear in the
// text and bounded in depth.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yeld::guardrm {

// The deepest nesting of wrapper shells (cmd /c, powershell -Command, sh -c, eval) read.
inline constexpr int kMaxWrapperDepth = 8;
// Texts nested deeper than this are never given to a parser.
inline constexpr int kMaxNestingDepth = 256;

// `shell` is "bash", "powershell" or "cmd"; any other dialect finds nothing.
std::string Deletion(std::string_view text, std::string_view shell);

// A deleting command inside a backquote or "$(" substitution anywhere in the text, quotes and
// here-document bodies included.
std::string EmbeddedDeletion(std::string_view text);

// The command classifier, over the decoded words of one simple command (the command word first),
// in the PowerShell reading or the POSIX one, at a wrapper depth.
std::string CommandDeletion(std::span<const std::string> words, bool powershell, int depth = 0);

// The fallback scan over the text's words, split at shell punctuation without quote removal.
std::string WordDeletion(std::string_view text, bool powershell, int depth = 0);

// The part of a word after its last "/" or "\", lower-cased.
std::string CommandBase(std::string_view word);

// The POSIX reading of one simple command: find, xargs, else the classifier.
std::string BashCommandDeletion(std::span<const std::string> words, int depth = 0);
std::string FindDeletion(std::span<const std::string> args, int depth = 0);
// The command that xargs runs, given the arguments after xargs (possibly none).
std::vector<std::string> XargsCommand(std::span<const std::string> args);

// Container engines (the arguments after the program).
std::string DockerDeletion(std::span<const std::string> args);
std::string PodmanDeletion(std::span<const std::string> args);
std::string ComposeDeletion(std::string_view program, std::span<const std::string> args);

// The wrappers: wsl, cmd (a line, or its argument words) and powershell or pwsh.
std::string WslDeletion(std::span<const std::string> args);
bool SafeWSLDistroName(std::string_view name);
std::string CmdLineWSLDeletion(std::string_view line, int depth);
std::string CmdWSLDeletion(std::span<const std::string> args, int depth);
std::string PsWrapperWSLDeletion(std::span<const std::string> args, int depth);

// The PowerShell scanner over a whole text, at a wrapper depth.
std::string PowerShellDeletion(std::string_view text, int depth);

}  // namespace yeld::guardrm
