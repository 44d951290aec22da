// Docker volumes are buried only from Linux (the archive is streamed through the Linux client):
// the confined access to their archives is not built on Windows and refuses every step.
#include "core/fs/fs.h"
#include "core/lifecycle/extres/volume_archive.h"

namespace yeld::lifecycle::volumes {

bool missing(const Error& err) { return Is(err, fs::ErrNotFound); }
Result<dirHandle> openDirectory(const std::string&) { return Fail(fs::ErrUnsupported); }
Result<entryStat> statBeneath(dirHandle, const std::string&) { return Fail(fs::ErrUnsupported); }
Result<dirHandle> openDirBeneath(dirHandle, const std::string&) { return Fail(fs::ErrUnsupported); }
Result<std::unique_ptr<extres::GraveFile>> openFileBeneath(dirHandle, const std::string&, entryStat&) {
  return Fail(fs::ErrUnsupported);
}
Error unlinkBeneath(dirHandle, const std::string&, bool) { return fs::ErrUnsupported; }
Error writeBeneath(dirHandle, const std::string&, std::string_view) { return fs::ErrUnsupported; }
void closeDir(dirHandle) {}

}  // namespace yeld::lifecycle::volumes
