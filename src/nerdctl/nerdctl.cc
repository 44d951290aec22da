/*
 * Turns nerdctl's printed JSON and stderr into containers, listings and errors, and decides which
 * container is the same one and which may be taken on. Inspection text goes through
 * UnmarshalInspections, then element by element through DecodeInspection, which checks identity
 * and namespace against the given Target before filling in the rest. The resulting Container then
 * answers for itself: AdmissionError for its kind, StopWait for its stop time, Reclaimed for a
 * restart. Targets are compared by their Endpoint text and engine ID, so what the validators
 * accept and what Endpoint writes must change together. The functions share no mutable state; a
 * Target can travel in the Context.
 */
#include "nerdctl/nerdctl.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <regex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/extres/extres.h"
#include "errors/quote.h"
#include "jsonio/timefmt.h"
#include "nerdctl/internal.h"

namespace yeld::nerdctl {

namespace {

// The contract's sentinel is asked for, not read: a global of another file may not be made yet.
Error wrapping(std::string_view message, const Error& contract) {
  // The contract error goes into both the text and the attached list, so it is not reduced to
  // words.
  return Error(fmt::format("{}: {}", message, contract.Message()), {contract});
}

// WithTarget stores and TargetOf looks up under this one key.
constexpr std::string_view kTargetKey = "nerdctl.target";

bool controlUpTo255(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The code points of a UTF-8 text; a byte that starts no valid sequence counts as itself.
template <class F>
bool anyRune(std::string_view s, F bad) {
  // Because a stray byte stands for its own value, a lone 0x85 is judged as U+0085, which is both
  // a control and white space, while a lone 0xFF passes both tests.
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    std::size_t n = 1;
    const auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0u) == 0x80u;
    };
    const auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3Fu); };
    // C0 and C1 are left out because they could only begin overlong forms. The bytes C2 A0 give (2
    // << 6) | 0x20 = 0xA0, the no-break space.
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      c = (static_cast<char32_t>(b & 0x1Fu) << 6) | bits(1);
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      c = (static_cast<char32_t>(b & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      c = (static_cast<char32_t>(b & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      n = 4;
    }
    if (bad(c)) return true;
    i += n;
  }
  return false;
}

// White space as Unicode has it.
bool space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Works byte by byte, so a multibyte character becomes several %XX groups. Escaping '#' keeps a
// path from adding a marker of its own to an endpoint: "/a b#c" becomes "%2Fa+b%23c".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool linuxName(std::string_view os) { return EqualFold(os, "linux"); }

// Keys are trimmed and lowered before the test, so the prefixes must be given in lower case. With
// needValue, a label whose value is blank does not count; without it, the key alone is enough.
bool hasBlankOrPrefix(const std::optional<std::map<std::string, std::string>>& labels,
                      std::initializer_list<std::string_view> prefixes, bool needValue) {
  if (!labels) return false;
  for (const auto& [key, value] : *labels) {
    if (needValue && Trim(value).empty()) continue;
    const std::string k = Lower(Trim(key));
    for (std::string_view p : prefixes) {
      if (k.starts_with(p)) return true;
    }
  }
  return false;
}

// The key must match exactly, unlike in hasBlankOrPrefix. A missing label and an empty one look
// the same to the caller.
std::string label(const std::optional<std::map<std::string, std::string>>& labels, const std::string& key) {
  if (!labels) return "";
  auto it = labels->find(key);
  return it == labels->end() ? "" : it->second;
}

// Attaches both sentinels, so the error can be told apart as a changed target and still be handled
// as a changed identity.
Error targetMismatch(std::string_view what) {
  return Error(fmt::format("{}: {}: {}", ErrIdentityChanged.Message(), ErrTargetChanged.Message(), what),
               {ErrIdentityChanged, ErrTargetChanged});
}

}  // namespace

