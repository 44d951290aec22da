/*
 * Names, compares and checks containers, and turns failed docker runs into short readable text.
 * Nothing here runs a command: the functions work on identities, inspection results and errors
 * handed to them. The target and the session travel inside a Context, stored under one key each
 * and read back by the matching lookup. The session is the only state that changes here, and its
 * mutex guards it.
 */
#include "docker/docker.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "errors/context.h"
#include "jsonio/timefmt.h"
#include "errors/quote.h"
#include "jsonio/writer.h"

namespace yeld::docker {

// Constant initialization puts each Sentinel in place before any dynamic initializer runs, so the
// Error built from it on the next line never meets an unready one.
constinit const Error::Sentinel kErrContainerNotFound("container not found");
const Error ErrContainerNotFound(kErrContainerNotFound);
constinit const Error::Sentinel kErrAutoRemove(
    "container has AutoRemove enabled; stopping it would delete its writable layer");
const Error ErrAutoRemove(kErrAutoRemove);
constinit const Error::Sentinel kErrDockerUnavailable("docker unavailable");
const Error ErrDockerUnavailable(kErrDockerUnavailable);
constinit const Error::Sentinel kErrRestarted("container was restarted since burial; kept");
const Error ErrRestarted(kErrRestarted);
constinit const Error::Sentinel kErrActionNotSent("docker action was not sent");
const Error ErrActionNotSent(kErrActionNotSent);
constinit const Error::Sentinel kErrNameIsFullID(
    "container name equals the full ID; Docker could select the named container");
const Error ErrNameIsFullID(kErrNameIsFullID);
constinit const Error::Sentinel kErrSameNameRemoval(
    "docker may have acted on a same-name container; verify both containers");
const Error ErrSameNameRemoval(kErrSameNameRemoval);
constinit const Error::Sentinel kErrTargetChanged(
    "docker endpoint or daemon changed; original target must be restored");
const Error ErrTargetChanged(kErrTargetChanged);
constinit const Error::Sentinel kErrStartUnverified(
    "cannot verify container start time at burial; container kept; use yeld resurrect to reclaim "
    "it");
const Error ErrStartUnverified(kErrStartUnverified);
constinit const Error::Sentinel kErrInvalidReference("invalid container name or ID");
const Error ErrInvalidReference(kErrInvalidReference);

namespace {
constexpr std::string_view kTargetKey = "docker.target";
constexpr std::string_view kSessionKey = "docker.session";
}  // namespace

std::string Display(const Identity& id) {
  return fmt::format("docker:{} ({})", id.Name, id.ShortID);
}

// The same container gives different keys with and without a target, although Same accepts that
// pair. Equal keys therefore cannot stand in for a call to Same.
std::string Key(const Identity& id) {
  if (id.Target) return fmt::format("docker:{}/{}/{}", id.Target->Endpoint, id.Target->DaemonID, id.ID);
  return "docker:" + id.ID;
}

bool Same(const Identity& a, const Identity& b) {
  if (a.ID != b.ID || a.Created != b.Created) return false;
  // When just one side pins a target, ID and creation time decide alone. The relation is thus not
  // transitive: an unpinned identity can match two pinned ones whose daemons differ.
  if (a.Target && b.Target) {
    return a.Target->Endpoint == b.Target->Endpoint && a.Target->DaemonID == b.Target->DaemonID;
  }
  return true;
}

std::string FormatStartedAt(Time t) { return jsonio::FormatTime(t); }

Error CheckReference(std::string_view ref) {
  std::string_view name = ref;
  // One slash is dropped, not several: "/web" is checked as "web", while "//web" fails because its
  // remaining first byte is a slash.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The length limit applies after the slash is dropped, and the empty test must come first
  // because front() needs a byte to read.
  bool ok = !name.empty() && name.size() <= 255 && alnum(name.front());
  for (char c : name) {
    if (!ok) break;
    ok = alnum(c) || c == '_' || c == '.' || c == '-';
  }
  if (ok) return Error();
  // At most 64 bytes of the reference are repeated, so a huge argument cannot flood the message.
  return Error(fmt::format("{}: {}{}", ErrInvalidReference.Message(), Quote(ref.substr(0, 64)),
                           ref.size() > 64 ? "…" : ""),
               {ErrInvalidReference});
}

Duration StopWait(const Container& c) {
  using namespace std::chrono;
  // Without a target the engine type is unknown and the longer default applies. A Linux container
  // that declares nothing gets 10 + 5 = 15 s, and one declaring 0 still gets 5 s.
  int64_t secs = c.Id.Target && c.Id.Target->OSType == "linux" ? 10 : 30;
  if (c.StopTimeout) secs = *c.StopTimeout;
  if (secs < 0) return hours(24);
  // Keeps the sum below within 64-bit nanoseconds: the limit is 9223372036 - 5 = 9223372031 s, and
  // larger values give the longest Duration instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 5;
  if (secs > kMax) return Duration::max();
  return seconds(secs + 5);
}

std::pair<bool, Error> Reclaimed(const Container& c, const Identity& recorded) {
  // A running container counts as reclaimed even if the start times are equal or missing, so this
  // test precedes the comparison.
  if (c.Running) return {true, Error()};
  // The times are compared as text, so both must be formatted the same way; "1.5" and "1.50" would
  // pass for a restart.
  if (!recorded.StartedAt.empty() && !c.Id.StartedAt.empty()) {
    return {recorded.StartedAt != c.Id.StartedAt, Error()};
  }
  // The false here is no answer by itself; callers must look at the error before trusting it.
  return {false, ErrStartUnverified};
}

Error CheckRemoval(const std::vector<std::string>& before, const std::vector<std::string>& after,
                   std::string_view removed) {
  // With before {a, b, c}, removed a and after {c, d}, b is reported. The new d is ignored, and so
  // is a removed ID that is still listed.
  const std::unordered_set<std::string> now(after.begin(), after.end());
  for (const std::string& id : before) {
    if (id == removed || now.contains(id)) continue;
    return Error(fmt::format("{}: another container disappeared during rm: {}",
                             ErrSameNameRemoval.Message(), id),
                 {ErrSameNameRemoval});
  }
  return Error();
}

Context WithTarget(const Context& ctx, const Target& target) {
  return ctx.WithValue(std::string(kTargetKey), target);
}

std::optional<Target> TargetOf(const Context& ctx) {
  const std::any* v = ctx.Value(kTargetKey);
  if (!v) return std::nullopt;
  // The pointer form of any_cast yields null for a value of another type instead of throwing, so a
  // mismatch reads as no target.
  if (const Target* t = std::any_cast<Target>(v)) return *t;
  return std::nullopt;
}

void Session::Expect(const std::vector<Identity>& ids) {
  std::lock_guard lock(mu);
  for (const Identity& id : ids) {
    // Engines are keyed by target, so an unpinned identity has no entry to go under. Duplicates
    // collapse in the sets.
    if (!id.Target || !id.Valid()) continue;
    Engine& e = engines[SessionKey(*id.Target)];
    e.unlooked.insert(id.ID);
    e.untested.insert(id.ID);
  }
}

std::string SessionKey(const Target& t) {
  // The newlines keep neighbouring fields apart, so "a" + "bc" and "ab" + "c" differ. Unlike Key,
  // this includes the context name, so two contexts for one daemon are tracked separately.
  return fmt::format("{}\n{}\n{}", t.Context, t.Endpoint, t.DaemonID);
}

Context WithSession(const Context& ctx, std::shared_ptr<Session> session) {
  return ctx.WithValue(std::string(kSessionKey), std::move(session));
}

std::shared_ptr<Session> SessionOf(const Context& ctx) {
  const std::any* v = ctx.Value(kSessionKey);
  if (!v) return nullptr;
  // Returns a shared owner, so the session outlives the context for as long as the caller holds
  // it.
  if (const auto* s = std::any_cast<std::shared_ptr<Session>>(v)) return *s;
  return nullptr;
}

namespace {

// Removes CSI escape sequences: ESC "[" parameters (0x30-0x3F), intermediates (0x20-0x2F) and
// one final byte (0x40-0x7E).
std::string withoutEscapes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < in.size() && in[j] >= 0x30 && in[j] <= 0x3F) ++j;
      while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2F) ++j;
      // Only a complete sequence is dropped: ESC "[31mred" becomes "red". A truncated one falls
      // through and keeps its bytes, and errorSummary later blanks the ESC.
      if (j < in.size() && in[j] >= 0x40 && in[j] <= 0x7E) {
        i = j;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

std::string errorSummary(const Error& err) {
  const procrun::ExitError* exit = As<procrun::ExitError>(err);
  if (!exit) return "";
  std::string text = withoutEscapes(exit->stderr_text);
  // Repair comes before the C1 pass, which relies on 0xC2 being a lead byte, as it is in valid
  // UTF-8.
  if (!jsonio::ValidUTF8(text)) {
    std::string valid;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = 1;
      AppendRune(valid, DecodeRune(text, i, &n));
      i += n;
    }
    text = std::move(valid);
  }
  // Control characters (C0, DEL, C1) become spaces; C1 are two bytes in UTF-8 (0xC2 0x80-0x9F).
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      spaced.push_back(' ');
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      spaced.push_back(' ');
      ++i;
    } else {
      spaced.push_back(text[i]);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < spaced.size();) {
    while (i < spaced.size() && spaced[i] == ' ') ++i;
    std::size_t j = i;
    while (j < spaced.size() && spaced[j] != ' ') ++j;
    if (j > i) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(spaced, i, j - i);
    }
    i = j;
  }
  // At most 512 code points.
  std::size_t points = 0, cut = std::string::npos;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so lead bytes alone are counted. The cut lands
    // where the 513th code point starts: no character is split, and a text of exactly 512 stays
    // whole.
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    if (points == 512) {
      cut = i;
      break;
    }
    ++points;
  }
  if (cut != std::string::npos) joined = joined.substr(0, cut) + "…";
  return joined.empty() ? "" : ": " + joined;
}

std::string Diagnostic(const Error& err) {
  // The lowered copy serves the matching alone; the result carries the message in its original
  // case.
  std::string lower = err.Message();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view hint = "Start Docker Desktop or the Docker daemon and check the selected endpoint.";
  // The first match wins, so a deadline error whose text also mentions "permission" gets the
  // time-out hint.
  if (Is(err, procrun::ErrNotFound) || lower.find("no such file or directory") != std::string::npos) {
    hint = "Install Docker CLI and ensure docker is on PATH.";
  } else if (Is(err, ErrDeadlineExceeded)) {
    hint = "Docker timed out; check daemon responsiveness and endpoint connectivity.";
  } else if (lower.find("permission") != std::string::npos ||
             lower.find("access is denied") != std::string::npos ||
             lower.find("access denied") != std::string::npos) {
    hint = "Docker access denied; check socket permissions and Docker Desktop access.";
  }
  return fmt::format("{}; {}", err.Message(), hint);
}

}  // namespace yeld::docker
