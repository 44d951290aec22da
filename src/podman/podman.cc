/*
 * Holds the Podman rules that can be decided without running a command: which contract error a
 * failure maps to, whether two identities mean one container, how long a stop may take and whether
 * a buried container was started again. The functions judge values already gathered, so an answer
 * is as fresh as the inspection or listing passed in. A target travels inside a Context, put there
 * by WithTarget and read back by TargetOf under one shared key.
 */
#include "podman/podman.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/extres/extres.h"
#include "docker/docker.h"
#include "jsonio/timefmt.h"

namespace yeld::podman {

namespace {

// The contract's sentinel is asked for, not read: a global of another file may not be made yet.
Error wrapping(std::string_view message, const Error& contract) {
  // The contract's error goes in twice: its text ends the message, and the error itself is the
  // cause that lets Is match the contract's sentinel.
  return Error(fmt::format("{}: {}", message, contract.Message()), {contract});
}

constexpr std::string_view kTargetKey = "podman.target";

bool linuxName(std::string_view os) {
  if (os.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(os[i])) != "linux"[i]) return false;
  }
  return true;
}

}  // namespace

// constinit makes this object ready before run-time initialisers in any file, and the callable
// puts off building the text until it runs. The Error made from it has to stay below it.
constinit const Error::Sentinel kErrIdentityChanged([] {
  return wrapping("podman container identity changed or is invalid",
                  extres::Sentinels().IdentityChanged);
});
const Error ErrIdentityChanged(kErrIdentityChanged);
constinit const Error::Sentinel kErrContainerNotFound([] {
  return wrapping("podman container not found", extres::Sentinels().NotFound);
});
const Error ErrContainerNotFound(kErrContainerNotFound);
constinit const Error::Sentinel kErrAutoRemove([] {
  return wrapping(
      "podman container has AutoRemove enabled; stopping it would delete its writable layer",
      extres::Sentinels().Unsupported);
});
const Error ErrAutoRemove(kErrAutoRemove);
// Shares the Unsupported contract with the AutoRemove refusal, so matching the contract's sentinel
// does not tell the two apart.
constinit const Error::Sentinel kErrInPod([] {
  return wrapping(
      "podman container belongs to a pod; only standalone non-pod containers are supported",
      extres::Sentinels().Unsupported);
});
const Error ErrInPod(kErrInPod);
constinit const Error::Sentinel kErrPodmanUnavailable([] {
  return wrapping("podman unavailable", extres::Sentinels().Unavailable);
});
const Error ErrPodmanUnavailable(kErrPodmanUnavailable);
constinit const Error::Sentinel kErrActionNotSent([] {
  return wrapping("podman action was not sent", extres::Sentinels().ActionNotSent);
});
const Error ErrActionNotSent(kErrActionNotSent);
constinit const Error::Sentinel kErrSameNameRemoval([] {
  return wrapping("podman may have acted on a same-name container; verify both containers",
                  extres::Sentinels().ActionAmbiguous);
});
const Error ErrSameNameRemoval(kErrSameNameRemoval);
constinit const Error::Sentinel kErrRestarted([] {
  return wrapping("podman container was restarted since burial; kept",
                  extres::Sentinels().Restarted);
});
const Error ErrRestarted(kErrRestarted);
// Takes plain text instead of a callable because no contract error is wrapped.
constinit const Error::Sentinel kErrTargetChanged(
    "podman endpoint or storage changed; original target must be restored");
const Error ErrTargetChanged(kErrTargetChanged);
constinit const Error::Sentinel kErrNameIsFullID(
    "container name equals the full ID; Podman could select the named container");
const Error ErrNameIsFullID(kErrNameIsFullID);

std::string Target::Endpoint() const {
  if (!URL.empty()) return URL;
  if (!Connection.empty()) return "connection://" + Connection;
  if (Mode == "remote") return GraphRoot.empty() ? "remote://default" : "remote://" + GraphRoot;
  if (!GraphRoot.empty()) return "local://" + GraphRoot;
  return "";
}

bool ValidID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool Identity::Valid() const {
  return ValidID(ID) && !IsZero(Created) && (!Target || Target->Valid());
}

std::string Identity::Display() const { return fmt::format("podman:{} ({})", Name, ShortID); }

std::string Identity::Key() const {
  if (!Target) return "podman:" + ID;
  return fmt::format("podman:{}/{}/{}", Target->Endpoint(), Target->EngineID, ID);
}

// Name and StartedAt are left out, so a rename or a restart keeps the identity. A missing target
// matches any target, so sameness does not carry over: one record without a target can equal two
// whose engines differ.
bool Identity::Same(const Identity& other) const {
  if (ID != other.ID || Created != other.Created) return false;
  if (!Target || !other.Target) return true;
  return Target->Endpoint() == other.Target->Endpoint() &&
         Target->EngineID == other.Target->EngineID;
}

bool Container::InPod() const {
  const auto blank = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  };
  return !blank(Pod) || !blank(PodName) || IsInfra || IsService;
}

Duration Container::StopWait() const {
  using namespace std::chrono;
  // An unknown service system, with no target or an empty OSType, gets the 10 s of Linux.
  int64_t secs = Id.Target && !Id.Target->OSType.empty() && !linuxName(Id.Target->OSType) ? 30 : 10;
  if (StopTimeout) secs = *StopTimeout;
  if (secs < 0) return hours(24);
  // An int64 of nanoseconds holds 9223372036 whole seconds; less the 5 added below, the limit is
  // 9223372031, and anything above it saturates instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 5;
  if (secs > kMax) return Duration::max();
  return seconds(secs + 5);
}

std::pair<bool, Error> Container::Reclaimed(const Identity& recorded) const {
  // A running container counts as reclaimed whatever its start times say, so the missing-time
  // error below can arise only for a stopped one.
  if (Running) return {true, Error()};
  if (recorded.StartedAt.empty()) return {!Id.StartedAt.empty(), Error()};
  if (Id.StartedAt.empty()) {
    return {false, Error("cannot verify podman container start time at burial; container kept; "
                         "use yeld resurrect to reclaim it")};
  }
  return {recorded.StartedAt != Id.StartedAt, Error()};
}

Error CheckRemoval(const std::vector<std::string>& before, const std::vector<std::string>& after,
                   std::string_view removed) {
  const std::unordered_set<std::string> now(after.begin(), after.end());
  for (const std::string& id : before) {
    // Only losses count: containers that appeared meanwhile are ignored, and so is `removed` still
    // being listed. With before {a, b, c}, after {c} and removed a, the error names b.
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
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so
  // that case also ends as no target.
  if (const Target* t = std::any_cast<Target>(v)) return *t;
  return std::nullopt;
}

std::string Diagnostic(const Error& err) {
  std::string lower = err.Message();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view hint = "Check your Podman installation, local storage, or active Podman connection.";
  // The first match wins, so a message with both "no such file or directory" and "permission" gets
  // the installation hint. The lower-cased copy serves the search; the caller still sees the
  // original text.
  if (Is(err, procrun::ErrNotFound) || lower.find("no such file or directory") != std::string::npos) {
    hint = "Install Podman CLI and ensure podman is on PATH if you want Podman container support.";
  } else if (Is(err, ErrDeadlineExceeded)) {
    hint = "Podman timed out; check Podman responsiveness and endpoint connectivity.";
  } else if (lower.find("permission") != std::string::npos ||
             lower.find("access is denied") != std::string::npos ||
             lower.find("access denied") != std::string::npos) {
    hint = "Podman access denied; check rootless storage or socket permissions.";
  }
  return fmt::format("{}; {}", err.Message(), hint);
}

}  // namespace yeld::podman
