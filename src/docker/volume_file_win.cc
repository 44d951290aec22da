// Volume burials are not built on Windows (see volume_stream_win.cc).
#include "core/fs/fs.h"
#include "docker/volume_file.h"

namespace yeld::docker {

Result<std::unique_ptr<NewFile>> CreateExclusive(const std::string&) {
  return Fail(fs::ErrUnsupported);
}
Result<std::unique_ptr<ReadFile>> OpenForReading(const std::string&) {
  return Fail(fs::ErrUnsupported);
}

}  // namespace yeld::docker
