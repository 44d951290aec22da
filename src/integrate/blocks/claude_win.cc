// Windows: the program runs suspended in a job object that ends its whole tree when closed (the
// process runner's), its output bounded once it has ended; hard-link names come from the file
// system.
#include <fmt/format.h>

#include "errors/context.h"
#include "integrate/blocks/claude.h"
#include "integrate/blocks/claude_platform.h"
#include "procrun/procrun.h"
#include "winfs/winfs.h"

namespace yeld::integrate::blocks {

Result<std::vector<std::string>> ClaudeHardlinkNames(const std::string& path) { return winfs::HardlinkNames(path); }

ClaudeRun RunClaude(const std::string& executable, const std::vector<std::string>& args, const procrun::Env& env) {
  procrun::Command cmd;
  cmd.path = executable;
  cmd.args = args;
  cmd.env = env.Entries();
  cmd.timeout = ClaudeTimeout();
  procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
  ClaudeOutput capture;
  capture.Write(out.out);
  capture.Write(out.err);
  return {out.started ? capture.Bytes() : std::string(), out.error};
}

}  // namespace yeld::integrate::blocks
