// The Codex dialect and the path helpers every dialect and the delete guard share. Codex runs its
// tools natively on Windows or inside WSL, names a working directory per tool call and writes
// files through apply_patch texts; its payload has Claude Code's keys and takes Claude Code's
// answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "hook/claude.h"
#include "hook/hook.h"
#include "jsonio/value.h"

namespace yeld::hook {

// Claude Code's answers and fallback, with a decoding of its own.
class codexAdapter : public claudeAdapter {
 public:
  // Agents' paths read as Windows paths (with WSL's beside them) or as POSIX ones.
  explicit codexAdapter(bool windows_paths);
  codexAdapter();  // this target's paths
  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override;

 private:
  bool windows_;
};

// The registration of "codex" with its capabilities.
Agent CodexAgent();

// The written files of a PostToolUse: the tool input's "file_path", then the files of its
// apply_patch text, each in its native form (the ones without one dropped).
yeld::Result<std::vector<std::string>> codexWriteEvent(const jsonio::Value& tool_input,
                                                       bool windows_paths);

// The working directory of a tool call from the payload's and the tool's own.
std::string codexWorkdir(std::string_view cwd, std::string_view workdir);

// The Windows form of a path an agent sent: /mnt/<letter>/... of WSL becomes <LETTER>:\...,
// a path not beginning with "/" is kept; empty or any other POSIX path has none.
std::optional<std::string> WindowsNativePath(std::string_view path);
// The same for a host whose paths are POSIX: an absolute path is cleaned, any other non-empty
// path kept; the empty path has none.
std::optional<std::string> PosixNativePath(std::string_view path);
// The native form of an agent's path: WindowsNativePath for Windows paths, else PosixNativePath;
// the second form takes this target's paths.
std::optional<std::string> NativePath(std::string_view path, bool windows_paths);
std::optional<std::string> NativePath(std::string_view path);

// The files an apply_patch text adds, updates or moves to, in their order, as the patch spells
// them. A patch that names an execution environment, or a line over 4 MiB, is refused.
yeld::Result<std::vector<std::string>> localPatchPaths(std::string_view patch);
// The files an apply_patch text deletes ("*** Delete File:" headers), in their order, as the
// patch spells them; refused as localPatchPaths refuses.
yeld::Result<std::vector<std::string>> localPatchDeletions(std::string_view patch);

namespace platform {
// Whether agents' paths are Windows paths here (with WSL paths beside them).
bool WindowsPaths();
}  // namespace platform

}  // namespace yeld::hook
