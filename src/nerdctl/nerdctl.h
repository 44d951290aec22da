// Standalone containerd containers as the system acts on them through the `nerdctl` client: the
// engine target (address, namespace, configuration file and the engine that answered), the
// pinned identity kept in the ledger, what an inspection gives and which containers are refused,
// the client interface and its implementation. Every action binds the recorded target again,
// checks the container against its record just before the command goes out and looks again
// afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"
#include "jsonio/codec.h"
#include "jsonio/value.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "timeutil/time.h"

namespace yeld::nerdctl {

// ---- Sentinels. All but the last two wrap the external-resource contract's own, so that the
// lifecycle classifies them without knowing nerdctl.
extern const Error ErrIdentityChanged;     // "nerdctl container identity changed or is invalid: ..."
extern const Error ErrContainerNotFound;   // "nerdctl container not found: ..."
extern const Error ErrAutoRemove;          // "nerdctl container has AutoRemove enabled; ..."
extern const Error ErrKubernetes;          // "nerdctl container belongs to Kubernetes ..."
extern const Error ErrCompose;             // "nerdctl container belongs to a Compose project; ..."
extern const Error ErrOrchestrated;        // "nerdctl container belongs to an orchestrator, ..."
extern const Error ErrNerdctlUnavailable;  // "nerdctl unavailable: ..."
extern const Error ErrActionNotSent;       // "nerdctl action was not sent: ..."
extern const Error ErrSameNameRemoval;     // "nerdctl may have acted on a same-name container; ..."
extern const Error ErrRestarted;           // "nerdctl container was restarted since burial; kept: ..."
extern const Error ErrTargetChanged;       // "nerdctl endpoint, namespace, or engine changed; ..."
extern const Error ErrNameIsFullID;        // "container name equals the full ID; ..."

bool ValidNamespace(std::string_view ns);
bool ValidAddress(std::string_view address);
bool ValidConfigFile(std::string_view path);
// "k8s.io" in any letter case, once trimmed.
bool IsKubernetesNamespace(std::string_view ns);

// The containerd engine and namespace a container belongs to. Stored in the ledger.
struct Target {
  std::string Mode;  // "explicit" with an address, "default" without (once bound)
  std::string Address;
  std::string Namespace;
  std::string ConfigFile;  // absolute; reaches nerdctl as NERDCTL_TOML
  std::string Hostname;
  std::string Driver;
  std::string ContainerdRoot;
  bool Rootless = false;
  std::string OSType;
  std::string EngineID;  // daemon "|" host "|" driver "|rootless=" flag "|" namespace ["|" root]

  // The address "#ns=" namespace, or "default://ns/" namespace, then "#toml=" and the escaped
  // configuration path when there is one; empty when a field fails its check.
  std::string Endpoint() const;
  bool Valid() const;
  std::string ScopeKey() const { return Endpoint() + "|" + EngineID; }

  friend bool operator==(const Target&, const Target&) = default;
};

// Both present and valid, with the same endpoint and engine.
bool SameTarget(const std::optional<Target>& a, const std::optional<Target>& b);

// The pinned identity of one container: the payload of its credential.
struct Identity {
  std::string StartedAt;  // UTC RFC 3339, empty when the engine reports none
  std::optional<nerdctl::Target> Target;
  std::string ID;  // 64 lower-case hexadecimal digits
  Time Created{};
  std::string Name;
  std::string ShortID;

  // A valid ID, a creation time and a valid target: an identity without one is never valid.
  bool Valid() const;
  // "nerdctl:" name " (" short ID ")", or "nerdctl:" short ID without a name.
  std::string Display() const;
  // "nerdctl:" endpoint "/" engine ID "/" ID with a target, else "nerdctl:" ID.
  std::string Key() const;
  // Same ID, creation instant and target.
  bool Same(const Identity& other) const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Container {
  Identity Id;
  std::string Namespace;
  bool Running = false;
  std::optional<int64_t> StopTimeout;
  bool AutoRemove = false;
  std::string Pod, PodName;
  bool IsInfra = false, IsService = false;
  std::optional<std::map<std::string, std::string>> Labels;
  std::vector<std::string> Binds;
  std::vector<std::string> Volumes;

  bool IsKubernetes() const;
  bool IsCompose() const;
  bool IsOrchestrated() const;
  // The first refusal that applies: Kubernetes, Compose, orchestrated, auto-remove.
  Error AdmissionError() const;
  // The container's namespace and its nerdctl/namespace label agree with `expected`.
  Error VerifyObservedNamespace(std::string_view expected) const;
  // 10 s (30 s on an engine that is not Linux) or the container's own time-out, plus 5 s; 24
  // hours for a negative time-out.
  Duration StopWait() const;
  // Running, or started since `recorded` (a first start when none was recorded).
  std::pair<bool, Error> Reclaimed(const Identity& recorded) const;
};

bool ValidContainerID(std::string_view id);
// Every ID of `before` other than `removed` must still be in `after`.
Error CheckRemoval(const std::vector<std::string>& before, const std::vector<std::string>& after,
                   std::string_view removed);

Context WithTarget(const Context& ctx, const Target& target);
std::optional<Target> TargetOf(const Context& ctx);

// The error's text, "; " and a hint for the doctor.
std::string Diagnostic(const Error& err);

// ---- Reading nerdctl's output.
// One element of "container inspect", or several: an object, an array, null or nothing. The
// values look into `out`, which must outlive them.
Result<std::vector<jsonio::Value>> UnmarshalInspections(std::string_view out);
// The five time forms nerdctl writes; empty, null or blank is the zero time.
Result<Time> ParseFlexTime(const jsonio::Value* v);
// One element, pinned to `target`.
Result<Container> DecodeInspection(const jsonio::Value& e, const std::optional<Target>& target);
// The host path of one HostConfig.Binds entry, when it is absolute; else empty.
std::string ParseBindSource(std::string_view entry);
// Whether the standard error of a failed inspection says the container is not there.
bool IsNotFoundStderr(std::string_view stderrText, std::string_view ref);

struct PSEntry {
  std::string ID;
  std::vector<std::string> Names;  // each trimmed and stripped of one leading "/"
};
// "ps --format json": one array, or one object a line.
Result<std::vector<PSEntry>> ParsePSEntries(std::string_view out);

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Container> Inspect(const Context& ctx, const std::string& ref) const = 0;
  virtual Result<std::vector<Container>> List(const Context& ctx) const = 0;
  virtual Result<std::vector<std::string>> ListIDs(const Context& ctx) const = 0;
  virtual std::pair<bool, Error> Remove(
      const Context& ctx, const Identity& recorded,
      const std::function<Error(const std::vector<std::string>&)>& before) const = 0;
  virtual Error Start(const Context& ctx, const Identity& recorded) const = 0;
  virtual Error Stop(const Context& ctx, const Identity& recorded,
                     const std::function<Error(const Container&)>& before) const = 0;
  virtual Error Available(const Context& ctx) const = 0;
};

// The client over the `nerdctl` program. Copied freely; binding gives a new value.
class CLI : public Client {
 public:
  std::string Executable;  // empty: "nerdctl" on the search path
  Duration Timeout{};      // not positive: 35 s for a stop, 5 s otherwise
  const procrun::Runner* runner = nullptr;  // null: the real one
  const procrun::Env* env = nullptr;        // null: this process's

