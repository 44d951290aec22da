// `yeld rm` and `yeld rmdir`: the options and operands of the POSIX tools, answered with their
// familiar messages, but every operand that passes the tool's own checks is buried instead of
// deleted. remove-item and git-clean share the path checks and RemovePaths.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cli/command/command.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "guardrm/remove.h"

namespace yeld::cli::remove {

// rm, or with rmdir set rmdir.
std::unique_ptr<Command> NewCmd(bool rmdir);

// The absolute form of the path, and the parent-traversal check of the path as typed; a failure
// of making it absolute is returned instead.
Result<std::pair<std::string, Error>> DeletionPath(const std::string& path);

// Every folder before the last ".." must be a real directory (no link, no reserved device name),
// so that the ".." climbs back where the text says; otherwise "No such file or directory", or
// "reserved Windows directory component in parent traversal".
Error CheckParentTraversal(const std::string& path);

// A caller's own check of one operand, asked before the tool's checks, right before the engine
// pins the operand: empty lets it through to them, anything else is the complete,
// newline-terminated line that refuses it.
using OperandCheck = std::function<std::string(const std::string& operand)>;

// Buries the operands with the semantics of the POSIX tool `name` (rmdir's when rmdir is set) and
// reports each on io. Returns success, cmdutil::ErrItemsFailed, or BeginBurial's failure.
Error RemovePaths(const lifecycle::Service& service, const guardrm::RemoveOptions& options,
                  const std::string& name, bool rmdir, const IO& io,
                  const OperandCheck& before = {});

}  // namespace yeld::cli::remove
