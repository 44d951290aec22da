/*
 * Fetches checksums.txt and release assets from a first source or a second one, and checks bytes
 * against the listed digest. Both kinds of fetch run through `follow`, which takes redirects one
 * at a time so that a policy can judge each next address before it is requested. Errors carrying
 * `http::ErrNoAnswer` decide the change of source: with them `checksums` and `checksumsFor` try
 * the other one, while an answer with a bad status is final. The base returned with the checksums
 * tells the caller which source to take the asset from.
 */
#include "update/download.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "errors/quote.h"
#include "hashing/sha256.h"
#include "update/endpoints.h"
#include "update/release.h"
#include "update/version.h"
#include "userdirs/text.h"

namespace yeld::update {

namespace {

using namespace std::chrono_literals;

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Accepts only literal addresses: two spellings of the IPv6 one, or four decimal parts starting
// with 127. A name such as "localhost" fails the digit test, so the result never depends on name
// lookup.
bool loopbackHost(const std::string& host) {
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  int parts = 0;
  size_t i = 0;
  int first = -1;
  // The bound includes the end of the string, so that a trailing dot or an empty host yields an
  // empty part and is refused.
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    const std::string part = host.substr(i, j - i);
    // At most three digits reach `std::stoi`, so it can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    // Some parsers read a leading zero as octal, which would make "0177" mean 127; such forms are
    // refused rather than interpreted.
    if (part.size() > 1 && part[0] == '0') return false;
    const int v = std::stoi(part);
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4 && first == 127;
}

http::Request requestFor(const Sources& s, const std::string& url) {
  return http::Request{url, {{"User-Agent", UserAgent(s.version)}}};
}

// Keeps the message of the cause and adds the mark that `Is` looks for when a caller decides about
// the second source.
Error noAnswer(const Error& cause) { return Error(cause.Message(), {cause, http::ErrNoAnswer}); }

// Follows redirects under a policy; on_head and on_data see only the final answer.
Result<http::Head> follow(const Context& ctx, const Sources& s, std::string url,
                          const std::function<Error(const std::string&, int)>& policy,
                          const http::HeadFunc& on_head, const http::DataFunc& on_data) {
  // Counts the requests sent, the current one included. The loop has no bound of its own: the
  // policy must end it. With `kMaxRequests` at 5, a redirect in the fifth answer is refused.
  for (int requests = 1;; ++requests) {
    bool redirect = false;
    auto head = http::Get(ctx, s.client, requestFor(s, url),
                          [&](const http::Head& h) {
                            // A 3xx answer without a location cannot be followed, so it counts as
                            // final and reaches the caller with its status.
                            redirect = h.status >= 300 && h.status < 400 && !h.location.empty();
                            if (redirect) return Error();
                            return on_head ? on_head(h) : Error();
                          },
                          [&](std::string_view data) {
                            if (redirect) return Error();
                            return on_data ? on_data(data) : Error();
                          });
    if (!head) return head;
    if (!redirect) return head;
    // A refused redirect counts as no answer, so the callers with a second source may still turn
    // to it.
    if (Error err = policy(head->location, requests)) return Fail(noAnswer(err));
    url = head->location;
  }
}

// Reads a body under a limit: the declared length first, then the count as it grows.
struct counter {
  std::int64_t limit;
  const ByteProgress* progress;
  std::int64_t declared = -1;
  std::string bytes;
  Error onHead(const http::Head& h) {
    declared = h.content_length;
    if (declared > limit) return Errorf("the file is larger than {} bytes", limit);
    return Error();
  }
  Error onData(std::string_view data) {
    // Tested before appending, so the buffer never passes the limit even when the declared length
    // was missing or too small. A body of exactly `limit` bytes is accepted.
    if (static_cast<std::int64_t>(bytes.size() + data.size()) > limit) return Errorf("the file is larger than {} bytes", limit);
    bytes.append(data);
    // The pointer is always set, but the function behind it may be empty, as when `checksums`
    // passes nullptr.
    if (*progress) (*progress)(static_cast<std::int64_t>(bytes.size()), declared);
    return Error();
  }
};


}  // namespace

// Plain HTTP is acceptable only to this machine. User info is refused, so an address cannot carry
// a second host-like part before "@".
bool loopbackHTTP(std::string_view address) {
  auto url = http::ParseURL(address);
  return url && url->scheme == "http" && !url->has_userinfo && loopbackHost(url->host);
}

Sources releaseSources(std::string_view version, const procrun::Env& env) {
  std::string tag = "v";
  tag += TrimV(version);
  Sources s;
  s.primary = "https://" + std::string(kWebHost) + std::string(kRepoPath) + "/releases/download/" + tag + "/";
  s.fallback = "https://" + std::string(kMirrorHost) + "/download/" + tag + "/";
  // An override that is not a loopback HTTP address is ignored without an error, and the published
  // addresses stay.
  if (auto base = env.Lookup("YELD_UPDATE_BASE_URL"); base && loopbackHTTP(*base)) {
    s.primary = s.fallback = trimSlashes(*base) + "/" + tag + "/";
  }
  return s;
}

// The count is tested first, so two acceptable addresses that point at each other still come to an
// end. An address that does not parse falls through to the refusal.
Error followSecure(const std::string& next, int requests_so_far) {
  if (requests_so_far >= kMaxRequests) return Error("too many redirects");
  auto url = http::ParseURL(next);
  if (url && url->scheme == "https") return Error();
  if (loopbackHTTP(next)) return Error();
  return Errorf("refusing redirect to {}", http::Redacted(next));
}

Result<std::string> get(const Context& ctx, const Sources& s, const std::string& base, const std::string& name,
                        std::int64_t limit, const ByteProgress& progress) {
  const std::string address = base + name;
  counter c{limit, &progress};
  int status = 0;
  auto head = follow(ctx, s, address, followSecure,
                     [&](const http::Head& h) {
                       status = h.status;
                       // Another status is no error here: `follow` then returns the head, and the
                       // status is reported below as an answer, without the no-answer mark.
                       if (h.status != 200) return Error();
                       return c.onHead(h);
                     },
                     [&](std::string_view data) { return status == 200 ? c.onData(data) : Error(); });
  if (!head) {
    if (Is(head.error(), http::ErrNoAnswer)) return Fail(noAnswer(Wrapf(head.error(), "download {}", address)));
    return Fail(Wrapf(head.error(), "download {}", address));
  }
  if (head->status != 200) return Fail(Errorf("download {}: HTTP {}", address, head->status));
  // Gives one closing report, which also covers an empty body, for which `onData` may never have
  // run.
  if (progress) progress(static_cast<std::int64_t>(c.bytes.size()), c.declared);
  // A member of a local object is not moved implicitly; without `std::move` the whole body would
  // be copied.
  return std::move(c.bytes);
}

Result<Fetched> checksums(const Context& ctx, const Sources& s, const LogFunc& log) {
  Result<std::string> first = [&] {
    // Only the first source gets the ten seconds, so a silent host cannot use up the update; the
    // fallback runs under the caller's own context.
    auto [limited, cancel] = Context::WithTimeout(ctx, 10s);
    auto r = get(limited, s, s.primary, "checksums.txt", kChecksumsLimit, nullptr);
    cancel();
    return r;
  }();
  // This asks the caller's context, not `limited`: running out of the ten seconds leads to the
  // fallback, a cancelled update does not.
  if (!first && Is(first.error(), http::ErrNoAnswer) && !ctx.Done()) {
    if (log) log(fmt::format("{} did not answer ({}); downloading from the mirror instead.", kCodeHostName, first.error().Message()));
    auto second = get(ctx, s, s.fallback, "checksums.txt", kChecksumsLimit, nullptr);
    if (!second) return Fail(second.error());
    return Fetched{std::move(*second), s.fallback};
  }
  if (!first) return Fail(first.error());
  return Fetched{std::move(*first), s.primary};
}

namespace {

// The cast is needed because `std::isspace` is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool spaceByte(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "<64 hex digits><spaces>[*]<name>" with no space in the name, on a line trimmed of spaces at
// both ends: the digest, or nothing for any other line. Read by hand: a regular expression
// recurses once per byte of the name, and a line may be as long as the whole file.
std::optional<std::string_view> digestOf(std::string_view line, std::string_view name) {
  constexpr size_t kHex = 64;
  // The shortest entry has 64 digits, one space and a name of one character. This also makes
  // reading `line[64]` below valid.
  if (line.size() < kHex + 2) return std::nullopt;
  for (size_t i = 0; i < kHex; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
  }
  size_t at = kHex;
  if (!spaceByte(line[at])) return std::nullopt;
  while (at < line.size() && spaceByte(line[at])) ++at;
  std::string_view rest = line.substr(at);
  if (rest.empty() || std::any_of(rest.begin(), rest.end(), spaceByte)) return std::nullopt;
  // The star is the binary-mode mark of the sha256sum format. A lone "*" is kept as a name.
  if (rest.size() > 1 && rest.front() == '*') rest.remove_prefix(1);
  if (rest != name) return std::nullopt;
  return line.substr(0, kHex);
}

}  // namespace

// Two entries for one name are refused even if their digests agree, and so is none: the caller
// gets a digest only when there is no choice to make.
Result<std::string> checksumFor(std::string_view text, std::string_view name) {
  std::vector<std::string> found;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!piece.empty() && spaceByte(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && spaceByte(piece.back())) piece.remove_suffix(1);
    // `verifySum` compares the text exactly, so the letter case of the digits is settled here.
    if (auto digest = digestOf(piece, name)) found.push_back(userdirs::AsciiLower(std::string(*digest)));
    // Tested after the piece was examined, so a last line without a newline still counts.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (found.size() != 1) {
    return Fail(Errorf("expected exactly one SHA-256 entry for {} in checksums.txt; found {}", name, found.size()));
  }
  return found[0];
}

