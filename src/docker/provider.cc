/*
 * Maps the generic resource operations onto a Docker client, with the container's identity carried
 * as JSON in the credential's payload. Operations that receive a credential pass it through
 * recorded() first, so a malformed record is refused before the engine is asked, and a null client
 * is then reported as ErrDockerUnavailable. Verify inspects and compares identities here, while
 * Bury, Resurrect and Purge hand the record to the client with the action. The caller's hook is
 * wrapped so that evidence of the state reaches it through the client's before-send callback.
 */
#include "docker/provider.h"

#include <fmt/format.h>

#include "core/ledger/external_schema.h"
#include "jsonio/codec.h"

namespace yeld::docker {

// If marshalling fails, the payload stays empty, and DecodeContainerCredential later refuses such
// a credential, so the failure shows up there and not here.
extres::Credential EncodeContainerCredential(const Identity& id) {
  extres::Credential c;
  c.Kind = "container";
  c.Key = Key(id);
  c.Display = Display(id);
  auto payload = jsonio::Marshal(id);
  if (payload) c.Payload.bytes = std::move(*payload);
  return c;
}

Result<Identity> DecodeContainerCredential(const extres::Credential& cred) {
  // An empty kind passes as a container; only a different, non-empty kind is refused.
  if ((!cred.Kind.empty() && cred.Kind != "container") || cred.Payload.empty()) {
    return Fail(ErrIdentityChanged);
  }
  Identity id;
  if (Error err = jsonio::Unmarshal(cred.Payload.bytes, id)) {
    // Both errors become causes, so callers can still match ErrIdentityChanged while the text
    // keeps the parser's reason.
    return Fail(Error(fmt::format("{}: {}", ErrIdentityChanged.Message(), err.Message()),
                      {ErrIdentityChanged, err}));
  }
  return id;
}

// Adds the Valid() test to decoding, so an identity that parses but is incomplete never reaches
// the client. Diagnose uses the plain decoder instead, since it only looks for a missing target.
Result<Identity> ContainerProvider::recorded(const extres::Credential& cred) const {
  auto id = DecodeContainerCredential(cred);
  if (!id) return Fail(id.error());
  if (!id->Valid()) return Fail(ErrIdentityChanged);
  return id;
}

Error ContainerProvider::Validate(const extres::Credential& cred) const {
  return recorded(cred) ? Error() : ErrIdentityChanged;
}

Result<extres::Credential> ContainerProvider::Inspect(const Context& ctx,
                                                      const std::string& ref) const {
  if (!client_) return Fail(ErrDockerUnavailable);
  auto c = client_->Inspect(ctx, ref);
  if (!c) return Fail(c.error());
  // Docker deletes an auto-remove container as soon as it stops, so there would be nothing left to
  // start again after a burial.
  if (c->AutoRemove) return Fail(ErrAutoRemove);
  if (!c->Id.Valid()) return Fail(ErrIdentityChanged);
  return EncodeContainerCredential(c->Id);
}

// Answers with a verdict and an error together. NotFound and Reclaimed are findings and carry no
// error; Identity and Unavailable do, and an auto-remove container is Present with an error.
// Callers therefore need to read both halves.
std::pair<extres::Observation, Error> ContainerProvider::Verify(
    const Context& caller, const extres::Credential& cred) const {
  extres::Observation o;
  auto rec = recorded(cred);
  if (!rec) {
    o.Verdict = extres::Verdict::Identity;
    o.Detail = ErrIdentityChanged.Message();
    return {o, ErrIdentityChanged};
  }
  if (!client_) {
    o.Verdict = extres::Verdict::Unavailable;
    o.Detail = ErrDockerUnavailable.Message();
    return {o, ErrDockerUnavailable};
  }
  // A record without a target is looked up on whatever engine the caller's context selects; a
  // recorded target overrides that.
  const Context ctx = rec->Target ? WithTarget(caller, *rec->Target) : caller;
  // Asking by full ID finds the container after a rename and does not pick up a namesake.
  auto c = client_->Inspect(ctx, rec->ID);
  if (!c) {
    o.Detail = c.error().Message();
    if (Is(c.error(), ErrContainerNotFound)) {
      o.Verdict = extres::Verdict::NotFound;
      return {o, Error()};
    }
    o.Verdict = Is(c.error(), ErrIdentityChanged) ? extres::Verdict::Identity
                                                  : extres::Verdict::Unavailable;
    return {o, c.error()};
  }
  if (!Same(c->Id, *rec)) {
    o.Verdict = extres::Verdict::Identity;
    o.Detail = ErrIdentityChanged.Message();
    return {o, ErrIdentityChanged};
  }
  // The refreshed credential is set only after Same has passed, so it cannot describe another
  // container. It carries changes such as a new name or start time.
  o.Updated = EncodeContainerCredential(c->Id);
  o.Active = c->Running;
  if (c->AutoRemove) {
    o.Verdict = extres::Verdict::Present;
    o.Detail = ErrAutoRemove.Message();
    return {o, ErrAutoRemove};
  }
  // Without a recorded start time there is nothing to compare, so a running container counts as
  // present. An error from Reclaimed is also not passed on and ends in Present: only a definite
  // restart gives Reclaimed.
  if (!rec->StartedAt.empty()) {
    auto [reclaimed, err] = Reclaimed(*c, *rec);
    if (!err && reclaimed) {
      o.Verdict = extres::Verdict::Reclaimed;
      o.Detail = ErrRestarted.Message();
      return {o, Error()};
    }
  }
  o.Verdict = extres::Verdict::Present;
  return {o, Error()};
}

std::pair<extres::GraveArtifact, Error> ContainerProvider::Bury(
    const Context& ctx, const extres::Credential& cred, const extres::MutateHooks& hooks) const {
  auto rec = recorded(cred);
  if (!rec) return {{}, ErrIdentityChanged};
  if (!client_) return {{}, ErrDockerUnavailable};
  // Left empty when the caller has no hook, so the client can tell that there is nothing to call.
  std::function<Error(const Container&)> before;
  if (hooks.BeforeSend) {
    // The lambda holds hooks by reference, so it may be called only while Stop is running. It
    // reports the state before the stop, and the hook's error goes back to the client as the
    // callback's result.
    before = [&](const Container& c) {
      extres::StopEvidence e;
      e.StartedAt = c.Id.StartedAt;
      e.Running = c.Running;
      e.StopTimeout = c.StopTimeout;
      return hooks.BeforeSend("stop", extres::EncodeStopEvidence(e));
    };
  }
  // The artifact is empty because the stopped container itself holds what a later start needs.
  return {{}, client_->Stop(ctx, *rec, before)};
}

Error ContainerProvider::Resurrect(const Context& ctx, const extres::Credential& cred,
                                   const extres::GraveArtifact&,
                                   const extres::MutateHooks&) const {
  auto rec = recorded(cred);
  if (!rec) return ErrIdentityChanged;
  if (!client_) return ErrDockerUnavailable;
  return client_->Start(ctx, *rec);
}

Error ContainerProvider::Purge(const Context& ctx, const extres::Credential& cred,
                               const extres::GraveArtifact&,
                               const extres::MutateHooks& hooks) const {
  auto rec = recorded(cred);
  if (!rec) return ErrIdentityChanged;
  if (!client_) return ErrDockerUnavailable;
  std::function<Error(const std::vector<std::string>&)> before;
  if (hooks.BeforeSend) {
    // The evidence is the engine's container list from before the removal, so a later listing can
    // show whether anything else disappeared.
    before = [&](const std::vector<std::string>& ids) {
      return hooks.BeforeSend("rm", extres::EncodeRemovalEvidence({ids}));
    };
  }
  auto [kept, err] = client_->Remove(ctx, *rec, before);
  if (err) return err;
  // A container that was kept is turned into an error, so the caller cannot mistake it for a
  // finished purge.
  return kept ? ErrRestarted : Error();
}

Result<std::vector<std::string>> ContainerProvider::ListIDs(
    const Context& ctx, const extres::Credential& cred) const {
  auto rec = recorded(cred);
  if (!rec) return Fail(ErrIdentityChanged);
  if (!client_) return Fail(ErrDockerUnavailable);
  // The listing has to come from the recorded engine, since IDs from another daemon say nothing
  // about this container.
  return client_->ListIDs(rec->Target ? WithTarget(ctx, *rec->Target) : ctx);
}

// The code is filled only for ErrDockerUnavailable. Another failure comes back with an empty code,
// so test the error and not the code.
std::pair<std::string, Error> ContainerProvider::Available(const Context& ctx) const {
  if (!client_) return {"docker-unavailable", ErrDockerUnavailable};
  Error err = client_->Available(ctx);
  if (!err) return {"", Error()};
  return {Is(err, ErrDockerUnavailable) ? "docker-unavailable" : "", err};
}

std::vector<extres::DoctorCheck> ContainerProvider::Diagnose(
    const Context& ctx, const extres::DiagnoseRequest& request) const {
  std::vector<extres::DoctorCheck> out;
  extres::DoctorCheck targets{.Code = "docker-targets"};
  int64_t legacy = 0;
  for (const extres::ResourceRecord& r : request.Records) {
    if (r.Kind != "container") continue;
    auto id = DecodeContainerCredential(r.Cred);
    // Records that do not decode are left out of the count, which covers only readable identities
    // without a target.
    if (id && !id->Target) ++legacy;
  }
  // The first problem found wins: a home error hides a store error, and either hides the legacy
  // count, which is drawn from the records.
  if (!request.HomeError.empty()) {
    targets.Status = "FAIL";
    targets.Summary = "home-error";
    targets.Detail = request.HomeError;
  } else if (!request.StoreError.empty()) {
    targets.Status = "WARN";
    targets.Summary = "store-error";
    targets.Detail = request.StoreError;
  } else if (legacy > 0) {
    targets.Status = "WARN";
    targets.Summary = "docker-targets-legacy";
    targets.Detail = fmt::format(
        "{} legacy v14 container references have no Docker endpoint or daemon identity", legacy);
    targets.Data["count"] = std::to_string(legacy);
  } else {
    targets.Status = "PASS";
    targets.Summary = "docker-targets-ok";
    targets.Detail = "Container Docker endpoints and daemon identities are recorded.";
  }
  out.push_back(std::move(targets));
  extres::DoctorCheck engine{.Code = "docker"};
  // A failure of the engine is reported as INFO, not as a warning or a failure, and the target
  // check above is kept either way.
  if (auto [code, err] = Available(ctx); err) {
    const std::string diagnostic = Diagnostic(err);
    engine.Status = "INFO";
    engine.Summary = "docker-unavailable";
    engine.Detail = "Docker unavailable; container discovery skipped: " + diagnostic;
    engine.Data["diagnostic"] = diagnostic;
  } else {
    engine.Status = "PASS";
    engine.Summary = "docker-available";
    engine.Detail =
        "Containers stop at expiry and retain their writable layers; recycle mode and named "
        "volumes are untouched.";
  }
  out.push_back(std::move(engine));
  return out;
}

Result<std::vector<extres::Candidate>> ContainerProvider::Discover(const Context& ctx,
                                                                   const extres::SessionWindow& window) const {
  if (!client_) return Fail(ErrDockerUnavailable);
  auto listed = client_->List(ctx);
  if (!listed) return Fail(listed.error());
  std::vector<extres::Candidate> out;
  for (const Container& c : *listed) {
    if (!window.Holds(c.Id.Created)) continue;
    std::tuple<std::string, std::string, Error> tied;
    auto label = c.Labels.find("com.docker.compose.project.working_dir");
    // The working directory that Docker Compose records as a label takes precedence; bind mounts
    // are consulted only if the label is missing or empty.
    if (label != c.Labels.end() && !label->second.empty()) {
      tied = extres::AttributeWorkingDir(label->second, window.ResolvePath);
    } else {
      tied = extres::AttributeBinds(c.Binds, window.FindProject);
    }
    auto& [project, reason, err] = tied;
    // An attribution error ends the whole discovery, whereas a container that merely belongs to no
    // project is skipped below.
    if (err) return Fail(err);
    if (project.empty() || reason.empty()) continue;
    out.push_back({EncodeContainerCredential(c.Id), project, reason, "", c.Id.Created});
  }
  return out;
}

}  // namespace yeld::docker
