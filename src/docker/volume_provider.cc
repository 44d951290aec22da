/*
 * Carries volumes through burial and resurrection, with the recorded Volume travelling as JSON
 * inside a credential. Each operation on a credential first decodes and checks it, and those that
 * talk to the engine then need a client. Bury streams the archive to a partial file, verifies it
 * from disk, renames it, and only then removes the volume, announcing each phase through a hook.
 * Resurrect runs the other way: it makes sure the name is free, verifies the archive against the
 * recorded digest, then creates and fills the volume. The provider keeps no state between calls
 * besides the shared client.
 */
#include "docker/volume_provider.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ledger/external_schema.h"
#include "docker/volume_file.h"
#include "jsonio/codec.h"
#include "jsonio/timefmt.h"

namespace yeld::jsonio {
// Must stand before the Marshal and Unmarshal calls on this type below. The names are the keys of
// the evidence text Bury hands to its hook, so after renaming one, text written earlier no longer
// fills that field.
template <>
struct Schema<extres::GraveArtifact> {
  using T = extres::GraveArtifact;
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path, kOmitEmpty),
      Field("digest", &T::Digest, kOmitEmpty),
      Field("size", &T::Size, kOmitEmpty),
      Field("holderId", &T::HolderID, kOmitEmpty),
      Field("eventStarted", &T::EventStarted, kOmitEmpty),
      Field("metadata", &T::Metadata, kOmitEmpty),
  };
};
}  // namespace yeld::jsonio

namespace yeld::docker {

extres::Credential EncodeVolumeCredential(const Volume& v) {
  extres::Credential c;
  c.Kind = "docker-volume";
  c.Key = fmt::format("docker-volume:{}/{}/{}", v.Target.Endpoint, v.Target.DaemonID, v.Name);
  c.Display = v.Name;
  // A failed Marshal leaves the payload empty, which DecodeVolumeCredential refuses later; no
  // error is reported here.
  if (auto payload = jsonio::Marshal(v)) c.Payload.bytes = std::move(*payload);
  return c;
}

Result<Volume> DecodeVolumeCredential(const extres::Credential& cred) {
  // An empty kind is accepted; only a different, non-empty one is refused.
  if ((!cred.Kind.empty() && cred.Kind != "docker-volume") || cred.Payload.empty()) {
    return Fail(ErrIdentityChanged);
  }
  Volume v;
  if (Error err = jsonio::Unmarshal(cred.Payload.bytes, v)) {
    return Fail(Error(fmt::format("{}: {}", ErrIdentityChanged.Message(), err.Message()),
                      {ErrIdentityChanged, err}));
  }
  return v;
}

std::string EncodeGraveArtifact(const extres::GraveArtifact& a) {
  auto out = jsonio::Marshal(a);
  return out ? *out : std::string("{}");
}

Result<extres::GraveArtifact> DecodeGraveArtifact(std::string_view json) {
  extres::GraveArtifact a;
  if (Error err = jsonio::Unmarshal(json, a)) return Fail(err);
  return a;
}

namespace {

// The gate in front of the provider's work: decoding shows only that the payload parses, Check
// then judges the record itself.
Result<Volume> checked(const extres::Credential& cred) {
  auto v = DecodeVolumeCredential(cred);
  if (!v) return Fail(v.error());
  if (Error err = v->Check()) return Fail(err);
  return v;
}

std::string eventStart(Time t) {
  // A zero time becomes an empty string, which kOmitEmpty then leaves out of the JSON.
  return t == Time{} ? std::string() : jsonio::FormatTime(t);
}

class fileSink : public ByteSink {
 public:
  explicit fileSink(NewFile& f) : f_(f) {}
  Error Write(std::string_view b) override { return f_.Write(b); }

 private:
  NewFile& f_;
};

// Holds no position of its own: a second graveSource on the same file goes on where the first
// stopped, so callers must Rewind between two passes.
class graveSource : public ByteSource {
 public:
  explicit graveSource(extres::GraveFile& f) : f_(f) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return f_.Read(buf, n); }