// Compares byte by byte. The casts to unsigned char are needed because tolower is undefined for
// negative values, which bytes above 0x7F have where char is signed.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strips \v and \f too, which TrimView leaves, and returns an owned copy, so the result may
// outlive its input.
std::string Trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// constinit makes the sentinel ready before any dynamic initialization. The lambda formats text
// and so cannot run at that point, which is why the contract error is fetched inside it and not
// passed in.
constinit const Error::Sentinel kErrIdentityChanged([] {
  return wrapping("nerdctl container identity changed or is invalid",
                  extres::Sentinels().IdentityChanged);
});
const Error ErrIdentityChanged(kErrIdentityChanged);
constinit const Error::Sentinel kErrContainerNotFound([] {
  return wrapping("nerdctl container not found", extres::Sentinels().NotFound);
});
const Error ErrContainerNotFound(kErrContainerNotFound);
constinit const Error::Sentinel kErrAutoRemove([] {
  return wrapping(
      "nerdctl container has AutoRemove enabled; stopping it would delete its writable layer",
      extres::Sentinels().Unsupported);
});
const Error ErrAutoRemove(kErrAutoRemove);
constinit const Error::Sentinel kErrKubernetes([] {
  return wrapping(
      "nerdctl container belongs to Kubernetes (k8s.io namespace or "
      "io.kubernetes.*/io.cri-containerd.* "
      "labels); only standalone containers are supported",
      extres::Sentinels().Unsupported);
});
const Error ErrKubernetes(kErrKubernetes);
constinit const Error::Sentinel kErrCompose([] {
  return wrapping(
      "nerdctl container belongs to a Compose project; only standalone non-Compose containers are "
      "supported",
      extres::Sentinels().Unsupported);
});
const Error ErrCompose(kErrCompose);
constinit const Error::Sentinel kErrOrchestrated([] {
  return wrapping(
      "nerdctl container belongs to an orchestrator, pod, or service; only standalone containers "
      "are "
      "supported",
      extres::Sentinels().Unsupported);
});
const Error ErrOrchestrated(kErrOrchestrated);
constinit const Error::Sentinel kErrNerdctlUnavailable([] {
  return wrapping("nerdctl unavailable", extres::Sentinels().Unavailable);
});
const Error ErrNerdctlUnavailable(kErrNerdctlUnavailable);
constinit const Error::Sentinel kErrActionNotSent([] {
  return wrapping("nerdctl action was not sent", extres::Sentinels().ActionNotSent);
});
const Error ErrActionNotSent(kErrActionNotSent);
constinit const Error::Sentinel kErrSameNameRemoval([] {
  return wrapping("nerdctl may have acted on a same-name container; verify both containers",
                  extres::Sentinels().ActionAmbiguous);
});
const Error ErrSameNameRemoval(kErrSameNameRemoval);
constinit const Error::Sentinel kErrRestarted([] {
  return wrapping("nerdctl container was restarted since burial; kept",
                  extres::Sentinels().Restarted);
});
const Error ErrRestarted(kErrRestarted);
// This sentinel and the next wrap no contract error. targetMismatch supplies one by pairing
// ErrTargetChanged with ErrIdentityChanged.
constinit const Error::Sentinel kErrTargetChanged(
    "nerdctl endpoint, namespace, or engine changed; original target must be restored");
const Error ErrTargetChanged(kErrTargetChanged);
constinit const Error::Sentinel kErrNameIsFullID(
    "container name equals the full ID; nerdctl could select the named container");
const Error ErrNameIsFullID(kErrNameIsFullID);

// wantAlnum is true at the start and after each separator, so a separator can be neither first,
// last nor doubled: "a-b" passes, "a--b" fails at the second '-', and "a-" fails at the final
// return.
bool ValidNamespace(std::string_view ns) {
  if (ns.empty() || ns.size() > 76) return false;
  bool wantAlnum = true;
  for (char c : ns) {
    const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (alnum) {
      wantAlnum = false;
    } else if ((c == '.' || c == '_' || c == '-') && !wantAlnum) {
      wantAlnum = true;
    } else {
      return false;
    }
  }
  return !wantAlnum;
}

// Empty is valid and means the default address, which Endpoint writes in its own form.
bool ValidAddress(std::string_view address) {
  if (address.empty()) return true;
  // On a command line, a leading '-' could be taken for an option.
  if (address.front() == '-') return false;
  // Endpoint puts '#' before its namespace and config parts, so an address holding one would make
  // the joined text ambiguous.
  if (address.find_first_of("#|") != std::string_view::npos) return false;
  return !anyRune(address, [](char32_t c) { return controlUpTo255(c) || space(c); });
}

// Blanks inside the path are allowed, as Endpoint escapes them; blanks around it are refused, not
// trimmed away.
bool ValidConfigFile(std::string_view path) {
  if (path.empty()) return true;
  if (Trim(path) != path) return false;
  return !anyRune(path, controlUpTo255);
}

bool IsKubernetesNamespace(std::string_view ns) { return EqualFold(Trim(ns), "k8s.io"); }

