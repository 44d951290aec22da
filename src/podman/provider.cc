/*
 * Keeps a Podman container's identity inside a generic credential and runs the container's life
 * cycle from it: inspect, verify, stop, start, remove, discover. Encoding writes the identity as
 * the credential's JSON payload, and operations that take a credential decode and validate it
 * again through recorded before they use the client. The client pointer may be null, which is
 * reported as ErrPodmanUnavailable, but a bad credential is reported first. Hooks given to stop
 * and remove are wrapped into callbacks that hand over evidence as the client acts.
 */
#include "podman/provider.h"

#include <fmt/format.h>

#include "jsonio/codec.h"

namespace yeld::podman {

// If marshalling fails the payload is left unset and no error is returned;
// DecodeContainerCredential refuses a credential with an empty payload, so the failure surfaces
// there.
extres::Credential EncodeContainerCredential(const Identity& id) {
  extres::Credential c;
  c.Kind = std::string(kKind);
  c.Key = id.Key();
  c.Display = id.Display();
  if (auto payload = jsonio::Marshal(id)) c.Payload.bytes = std::move(*payload);
  return c;
}

Result<Identity> DecodeContainerCredential(const extres::Credential& cred) {
  // An empty Kind is accepted and only a different, non-empty one is refused. The payload is
  // required, since the identity is read from nowhere else.
  if ((!cred.Kind.empty() && cred.Kind != kKind) || cred.Payload.empty()) {
    return Fail(ErrIdentityChanged);
  }
  Identity id;
  if (Error err = jsonio::Unmarshal(cred.Payload.bytes, id)) {
    // Both errors are attached as causes, so callers can still match ErrIdentityChanged while the
    // message keeps the parse detail.
    return Fail(Error(fmt::format("{}: {}", ErrIdentityChanged.Message(), err.Message()),
                      {ErrIdentityChanged, err}));
  }
  return id;
}

// Adds the Valid check that decoding alone does not make, and reduces every failure to plain
// ErrIdentityChanged, dropping the parse detail.
Result<Identity> ContainerProvider::recorded(const extres::Credential& cred) const {
  auto id = DecodeContainerCredential(cred);
  if (!id || !id->Valid()) return Fail(ErrIdentityChanged);
  return id;
}

Error ContainerProvider::Validate(const extres::Credential& cred) const {
  auto id = recorded(cred);
  if (!id) return id.error();
  // Key duplicates what the payload yields, so a stored key must equal the one derived again from
  // the decoded identity. A credential without a key passes on its payload alone.
  if (!cred.Key.empty() && cred.Key != id->Key()) return ErrIdentityChanged;
  return Error();
}

bool ContainerProvider::SameIdentity(const extres::Credential& a,
                                     const extres::Credential& b) const {
  auto x = recorded(a);
  auto y = recorded(b);
  // A credential that cannot be decoded matches nothing, not even an identical copy of itself.
  return x && y && x->Same(*y);
}

Result<extres::Credential> ContainerProvider::Inspect(const Context& ctx,
                                                      const std::string& ref) const {
  if (!client_) return Fail(ErrPodmanUnavailable);
  auto c = client_->Inspect(ctx, ref);
  if (!c) return Fail(c.error());
  // Pod members and auto-remove containers are refused before a credential exists for them;
  // Discover filters out the same two kinds.
  if (c->InPod()) return Fail(ErrInPod);
  if (c->AutoRemove) return Fail(ErrAutoRemove);
  if (!c->Id.Valid()) return Fail(ErrIdentityChanged);
  return EncodeContainerCredential(c->Id);
}

std::pair<extres::Observation, Error> ContainerProvider::Verify(
    const Context& caller, const extres::Credential& cred) const {
  extres::Observation o;
  // Returns a copy of o as it stands at the call, so fields set earlier travel with the failure:
  // the pod and auto-remove verdicts below still carry Active and Updated.
  const auto fail = [&](extres::Verdict v, const Error& err) {
    o.Verdict = v;
    o.Detail = err.Message();
    return std::pair{o, err};
  };
  auto rec = recorded(cred);
  if (!rec) return fail(extres::Verdict::Identity, ErrIdentityChanged);
  if (!client_) return fail(extres::Verdict::Unavailable, ErrPodmanUnavailable);
  // A recorded target overrides whatever the caller's context selects, so the container is looked
  // up on the engine it was recorded on.
  const Context ctx = rec->Target ? WithTarget(caller, *rec->Target) : caller;
  auto c = client_->Inspect(ctx, rec->ID);
  if (!c) {
    if (Is(c.error(), ErrContainerNotFound)) {
      auto [seen, err] = fail(extres::Verdict::NotFound, c.error());
      // Absence is an answer, not a failed check: the verdict and detail are kept but the error is
      // cleared.
      return {seen, Error()};
    }
    // Errors other than a changed identity become Unavailable, so a failed inspection is not
    // mistaken for a missing container.
    return fail(Is(c.error(), ErrIdentityChanged) ? extres::Verdict::Identity
                                                  : extres::Verdict::Unavailable,
                c.error());
  }
  // Must come before Active and Updated are filled, or the state of a different container would be
  // reported under this credential.
  if (!c->Id.Same(*rec)) return fail(extres::Verdict::Identity, ErrIdentityChanged);
  o.Active = c->Running;
  o.Updated = EncodeContainerCredential(c->Id);
  if (c->InPod()) return fail(extres::Verdict::Identity, ErrInPod);
  if (c->AutoRemove) return fail(extres::Verdict::Present, ErrAutoRemove);
  // Reclaimed needs a comparison that succeeds and says yes; if it returns an error, the verdict
  // stays Present.
  if (auto [reclaimed, err] = c->Reclaimed(*rec); !err && reclaimed) {
    o.Verdict = extres::Verdict::Reclaimed;
    o.Detail = ErrRestarted.Message();
    return {o, Error()};
  }
  o.Verdict = extres::Verdict::Present;
  return {o, Error()};
}

std::pair<extres::GraveArtifact, Error> ContainerProvider::Bury(
    const Context& ctx, const extres::Credential& cred, const extres::MutateHooks& hooks) const {
  auto rec = recorded(cred);
  if (!rec) return {{}, ErrIdentityChanged};
  if (!client_) return {{}, ErrPodmanUnavailable};
  // Stays an empty function when the caller gave no hook. Otherwise it holds references to rec and
  // hooks, so it may run only while this method is active.
  std::function<Error(const Container&)> before;
  if (hooks.BeforeSend) {
    before = [&](const Container& c) {
      extres::StopEvidence e;
      e.StartedAt = c.Id.StartedAt;
      e.Running = c.Running;
      e.StopTimeout = c.StopTimeout;
      e.StopWait = c.StopWait();
      // Starts from the recorded identity and refreshes only StartedAt, and that only when the
      // engine reports one; the other fields stay as recorded.
      Identity updated = *rec;
      if (!c.Id.StartedAt.empty()) updated.StartedAt = c.Id.StartedAt;
      e.Updated = EncodeContainerCredential(updated);
      return hooks.BeforeSend("stop", extres::EncodeStopEvidence(e));
    };
  }
  return {{}, client_->Stop(ctx, *rec, before)};
}

Error ContainerProvider::Resurrect(const Context& ctx, const extres::Credential& cred,
                                   const extres::GraveArtifact&,
                                   const extres::MutateHooks&) const {
  auto rec = recorded(cred);
  if (!rec) return ErrIdentityChanged;
  if (!client_) return ErrPodmanUnavailable;
  return client_->Start(ctx, *rec);
}

Error ContainerProvider::Purge(const Context& ctx, const extres::Credential& cred,
                               const extres::GraveArtifact&,
                               const extres::MutateHooks& hooks) const {
  auto rec = recorded(cred);
  if (!rec) return ErrIdentityChanged;
  if (!client_) return ErrPodmanUnavailable;
  std::function<Error(const std::vector<std::string>&)> before;
  if (hooks.BeforeSend) {
    before = [&](const std::vector<std::string>& ids) {
      return hooks.BeforeSend("rm", extres::EncodeRemovalEvidence({ids}));
    };
  }
  auto [kept, err] = client_->Remove(ctx, *rec, before);
  if (err) return err;
  // A removal that ends without error but kept the container is reported as ErrRestarted, so an
  // empty Error means it was not kept.
  return kept ? ErrRestarted : Error();
}

Result<std::vector<std::string>> ContainerProvider::ListIDs(
    const Context& ctx, const extres::Credential& cred) const {
  auto rec = recorded(cred);
  if (!rec) return Fail(ErrIdentityChanged);
  if (!client_) return Fail(ErrPodmanUnavailable);
  // The client's ListIDs takes only a context, not an identity, so the recorded target has to be
  // carried in it.
  return client_->ListIDs(rec->Target ? WithTarget(ctx, *rec->Target) : ctx);
}

Error ContainerProvider::CheckRemoval(const Context& ctx, const extres::Credential& cred,
                                       const std::vector<std::string>& before) const {
  auto rec = recorded(cred);
  if (!rec) return ErrIdentityChanged;
  if (!client_) return ErrPodmanUnavailable;
  auto now = client_->ListIDs(rec->Target ? WithTarget(ctx, *rec->Target) : ctx);
  if (!now) return now.error();
  // The qualification is needed: inside this class the bare name finds the member function, which
  // hides the namespace one.
  return podman::CheckRemoval(before, *now, rec->ID);
}

std::pair<std::string, Error> ContainerProvider::Available(const Context& ctx) const {
  if (!client_) return {"podman-unavailable", ErrPodmanUnavailable};
  Error err = client_->Available(ctx);
  if (!err) return {"", Error()};
  // The code is empty for errors other than ErrPodmanUnavailable, so callers must test the error
  // rather than the code.
  return {Is(err, ErrPodmanUnavailable) ? "podman-unavailable" : "", err};
}

std::vector<extres::DoctorCheck> ContainerProvider::Diagnose(
    const Context& ctx, const extres::DiagnoseRequest& request) const {
  std::vector<extres::DoctorCheck> out;
  int64_t tracked = 0, missing = 0;
  for (const extres::ResourceRecord& r : request.Records) {
    if (r.Kind != kKind) continue;
    ++tracked;
    auto id = DecodeContainerCredential(r.Cred);
    // Undecodable records count as missing too. With three tracked records, one undecodable and
    // one lacking an EngineID, missing is 2 and the check is WARN with count "2".
    if (!id || !id->Target || id->Target->Endpoint().empty() || id->Target->EngineID.empty()) {
      ++missing;
    }
  }
  // Without container records there is nothing to judge, so the targets check is omitted instead
  // of passing.
  if (tracked > 0) {
    extres::DoctorCheck targets{.Code = "podman-targets"};
    if (missing > 0) {
      targets.Status = "WARN";
      targets.Summary = "podman-targets-missing";
      targets.Detail = fmt::format(
          "{} Podman container references lack pinned engine/storage target metadata", missing);
      targets.Data["count"] = std::to_string(missing);
    } else {
      targets.Status = "PASS";
      targets.Summary = "podman-targets-ok";
      targets.Detail = "Podman container endpoints and storage identities are pinned.";
    }
    out.push_back(std::move(targets));
  }
  extres::DoctorCheck engine{.Code = "podman"};
  if (auto [code, err] = Available(ctx); err) {
    const std::string diagnostic = Diagnostic(err);
    // An unreachable engine is INFO, not WARN: the result is only that discovery is skipped.
    engine.Status = "INFO";
    engine.Summary = "podman-unavailable";
    engine.Detail = "Podman unavailable; standalone container discovery skipped: " + diagnostic;
    engine.Data["diagnostic"] = diagnostic;
  } else {
    engine.Status = "PASS";
    engine.Summary = "podman-available";
    engine.Detail =
        "Standalone Podman containers stop at expiry and retain their writable layers; pods, "
        "auto-remove containers, images and volumes are untouched.";
  }
  out.push_back(std::move(engine));
  return out;
}

Result<std::vector<extres::Candidate>> ContainerProvider::Discover(const Context& ctx,
                                                                   const extres::SessionWindow& window) const {
  if (!client_) return Fail(ErrPodmanUnavailable);
  auto listed = client_->List(ctx);
  if (!listed) return Fail(listed.error());
  std::vector<extres::Candidate> out;
  for (const Container& c : *listed) {
    if (c.InPod() || c.AutoRemove || !c.Id.Valid() || IsZero(c.Id.Created) || !window.Holds(c.Id.Created)) {
      continue;
    }
    std::string dir;
    for (const char* key : {"com.docker.compose.project.working_dir", "io.podman.compose.working_dir"}) {
      auto label = c.Labels.find(key);
      // The first non-empty label wins, so a label that is present but empty still lets the next
      // key supply the folder.
      if (dir.empty() && label != c.Labels.end()) dir = label->second;
    }
    // A compose working directory decides the project when there is one; bind mounts are consulted
    // only without it.
    auto [project, reason, err] = dir.empty() ? extres::AttributeBinds(c.Binds, window.FindProject)
                                              : extres::AttributeWorkingDir(dir, window.ResolvePath);
    // One attribution error ends the whole discovery and discards the candidates gathered so far,
    // whereas a container that merely matches no project is skipped.
    if (err) return Fail(err);
    if (project.empty() || reason.empty()) continue;
    out.push_back({EncodeContainerCredential(c.Id), project, reason, "", c.Id.Created});
  }
  return out;
}

}  // namespace yeld::podman
