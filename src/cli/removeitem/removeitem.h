// `yeld remove-item`: a small, non-interactive part of PowerShell's Remove-Item that buries
// exactly one item and reports every refusal as a PowerShell error record.
#pragma once

#include <memory>
#include <string>

#include "cli/command/command.h"
#include "guardrm/item.h"

namespace yeld::cli::removeitem {

std::unique_ptr<Command> NewCmd();

// The three-line error record PowerShell writes for a refused removal.
std::string ErrorRecord(const std::string& item, const std::string& error);

// The check made before the item is buried: it must exist, a directory with content needs
// Recurse, and without Force nothing in it may be read-only, hidden or system.
Error CheckItem(const std::string& path, const guardrm::ItemOptions& options);

}  // namespace yeld::cli::removeitem
