// The release endpoints. Their host names are settings of this build.
#pragma once

#include <string_view>

namespace yeld::update {

inline constexpr std::string_view kCodeHostName = "GitHub";  // the display name in messages
inline constexpr std::string_view kReleasesBase = "https://api.github.com";
inline constexpr std::string_view kWebHost = "github.com";
inline constexpr std::string_view kRawHost = "raw.githubusercontent.com";
inline constexpr std::string_view kMirrorHost = "download.cairnbox.dev";
inline constexpr std::string_view kMirrorLatest = "https://download.cairnbox.dev/download/latest.json";
// The two hosts from which the code host serves release assets.
inline constexpr std::string_view kAssetHosts[] = {"objects.githubusercontent.com",
                                                   "release-assets.githubusercontent.com"};
inline constexpr std::string_view kAcceptJSON = "application/vnd.github+json";
inline constexpr std::string_view kRepoPath = "/quorvane/velmoria";
inline constexpr std::string_view kLatestPath = "/repos/quorvane/velmoria/releases/latest";

}  // namespace yeld::update
