// How this installation was made: a package manager, an install script, the setup program, an
// application bundle, or a folder of its own (`other`), told from the executable's path and the
// install receipt beside it; the command a user runs to update each; and the runner of the
// outside commands of an update.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace yeld::update {

inline constexpr std::string_view kReceiptFile = ".velmoria-install.json";

struct Receipt {
  std::string Owner, Source, Installer;
};

// Backslashes to "/", a leading "//?/" dropped, cleaned lexically, lower case.
std::string cleanPath(std::string_view path);
// The pure decision.
std::string Channel(std::string_view exe, std::string_view winget_packages, bool receipt_present);
Receipt readReceipt(const std::string& exe);
struct Installation {
  std::string exe;  // links resolved
  std::string channel;
};
Installation installation(const std::string& exe, const procrun::Env& env);
// The channel the daemon's usage report sends.
std::string DetectChannel(const std::string& exe, const procrun::Env& env);
// "mirror", "custom" or kSourceCodeHost.
inline constexpr std::string_view kSourceCodeHost = "github";
std::string DetectSource(const std::string& exe);
std::string wingetPackageID(std::string_view exe);
// The upgrade command a user can run; empty for an unstable version or a channel without one.
std::string Command(std::string_view channel, std::string_view version, const std::string& exe);
std::string shellCommand(std::string_view version, std::string_view folder, bool mirror);
std::string powershellCommand(std::string_view version, std::string_view folder, bool mirror);

// (context, output, argument list) → error.
using CommandRunner = std::function<Error(const Context&, std::string* output, const std::vector<std::string>& argv)>;
// Runs an outside command of the updater: the program found on the search path, output kept.
// What a program run for the updater prints goes into the update log; beyond this much of each
// of its two streams it is dropped, so that no program can fill the memory or the disk.
inline constexpr std::size_t kOutputLimit = std::size_t{4} << 20;
Error runCommand(const Context& ctx, std::string* output, const std::vector<std::string>& argv);
// The prepared command: Scoop's PowerShell shim and PowerShell itself by their full paths.
Result<procrun::Command> updateCommand(const std::vector<std::string>& argv, const procrun::Env& env);

// The product's application bundle holding the path: the part up to the first ".app" that is
// followed by "/Contents/" (compared in lower case), when it is "Cairnbox.app" or "Velmoria.app".
std::optional<std::string> appBundleRoot(std::string_view path);

// The folder of a path (either separator), without the trailing separator.
std::string Dir(std::string_view path);
// The last element of a path (either separator).
std::string Base(std::string_view path);
// dir + separator + name, with the separator the dir uses.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace yeld::update