 private:
  extres::GraveFile& f_;
};

// Writes the archive beside its final name, checks the file on disk, then gives it that name.
Result<VolumeArchive> streamVerifiedArchive(const Context& ctx, const VolumeClient& client,
                                            Volume& v, const std::string& target) {
  const std::string partial = target + ".partial";
  // Fails if a partial file is already there. No holder has to be released on this way out, as
  // ArchiveVolume has not run yet.
  auto file = CreateExclusive(partial);
  if (!file) return Fail(file.error());
  fileSink sink(**file);
  auto streamed = client.ArchiveVolume(ctx, v, sink);
  Error closed = (*file)->Close();
  // Close counts as part of writing, since a write error may surface only there. Both errors are
  // joined so that neither hides the other.
  if (!streamed || closed) {
    (void)client.ReleaseVolumeHolder(ctx, v);
    return Fail(Join({streamed ? Error() : streamed.error(), closed}));
  }
  auto reread = OpenForReading(partial);
  if (!reread) {
    (void)client.ReleaseVolumeHolder(ctx, v);
    return Fail(reread.error());
  }
  // Digest and size come from the bytes read back, not from the stream that was sent. The handle
  // is closed before the rename, which Windows would refuse while it is open without delete
  // sharing.
  auto checkedArchive = VerifyVolumeArchive(**reread);
  (void)(*reread)->Close();
  if (!checkedArchive) {
    (void)client.ReleaseVolumeHolder(ctx, v);
    return Fail(checkedArchive.error());
  }
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    (void)client.ReleaseVolumeHolder(ctx, v);
    return Fail(Errorf("rename {}: {}", partial, ec.message()));
  }
  return checkedArchive;
}

}  // namespace

Error VolumeProvider::Validate(const extres::Credential& cred) const {
  auto v = checked(cred);
  return v ? Error() : v.error();
}

Result<extres::Credential> VolumeProvider::Inspect(const Context& ctx, const std::string& ref) const {
  if (!client_) return Fail(ErrVolumeOperationsUnavailable);
  // Uses the caller's context as it is: there is no record yet whose target could be pinned,
  // unlike in Verify.
  auto [v, err] = client_->InspectVolume(ctx, ref);
  if (err) return Fail(err);
  return EncodeVolumeCredential(v);
}

std::pair<extres::Observation, Error> VolumeProvider::Verify(const Context& caller,
                                                             const extres::Credential& cred) const {
  // The verdict and the error answer different questions: NotFound, Busy and Present are completed
  // observations and come with an empty error, while Identity and Unavailable carry one.
  extres::Observation o;
  auto rec = checked(cred);
  if (!rec) {
    o.Verdict = extres::Verdict::Identity;
    o.Detail = rec.error().Message();
    return {o, rec.error()};
  }
  if (!client_) {
    o.Verdict = extres::Verdict::Unavailable;
    o.Detail = ErrVolumeOperationsUnavailable.Message();
    return {o, ErrVolumeOperationsUnavailable};
  }
  const Context ctx = WithTarget(caller, rec->Target);
  auto [cur, err] = client_->InspectVolume(ctx, rec->Name);
  if (err) {
    o.Detail = err.Message();
    if (Is(err, ErrVolumeNotFound)) {
      o.Verdict = extres::Verdict::NotFound;
      return {o, Error()};
    }
    o.Verdict = extres::Verdict::Unavailable;
    return {o, err};
  }
  // The name alone proves nothing, as a volume may have been deleted and created again under it;
  // the live volume is compared with the record before its users are listed.
  if (!Same(cur, *rec)) {
    o.Verdict = extres::Verdict::Identity;
    o.Detail = "Docker volume identity changed";
    return {o, ErrIdentityChanged};
  }
  auto users = client_->ListVolumeReferences(ctx, cur);
  if (!users) {
    o.Verdict = extres::Verdict::Unavailable;
    o.Detail = users.error().Message();
    return {o, users.error()};
  }
  if (!users->empty()) {
    o.Verdict = extres::Verdict::Busy;
    o.Active = true;
    o.Detail = fmt::format("Docker volume is referenced by {}", Display(users->front().Id));
    return {o, Error()};
  }
  o.Verdict = extres::Verdict::Present;
  // The refreshed credential is built from the live volume, not from the record passed in, and
  // never carries RestoreLabelOwned as set.
  Volume updated = cur;
  updated.RestoreLabelOwned = false;
  o.Updated = EncodeVolumeCredential(updated);
  return {o, Error()};
}