// Expects the digest in the lower-case form that `checksumFor` returns.
Error verifySum(std::string_view bytes, std::string_view digest, std::string_view name) {
  if (hashing::Sha256Hex(bytes) != digest) return Errorf("SHA-256 mismatch for {}; refusing to install", name);
  return Error();
}

Error validateInstallerURL(std::string_view address) {
  auto url = http::ParseURL(address);
  if (!url) return Wrap(url.error(), "invalid update URL");
  const Error refused = Errorf("refusing untrusted update URL {}", http::Redacted(address));
  // The path tests below look only at the start, which "/releases/download/../../x" would pass
  // while leading elsewhere. Standing before the loopback return, this rule binds local addresses
  // too.
  if (url->has_userinfo || url->path.find("..") != std::string::npos) return refused;
  if (loopbackHTTP(address)) return Error();
  if (url->scheme != "https" || !(url->port.empty() || url->port == "443")) return refused;
  const std::string host = userdirs::AsciiLower(url->host);
  if (host == kWebHost && url->path.starts_with(std::string(kRepoPath) + "/releases/download/")) return Error();
  if (host == kMirrorHost && url->path.starts_with("/download/")) return Error();
  return refused;
}

// Hosts must match whole, so a subdomain of a listed host is refused. Scheme and port are left to
// `installerRedirectCheck`.
bool allowedInstallerRedirectHost(std::string_view host) {
  const std::string h = userdirs::AsciiLower(host);
  if (h == kWebHost || h == kMirrorHost) return true;
  return std::any_of(std::begin(kAssetHosts), std::end(kAssetHosts), [&](std::string_view a) { return h == a; });
}

