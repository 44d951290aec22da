// Docker containers as the system acts on them: the pinned identity (kept by the ledger), the
// richer record an inspection gives, the client interface, and its implementation over the
// `docker` command-line client. Every action binds the recorded engine target again (once for a
// whole sweep: see Session), checks the container against its record just before the command
// goes out and looks again afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ledger/external.h"
#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "timeutil/time.h"

namespace yeld::docker {

using Target = ledger::docker::Target;
using Identity = ledger::docker::Identity;

// ---- Sentinels, compared by identity through wrapping.
extern const Error ErrContainerNotFound;  // "container not found"
// "container identity changed or is invalid" (the ledger's own value).
inline const Error& ErrIdentityChanged = ledger::docker::ErrIdentityChanged;
extern const Error ErrAutoRemove;        // "container has AutoRemove enabled; ..."
extern const Error ErrDockerUnavailable;  // "docker unavailable"
extern const Error ErrRestarted;          // "container was restarted since burial; kept"
extern const Error ErrActionNotSent;      // "docker action was not sent"
extern const Error ErrNameIsFullID;       // "container name equals the full ID; ..."
extern const Error ErrSameNameRemoval;    // "docker may have acted on a same-name container; ..."
extern const Error ErrTargetChanged;      // "docker endpoint or daemon changed; ..."
// "cannot verify container start time at burial; container kept; use yeld resurrect to reclaim it"
extern const Error ErrStartUnverified;
// "invalid container name or ID": a reference refused before any engine is asked.
extern const Error ErrInvalidReference;

// ---- Identity.
// "docker:" name " (" short ID ")".
std::string Display(const Identity& id);
// "docker:" endpoint "/" daemon "/" ID with a target, else "docker:" ID.
std::string Key(const Identity& id);
// Same ID and creation instant, and same endpoint and daemon when both pin a target.
bool Same(const Identity& a, const Identity& b);
// A start or creation time as identities record it: UTC, RFC 3339, trailing zeros dropped.
std::string FormatStartedAt(Time t);

// A reference a user typed (a name, an ID or an ID prefix) that may be handed to the engine:
// 1 to 255 bytes of letters, digits, "_", "." and "-", beginning with a letter or digit, with
// an optional leading "/". Anything else (a flag, a path, control characters) is refused with
// ErrInvalidReference before a command line is built.
Error CheckReference(std::string_view ref);

// What an inspection gives.
struct Container {
  Identity Id;
  bool Running = false;
  std::optional<int64_t> StopTimeout;  // seconds, when the container declares one
  bool AutoRemove = false;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Binds;
  std::vector<std::string> Volumes;
};

// The time a stop may take: the container's own stop time-out, else 10 s on a Linux engine and
// 30 s elsewhere, plus 5 s; 24 hours for a negative time-out.
Duration StopWait(const Container& c);

// What bounds a run of an engine's client, for every engine: a wait that a container asks for
// without end is capped at a century, so that its deadline cannot wrap; and of its standard
// output at most kMaxClientOutput bytes are taken (a listing of tens of thousands of containers
// is a few MB), so that a client printing without end is refused before it costs gigabytes.
inline constexpr Duration kLongestClientWait = std::chrono::hours(24 * 365 * 100);
inline constexpr std::size_t kMaxClientOutput = std::size_t{64} << 20;
// The error for a run whose standard output went past the command's bound (the client's name
// and subcommand), or none.
Error OutputPastBound(std::string_view client, std::string_view sub, const procrun::Output& out);
// Whether the container was taken back since `recorded` was written: running, or another start
// time. ErrStartUnverified when either start time is missing.
std::pair<bool, Error> Reclaimed(const Container& c, const Identity& recorded);
// Every ID of `before` other than `removed` must still be in `after`.
Error CheckRemoval(const std::vector<std::string>& before, const std::vector<std::string>& after,
                   std::string_view removed);

// A context that makes the next call act on a recorded target.
Context WithTarget(const Context& ctx, const Target& target);
std::optional<Target> TargetOf(const Context& ctx);

// What one run of many actions (a sweep) learns of the engine and lends to its later actions, so
// that it is not asked again for the same: each pinned target is bound once (one "info"), the
// containers the run is about to act on are inspected together and tested for a name collision
// together, and the inspection made just after an action serves the next look at that
// container. Every lent answer is taken once; a check inside an action (the inspection and the
// collision test just before a command goes out) always asks the engine unless the run's
// collision test has just cleared that ID. Shared by the actions of the run, on any thread.
class Session {
 public:
  // The containers the run is about to act on; only pinned identities are prepared.
  void Expect(const std::vector<Identity>& ids);

