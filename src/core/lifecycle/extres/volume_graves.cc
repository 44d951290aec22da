// Resurrecting a buried Docker volume from its archive, and purging the archive after retention.
#include <algorithm>
#include <fmt/format.h>

#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "core/lifecycle/extres/volume_archive.h"
#include "core/lifecycle/extres/volume_internal.h"
#include "core/lifecycle/extres/volumes.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/purge/steps.h"
#include "docker/volume_provider.h"

namespace yeld::lifecycle::volumes {

namespace {

// Carries out the two ways a volume burial ends, with the provider doing the Docker work and the
// archive folder supplying the bytes or the evidence. Resurrection restores first, then drops the
// burial from the ledger, then removes the folder; a purge records its intent first, then removes,
// then commits. Each order lets a run that was cut off be started again. VolumeSteps plugs both
// into the engine beside the sweep and settle steps.
constexpr std::string_view kBasis = "volume retention elapsed";

extres::GraveArtifact burialVolumeArtifact(const ledger::Burial& b) {
  extres::GraveArtifact a;
  a.Path = b.Grave;
  a.Digest = b.VolumeArchiveDigest;
  a.Size = b.Size;
  a.HolderID = b.VolumeHolderID;
  // A zero time means that no event start was recorded; the field then stays empty instead of
  // carrying a formatted zero date.
  if (b.VolumeEventStarted != Time{}) a.EventStarted = jsonio::FormatTime(b.VolumeEventStarted);
  return a;
}

// Puts the reason in the result and returns an empty Error, so a refusal concerns this one grave.
// Errors returned directly, such as a failed ledger commit, reach the caller as failures of the
// call.
Error refuse(GraveResult& r, const Error& err) {
  r.Error = err.Message();
  return Error();
}

// The restore token of this burial's resurrection: the one an interrupted try left, else a new
// one, kept in the archive folder before anything is created.
Result<std::string> restoreToken(const volumeArchiveHandle& h) {
  auto old = readSmallInRoot(h.sub, std::string(kRestoreName), 64);
  if (!old) return Fail(old.error());
  // Only a token of the full 32 characters is used again; an absent, cut-off or overlong one is
  // replaced. The read limit of 64 leaves room to notice one that is too long.
  if (*old && (*old)->size() == 32) return **old;
  auto token = docker::NewToken();
  if (!token) return Fail(token.error());
  if (Error err = writeSmallInRoot(h.sub, std::string(kRestoreName), *token)) return Fail(err);
  return token;
}

// Waiting is the default: a null provider, or one without a RetentionPolicy, gives true, because
// the cast then yields null.
bool requireElapsedRetention(const extres::Provider* p) {
  const auto* policy = dynamic_cast<const extres::RetentionPolicy*>(p);
  return policy ? policy->RequireElapsedRetention() : true;
}

}  // namespace

Error resurrectDockerVolume(const Service& s, GraveResult& r, const ledger::Burial& b) {
  if (b.PurgeIntent) {
    return refuse(r, Errorf("#{}: purge is in progress; retry yeld purge {}", b.ID, b.ID));
  }
  const extres::Provider* p = provider(s);
  if (!p) return refuse(r, docker::ErrVolumeOperationsUnavailable);
  if (!b.Volume) return refuse(r, Error("grave has no Docker volume identity"));
  const extres::Credential cred = docker::EncodeVolumeCredential(*b.Volume);
  auto h = openVolumeArchive(s, false, b);
  if (!h) return refuse(r, h.error());
  auto token = restoreToken(**h);
  if (!token) return refuse(r, token.error());
  extres::MutateHooks hooks;
  // The hook opens the archive anew on each call, beneath the folder already held, so h must stay
  // alive until Resurrect returns.
  hooks.OpenGrave = [&]() { return openRegularInRoot((*h)->sub, std::string(kArchiveName)); };
  extres::GraveArtifact artifact = burialVolumeArtifact(b);
  // The token travels with the artifact, so a repeated try gives the provider the same one as the
  // try before.
  artifact.Metadata = *token;
  if (Error err = p->Resurrect(storeContext(s), cred, artifact, hooks)) return refuse(r, err);
  if (s.hooks.afterBurialStep) {
    if (Error stop = s.hooks.afterBurialStep("volume-restored")) return refuse(r, stop);
  }
  Error committed = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    // Searched again by ID because the update works on its own state. If the burial is gone, the
    // error ends the update before the counters and the audit entry change.
    auto at = std::find_if(state.Burials.begin(), state.Burials.end(),
                           [&](const ledger::Burial& x) { return x.ID == b.ID; });
    if (at == state.Burials.end()) return Error("docker volume burial disappeared");
    state.Burials.erase(at);
    ++state.Stats.Resurrected;
    state.Stats.ResurrectedBytes += b.Size;
    internal::queueAudit(state, now(s), "resurrected", b.ID, b.Path, b.Grave);
    return Error();
  });
  // On failure the folder and its token stay, so the next try can go on with both.
  if (committed) return committed;
  // The ledger no longer knows the burial from here on, so the result of the folder's removal is
  // ignored. A folder left behind still holds its token, by which dropResurrectedFolders
  // recognises it.
  r.Action = "resurrected";
  r.Burial = b;
  r.Path = b.Volume->Name;
  (void)removeVolumeArchive(h->get());
  return Error();
}