std::string Target::Endpoint() const {
  if (!ValidNamespace(Namespace) || !ValidAddress(Address) || !ValidConfigFile(ConfigFile)) return "";
  std::string out = Address.empty() ? "default://ns/" + Namespace : Address + "#ns=" + Namespace;
  if (!ConfigFile.empty()) out += "#toml=" + queryEscape(ConfigFile);
  return out;
}

// Stricter than a non-empty Endpoint: the engine ID must also be known, since SameTarget compares
// it.
bool Target::Valid() const {
  return ValidNamespace(Namespace) && ValidAddress(Address) && ValidConfigFile(ConfigFile) &&
         !Endpoint().empty() && !Trim(EngineID).empty();
}

// Two absent or invalid targets are not the same, so missing knowledge never counts as a match.
// OSType takes no part.
bool SameTarget(const std::optional<Target>& a, const std::optional<Target>& b) {
  return a && b && a->Valid() && b->Valid() && a->Endpoint() == b->Endpoint() && a->EngineID == b->EngineID;
}

// Only the full 64-digit lower-case form passes; short IDs and upper-case hex are refused.
bool ValidContainerID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The creation time must be set because Same compares it; two unset times would otherwise agree.
bool Identity::Valid() const { return ValidContainerID(ID) && !IsZero(Created) && Target && Target->Valid(); }

std::string Identity::Display() const {
  std::string shortID = ShortID;
  if (shortID.empty() && ID.size() >= 12) shortID = ID.substr(0, 12);
  if (Name.empty()) return "nerdctl:" + shortID;
  return fmt::format("nerdctl:{} ({})", Name, shortID);
}

// The endpoint and engine are part of the key, so equal IDs in two namespaces stay apart. Without
// a Target only the ID is left to tell containers apart.
std::string Identity::Key() const {
  if (!Target) return "nerdctl:" + ID;
  return fmt::format("nerdctl:{}/{}/{}", Target->Endpoint(), Target->EngineID, ID);
}

// Name is left out, so a renamed container is still the same. As SameTarget needs valid targets,
// an identity without one does not even match itself.
bool Identity::Same(const Identity& other) const {
  return ID == other.ID && Created == other.Created && SameTarget(Target, other.Target);
}

// Any one sign is enough: the container's own namespace, its target's, the nerdctl label, or a
// label key with a Kubernetes prefix, even when that label's value is blank.
bool Container::IsKubernetes() const {
  if (IsKubernetesNamespace(Namespace)) return true;
  if (Id.Target && IsKubernetesNamespace(Id.Target->Namespace)) return true;
  if (IsKubernetesNamespace(label(Labels, "nerdctl/namespace"))) return true;
  return hasBlankOrPrefix(Labels, {"io.kubernetes.", "io.cri-containerd."}, false);
}

// Here a label with a blank value is no sign of a project.
bool Container::IsCompose() const {
  return hasBlankOrPrefix(Labels, {"com.docker.compose.", "nerdctl/compose.", "io.podman.compose."}, true);
}

bool Container::IsOrchestrated() const {
  if (IsService || IsInfra || !Trim(Pod).empty() || !Trim(PodName).empty()) return true;
  return hasBlankOrPrefix(Labels, {"com.docker.swarm.", "com.docker.stack."}, true);
}

// The first match decides which error is reported, so a Kubernetes container that also has
// AutoRemove gives ErrKubernetes. An empty Error means the container is admitted.
Error Container::AdmissionError() const {
  if (IsKubernetes()) return ErrKubernetes;
  if (IsCompose()) return ErrCompose;
  if (IsOrchestrated()) return ErrOrchestrated;
  if (AutoRemove) return ErrAutoRemove;
  return Error();
}

// An empty namespace or label is no evidence and passes; only a value that contradicts the
// expected one is refused. An empty expectation is an error, because nothing could be checked
// against it.
Error Container::VerifyObservedNamespace(std::string_view expected) const {
  if (expected.empty()) return ErrIdentityChanged;
  if (!Namespace.empty() && Namespace != expected) {
    return targetMismatch(fmt::format("container namespace {} (expected {})", Quote(Namespace), Quote(expected)));
  }
  const std::string l = label(Labels, "nerdctl/namespace");
  if (!l.empty() && l != expected) {
    return targetMismatch(fmt::format("container label nerdctl/namespace={} (expected {})", Quote(l), Quote(expected)));
  }
  return Error();
}