std::pair<extres::GraveArtifact, Error> VolumeProvider::Bury(const Context& ctx,
                                                             const extres::Credential& cred,
                                                             const extres::MutateHooks& hooks) const {
  auto rec = checked(cred);
  if (!rec) return {{}, rec.error()};
  if (!client_) return {{}, ErrVolumeOperationsUnavailable};
  // Checked before anything is created, so a missing hook leaves neither folder nor holder behind.
  if (!hooks.PrepareGraveDir) return {{}, Error("volume burial requires a grave directory hook")};
  auto prepared = hooks.PrepareGraveDir();
  if (!prepared) return {{}, prepared.error()};
  auto [dir, cleanup] = std::move(*prepared);
  // A working copy: the archive step gets it by reference, and its HolderID and EventStarted are
  // read from it afterwards.
  Volume v = *rec;
  // Until "archived" is announced, every way out takes the folder and the holder away again.
  bool armed = true;
  // Holds references only, so it must be declared after armed, cleanup and v: locals are destroyed
  // in reverse order, and the destructor still needs them.
  struct disarm {
    bool& armed;
    const std::function<void()>& cleanup;
    const VolumeClient& client;
    const Context& ctx;
    Volume& v;
    ~disarm() {
      if (!armed) return;
      // The holder first: a holder left by a kill always has its folder beside it.
      if (!v.HolderID.empty()) (void)client.ReleaseVolumeHolder(ctx, v);
      if (cleanup) cleanup();
    }
  } guard{armed, cleanup, *client_, ctx, v};
  const std::string target = (std::filesystem::path(dir) / "volume.tar").string();
  auto archive = streamVerifiedArchive(ctx, *client_, v, target);
  if (!archive) return {{}, archive.error()};
  extres::GraveArtifact a;
  a.Path = target;
  a.Digest = archive->Digest;
  a.Size = archive->Bytes;
  a.HolderID = v.HolderID;
  a.EventStarted = eventStart(v.EventStarted);
  // Encoded once, so the archived, removed and events-incomplete announcements all carry the same
  // text.
  const std::string evidence = EncodeGraveArtifact(a);
  if (hooks.BeforeSend) {
    // The guard is still armed here: when the announcement fails, holder and folder go away, the
    // volume stays, and the returned path no longer has a file behind it.
    if (Error err = hooks.BeforeSend("archived", evidence)) return {a, err};
  }
  // From here on the archive may be the only copy of the data, so no later failure may delete the
  // folder.
  armed = false;
  Error removed = client_->RemoveVolume(ctx, v);
  if (!removed) {
    if (hooks.BeforeSend) return {a, hooks.BeforeSend("removed", evidence)};
    return {a, Error()};
  }
  // This error is still returned after the phase is announced; the hook's own failure is joined to
  // it, not put in its place.
  if (Is(removed, ErrVolumeRemovalEvidence) && hooks.BeforeSend) {
    Error announced = hooks.BeforeSend("events-incomplete", evidence);
    return {a, announced ? Join({removed, announced}) : removed};
  }
  // The artifact was filled before RemoveVolume ran; this takes the holder that v names now, while
  // the announced evidence keeps the earlier value.
  a.HolderID = v.HolderID;
  return {a, removed};
}

Error VolumeProvider::EnsureAbsent(const Context& caller, const extres::Credential& cred) const {
  auto rec = checked(cred);
  if (!rec) return rec.error();
  if (!client_) return ErrVolumeOperationsUnavailable;
  auto [cur, err] = client_->InspectVolume(WithTarget(caller, rec->Target), rec->Name);
  if (Is(err, ErrVolumeNotFound)) return Error();
  // An error that still comes with a name counts as an existing volume; only an error without one
  // is returned as it is.
  if (err && cur.Name.empty()) return err;
  return Error("a Docker volume with the original name already exists; nothing was written");
}

Error VolumeProvider::ReleaseOwnHolders(const Context& caller, const extres::Credential& cred) const {
  auto rec = checked(cred);
  if (!rec) return rec.error();
  if (!client_) return ErrVolumeOperationsUnavailable;
  const Context ctx = WithTarget(caller, rec->Target);
  auto [cur, err] = client_->InspectVolume(ctx, rec->Name);
  if (err) return Is(err, ErrVolumeNotFound) ? Error() : err;
  auto users = client_->ListVolumeReferences(ctx, cur);
  if (!users) return users.error();
  Error kept;
  for (const Container& c : *users) {
    const bool ours = c.Labels.contains(std::string(kOperationLabel)) && !c.Running &&
                      (c.Id.StartedAt.empty() || c.Id.StartedAt.starts_with("0001-")) &&
                      std::find(c.Volumes.begin(), c.Volumes.end(), rec->Name) != c.Volumes.end();
    if (!ours) continue;
    // ReleaseVolumeHolder takes a volume, so each container's id is put into a copy of the live
    // one.
    Volume held = cur;
    held.HolderID = c.Id.ID;
    // One failed release does not stop the loop; the remaining holders are still tried and the
    // errors are collected.
    kept = Join({kept, client_->ReleaseVolumeHolder(ctx, held)});
  }
  return kept;
}