bool hasDefaultHTTPSPort(std::string_view address) {
  auto url = http::ParseURL(address);
  return url && (url->port.empty() || url->port == "443");
}

// A local address is accepted only when the download began at one, so a published host cannot
// redirect to a service on this machine. Unlike the first address, a redirect's path is not
// tested, as asset hosts use paths of their own.
Error installerRedirectCheck(const std::string& next, int requests_so_far, bool first_was_loopback) {
  if (requests_so_far >= kMaxRequests) return Error("too many redirects");
  auto url = http::ParseURL(next);
  if (url && url->has_userinfo) return Errorf("refusing redirect with credentials to {}", http::Redacted(next));
  if (first_was_loopback && loopbackHTTP(next)) return Error();
  if (url && url->scheme == "https" && hasDefaultHTTPSPort(next) && allowedInstallerRedirectHost(url->host)) return Error();
  return Errorf("refusing redirect to {}", http::Redacted(next));
}

Result<http::Head> installerHTTPGet(const Context& ctx, const Sources& s, const std::string& address,
                                    const std::function<Error(const http::Head&)>& on_head,
                                    const http::DataFunc& on_data) {
  if (Error err = validateInstallerURL(address)) return Fail(err);
  // Taken from the first address, before any redirect, and kept for all later hops.
  const bool loopback = loopbackHTTP(address);
  int status = 0;
  auto head = follow(ctx, s, address,
                     [loopback](const std::string& next, int n) { return installerRedirectCheck(next, n, loopback); },
                     [&](const http::Head& h) {
                       status = h.status;
                       if (h.status != 200) return Error();
                       const std::string type = userdirs::AsciiLower(h.Header("Content-Type"));
                       // A web page sent with status 200 in place of the file, such as a sign-in
                       // page, stops here before any of its body reaches `on_data`.
                       if (type.starts_with("text/html")) {
                         return Errorf("download {}: unexpected Content-Type {} (HTTP {})", address,
                                       Quote(h.Header("Content-Type")), h.status);
                       }
                       return on_head ? on_head(h) : Error();
                     },
                     [&](std::string_view data) { return status == 200 && on_data ? on_data(data) : Error(); });
  if (!head) {
    if (Is(head.error(), http::ErrNoAnswer)) return Fail(noAnswer(Wrapf(head.error(), "download {}", address)));
    return Fail(head.error());
  }
  if (head->status != 200) return Fail(Errorf("download {}: HTTP {}", address, head->status));
  return head;
}