Duration Container::StopWait() const {
  using namespace std::chrono;
  // The default is 30 seconds for a known system other than Linux and 10 otherwise, including when
  // the system is unknown. With the 5 seconds added below, a Linux container without StopTimeout
  // waits 15 seconds, and one with StopTimeout 0 waits 5.
  int64_t secs = Id.Target && !Id.Target->OSType.empty() && !linuxName(Id.Target->OSType) ? 30 : 10;
  if (StopTimeout) secs = *StopTimeout;
  // A negative timeout sets no limit that could be added to, so a full day stands in for it.
  if (secs < 0) return hours(24);
  // Keeps secs + 5 within 64-bit nanoseconds: the maximum holds 9223372036 whole seconds, so kMax
  // is 9223372031. Larger values become Duration::max() before the addition.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 5;
  if (secs > kMax) return Duration::max();
  return seconds(secs + 5);
}

// A running container counts as reclaimed whatever the recorded times say. For a stopped one, a
// start time that is new or differs from the recorded one shows that it ran again since.
std::pair<bool, Error> Container::Reclaimed(const Identity& recorded) const {
  if (Running) return {true, Error()};
  if (recorded.StartedAt.empty()) return {!Id.StartedAt.empty(), Error()};
  // A start time was recorded but none is seen now, so a restart can be neither shown nor ruled
  // out. The caller must look at the error and not take the false alone as an answer.
  if (Id.StartedAt.empty()) {
    return {false, Error("cannot verify nerdctl container start time at burial; container kept; "
                         "use yeld resurrect to reclaim it")};
  }
  // The times are compared as text, so the recorded one must be in the form DecodeInspection
  // writes.
  return {recorded.StartedAt != Id.StartedAt, Error()};
}

