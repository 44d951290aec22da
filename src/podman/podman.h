// Podman containers as the system acts on them: the engine target (the service and the storage
// that answered), the pinned identity kept in the ledger, what an inspection gives, the client
// interface and its implementation over the `podman` command-line client. Every action binds
// the recorded target again, checks the container against its record just before the command
// goes out and looks again afterwards.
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
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "timeutil/time.h"

namespace yeld::podman {

// ---- Sentinels. All but the last two wrap the external-resource contract's own, so that the
// lifecycle classifies them without knowing Podman.
extern const Error ErrIdentityChanged;    // "podman container identity changed or is invalid: ..."
extern const Error ErrContainerNotFound;  // "podman container not found: ..."
extern const Error ErrAutoRemove;         // "podman container has AutoRemove enabled; ..."
extern const Error ErrInPod;              // "podman container belongs to a pod; ..."
extern const Error ErrPodmanUnavailable;  // "podman unavailable: ..."
extern const Error ErrActionNotSent;      // "podman action was not sent: ..."
extern const Error ErrSameNameRemoval;    // "podman may have acted on a same-name container; ..."
extern const Error ErrRestarted;          // "podman container was restarted since burial; kept: ..."
extern const Error ErrTargetChanged;      // "podman endpoint or storage changed; ..."
extern const Error ErrNameIsFullID;       // "container name equals the full ID; ..."

// The Podman service and container storage a container belongs to. Stored in the ledger.
struct Target {
  std::string Mode;  // "remote" or "local"
  std::string Connection;
  std::string URL;
  std::string GraphRoot;
  std::string Hostname;
  bool Rootless = false;
  std::string OSType;
  std::string EngineID;  // mode "|" host "|rootless=" true|false "|" storage root

  // The URL, else "connection://" name, else "remote://" or "local://" and the storage root.
  std::string Endpoint() const;
  bool Valid() const { return !Endpoint().empty() && !EngineID.empty(); }
  std::string ScopeKey() const { return Endpoint() + "|" + EngineID; }

  friend bool operator==(const Target&, const Target&) = default;
};

// The pinned identity of one container: the payload of its credential.
struct Identity {
  std::string StartedAt;  // UTC RFC 3339, empty when the engine reports none
  std::optional<podman::Target> Target;
  std::string ID;  // 64 lower-case hexadecimal digits
  Time Created{};
  std::string Name;
  std::string ShortID;

  bool Valid() const;
  // "podman:" name " (" short ID ")".
  std::string Display() const;
  // "podman:" endpoint "/" engine ID "/" ID with a target, else "podman:" ID.
  std::string Key() const;
  // Same ID and creation instant; same endpoint and engine ID when both pin a target.
  bool Same(const Identity& other) const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Container {
  Identity Id;
  bool Running = false;
  std::optional<int64_t> StopTimeout;
  bool AutoRemove = false;
  std::string Pod, PodName;
  bool IsInfra = false, IsService = false;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Binds;
  std::vector<std::string> Volumes;

  // In a pod, a pod's infra container or a service container.
  bool InPod() const;
  // 10 s (30 s on a service host that is not Linux) or the container's own time-out, plus 5 s;
  // 24 hours for a negative time-out.
  Duration StopWait() const;
  // Running, or started since `recorded` (a first start when none was recorded).
  std::pair<bool, Error> Reclaimed(const Identity& recorded) const;
};

bool ValidID(std::string_view id);
// Every ID of `before` other than `removed` must still be in `after`.
Error CheckRemoval(const std::vector<std::string>& before, const std::vector<std::string>& after,
                   std::string_view removed);

Context WithTarget(const Context& ctx, const Target& target);
std::optional<Target> TargetOf(const Context& ctx);

// The error's text, "; " and a hint for the doctor.
std::string Diagnostic(const Error& err);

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

// The client over the `podman` program. Copied freely; binding gives a new value.
class CLI : public Client {
 public:
  std::string Executable;  // empty: "podman" on the search path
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
  Result<CLI> bind(const Context& ctx) const;
  Target resolveTarget() const;
  std::string defaultConnection(const Context& ctx) const;
  Result<std::vector<Container>> inspectAll(const Context& ctx,
                                            const std::vector<std::string>& refs) const;
  Result<Container> inspect(const Context& ctx, const std::string& ref) const;
  struct Entry {
    std::string ID;
    std::vector<std::string> Names;
  };
  Result<std::vector<Entry>> listEntries(const Context& ctx) const;
  Result<std::vector<std::string>> listIDs(const Context& ctx) const;
  Result<Container> verified(const Context& ctx, const Identity& recorded) const;
  Error noNameCollision(const Context& ctx, const Identity& recorded) const;
  Error afterAction(const Context& ctx, bool expectGone, const Error& action,
                    const Identity& recorded) const;
  Error admitted(const Container& c) const;

  std::optional<Target> target;

 private:
  const procrun::Env& environment() const { return env ? *env : procrun::ProcessEnv(); }
  std::vector<std::string> childEnvironment() const;
};

}  // namespace yeld::podman

namespace yeld::jsonio {

template <>
struct Schema<podman::Target> {
  using T = podman::Target;
  static constexpr auto fields = std::tuple{
      Field("mode", &T::Mode, kOmitEmpty),
      Field("connection", &T::Connection, kOmitEmpty),
      Field("url", &T::URL, kOmitEmpty),
      Field("graphRoot", &T::GraphRoot, kOmitEmpty),
      Field("hostname", &T::Hostname, kOmitEmpty),
      Field("rootless", &T::Rootless, kOmitEmpty),
      Field("osType", &T::OSType, kOmitEmpty),
      Field("engineId", &T::EngineID, kOmitEmpty),
  };
};

template <>
struct Schema<podman::Identity> {
  using T = podman::Identity;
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