Result<std::string> installerGetChecksums(const Context& ctx, const Sources& s, const std::string& base) {
  std::string bytes;
  // Tells the callback's own stop apart from a failed transfer; its "over" text is never shown, as
  // the size message at the end replaces it.
  bool over = false;
  auto head = installerHTTPGet(
      ctx, s, base + "checksums.txt",
      [](const http::Head& h) {
        if (h.content_length > kChecksumsLimit) return Errorf("checksums.txt is larger than {} bytes", kChecksumsLimit);
        return Error();
      },
      [&](std::string_view data) {
        // Keeps one byte more than the limit, which is enough to prove the excess: 1048577 bytes
        // at most. The subtraction cannot wrap, because reaching that size returns an error that
        // ends the transfer.
        const size_t room = static_cast<size_t>(kChecksumsLimit + 1) - bytes.size();
        bytes.append(data.substr(0, room));
        if (static_cast<std::int64_t>(bytes.size()) > kChecksumsLimit) {
          over = true;
          return Error("over");
        }
        return Error();
      });
  if (!head && !over) {
    const std::string msg = head.error().Message();
    // These openings mark messages that already say what failed; others get the address put in
    // front. Rewording those errors elsewhere in the file changes what is wrapped here.
    if (msg.starts_with("checksums.txt is larger") || msg.starts_with("download ") || msg.starts_with("refusing") ||
        msg.starts_with("invalid update URL")) {
      return Fail(head.error());
    }
    return Fail(Wrapf(head.error(), "download {}checksums.txt", base));
  }
  if (bytes.empty() || over) return Fail(Errorf("unexpected checksums.txt size ({} bytes)", bytes.size()));
  return bytes;
}

Result<Fetched> checksumsFor(const Context& ctx, const Sources& s, const LogFunc& log, std::string_view origin) {
  std::string first = s.primary, second = s.fallback;
  const bool two = s.primary != s.fallback;
  if (!two) second.clear();
  if (origin == "mirror" && two) std::swap(first, second);
  // Both addresses are checked before the first request, so a bad second one shows at once and not
  // only when it is needed.
  if (Error err = validateInstallerURL(first + "checksums.txt")) return Fail(err);
  if (!second.empty()) {
    if (Error err = validateInstallerURL(second + "checksums.txt")) return Fail(err);
  }
  Result<std::string> got = [&] {
    // With a single source there is nothing to turn to, so the ten-second limit is not applied.
    if (!two) return installerGetChecksums(ctx, s, first);
    auto [limited, cancel] = Context::WithTimeout(ctx, 10s);
    auto r = installerGetChecksums(limited, s, first);
    cancel();
    return r;
  }();
  if (!got && Is(got.error(), http::ErrNoAnswer) && two && !ctx.Done()) {
    if (log) log(fmt::format("Primary source did not answer ({}); downloading from fallback instead.", got.error().Message()));
    auto again = installerGetChecksums(ctx, s, second);
    if (!again) return Fail(again.error());
    return Fetched{std::move(*again), second};
  }
  if (!got) return Fail(got.error());
  return Fetched{std::move(*got), first};
}

// Passes bytes on as they arrive, before any digest is compared. After an error the writer may
// hold part of a file, and even after success the caller still has to verify the sum.
Error downloadToWriter(const Context& ctx, const Sources& s, const std::string& address, std::int64_t limit,
                       const WriteFunc& write, const ByteProgress& progress) {
  std::int64_t declared = -1, total = 0;
  auto head = installerHTTPGet(
      ctx, s, address,
      [&](const http::Head& h) {
        declared = h.content_length;
        if (declared > limit) return Errorf("the file is larger than {} bytes", limit);
        return Error();
      },
      [&](std::string_view data) {
        // Tested before writing, so the writer never receives more than `limit` bytes.
        if (total + static_cast<std::int64_t>(data.size()) > limit) return Errorf("the file is larger than {} bytes", limit);
        if (Error err = write(data)) return err;
        // Counted only after the write succeeded, so progress reports bytes the writer has
        // accepted.
        total += static_cast<std::int64_t>(data.size());
        if (progress) progress(total, declared);
        return Error();
      });
  return head ? Error() : head.error();
}

}  // namespace yeld::update
