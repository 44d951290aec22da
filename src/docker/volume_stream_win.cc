// Docker volumes are archived only on Linux engines reached from Linux: streaming an archive
// through the Windows client is not built, so every such command is refused before it starts.
#include "core/fs/fs.h"
#include "docker/volume.h"

namespace yeld::docker {

Error RunStreaming(const Context&, const CLI&, std::vector<std::string> args, ByteSource*,
                   ByteSink*) {
  return Error(fmt::format("docker {}: {}", args.empty() ? "" : args.front(),
                           fs::ErrUnsupported.Message()),
               {fs::ErrUnsupported});
}

}  // namespace yeld::docker
