#include "core/lifecycle/model/volume_roots.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

// Windows volume roots are read from the path's own text (drive or share): nothing to remember.
volumeRoots::volumeRoots() = default;
volumeRoots::volumeRoots(Probe probe) : probe_(std::move(probe)) {}

std::string volumeRoots::of(std::string_view path) { return pathutil::VolumeRoot(path); }

}  // namespace yeld::lifecycle::internal
