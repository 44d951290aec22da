// What Codex's shell tool calls ask to run: the command text, the shell dialect to read it in, and
// a reason when the call is not one the delete guard can judge.
#pragma once

#include <string>
#include <string_view>

#include "jsonio/value.h"

namespace yeld::guardrm {

struct CodexShellCommand {
  std::string command;
  std::string shell;  // "bash", "cmd", "powershell", "uncertain" or empty
  std::string skip_reason;
};

// `input` is the tool input (a JSON object); `cwd` the working directory the call reports.
CodexShellCommand CodexCommand(std::string_view tool, const jsonio::Value& input,
                               std::string_view cwd);

// The dialect of a shell program path ("bash", "cmd", "powershell"), or the empty text.
std::string ShellName(std::string_view program);

}  // namespace yeld::guardrm