Error VolumeProvider::ResurrectFrom(const Context& ctx, const extres::Credential& cred,
                                    extres::GraveFile& archive, const std::string& digest,
                                    const std::string& restoreToken) const {
  auto rec = checked(cred);
  if (!rec) return rec.error();
  if (!client_) return ErrVolumeOperationsUnavailable;
  graveSource source(archive);
  auto verified = VerifyVolumeArchive(source);
  // An artifact without a digest is refused too, and all of this happens before CreateVolume, so a
  // bad archive leaves no volume behind.
  if (!verified || digest.empty() || verified->Digest != digest) {
    return Error("docker volume archive failed verification");
  }
  auto token = restoreToken.empty() ? NewToken() : Result<std::string>(restoreToken);
  if (!token) return token.error();
  auto created = client_->CreateVolume(ctx, *rec, *token);
  if (!created) return created.error();
  // Verification has already read through the archive; without this the restore would not start at
  // its beginning.
  if (Error err = archive.Rewind()) return err;
  graveSource again(archive);
  return client_->RestoreVolume(ctx, *rec, again);
}

Error VolumeProvider::Resurrect(const Context& ctx, const extres::Credential& cred,
                                const extres::GraveArtifact& artifact,
                                const extres::MutateHooks& hooks) const {
  if (!hooks.OpenGrave) {
    return Error("docker volume resurrection requires a root-confined grave opener");
  }
  // The artifact's metadata is the restore token of this resurrection: a volume an interrupted
  // try of it created is ours, and goes before the archive is restored again.
  const std::string& token = artifact.Metadata;
  // The error may also mean a bad credential, no client or an unreachable engine, so the record
  // and client are tested again before any further use.
  if (Error err = EnsureAbsent(ctx, cred)) {
    auto rec = checked(cred);
    if (token.empty() || !rec || !client_) return err;
    const Context pinned = WithTarget(ctx, rec->Target);
    auto [cur, found] = client_->InspectVolume(pinned, rec->Name);
    auto label = cur.Labels.find(std::string(kRestoreLabel));
    // With token "t1", only a volume labelled "t1" goes on to be discarded. One labelled "t2", one
    // without the label or a failed inspection returns the first error and leaves the volume
    // alone.
    if (found || label == cur.Labels.end() || label->second != token) return err;
    // What the volume may hold and still go is what the archive would put back.
    auto file = hooks.OpenGrave();
    if (!file) return Join({err, file.error()});
    std::unordered_set<std::string> archived;
    graveSource names(**file);
    auto verified = VerifyVolumeArchive(names, &archived);
    // The collected names count only if they come from the archive that was buried, hence the
    // digest check before anything is discarded.
    if (!verified || artifact.Digest.empty() || verified->Digest != artifact.Digest) {
      return Join({err, Error("docker volume archive failed verification")});
    }
    // The names were gathered in a first pass; DiscardRestored gets the same file for a second one
    // and needs it from the start.
    if (Error rewound = (*file)->Rewind()) return Join({err, rewound});
    graveSource compared(**file);
    if (Error discarded = client_->DiscardRestored(pinned, cur, token, archived, compared)) {
      return Join({err, discarded});
    }
  }
  // Opened afresh, so the position is independent of the comparison above; ResurrectFrom verifies
  // the digest again on this handle.
  auto file = hooks.OpenGrave();
  if (!file) return file.error();
  return ResurrectFrom(ctx, cred, **file, artifact.Digest, token);
}

Error VolumeProvider::Purge(const Context&, const extres::Credential& cred,
                            const extres::GraveArtifact& artifact,
                            const extres::MutateHooks& hooks) const {
  if (auto rec = checked(cred); !rec) return rec.error();
  if (artifact.Digest.empty()) return Error("docker volume archive has no verification digest");
  // In Bury this hook is optional, but here it performs the deletion itself, so without it the
  // purge must fail instead of reporting success.
  if (!hooks.BeforeSend) return Error("docker volume purge requires a root-confined removal hook");
  return hooks.BeforeSend("purge", "");
}

}  // namespace yeld::docker