// Looks only for IDs that vanished besides the removed one: before {a, b, c}, after {b} and
// removed a report c. New IDs are ignored, and whether the removed one is really gone is not
// judged here.
Error CheckRemoval(const std::vector<std::string>& before, const std::vector<std::string>& after,
                   std::string_view removed) {
  const std::unordered_set<std::string> now(after.begin(), after.end());
  for (const std::string& id : before) {
    if (id == removed || now.contains(id)) continue;
    return Error(fmt::format("{}: another container disappeared during rm: {}", ErrSameNameRemoval.Message(), id),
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
  // The pointer form of any_cast yields null for a value of another type, so that case ends as
  // nullopt and not as an exception.
  if (const Target* t = std::any_cast<Target>(v)) return *t;
  return std::nullopt;
}

// The first matching cause picks the hint: a missing program, then a timeout, then refused access.
// The original message always stays in front of it.
std::string Diagnostic(const Error& err) {
  const std::string lower = Lower(err.Message());
  std::string_view hint = "Check your containerd / Rancher Desktop installation, namespace, or active nerdctl setup.";
  if (Is(err, procrun::ErrNotFound) || lower.find("no such file or directory") != std::string::npos ||
      lower.find("executable file not found") != std::string::npos) {
    hint = "Install nerdctl (or Rancher Desktop) and ensure nerdctl is on PATH if you want nerdctl container "
           "support.";
  } else if (Is(err, ErrDeadlineExceeded)) {
    hint = "nerdctl timed out; check containerd / Rancher Desktop responsiveness and socket connectivity.";
  } else if (lower.find("permission") != std::string::npos || lower.find("access is denied") != std::string::npos ||
             lower.find("access denied") != std::string::npos) {
    hint = "nerdctl access denied; check rootless containerd setup or containerd socket permissions.";
  }
  return fmt::format("{}; {}", err.Message(), hint);
}

// Tells whether nerdctl reported ref itself as missing. An empty ref accepts a report about any
// container.
bool IsNotFoundStderr(std::string_view stderrText, std::string_view ref) {
  const std::string s = Lower(Trim(stderrText));
  const std::string r = Lower(std::string(ref));
  // A missing program or trouble with the containerd socket says nothing about the container, so
  // these are ruled out before any "not found" wording is looked at.
  if (s.find("executable file not found") != std::string::npos || s.find("containerd.sock") != std::string::npos) {
    return false;
  }
  // Matches text already lowered, with the quotes plain, backslash-escaped or absent. From:
  // container "web" in namespace "default": not found, it captures web.
  static const std::regex pattern(
      R"re(\bcontainer\s+\\?"?([^"\\]+?)\\?"?\s+in\s+namespace\s+(?:\\?"[^"\\]*\\?"|[^\s":\\]+)\s*:\s*not\s+found\b)re",
      std::regex::ECMAScript | std::regex::optimize);
  std::smatch m;
  // Once this form is found its name decides: a report about "web" is false for ref "db", and the
  // looser phrases below are not tried.
  if (std::regex_search(s, m, pattern)) return r.empty() || m[1].str() == r;
  const bool missing = s.find("no such container") != std::string::npos ||
                       s.find("no such object") != std::string::npos ||
                       s.find("no container found") != std::string::npos ||
                       s.find("no container with name or id") != std::string::npos;
  return missing && (r.empty() || s.find(r) != std::string::npos);
}

// Accepts a list or a single object, which becomes a list of one. Blank output and null give an
// empty list and no error, so the caller must handle finding nothing.
Result<std::vector<jsonio::Value>> UnmarshalInspections(std::string_view out) {
  const std::string_view text = TrimView(out);
  std::vector<jsonio::Value> all;
  if (text.empty() || text == "null") return all;
  auto v = jsonio::Parse(text);
  if (!v) return Fail(v.error());
  if (text.front() == '{') {
    all.push_back(std::move(*v));
    return all;
  }
  if (v->type() != jsonio::Type::kArray) {
    return Fail(Errorf("nerdctl inspect: expected a JSON array, got {}", jsonio::TypeName(v->type())));
  }
  all = v->items();
  return all;
}

// Absent, null and blank values give a zero Time without an error; callers must test with IsZero
// where a time is required.
Result<Time> ParseFlexTime(const jsonio::Value* v) {
  if (!v || v->IsNull()) return Time{};
  if (TrimView(v->raw()).empty()) return Time{};
  if (v->type() != jsonio::Type::kString) {
    return Fail(Errorf("nerdctl time: expected a JSON string, got {}", jsonio::TypeName(v->type())));
  }
  const std::string text = Trim(v->AsString());
  if (text.empty()) return Time{};
  // RFC 3339, with or without a fraction.
  auto rfc = jsonio::ParseTime(text);
  if (rfc) return rfc;
  // "2024-05-01 10:00:00[.fraction] +0000 UTC", and "2024-05-01T10:00:00" without an offset.
  static const std::regex spaced(R"(^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}(?:\.\d{1,9})?) ([+-]\d{2})(\d{2}) [A-Za-z]+$)");
  static const std::regex bare(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,9})?)$)");
  std::smatch m;
  // Rebuilds the text for ParseTime and drops the zone name, since the offset already fixes the
  // instant: "2024-05-01 10:00:00 +0000 UTC" becomes "2024-05-01T10:00:00+00:00".
  if (std::regex_match(text, m, spaced)) {
    auto t = jsonio::ParseTime(fmt::format("{}T{}{}:{}", m[1].str(), m[2].str(), m[3].str(), m[4].str()));
    if (t) return t;
    return Fail(t.error());
  }
  if (std::regex_match(text, m, bare)) {
    // A time without an offset is taken as UTC.
    auto t = jsonio::ParseTime(m[1].str() + "Z");
    if (t) return t;
    return Fail(t.error());
  }
  return Fail(Errorf("parsing time {}: not in any of the forms nerdctl writes", Quote(text)));
}

// Returns the host path of a bind entry, or an empty string if there is none: "/a:/b:ro" gives
// "/a", while "vol:/data" gives nothing because "vol" is a name and not an absolute path.
std::string ParseBindSource(std::string_view entry) {
  const std::string e = Trim(entry);
  if (e.empty()) return "";
  std::size_t from = 0;
  // Skips a drive letter's colon, so in "C:\data:/x" the search starts at 2, finds the colon at 7
  // and the source is "C:\data".
  if (e.size() >= 2 && std::isalpha(static_cast<unsigned char>(e[0])) && e[1] == ':') from = 2;
  const std::size_t colon = e.find(':', from);
  if (colon == std::string::npos) return "";
  const std::string source = Trim(std::string_view(e).substr(0, colon));
  const bool absolute = (!source.empty() && (source[0] == '/' || source[0] == '\\')) ||
                        (source.size() > 2 && std::isalpha(static_cast<unsigned char>(source[0])) &&
                         source[1] == ':' && (source[2] == '\\' || source[2] == '/'));
  return absolute ? source : "";
}

