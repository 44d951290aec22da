/*
 * Finds the latest stable release, by default at the code host and, when that gives no answer, at
 * a mirror, and keeps the result in a cache file under the home folder. Checker::Check is the way
 * in: it takes a file lock, reads the cache again, and contacts the network only if the record is
 * stale or the caller forces it. Answers pass through decodeRelease, and cached records through
 * Read, before a release is used. A failed request keeps the last known release and records the
 * reason beside it.
 */
#include "update/release.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/fileio/fileio.h"
#include "jsonio/timefmt.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "update/endpoints.h"
#include "update/version.h"

#ifndef YELD_VERSION
#define YELD_VERSION "0.0.0-dev"
#endif

namespace yeld::update {

namespace {

using namespace std::chrono_literals;

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A cache without a version is valid, because a first check that failed has only a time and an
// error to record. With a version, the same version and address rules apply as for a fresh answer.
bool validCache(const Cache& c) {
  if (c.Latest.Version.empty()) return true;
  return Stable(c.Latest.Version) && (c.Latest.URL.empty() || releaseURL(c.Latest.URL));
}

// value must already be encoded JSON, since only the key is quoted here. first decides between
// opening the list and adding a comma, and is cleared for the next call.
void appendMember(std::string& out, std::string_view indent, std::string_view key, std::string_view value, bool& first) {
  out += first ? "\n" : ",\n";
  first = false;
  out += indent;
  jsonio::AppendString(out, key);
  out += ": ";
  out += value;
}

std::string jsonQuoted(std::string_view text) {
  std::string out;
  jsonio::AppendString(out, text);
  return out;
}

// When err is set, release and etag are not to be used.
struct fetched {
  Release release;
  std::string etag;
  Error err;
};

// too_big marks a body that was cut off at the limit, so it must not be parsed.
struct answer {
  int status = 0;
  std::string etag;
  std::string body;
  bool too_big = false;
};

// Succeeds for any HTTP status, leaving the caller to judge it. The one failed transfer also
// returned as an answer is the one stopped here for size.
Result<answer> request(const Context& ctx, const Checker& c, const std::string& url, const std::string& validator) {
  http::Options options = c.Client.value_or(http::Options{10s, ""});
  http::Request req{url, {{"Accept", std::string(kAcceptJSON)}, {"User-Agent", UserAgent(c.Version)}}};
  if (!validator.empty()) req.headers.emplace_back("If-None-Match", validator);
  answer a;
  int status = 0;
  // The status is stored as soon as the head arrives, because the body callback below needs it
  // before http::Get returns.
  const http::HeadFunc on_head = [&status](const http::Head& h) {
    status = h.status;
    return Error();
  };
  auto head = http::Get(ctx, options, req, on_head, [&a, &status](std::string_view data) {
    // Only a release record is read and bounded; the page of an error status is not kept.
    if (status != 200) return Error();
    if (a.body.size() + data.size() > kMetadataLimit) {
      // Keeps one byte more than the limit at most: with 10 bytes of room left, a chunk of 100
      // adds 11. The error returned next stops the transfer, and too_big tells that stop from a
      // real failure.
      a.body.append(data.substr(0, kMetadataLimit + 1 - a.body.size()));
      a.too_big = true;
      return Error("metadata limit");
    }
    a.body.append(data);
    return Error();
  });
  if (!head && !a.too_big) return Fail(head.error());
  if (head) {
    a.status = head->status;
    a.etag = head->Header("ETag");
  } else {
    a.status = 200;  // only a record of status 200 is read, so decode says too big
  }
  return a;
}

Result<Release> decodeAnswer(const answer& a) {
  if (a.too_big) return Fail(Errorf("{} release metadata exceeds 1 MiB", kCodeHostName));
  return decodeRelease(a.body);
}

// Sends no validator, since the cached ETag may come from the other host, and returns an empty
// one. Saving that result clears the stored ETag, so the next request to the main host is
// unconditional.
fetched fetchMirror(const Context& ctx, const Checker& c) {
  const std::string url = c.MirrorURL.empty() ? std::string(kMirrorLatest) : c.MirrorURL;
  auto a = request(ctx, c, url, "");
  if (!a) return {{}, "", a.error()};
  if (a->status != 200) return {{}, "", Errorf("mirror releases: HTTP {}", a->status)};
  auto r = decodeAnswer(*a);
  if (!r) return {{}, "", r.error()};
  return {*r, "", Error()};
}

fetched fetch(const Context& ctx, const Checker& c, const Cache& cache, const procrun::Env& env) {
  // The first request gets 5 of the 10 seconds that Check allows, which leaves time for the mirror
  // when the main host is silent.
  auto [first, cancel] = Context::WithTimeout(ctx, 5s);
  const std::string base = trimSlashes(c.BaseURL.empty() ? kReleasesBase : c.BaseURL);
  // Without a cached release a 304 would leave nothing to return, so the ETag is sent only when
  // there is one.
  const std::string validator = cache.Latest.Version.empty() ? std::string() : cache.ETag;
  auto a = request(first, c, base + std::string(kLatestPath), validator);
  cancel();
  if (!a) {
    // Only silence leads to the mirror. A host that answered with an error status is reported as
    // it is, and a caller whose own time is up gets no second request.
    if (Is(a.error(), http::ErrNoAnswer) && !ctx.Done() &&
        !testEndpointDisabled(c.MirrorURL, kMirrorLatest, env)) {
      return fetchMirror(ctx, c);
    }
    return {{}, "", a.error()};
  }
  if (a->status == 304 && !cache.Latest.Version.empty()) {
    // A 304 may omit the ETag; the old one is then kept so that the next request can still be
    // conditional.
    return {cache.Latest, a->etag.empty() ? cache.ETag : a->etag, Error()};
  }
  if (a->status == 200) {
    auto r = decodeAnswer(*a);
    if (!r) return {{}, "", r.error()};
    return {*r, a->etag, Error()};
  }
  return {{}, "", Errorf("{} releases: HTTP {}", kCodeHostName, a->status)};
}

// The time is recorded even when the request fails, so a failure also holds off unforced checks
// for a day. The returned error concerns only the save; a failed request shows up in LastError,
// with Latest and ETag left as they were.
std::pair<Cache, Error> check(const Context& ctx, const Checker& c, Cache cache, Time now, const procrun::Env& env) {
  fetched f = fetch(ctx, c, cache, env);
  cache.CheckedAt = now;
  cache.LastError.clear();
  if (f.err) {
    cache.LastError = f.err.Message();
  } else {
    cache.Latest = f.release;
    cache.ETag = f.etag;
  }
  Error err = save(c.Home, cache);
  return {cache, err};
}

// Accepts plain http to ::1 or to a dotted number starting with 127. The name "localhost" is
// refused, and so is "127.0.0.1.example", because it has more dots and contains letters.
bool loopbackHTTPAddress(std::string_view address) {
  auto url = http::ParseURL(address);
  if (!url || url->scheme != "http" || url->has_userinfo) return false;
  if (url->host == "::1") return true;
  const std::string& h = url->host;
  return h.starts_with("127.") && std::count(h.begin(), h.end(), '.') == 3 &&
         h.find_first_not_of("0123456789.") == std::string::npos;
}

// An unreadable cache becomes an empty one carrying the reason, so a later check can write a new
// file over it.
Cache readOrEmpty(const std::string& home) {
  auto [cache, err] = Read(home);
  if (err) cache.LastError = err.Message();
  return cache;
}

}  // namespace

Checker CheckerFor(const std::string& home, const procrun::Env& env, std::string_view version) {
  Checker c;
  c.Home = home;
  c.Version = std::string(version);
  // The override takes effect only for a loopback address; any other value is ignored without an
  // error. Both addresses move together, so a test server does not fall back to the real mirror.
  if (auto base = env.Lookup("YELD_UPDATE_RELEASES_URL"); base && loopbackHTTPAddress(*base)) {
    c.BaseURL = trimSlashes(*base);
    c.MirrorURL = trimSlashes(*base) + "/download/latest.json";
  }
  return c;
}

std::string UserAgent(std::string_view version) {
  return "Velmoria/" + std::string(version.empty() ? std::string_view(YELD_VERSION) : version);
}

std::string defaultReleasePage(std::string_view version) {
  return "https://" + std::string(kWebHost) + std::string(kRepoPath) + "/releases/tag/v" + std::string(TrimV(version));
}

// Compares the parsed parts and not the text, so a user name or an explicit port before the path
// cannot pass as the expected host.
bool releaseURL(std::string_view address) {
  auto url = http::ParseURL(address);
  if (!url || url->scheme != "https" || url->has_userinfo || url->host != kWebHost || !url->port.empty()) {
    return false;
  }
  // The scheme must be written exactly "https".
  if (!address.starts_with("https:")) return false;
  // The slash after "releases" matters: a path such as "/releases-old/" under the repository does
  // not match.
  return url->path.starts_with(std::string(kRepoPath) + "/releases/");
}

// Turns a release record into a Release or an error, never a partly filled result. Unknown keys
// are skipped and a null counts as absent, but a known key of the wrong type fails the whole
// record.
Result<Release> decodeRelease(std::string_view body) {
  if (body.size() > kMetadataLimit) return Fail(Errorf("{} release metadata exceeds 1 MiB", kCodeHostName));
  auto doc = jsonio::Parse(body);
  if (!doc) return Fail(Wrapf(doc.error(), "{} release metadata", kCodeHostName));
  if (doc->type() != jsonio::Type::kObject) {
    return Fail(Errorf("{} release metadata: json: cannot unmarshal {} into a release", kCodeHostName,
                       jsonio::TypeName(doc->type())));
  }
  std::string tag, name, notes, html;
  bool draft = false, prerelease = false;
  Time published{};
  for (const auto& m : doc->members()) {
    const auto& v = m.value;
    auto text = [&](std::string* out) -> Error {
      if (v.IsNull()) return Error();
      if (v.type() != jsonio::Type::kString) return Errorf("json: cannot unmarshal {} into {}", jsonio::TypeName(v.type()), m.key);
      *out = v.AsString();
      return Error();
    };
    Error err;
    if (m.key == "tag_name") err = text(&tag);
    else if (m.key == "name") err = text(&name);
    else if (m.key == "body") err = text(&notes);
    else if (m.key == "html_url") err = text(&html);
    else if (m.key == "draft" || m.key == "prerelease") {
      if (v.type() == jsonio::Type::kBool) (m.key == "draft" ? draft : prerelease) = v.AsBool();
      else if (!v.IsNull()) err = Errorf("json: cannot unmarshal {} into {}", jsonio::TypeName(v.type()), m.key);
    } else if (m.key == "published_at" && !v.IsNull()) {
      std::string t;
      err = text(&t);
      if (!err) {
        auto parsed = jsonio::ParseTime(t);
        if (!parsed) err = parsed.error();
        else published = *parsed;
      }
    }
    if (err) return Fail(Wrapf(err, "{} release metadata", kCodeHostName));
  }
  // Runs after the loop because the keys may come in any order. A record without a tag leaves it
  // empty and is meant to fail the version test too.
  if (draft || prerelease || !Stable(tag)) return Fail(Errorf("{} did not return a stable release", kCodeHostName));
  if (html.empty()) html = defaultReleasePage(tag);
  if (!releaseURL(html)) return Fail(Errorf("{} release URL is outside this repository", kCodeHostName));
  return Release{std::string(TrimV(tag)), name, notes, html, published};
}

// The switch blocks only the built-in address, written out or left empty. A base that points
// elsewhere, such as a test server, is still contacted.
bool testEndpointDisabled(std::string_view base, std::string_view fallback, const procrun::Env& env) {
  if (env.Get("YELD_TEST_NO_UPDATE") != "1") return false;
  return base.empty() || trimSlashes(base) == fallback;
}

// Empty fields and zero times are left out, so a cache with nothing set becomes "{}" and a
// newline. Read leaves absent keys at their defaults, which brings the same cache back.
std::string EncodeCache(const Cache& c) {
  std::string out = "{";
  bool first = true;
  if (!IsZero(c.CheckedAt)) appendMember(out, "  ", "checkedAt", jsonQuoted(jsonio::FormatTime(c.CheckedAt)), first);
  if (!c.ETag.empty()) appendMember(out, "  ", "etag", jsonQuoted(c.ETag), first);
  if (!c.Latest.Empty()) {
    std::string inner = "{";
    bool f = true;
    appendMember(inner, "    ", "version", jsonQuoted(c.Latest.Version), f);
    if (!c.Latest.Name.empty()) appendMember(inner, "    ", "name", jsonQuoted(c.Latest.Name), f);
    if (!c.Latest.Notes.empty()) appendMember(inner, "    ", "notes", jsonQuoted(c.Latest.Notes), f);
    if (!c.Latest.URL.empty()) appendMember(inner, "    ", "url", jsonQuoted(c.Latest.URL), f);
    if (!IsZero(c.Latest.PublishedAt)) {
      appendMember(inner, "    ", "publishedAt", jsonQuoted(jsonio::FormatTime(c.Latest.PublishedAt)), f);
    }
    inner += "\n  }";
    appendMember(out, "  ", "latest", inner, first);
  }
  if (!c.LastError.empty()) appendMember(out, "  ", "lastError", jsonQuoted(c.LastError), first);
  out += first ? "}\n" : "\n}\n";
  return out;
}

// A missing file gives an empty cache and no error. Any damage gives an empty cache with an error,
// so callers never see half of a record.
std::pair<Cache, Error> Read(const std::string& home) {
  auto data = fileio::ReadSharedIfPresent(joinPath(home, kCacheFile), kMetadataLimit * 4);
  if (!data) return {Cache{}, data.error()};
  if (!*data) return {Cache{}, Error()};
  auto doc = jsonio::Parse(**data);
  auto bad = [](const Error& e) { return std::pair<Cache, Error>{Cache{}, Wrap(e, "read update cache")}; };
  if (!doc) return bad(doc.error());
  if (doc->type() != jsonio::Type::kObject) return bad(Error("json: cannot unmarshal into a cache"));
  Cache c;
  auto str = [](const jsonio::Value& v, std::string* out) -> Error {
    if (v.IsNull()) return Error();
    if (v.type() != jsonio::Type::kString) return Error("json: cannot unmarshal " + std::string(jsonio::TypeName(v.type())) + " into a text");
    *out = v.AsString();
    return Error();
  };
  auto time = [&](const jsonio::Value& v, Time* out) -> Error {
    std::string t;
    if (Error e = str(v, &t)) return e;
    if (t.empty()) return Error();
    auto parsed = jsonio::ParseTime(t);
    if (!parsed) return parsed.error();
    *out = *parsed;
    return Error();
  };
  for (const auto& m : doc->members()) {
    Error e;
    if (m.key == "checkedAt") e = time(m.value, &c.CheckedAt);
    else if (m.key == "etag") e = str(m.value, &c.ETag);
    else if (m.key == "lastError") e = str(m.value, &c.LastError);
    else if (m.key == "latest" && !m.value.IsNull()) {
      if (m.value.type() != jsonio::Type::kObject) e = Error("json: cannot unmarshal into a release");
      for (const auto& r : m.value.members()) {
        // A "latest" that is not an object has already set e, so the loop must stop before a later
        // member could overwrite that error with success.
        if (e) break;
        if (r.key == "version") e = str(r.value, &c.Latest.Version);
        else if (r.key == "name") e = str(r.value, &c.Latest.Name);
        else if (r.key == "notes") e = str(r.value, &c.Latest.Notes);
        else if (r.key == "url") e = str(r.value, &c.Latest.URL);
        else if (r.key == "publishedAt") e = time(r.value, &c.Latest.PublishedAt);
      }
    }
    if (e) return bad(e);
  }
  if (!validCache(c)) return {Cache{}, Error("read update cache: invalid release metadata")};
  return {c, Error()};
}

Error save(const std::string& home, const Cache& cache) {
  return fileio::WriteDurably(joinPath(home, kCacheFile), EncodeCache(cache));
}

// Returns the best cache known along with the error, so a caller can still show the last release
// when the check could not run. force overrides both enabled and the one-day limit, but not the
// test switch.
std::pair<Cache, Error> Checker::Check(const Context& ctx, bool enabled, bool force) const {
  const procrun::Env& e = env != nullptr ? *env : procrun::ProcessEnv();
  Cache cache = readOrEmpty(Home);
  if (!enabled && !force) return {cache, Error()};
  if (testEndpointDisabled(BaseURL, kReleasesBase, e)) return {cache, Error()};
  std::error_code ec;
  std::filesystem::create_directories(Home, ec);
  if (ec) return {cache, Errorf("create data directory {}: {}", Home, ec.message())};
  auto [limited, cancel] = Context::WithTimeout(ctx, 10s);
  const std::string lock_path = joinPath(Home, kCheckLock);
  fileio::Release release;
  for (;;) {
    auto tried = fileio::TryLockExclusive(lock_path);
    if (!tried) {
      cancel();
      return {cache, tried.error()};
    }
    if (tried->acquired) {
      release = tried->release;
      break;
    }
    // Another holder of the lock is probably checking already, so an unforced call returns what it
    // has. A forced one tries again every 20 ms until the 10 seconds run out.
    if (!force) {
      cancel();
      return {cache, Error()};
    }
    if (limited.WaitFor(20ms)) {
      Error err = limited.Err();
      cancel();
      return {cache, err};
    }
  }
  // Read again under the lock, because another process may have finished a check since the first
  // read.
  Cache fresh = readOrEmpty(Home);
  const Time now = Now ? Now() : SystemClock().Now();
  // A check recorded ahead of the clock (it was set back since) is not fresh.
  if (!force && !IsZero(fresh.CheckedAt) && fresh.CheckedAt <= now &&
      now - fresh.CheckedAt < std::chrono::hours(24)) {
    release();
    cancel();
    return {fresh, Error()};
  }
  auto out = check(limited, *this, fresh, now, e);
  // Released only after check has saved, so the next holder reads the new record and need not ask
  // again.
  release();
  cancel();
  return out;
}

}  // namespace yeld::update