 private:
  friend class CLI;
  // One engine target, by the key of its pinned form.
  struct Engine {
    std::set<std::string> unlooked;         // expected IDs not yet inspected together
    std::set<std::string> untested;         // expected IDs not yet tested together for a namesake
    std::set<std::string> clear;            // IDs the joint test found without a namesake
    std::map<std::string, Container> lent;  // inspections waiting for the next look
  };
  std::mutex mu;
  std::map<std::string, Target> bound;  // a confirmed binding, by the candidate's key
  std::map<std::string, Engine> engines;
};

// A target's key within a session: its context, endpoint and daemon ID.
std::string SessionKey(const Target& t);
// A context whose actions share `session`.
Context WithSession(const Context& ctx, std::shared_ptr<Session> session);
std::shared_ptr<Session> SessionOf(const Context& ctx);

// ": " and one line of a failed command's standard error (escape sequences and control
// characters removed, white space collapsed, at most 512 characters and "…"), or "".
std::string errorSummary(const Error& err);
// The error's text, "; " and a hint for the doctor.
std::string Diagnostic(const Error& err);

// ---- The client.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Container> Inspect(const Context& ctx, const std::string& ref) const = 0;
  virtual Result<std::vector<Container>> List(const Context& ctx) const = 0;
  virtual Result<std::vector<std::string>> ListIDs(const Context& ctx) const = 0;
  // Kept is true when the container runs or was started again since `recorded`: nothing is
  // removed then. `before` is told the IDs present just before the removal goes out.
  virtual std::pair<bool, Error> Remove(
      const Context& ctx, const Identity& recorded,
      const std::function<Error(const std::vector<std::string>&)>& before) const = 0;
  virtual Error Start(const Context& ctx, const Identity& recorded) const = 0;
  // `before` is told the container as inspected just before the stop goes out.
  virtual Error Stop(const Context& ctx, const Identity& recorded,
                     const std::function<Error(const Container&)>& before) const = 0;
  // The engine target can be selected and its daemon answers.
  virtual Error Available(const Context& ctx) const = 0;
};

// The client over the `docker` program. Copied freely; binding gives a new value.
class CLI : public Client {
 public:
  std::string Executable;  // empty: "docker" on the search path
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

  // Whether every field is at its zero value (what the application builds).
  bool Unconfigured() const { return Executable.empty() && Timeout <= Duration::zero() && !target; }

  // ---- The steps, open to tests.
  // Runs one command line (subcommand first) with the target flags of a bound client.
  Result<std::string> runBefore(const Context& ctx, const std::function<Error()>& before,
                                std::vector<std::string> args, Duration timeout = {}) const;
  Result<CLI> bind(const Context& ctx) const;
  // As bind, asking the engine even when the context's session has bound this target.
  Result<CLI> rebind(const Context& ctx) const;
  Result<Target> selectedTarget(const Context& ctx) const;
  Result<Target> resolveTarget(const Context& ctx) const;
  Result<std::string> contextEndpoint(const Context& ctx, const std::string& name) const;
  std::vector<std::string> targetEnvironment() const;
  Result<std::vector<Container>> inspectAll(const Context& ctx,
                                            const std::vector<std::string>& refs) const;
  Result<Container> inspect(const Context& ctx, const std::string& ref) const;
  Result<std::vector<std::string>> listIDs(const Context& ctx) const;
  Result<Container> verified(const Context& ctx, const Identity& recorded) const;
  Error noNameCollision(const Context& ctx, const Identity& recorded) const;
  Error afterAction(const Context& ctx, bool expectGone, const Error& action,
                    const Identity& recorded) const;

  std::optional<Target> target;

 private:
  const procrun::Env& environment() const { return env ? *env : procrun::ProcessEnv(); }
  Result<CLI> bindNow(const Context& ctx) const;
  // On a bound client: what the session lends for the ID, after looking up every expected ID
  // of this target together when the ID is one of them.
  std::optional<Container> lent(const Context& ctx, Session& session, const std::string& id) const;
  // On a bound client: whether the session's joint test cleared the ID of a namesake.
  bool cleared(const Context& ctx, Session& session, const std::string& id) const;
};

}  // namespace yeld::docker