  Result<Container> Inspect(const Context& ctx, const std::string& ref) const override;
  Result<std::vector<Container>> List(const Context& ctx) const override;
  Result<std::vector<std::string>> ListIDs(const Context& ctx) const override;
  std::pair<bool, Error> Remove(
      const Context& ctx, const Identity& recorded,
      const std::function<Error(const std::vector<std::string>&)>& before) const override;
  Error Start(const Context& ctx, const Identity& recorded) const override;
  Error Stop(const Context& ctx, const Identity& recorded,
             const std::function<Error(const Container&)>& before) const override;
  Error Available(const Context& ctx) const override;

  // ---- The steps, open to tests.
  Result<std::string> runBefore(const Context& ctx, const std::function<Error()>& before,
                                std::vector<std::string> args, Duration timeout = {}) const;
  // The target of CONTAINERD_ADDRESS, CONTAINERD_NAMESPACE and NERDCTL_TOML.
  Result<Target> resolveTarget() const;
  Result<Target> selectedTarget(const Context& ctx) const;
  Result<std::string> fetchInfo(const Context& ctx) const;
  Result<CLI> bind(const Context& ctx) const;
  Result<std::vector<Container>> inspectAll(const Context& ctx,
                                            const std::vector<std::string>& refs) const;
  Result<Container> inspect(const Context& ctx, const std::string& ref) const;
  Result<std::vector<PSEntry>> listEntries(const Context& ctx) const;
  Result<std::vector<std::string>> listIDs(const Context& ctx) const;
  Result<Container> verified(const Context& ctx, const Identity& recorded) const;
  Error noNameCollision(const Context& ctx, const Identity& recorded) const;
  Error afterAction(const Context& ctx, bool expectGone, const Error& action,
                    const Identity& recorded) const;
  std::vector<std::string> childEnvironment() const;

  std::optional<Target> target;

 private:
  const procrun::Env& environment() const { return env ? *env : procrun::ProcessEnv(); }
};

// The resolved target from the chosen one and the answer to "info".
Result<Target> TargetFromInfo(const Target& chosen, const jsonio::Value& info);

}  // namespace yeld::nerdctl

namespace yeld::jsonio {

template <>
struct Schema<nerdctl::Target> {
  using T = nerdctl::Target;
  static constexpr auto fields = std::tuple{
      Field("mode", &T::Mode, kOmitEmpty),
      Field("address", &T::Address, kOmitEmpty),
      Field("namespace", &T::Namespace, kOmitEmpty),
      Field("configFile", &T::ConfigFile, kOmitEmpty),
      Field("hostname", &T::Hostname, kOmitEmpty),
      Field("driver", &T::Driver, kOmitEmpty),
      Field("containerdRoot", &T::ContainerdRoot, kOmitEmpty),
      Field("rootless", &T::Rootless, kOmitEmpty),
      Field("osType", &T::OSType, kOmitEmpty),
      Field("engineId", &T::EngineID, kOmitEmpty),
  };
};

template <>
struct Schema<nerdctl::Identity> {
  using T = nerdctl::Identity;
  static constexpr auto fields = std::tuple{
      Field("startedAt", &T::StartedAt, kOmitEmpty),
      Field("target", &T::Target, kOmitEmpty),
      Field("id", &T::ID),
      Field("created", &T::Created),
      Field("name", &T::Name),
      Field("shortId", &T::ShortID),
  };
};

}  // namespace yeld::jsonio
