// Release files: where they are fetched from, how, and the proof that they are the published
// ones. Every release publishes checksums.txt beside its assets; no asset is used unless its
// SHA-256 equals the single entry for its name there, taken from the same source.
//
// Two disciplines: the archive fetch (the in-place replacement) reads into memory and follows
// redirects to any HTTPS address; the installer fetch (setup program, disk image) checks every
// address against the release endpoints, follows redirects only to a few hosts, refuses HTML
// and streams into a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "update/http.h"

namespace yeld::update {

inline constexpr std::int64_t kChecksumsLimit = 1 << 20;
inline constexpr std::int64_t kAssetLimit = 256LL << 20;
inline constexpr int kMaxRequests = 5;

using ByteProgress = std::function<void(std::int64_t done, std::int64_t total)>;
using LogFunc = std::function<void(const std::string& line)>;

struct Sources {
  std::string primary;   // ends in "/"
  std::string fallback;  // ends in "/"
  http::Options client;
  std::string version;   // the User-Agent's; empty: this build's
};

bool loopbackHTTP(std::string_view address);
Sources releaseSources(std::string_view version, const procrun::Env& env);

// The archive fetch.
Error followSecure(const std::string& next, int requests_so_far);
Result<std::string> get(const Context& ctx, const Sources& s, const std::string& base, const std::string& name,
                        std::int64_t limit, const ByteProgress& progress);
struct Fetched {
  std::string bytes;
  std::string base;
};
Result<Fetched> checksums(const Context& ctx, const Sources& s, const LogFunc& log);

// Both disciplines.
Result<std::string> checksumFor(std::string_view checksums_txt, std::string_view name);
Error verifySum(std::string_view bytes, std::string_view digest, std::string_view name);

// The installer fetch.
Error validateInstallerURL(std::string_view address);
bool allowedInstallerRedirectHost(std::string_view host);
bool hasDefaultHTTPSPort(std::string_view address);
Error installerRedirectCheck(const std::string& next, int requests_so_far, bool first_was_loopback);
// A GET whose answer has status 200 and is not HTML; the body goes to on_data.
Result<http::Head> installerHTTPGet(const Context& ctx, const Sources& s, const std::string& address,
                                    const std::function<Error(const http::Head&)>& on_head,
                                    const http::DataFunc& on_data);
Result<std::string> installerGetChecksums(const Context& ctx, const Sources& s, const std::string& base);
Result<Fetched> checksumsFor(const Context& ctx, const Sources& s, const LogFunc& log, std::string_view origin);
// Streams an installer-fetch asset into the open file descriptor-like writer, at most limit bytes.
using WriteFunc = std::function<Error(std::string_view)>;
Error downloadToWriter(const Context& ctx, const Sources& s, const std::string& address, std::int64_t limit,
                       const WriteFunc& write, const ByteProgress& progress);

}  // namespace yeld::update
