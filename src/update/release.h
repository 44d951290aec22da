// The release check and its cache: whether a newer stable release exists, asked of the code
// host's releases interface (with the download mirror when the code host does not answer) and
// remembered in update.json, which every other program reads instead of the network.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/time.h"
#include "update/http.h"

namespace yeld::update {

inline constexpr std::string_view kCacheFile = "update.json";
inline constexpr std::string_view kCheckLock = "update.lock";
inline constexpr std::size_t kMetadataLimit = 1 << 20;

struct Release {
  std::string Version;  // without a leading "v"
  std::string Name;
  std::string Notes;
  std::string URL;
  Time PublishedAt{};
  bool Empty() const { return Version.empty() && Name.empty() && Notes.empty() && URL.empty() && IsZero(PublishedAt); }
};

struct Cache {
  Time CheckedAt{};
  std::string ETag;
  Release Latest;
  std::string LastError;
};

struct Checker {
  std::string Home;
  std::string BaseURL;    // empty: the built-in releases interface
  std::string MirrorURL;  // empty: the built-in mirror record
  std::optional<http::Options> Client;  // none: a 10-second limit
  std::function<Time()> Now;            // none: the system clock
  const procrun::Env* env = nullptr;    // the process's when null
  std::string Version;                  // the User-Agent's version; empty: this build's

  // Returns the cache to show. The error is set only for failures of the machinery (data
  // directory, lock, writing the cache), never for a failed network check.
  std::pair<Cache, Error> Check(const Context& ctx, bool enabled, bool force) const;
};

// The programs' checker for a data directory. YELD_UPDATE_RELEASES_URL, when it is a loopback
// HTTP address, takes the place of both release endpoints, so that the programs can be tested
// against a local server; any other value is ignored.
Checker CheckerFor(const std::string& home, const procrun::Env& env, std::string_view version);

// A missing file is the empty cache and no error; every failure gives the empty cache.
std::pair<Cache, Error> Read(const std::string& home);
Error save(const std::string& home, const Cache& cache);
std::string EncodeCache(const Cache& cache);

// Whether the address is a release page of the project.
bool releaseURL(std::string_view address);
std::string defaultReleasePage(std::string_view version);
Result<Release> decodeRelease(std::string_view body);
// Under YELD_TEST_NO_UPDATE=1 the built-in endpoints are off; a test server is still used.
bool testEndpointDisabled(std::string_view base, std::string_view fallback, const procrun::Env& env);
std::string UserAgent(std::string_view version);

}  // namespace yeld::update
