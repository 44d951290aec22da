// The contract between the lifecycle and the engines that hold external resources (containers,
// volumes): one interface every kind implements, the optional ones a provider may add, the
// records that cross it and the errors both sides share. Pure contract: no state, no files.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/external.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::extres {

using Credential = ledger::extres::Credential;

// ---- Sentinels.
extern const Error ErrResourceNotFound;         // "external resource not found"
// "external resource identity changed or is invalid" (the ledger's own value).
inline const Error& ErrResourceIdentityChanged = ledger::extres::ErrExternalIdentityChanged;
extern const Error ErrResourceUnavailable;      // "external resource unavailable"
extern const Error ErrResourceActionNotSent;    // "external action was not sent"
extern const Error ErrResourceActionAmbiguous;  // "external action may have affected another ..."
extern const Error ErrResourceRestarted;  // "external resource was restarted since burial; kept"
extern const Error ErrResourceUnsupported;      // "external resource operation unsupported"

// The sentinels above, made on first use, so that the engines' own errors (made at start-up and
// wrapping these) never wrap one that is not made yet.
struct ContractErrors {
  Error NotFound, IdentityChanged, Unavailable, ActionNotSent, ActionAmbiguous, Restarted,
      Unsupported;
};
const ContractErrors& Sentinels();

enum class Verdict : uint8_t {
  Present = 0,
  NotFound = 1,
  Identity = 2,
  Reclaimed = 3,
  Busy = 4,
  Unavailable = 5,
};
// "present", "not-found", "identity", "reclaimed", "busy", "unavailable"; "unknown" otherwise.
std::string_view String(Verdict v);

struct Observation {
  extres::Verdict Verdict = Verdict::Present;
  bool Active = false;
  std::string Detail;
  std::optional<Credential> Updated;
};

// Evidence handed to BeforeSend with the phase "stop".
struct StopEvidence {
  std::string StartedAt;
  bool Running = false;
  std::optional<int64_t> StopTimeout;
  Duration StopWait{};
  std::optional<Credential> Updated;
};
std::string EncodeStopEvidence(const StopEvidence& e);
// Empty evidence reads as all empty.
Result<StopEvidence> DecodeStopEvidence(std::string_view json);

// Evidence handed to BeforeSend with the phase "rm".
struct RemovalEvidence {
  std::vector<std::string> IDs;
};
std::string EncodeRemovalEvidence(const RemovalEvidence& e);
Result<RemovalEvidence> DecodeRemovalEvidence(std::string_view json);

// What a burial left behind (containers leave nothing).
struct GraveArtifact {
  std::string Path;
  std::string Digest;
  int64_t Size = 0;
  std::string HolderID;
  std::string EventStarted;
  std::string Metadata;
};

// A buried archive opened for reading, from its start.
class GraveFile {
 public:
  virtual ~GraveFile() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual Error Rewind() = 0;
};

struct MutateHooks {
  // Told the phase and its evidence just before a mutation; an error stops it unsent.
  std::function<Error(std::string_view phase, std::string_view evidence)> BeforeSend;
  // Makes a new grave folder for a burial: its path, and the action that removes it again.
  std::function<Result<std::pair<std::string, std::function<void()>>>()> PrepareGraveDir;
  // Opens a grave's archive without leaving the data directory.
  std::function<Result<std::unique_ptr<GraveFile>>()> OpenGrave;
};

// ---- Diagnosis.
struct ResourceRecord {
  std::string Scope;  // "item", "burial", "proposal" or "intent"
  int64_t ID = 0;
  std::string Kind;
  std::string Grave;
  Credential Cred;
};

struct DiagnoseRequest {
  std::string Home;
  std::string HomeError;
  std::string StoreError;
  std::string VolumeDir;
  Time Now{};
  std::vector<ResourceRecord> Records;
};

struct DoctorCheck {
  std::string Code;
  std::string Status;  // "PASS", "WARN", "FAIL" or "INFO"
  std::string Summary;
  std::string Detail;
  std::map<std::string, std::string> Data;
};

// ---- The contract of one resource kind.
class Provider {
 public:
  virtual ~Provider() = default;
  // Takes the resource out of use (a container is stopped, its writable layer kept). An error
  // wrapping the "not sent" sentinel means the engine received nothing.
  virtual std::pair<GraveArtifact, Error> Bury(const Context& ctx, const Credential& cred,
                                               const MutateHooks& hooks) const = 0;
  // Resolves what a user typed into a full credential.
  virtual Result<Credential> Inspect(const Context& ctx, const std::string& ref) const = 0;
  virtual std::string Kind() const = 0;
  // Removes a buried resource for good; the restart sentinel means it was found taken back.
  virtual Error Purge(const Context& ctx, const Credential& cred, const GraveArtifact& artifact,
                      const MutateHooks& hooks) const = 0;
  virtual Error Resurrect(const Context& ctx, const Credential& cred,
                          const GraveArtifact& artifact, const MutateHooks& hooks) const = 0;
  // Without the engine: whether the credential is well formed for this kind.
  virtual Error Validate(const Credential& cred) const = 0;
  virtual std::pair<Observation, Error> Verify(const Context& ctx,
                                               const Credential& cred) const = 0;
};

