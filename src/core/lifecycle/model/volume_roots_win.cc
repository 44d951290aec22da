/*
 * Maps paths to volume roots by handing their text to pathutil::VolumeRoot. Results follow input
 * order, and both ofEach overloads return one root per path, duplicates included.
 */
#include "core/lifecycle/model/volume_roots.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

// Windows volume roots are read from the path's own text (drive or share): nothing to remember.
volumeRoots::volumeRoots() = default;
volumeRoots::volumeRoots(Probe probe) : probe_(std::move(probe)) {}

std::string volumeRoots::of(std::string_view path) { return pathutil::VolumeRoot(path); }

std::vector<std::string> volumeRoots::ofEach(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) out.push_back(of(path));
  return out;
}

std::vector<std::string> volumeRoots::ofEach(const std::vector<std::string_view>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (std::string_view path : paths) out.push_back(of(path));
  return out;
}

std::vector<std::string> volumeRoots::ofEachAbsolute(const std::vector<std::string_view>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (std::string_view path : paths) {
    auto abs = pathutil::Abs(path);
    // A path that Abs cannot turn into an absolute one adds no entry, so the result can be shorter
    // than the input and its positions need not match.
    if (abs) out.push_back(of(*abs));
  }
  return out;
}

}  // namespace yeld::lifecycle::internal