Error purgeDockerVolume(const Service& s, GraveResult& r, bool dryRun) {
  if (!r.Burial || r.Burial->VolumeArchiveDigest.empty()) {
    return refuse(r, Error("Docker volume archive has no verification digest"));
  }
  ledger::Burial b = *r.Burial;
  const extres::Provider* p = provider(s);
  // A purge already begun skips the wait, since its archive may be partly gone.
  if (!b.PurgeIntent && requireElapsedRetention(p) && b.PurgeAt > now(s)) {
    return refuse(r, Errorf("#{}: volume retention has not elapsed", b.ID));
  }
  const auto* local = dynamic_cast<const extres::LocalGraveArchive*>(p);
  // For a provider that keeps its archives elsewhere there is no folder to open or verify, so the
  // volume identity is required and the provider does the whole removal.
  if (p && local && !local->UsesLocalGraveArchive()) {
    if (!b.Volume) return refuse(r, Error("grave has no Docker volume identity"));
    const extres::Credential cred = docker::EncodeVolumeCredential(*b.Volume);
    if (Error err = p->Validate(cred)) return refuse(r, err);
    // A dry run stops after the checks and before beginPurge, so it reports "purged" with the
    // ledger untouched.
    if (dryRun) {
      r.Action = "purged";
      return Error();
    }
    if (Error err = internal::beginPurge(s, b, std::string(kBasis))) return err;
    r.Burial = b;
    if (Error err = p->Purge(storeContext(s), cred, burialVolumeArtifact(b), {})) return refuse(r, err);
    r.Action = "purged";
    return internal::commitPurge(s, r);
  }
  if (b.Volume) {
    if (Error err = b.Volume->Check()) return refuse(r, err);
    if (p) {
      if (Error err = p->Validate(docker::EncodeVolumeCredential(*b.Volume))) return refuse(r, err);
    }
  }
  auto h = openVolumeArchive(s, static_cast<bool>(b.PurgeIntent), b);
  if (!h) return refuse(r, h.error());
  // The digest and manifest must be checked before the intent is recorded, because a burial with
  // an intent is later allowed to lack its files.
  if (Error err = verifyVolumePurgeArchive(**h, b)) return refuse(r, err);
  if (dryRun) {
    r.Action = "purged";
    return Error();
  }
  if (Error err = internal::beginPurge(s, b, std::string(kBasis))) return err;
  r.Burial = b;
  Error removed;
  if (p && b.Volume) {
    extres::MutateHooks hooks;
    // The folder is removed inside the provider's Purge, through the hook, and a failed removal is
    // handed back to the provider. Without a provider or a volume identity it is removed directly.
    hooks.BeforeSend = [&](std::string_view, std::string_view) { return removeVolumeArchive(h->get()); };
    removed = p->Purge(storeContext(s), docker::EncodeVolumeCredential(*b.Volume),
                       burialVolumeArtifact(b), hooks);
  } else {
    removed = removeVolumeArchive(h->get());
  }
  // The intent is already recorded and commitPurge has not run, so the burial stays in the ledger
  // and the purge can be tried again.
  if (removed) return refuse(r, removed);
  r.Action = "purged";
  return internal::commitPurge(s, r);
}

}  // namespace yeld::lifecycle::volumes

namespace yeld::lifecycle {

std::shared_ptr<const ExternalSteps> VolumeSteps(std::shared_ptr<const ExternalSteps> base,
                                                 std::shared_ptr<const extres::Provider> provider) {
  // Works on a copy, as base is shared and const; steps it already has are kept, apart from the
  // volume ones set here. A null base starts from an empty set.
  auto steps = base ? std::make_shared<ExternalSteps>(*base) : std::make_shared<ExternalSteps>();
  steps->sweepDockerVolumes = volumes::sweepDockerVolumes;
  steps->settleDockerVolume = volumes::settleDockerVolume;
  steps->resurrectDockerVolume = volumes::resurrectDockerVolume;
  steps->purgeDockerVolume = volumes::purgeDockerVolume;
  steps->volumes = std::move(provider);
  return steps;
}

}  // namespace yeld::lifecycle