// Optional: the engine's container IDs, for the removal proof.
class IDsLister {
 public:
  virtual ~IDsLister() = default;
  virtual Result<std::vector<std::string>> ListIDs(const Context& ctx,
                                                   const Credential& cred) const = 0;
};

// Optional: whether two credentials of the kind name one resource (else their keys decide).
class IdentityMatcher {
 public:
  virtual ~IdentityMatcher() = default;
  virtual bool SameIdentity(const Credential& a, const Credential& b) const = 0;
};

// Optional: whether a removal left every other resource of the engine in place, given the IDs
// listed just before it.
class RemovalVerifier {
 public:
  virtual ~RemovalVerifier() = default;
  virtual Error CheckRemoval(const Context& ctx, const Credential& cred,
                             const std::vector<std::string>& before) const = 0;
};

// Optional: whether a kind stays out of recycle mode and waits for its whole retention.
class RetentionPolicy {
 public:
  virtual ~RetentionPolicy() = default;
  virtual bool ExcludeFromRecycleMode() const = 0;
  virtual bool RequireElapsedRetention() const = 0;
};

// Optional: whether the kind's graves are archives in the local graveyard, which the lifecycle
// opens and deletes itself.
class LocalGraveArchive {
 public:
  virtual ~LocalGraveArchive() = default;
  virtual bool UsesLocalGraveArchive() const = 0;
};

// ---- Discovery of what an agent session left running.
// The session a discovery looks at: its project and text, when it started and ended (a zero
// time is an open end), and how to make a path absolute and find the project that holds it.
struct SessionWindow {
  std::string Project;
  std::string Session;
  Time Started{};
  Time Ended{};
  std::function<Result<std::string>(const std::string& path)> ResolvePath;
  // The project root that holds the path, whether there is one, and an error.
  std::function<std::tuple<std::string, bool, Error>(const std::string& path)> FindProject;

  // Whether a creation time lies in the window, both ends included.
  bool Holds(Time created) const {
    return (IsZero(Started) || created >= Started) && (IsZero(Ended) || created <= Ended);
  }
};

// A resource an engine found for a session: its credential, the project it is tied to and why.
struct Candidate {
  Credential Cred;
  std::string Project;
  std::string Reason;
  std::string Lifespan;  // may be empty
  Time CreatedAt{};      // may be zero
};

// Optional: the resources of the kind made during a session.
class Discoverer {
 public:
  virtual ~Discoverer() = default;
  virtual Result<std::vector<Candidate>> Discover(const Context& ctx, const SessionWindow& window) const = 0;
};

// The project of a Compose working directory label: an absolute one made absolute in long form
// by `resolve` (cleaned when there is none), with "compose working_dir"; a relative one nothing.
std::tuple<std::string, std::string, Error> AttributeWorkingDir(
    const std::string& dir, const std::function<Result<std::string>(const std::string&)>& resolve);

// The project a container's bind mounts lie in: each absolute source is given to the finder in
// mount order; one root (several sources may share it) gives it and "bind mount in project",
// two different roots or none give nothing, and a finder error is returned.
std::tuple<std::string, std::string, Error> AttributeBinds(
    const std::vector<std::string>& binds,
    const std::function<std::tuple<std::string, bool, Error>(const std::string&)>& findProject);

// Optional: the doctor's questions.
class Doctor {
 public:
  virtual ~Doctor() = default;
  // The detail code ("docker-unavailable" and the like) when the engine cannot be reached.
  virtual std::pair<std::string, Error> Available(const Context& ctx) const = 0;
  virtual std::vector<DoctorCheck> Diagnose(const Context& ctx,
                                            const DiagnoseRequest& request) const = 0;
};

// Providers by kind, read-only once made.
class Registry {
 public:
  Registry() = default;
  // Null providers and empty kinds are skipped; a later provider of a kind replaces an earlier.
  explicit Registry(std::vector<std::shared_ptr<const Provider>> providers);
  std::shared_ptr<const Provider> Get(std::string_view kind) const;
  std::vector<std::string> Kinds() const;  // ascending byte order

 private:
  std::map<std::string, std::shared_ptr<const Provider>, std::less<>> byKind_;
};

}  // namespace yeld::extres