Result<Container> DecodeInspection(const jsonio::Value& e, const std::optional<Target>& target) {
  // The order of these names fixes the f[n] indexes used below, so a name can only be added or
  // moved together with them. "Id" comes before "ID", so a key such as "id" lands in f[0].
  const auto f = Fields<14>(&e, {"Id", "ID", "Created", "Name", "Namespace", "Pod", "PodName", "IsInfra",
                                 "IsService", "Labels", "State", "Config", "HostConfig", "Mounts"});
  // Fields takes a null object and returns null members, so a missing Config or HostConfig needs
  // no check here.
  const auto config = Fields<2>(f[11], {"Labels", "StopTimeout"});
  const auto host = Fields<2>(f[12], {"AutoRemove", "Binds"});

  Container c;
  std::map<std::string, std::string> merged;
  // Config's labels come second and so win over top-level ones with the same key. A value that is
  // not a string is kept as an empty one.
  for (const jsonio::Value* labels : {f[9], config[0]}) {
    if (!labels || labels->type() != jsonio::Type::kObject) continue;
    for (const jsonio::Member& m : labels->members()) merged[m.key] = StringOf(&m.value);
  }
  if (!merged.empty()) c.Labels = std::move(merged);

  c.Id.ID = Trim(StringOf(f[0]));
  if (c.Id.ID.empty()) c.Id.ID = Trim(StringOf(f[1]));
  std::string name = Trim(StringOf(f[3]));
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) {
    name = Trim(label(c.Labels, "nerdctl/name"));
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
  }
  auto created = ParseFlexTime(f[2]);
  if (!created) return Fail(created.error());
  c.Id.Target = target;
  c.Id.Created = *created;
  c.Id.Name = name;
  // Must come before the namespace checks: Valid demands a target, and the lines below dereference
  // it. It also ensures the 64 digits from which ShortID is cut.
  if (!c.Id.Valid()) return Fail(ErrIdentityChanged);

  // The namespace the element names, or its label, must be the target's.
  const std::string ns = StringOf(f[4]);
  const std::string nsLabel = label(c.Labels, "nerdctl/namespace");
  // Element and label must agree with each other first; after that, whichever is present must
  // equal the target's namespace exactly.
  if (!ns.empty() && !nsLabel.empty() && ns != nsLabel) {
    return Fail(targetMismatch(fmt::format("container namespace {} conflicts with label {}", Quote(ns), Quote(nsLabel))));
  }
  if (!ns.empty() && ns != target->Namespace) {
    return Fail(targetMismatch(fmt::format("container namespace {} (expected {})", Quote(ns), Quote(target->Namespace))));
  }
  if (!nsLabel.empty() && nsLabel != target->Namespace) {
    return Fail(targetMismatch(
        fmt::format("container label nerdctl/namespace={} (expected {})", Quote(nsLabel), Quote(target->Namespace))));
  }
  // Both sources may have been empty, so the value comes from the target.
  c.Namespace = target->Namespace;
  c.Id.ShortID = c.Id.ID.substr(0, 12);

  if (const jsonio::Value* state = f[10]; state && state->type() == jsonio::Type::kObject) {
    const auto s = Fields<3>(state, {"Status", "Running", "StartedAt"});
    auto started = ParseFlexTime(s[2]);
    if (!started) return Fail(started.error());
    // A zero time leaves StartedAt empty, which Reclaimed reads as no start seen.
    if (!IsZero(*started)) c.Id.StartedAt = jsonio::FormatTime(*started);
    // Either sign is enough, so output that has only a Status of "running" still counts.
    c.Running = BoolOf(s[1]) || EqualFold(Trim(StringOf(s[0])), "running");
  }
  c.AutoRemove = BoolOf(host[0]);
  // The label can only turn AutoRemove on; it never overrides a true from HostConfig.
  if (!c.AutoRemove) {
    const std::string v = Lower(Trim(label(c.Labels, "nerdctl/auto-remove")));
    c.AutoRemove = v == "true" || v == "1";
  }
  c.Pod = StringOf(f[5]);
  c.PodName = StringOf(f[6]);
  c.IsInfra = BoolOf(f[7]);
  c.IsService = BoolOf(f[8]);
  if (const jsonio::Value* stop = config[1]; stop && stop->type() == jsonio::Type::kNumber) {
    int64_t secs = 0;
    const std::string_view raw = stop->raw();
    // The whole number text must be consumed, so "10.5" stops at the '.' and fails, as does a
    // value too large for 64 bits. A StopTimeout that is not a JSON number is passed over and
    // stays unset.
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), secs);
    if (ec != std::errc() || p != raw.data() + raw.size()) {
      return Fail(Errorf("nerdctl inspect: StopTimeout {} is not a whole number", raw));
    }
    c.StopTimeout = secs;
  }
  // Drops empty strings and repeats while keeping first-seen order, so a bind found in both Mounts
  // and HostConfig is listed once, and ParseBindSource may return an empty string for entries to
  // skip.
  const auto add = [](std::vector<std::string>& list, std::string v) {
    if (!v.empty() && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
  };
  if (const jsonio::Value* mounts = f[13]) {
    for (const jsonio::Value& m : mounts->items()) {
      const auto mf = Fields<3>(&m, {"Type", "Source", "Name"});
      const std::string type = Lower(Trim(StringOf(mf[0])));
      if (type == "bind") add(c.Binds, Trim(StringOf(mf[1])));
      if (type == "volume") add(c.Volumes, Trim(StringOf(mf[2])));
    }
  }
  if (const jsonio::Value* binds = host[1]) {
    for (const jsonio::Value& b : binds->items()) add(c.Binds, ParseBindSource(StringOf(&b)));
  }
  return c;
}

