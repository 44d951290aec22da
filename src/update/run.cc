/*
 * Turns an argument list into a command with a resolved program path and runs it in the process's
 * own environment, with the amount of output kept limited.
 */
#include <filesystem>

#include "update/channel.h"
#include "update/platform.h"

namespace yeld::update {

Result<procrun::Command> updateCommand(const std::vector<std::string>& argv_in, const procrun::Env& env) {
  std::vector<std::string> argv = argv_in;
  if (argv.empty()) return Fail(Error("empty command"));
  // {"scoop", "update", "x"} becomes powershell.exe with its switches, the shim's path, then
  // "update" and "x". -File has to come last among the switches, since PowerShell passes
  // everything after it to the script.
  if (argv[0] == "scoop") {
    auto shim = procrun::LookPath("scoop.ps1", env);
    if (!shim) return Fail(Wrap(shim.error(), "find Scoop PowerShell shim"));
    std::vector<std::string> next = {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", *shim};
    next.insert(next.end(), argv.begin() + 1, argv.end());
    argv = std::move(next);
  }
  procrun::Command cmd;
  // Also reached by the rewritten scoop command. PowerShell is located by PowerShellPath and not
  // by a search in env.
  if (argv[0] == "powershell.exe") {
    auto path = PowerShellPath();
    if (!path) return Fail(path.error());
    cmd.path = *path;
  } else {
    auto path = procrun::LookPath(argv[0], env);
    if (!path) return Fail(path.error());
    cmd.path = *path;
  }
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = env.Entries();
  cmd.wait_delay = std::chrono::seconds(2);
  cmd.max_output = kOutputLimit;
  return cmd;
}

Error runCommand(const Context& ctx, std::string* output, const std::vector<std::string>& argv) {
  auto cmd = updateCommand(argv, procrun::ProcessEnv());
  if (!cmd) return cmd.error();
  const procrun::Output out = procrun::RealRunner().Run(ctx, *cmd);
  // Output is added before the error is looked at, so a failed command's text is kept.
  if (output != nullptr) {
    *output += out.out + out.err;
    if (out.out_cut || out.err_cut) {
      *output += fmt::format("\n(output beyond {} bytes was not kept)\n", kOutputLimit);
    }
  }
  if (!out.error) return Error();
  // Both errors are joined, so a caller can tell a cancelled run from a command that failed by
  // itself.
  if (ctx.Done()) return yeld::Join({ctx.Err(), out.error});
  return out.error;
}

}  // namespace yeld::update
