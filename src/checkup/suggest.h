// The suggestion probe: finds the folders where chat and capture applications keep the files
// their users receive, so that the window can offer them as folder policies with a recommended
// lifespan and age basis, and the checkup can walk them. It only reads, looks a few levels into
// known places, never follows links out of them, and ends with its context (1.5 s by default).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"
#include "jsonio/codec.h"
#include "procrun/env.h"

namespace yeld::checkup {

struct SuggestedFolder {
  std::string ID;
  std::string AppKey;
  std::string Path;
  int64_t RecommendedDays = 0;
  std::string RecommendedAge;
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  bool AlreadyWatched = false;
};

// One place to look: root joined with the segments, one of which may be "*" (each account
// folder found there).
struct ProbeCandidate {
  std::string BaseID;
  std::string AppKey;
  int64_t RecommendedDays = 0;
  std::string RecommendedAge;  // empty means first-seen
  std::string Root;
  std::vector<std::string> Segments;
  int WildcardDepth = -1;
};

using CandidateSource = std::function<Result<std::vector<ProbeCandidate>>(const Context&)>;

struct FolderStats {
  int64_t files = 0;
  int64_t bytes = 0;
  bool offered = false;
  Error err;
};
using StatsFunction =
    std::function<FolderStats(const Context&, const std::string& folder, const std::string& key)>;

// The folders found, in candidate order, with stable identifiers; an ended context gives what
// was found before it together with its error.
std::pair<std::vector<SuggestedFolder>, Error> DiscoverSuggestedFolders(
    const Context& ctx, const CandidateSource& candidates, const StatsFunction& stats);

// The places this platform's applications use, under the environment's folders.
Result<std::vector<ProbeCandidate>> PlatformSuggestedCandidates(const Context& ctx,
                                                                const procrun::Env& env);

// The files at the top of a folder (for WeChat also those of its month folders), at most 50,000
// entries seen; a folder holding .git is not offered.
FolderStats ShallowFolderStats(const Context& ctx, const std::string& folder,
                               const std::string& key);

// The WeChat storage parent recorded in WeChat's configuration under the roaming folder, or
// empty text.
std::string ReadWeChatCustomParent(const std::string& roaming);

// The first 3 bytes of the SHA-256 of the path's comparison key, as 6 hexadecimal digits.
std::string ShortPathHash(std::string_view path);

}  // namespace yeld::checkup

namespace yeld::jsonio {

template <>
struct Schema<checkup::SuggestedFolder> {
  using T = checkup::SuggestedFolder;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("appKey", &T::AppKey),
      Field("path", &T::Path),
      Field("recommendedDays", &T::RecommendedDays),
      Field("recommendedAge", &T::RecommendedAge, kOmitEmpty),
      Field("fileCount", &T::FileCount),
      Field("totalBytes", &T::TotalBytes),
      Field("alreadyWatched", &T::AlreadyWatched),
  };
};

}  // namespace yeld::jsonio