// Reads either one JSON array or one object per line. The first bad entry fails the whole listing,
// so a caller such as one comparing lists before and after a removal never gets a partial one.
Result<std::vector<PSEntry>> ParsePSEntries(std::string_view out) {
  const std::string_view text = TrimView(out);
  std::vector<PSEntry> entries;
  if (text.empty() || text == "null") return entries;
  std::vector<std::string_view> objects;
  std::vector<jsonio::Value> parsed;
  const auto decode = [&](const jsonio::Value& e) -> Error {
    const auto f = Fields<4>(&e, {"ID", "Id", "Names", "Name"});
    PSEntry entry;
    entry.ID = Trim(StringOf(f[0]));
    if (entry.ID.empty()) entry.ID = Trim(StringOf(f[1]));
    // Shortened IDs are refused. An array element that is not an object also ends here, because
    // Fields gives it no ID.
    if (!ValidContainerID(entry.ID)) return ErrIdentityChanged;
    const auto addName = [&](std::string n) {
      n = Trim(n);
      if (!n.empty() && n.front() == '/') n.erase(0, 1);
      if (!n.empty()) entry.Names.push_back(std::move(n));
    };
    if (const jsonio::Value* names = f[2]; names && !names->IsNull()) {
      if (names->type() == jsonio::Type::kArray) {
        for (const jsonio::Value& n : names->items()) {
          if (n.type() != jsonio::Type::kString) return Errorf("nerdctl ps: Names holds a {}", jsonio::TypeName(n.type()));
          addName(n.AsString());
        }
      } else if (names->type() == jsonio::Type::kString) {
        const std::string all = names->AsString();
        // Splits a string of names at the commas; addName drops blank pieces, so "web,,/db" gives
        // "web" and "db".
        if (!Trim(all).empty()) {
          std::size_t at = 0;
          for (;;) {
            const std::size_t comma = all.find(',', at);
            addName(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
          }
        }
      } else {
        return Errorf("nerdctl ps: Names is a {}", jsonio::TypeName(names->type()));
      }
    }
    // Name is added after Names without a check for repeats, so a name given in both appears
    // twice.
    addName(StringOf(f[3]));
    entries.push_back(std::move(entry));
    return Error();
  };
  if (text.front() == '[') {
    auto v = jsonio::Parse(text);
    if (!v) return Fail(v.error());
    for (const jsonio::Value& e : v->items()) {
      if (Error err = decode(e)) return Fail(err);
    }
    return entries;
  }
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t nl = text.find('\n', at);
    // TrimView also removes a '\r', so CRLF line ends and blank lines do no harm. Each remaining
    // line must be complete JSON; an object spread over several lines fails to parse.
    const std::string_view line = TrimView(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!line.empty()) {
      auto v = jsonio::Parse(line);
      if (!v) return Fail(v.error());
      if (v->type() != jsonio::Type::kObject) {
        return Fail(Errorf("nerdctl ps: expected a JSON object, got {}", jsonio::TypeName(v->type())));
      }
      if (Error err = decode(*v)) return Fail(err);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return entries;
}

}  // namespace yeld::nerdctl
